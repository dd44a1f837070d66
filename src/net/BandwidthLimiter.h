#pragma once
// A rate limit for one transfer, shared by the engines that offer one (the
// HTTP and FTP clients): at most Limit bytes per second, measured over a
// sliding window of Sampling milliseconds.
//
// The engine asks Grant how much it may move before each read or write, so
// that no single block outruns the rate, and Counts what it moved.  When
// Grant says 0 the engine pauses its socket and calls Wait; OnResume then
// comes from the loop once the window has room again.
//
// The window starts as if it had been full at the rate: a transfer begins at
// the rate, not with a window's worth at once, and so its average over a few
// seconds is the limit.  After a stall the window may hold up to one
// window's worth, as a sliding window does.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

class QTimer;

namespace qordex {

class TBandwidthLimiter {
public:
    using Clock = std::chrono::steady_clock;

    TBandwidthLimiter();
    ~TBandwidthLimiter();
    TBandwidthLimiter(const TBandwidthLimiter&) = delete;
    TBandwidthLimiter& operator=(const TBandwidthLimiter&) = delete;

    // From the loop, once after Wait, when Grant has room again; the handler
    // may stop or free the limiter's owner.
    std::function<void()> OnResume;

    // Limits from now on to `bytesPerSecond` (at least 1) over a window of
    // `samplingMs` (at least 1); forgets what was counted before.
    void Start(long long bytesPerSecond, int samplingMs);
    // No limit any more; a pending Wait is dropped without OnResume.
    void Stop();
    bool Active() const { return active_; }
    bool Waiting() const;

    // How many of `want` bytes may move now: all of them, or the room left
    // in the window, or 0 when that room is below a useful block (an eighth
    // of the window's worth, or `want` when smaller).  Without a limit, `want`.
    long long Grant(long long want) { return GrantAt(Clock::now(), want); }
    void Count(long long n) { CountAt(Clock::now(), n); }
    // Arms the timer that raises OnResume; at once from the loop when room
    // is already there.
    void Wait();

    // The same at a given time, for tests.
    long long GrantAt(Clock::time_point now, long long want);
    void CountAt(Clock::time_point now, long long n);
    // Bytes the window still allows at `now` (negative after an overshoot).
    long long RoomAt(Clock::time_point now);
    // Milliseconds from `now` until Grant of `want` would give something.
    int MsUntilRoom(Clock::time_point now, long long want);

    // The window's worth of bytes, and the smallest grant worth a read.
    long long Capacity() const { return capacity_; }
    long long Quantum() const { return quantum_; }

private:
    struct Sample {
        Clock::time_point when;
        long long bytes;
    };
    void Expire(Clock::time_point now);
    long long Primed(Clock::time_point now) const;
    void Tick();

    bool active_ = false;
    long long rate_ = 0;     // bytes per second
    std::chrono::milliseconds window_{1000};
    long long capacity_ = 0; // bytes the window may hold
    long long quantum_ = 1;
    Clock::time_point start_{};
    std::deque<Sample> samples_; // counted bytes inside the window, oldest first
    long long inWindow_ = 0;     // their sum
    std::unique_ptr<QTimer> timer_;
};

} // namespace qordex
