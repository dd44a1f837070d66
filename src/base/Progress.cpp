/*
 * Tracks a transfer for display. Start resets the state and seeds a zero-byte sample. Each Update
 * appends a (time, bytes) sample, trims the samples to about kRateWindow, and rate-limits
 * displays. Rate, SecondsLeft and Percent derive their values from the oldest and newest samples
 * and from the total. Text joins them through the two formatters at the end of the file.
 */
#include "base/Progress.h"

#include <cmath>
#include <cstdio>

namespace qordex {

void TTransferProgress::Start(std::int64_t total, Clock::time_point now) {
    total_ = total;
    done_ = 0;
    shown_.reset();
    samples_.clear();
    // The zero-byte seed at the start time lets the very first Update already give a rate span.
    samples_.emplace_back(now, 0);
}

bool TTransferProgress::Update(std::int64_t done, Clock::time_point now) {
    done_ = done;
    samples_.emplace_back(now, done);
    // Keep one sample older than the window, so that the rate spans it all.
    while (samples_.size() > 2 && now - samples_[1].first > kRateWindow)
        samples_.pop_front();
    // After Start, shown_ is empty, so the first Update always returns true.
    if (shown_ && now - *shown_ < kDisplayEvery)
        return false;
    shown_ = now;
    return true;
}

std::optional<int> TTransferProgress::Percent() const {
    if (!SizeKnown())
        return std::nullopt;
    // An empty transfer counts as complete.
    if (total_ == 0)
        return 100;
    // done_ is clamped to the total and rounded down, so 99.9 % shows 99 until every byte is in.
    const double p = 100.0 * double(std::min(done_, total_)) / double(total_);
    return int(std::floor(p));
}

double TTransferProgress::Rate() const {
    if (samples_.size() < 2)
        return 0;
    const auto& [t0, b0] = samples_.front();
    const auto& [t1, b1] = samples_.back();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    // A tenth of a second tells too little of a rate.
    if (seconds < 0.1 || b1 < b0)
        return 0;
    return double(b1 - b0) / seconds;
}

std::optional<double> TTransferProgress::SecondsLeft() const {
    const double rate = Rate();
    if (!SizeKnown() || rate <= 0)
        return std::nullopt;
    return double(std::max<std::int64_t>(0, total_ - done_)) / rate;
}

std::string TTransferProgress::Text() const {
    std::string text = ByteCountText(done_);
    if (SizeKnown())
        text += " of " + ByteCountText(total_);
    if (const double rate = Rate(); rate > 0)
        text += ", " + ByteCountText(std::int64_t(rate)) + "/s";
    if (const auto left = SecondsLeft())
        text += ", " + DurationText(*left) + " left";
    return text;
}

std::string ByteCountText(std::int64_t bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = double(bytes) / 1024;
    int unit = 0;
    // 1048575 bytes is 1023.999 KiB, which would print as "1024.0 KiB"; at this threshold it moves
    // on to "1.0 MiB". PiB is the last unit.
    while (value >= 1023.95 && unit < 4) { // what "%.1f" would show as 1024.0
        value /= 1024;
        ++unit;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

std::string DurationText(double seconds) {
    // Negative input is clamped to 0 and the rest rounds to nearest: 59.6 becomes 60, which prints
    // "1:00", and 3723 prints "1:02:03".
    const long long s = seconds < 0 ? 0 : (long long)std::llround(seconds);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

} // namespace qordex
