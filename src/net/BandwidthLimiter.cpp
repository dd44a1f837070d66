#include "net/BandwidthLimiter.h"

#include <QTimer>
#include <algorithm>

namespace qordex {

namespace {

// Samples closer together than this share one entry, so the window keeps a
// bounded list however small the blocks are.
constexpr int kSamplesPerWindow = 64;
// The largest grant worth waiting for, whatever the window holds.
constexpr long long kMaxQuantum = 64 * 1024;

} // namespace

TBandwidthLimiter::TBandwidthLimiter() = default;

TBandwidthLimiter::~TBandwidthLimiter() = default;

void TBandwidthLimiter::Start(long long bytesPerSecond, int samplingMs) {
    active_ = true;
    rate_ = std::max(1LL, bytesPerSecond);
    window_ = std::chrono::milliseconds(std::max(1, samplingMs));
    capacity_ = std::max(1LL, rate_ * window_.count() / 1000);
    quantum_ = std::clamp(capacity_ / 8, 1LL, kMaxQuantum);
    start_ = Clock::now();
    samples_.clear();
    inWindow_ = 0;
    if (timer_)
        timer_->stop();
}

void TBandwidthLimiter::Stop() {
    active_ = false;
    samples_.clear();
    inWindow_ = 0;
    if (timer_)
        timer_->stop();
}

bool TBandwidthLimiter::Waiting() const {
    return timer_ && timer_->isActive();
}

void TBandwidthLimiter::Expire(Clock::time_point now) {
    const Clock::time_point from = now - window_;
    while (!samples_.empty() && samples_.front().when <= from) {
        inWindow_ -= samples_.front().bytes;
        samples_.pop_front();
    }
}

// What the window counts as already used at `now` for the time before Start:
// the whole window at first, nothing once a full window has passed.
long long TBandwidthLimiter::Primed(Clock::time_point now) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start_);
    const auto window = std::chrono::duration_cast<std::chrono::microseconds>(window_);
    if (elapsed >= window)
        return 0;
    const long long left = std::max<long long>(0, (window - elapsed).count());
    // capacity_ * left / window without overflow for any sane rate.
    return static_cast<long long>(static_cast<double>(capacity_) * double(left) /
                                  double(window.count()));
}

long long TBandwidthLimiter::RoomAt(Clock::time_point now) {
    Expire(now);
    return capacity_ - Primed(now) - inWindow_;
}

void TBandwidthLimiter::CountAt(Clock::time_point now, long long n) {
    if (!active_ || n <= 0)
        return;
    Expire(now);
    const auto step = std::max(std::chrono::milliseconds(1), window_ / kSamplesPerWindow);
    if (!samples_.empty() && now - samples_.back().when < step)
        samples_.back().bytes += n;
    else
        samples_.push_back({now, n});
    inWindow_ += n;
}

long long TBandwidthLimiter::GrantAt(Clock::time_point now, long long want) {
    if (!active_ || want <= 0)
        return want;
    const long long room = RoomAt(now);
    const long long need = std::min(want, quantum_);
    if (room < need)
        return 0;
    return std::min(want, room);
}

int TBandwidthLimiter::MsUntilRoom(Clock::time_point now, long long want) {
    if (!active_)
        return 0;
    const long long need = std::min({want, quantum_, capacity_});
    // Room only grows while nothing is counted: the primed part shrinks and
    // samples leave the window.  After one window it is whole again.
    auto roomAfter = [&](long long ms) {
        const Clock::time_point t = now + std::chrono::milliseconds(ms);
        const Clock::time_point from = t - window_;
        long long used = 0;
        for (const Sample& s : samples_)
            if (s.when > from)
                used += s.bytes;
        return capacity_ - Primed(t) - used;
    };
    if (roomAfter(0) >= need)
        return 0;
    long long lo = 0, hi = window_.count();
    while (hi - lo > 1) {
        const long long mid = (lo + hi) / 2;
        if (roomAfter(mid) >= need)
            hi = mid;
        else
            lo = mid;
    }
    return int(hi);
}

void TBandwidthLimiter::Wait() {
    if (!active_)
        return;
    if (!timer_) {
        timer_ = std::make_unique<QTimer>();
        timer_->setSingleShot(true);
        timer_->callOnTimeout([this] { Tick(); });
    }
    timer_->start(MsUntilRoom(Clock::now(), quantum_));
}

void TBandwidthLimiter::Tick() {
    if (!active_)
        return;
    const int ms = MsUntilRoom(Clock::now(), quantum_);
    if (ms > 0) {
        timer_->start(ms); // woken a little early
        return;
    }
    if (OnResume) {
        auto handler = OnResume;
        handler();
    }
}

} // namespace qordex
