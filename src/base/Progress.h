#pragma once
// The progress of a long transfer as a person reads it: bytes done, the size
// when it is known, the rate over the last seconds and the time left, and
// whether a new display is due (at most ten a second, so that a fast
// transfer does not spend its time repainting).

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace qordex {

class TTransferProgress {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kDisplayEvery = std::chrono::milliseconds(100);
    static constexpr auto kRateWindow = std::chrono::seconds(3);

    // A new transfer of `total` bytes (negative: size unknown), none done yet.
    void Start(std::int64_t total, Clock::time_point now = Clock::now());
    void SetTotal(std::int64_t total) { total_ = total; }
    // Records the bytes done; true when a display is due (the first update,
    // then no more often than every kDisplayEvery).
    bool Update(std::int64_t done, Clock::time_point now = Clock::now());

    std::int64_t Done() const { return done_; }
    std::int64_t Total() const { return total_; }
    bool SizeKnown() const { return total_ >= 0; }
    // 0 to 100, or nullopt while the size is unknown.
    std::optional<int> Percent() const;
    // Bytes per second over the last kRateWindow; 0 before a rate can be told.
    double Rate() const;
    // Seconds left at that rate; nullopt without a size or a rate.
    std::optional<double> SecondsLeft() const;
    // "12.3 MiB of 1.0 GiB, 4.5 MiB/s, 3:41 left", or "12.3 MiB, 4.5 MiB/s"
    // without a size.
    std::string Text() const;

private:
    std::int64_t total_ = -1;
    std::int64_t done_ = 0;
    std::optional<Clock::time_point> shown_; // the last display
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

// A byte count for a person: "512 bytes", "1.5 KiB", "729.8 MiB", "1.0 GiB".
std::string ByteCountText(std::int64_t bytes);
// A duration: "0:07", "3:41", "1:02:03".
std::string DurationText(double seconds);

} // namespace qordex
