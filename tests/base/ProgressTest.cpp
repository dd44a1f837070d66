/*
 * Tests the byte-count and duration texts and the transfer progress. Progress is throttled to
 * updates at least 100 ms apart, the rate is taken over recent seconds, and time left, percent and
 * an unknown size are covered. Every time is passed in from a fixed start, so no result depends on
 * the wall clock.
 */
#include "base/Progress.h"

#include <gtest/gtest.h>

using namespace qordex;
using namespace std::chrono_literals;
using Clock = TTransferProgress::Clock;

TEST(ProgressTexts, ByteCountsAndDurations) {
    // Each unit is 1024 of the one below, shown with one decimal. 1048575 shows as "1.0 MiB", not
    // "1024.0 KiB", and 729808896 is exactly 696 × 1048576.
    const std::pair<std::int64_t, const char*> counts[] = {
        {0, "0 bytes"},         {1, "1 byte"},           {1023, "1023 bytes"},
        {1024, "1.0 KiB"},      {1536, "1.5 KiB"},       {1048575, "1.0 MiB"},
        {729808896, "696.0 MiB"}, {1073741824, "1.0 GiB"}, {1099511627776LL, "1.0 TiB"},
    };
    for (const auto& [bytes, text] : counts)
        EXPECT_EQ(ByteCountText(bytes), text) << bytes;
    // Hours appear only from 3600 s on: 3723 is 1 h, 2 min, 3 s. A negative time shows as zero.
    const std::pair<double, const char*> durations[] = {
        {0, "0:00"}, {7.4, "0:07"}, {221, "3:41"}, {3723, "1:02:03"}, {-5, "0:00"},
    };
    for (const auto& [seconds, text] : durations)
        EXPECT_EQ(DurationText(seconds), text) << seconds;
}

TEST(TransferProgress, ShowsAtMostTenTimesASecond) {
    TTransferProgress p;
    const auto t0 = Clock::time_point{} + 1h;
    p.Start(1000, t0);
    EXPECT_TRUE(p.Update(10, t0 + 1ms)) << "the first update is shown";
    // The last shown update was at 1 ms, so 50 ms and 100 ms are too soon. 101 ms is the first
    // that is 100 ms later.
    EXPECT_FALSE(p.Update(20, t0 + 50ms));
    EXPECT_FALSE(p.Update(30, t0 + 100ms));
    EXPECT_TRUE(p.Update(40, t0 + 101ms));
    EXPECT_EQ(p.Done(), 40) << "every count is kept, shown or not";
    int shown = 0;
    // One update a millisecond for a whole second: whether the edges fall in gives nine or ten
    // shown.
    for (int ms = 102; ms <= 1101; ++ms)
        shown += p.Update(ms, t0 + std::chrono::milliseconds(ms));
    EXPECT_LE(shown, 10);
    EXPECT_GE(shown, 9);
}

TEST(TransferProgress, RateTimeLeftAndWords) {
    TTransferProgress p;
    const auto t0 = Clock::time_point{} + 1h;
    p.Start(10 * 1048576, t0);
    EXPECT_EQ(p.Percent(), 0);
    EXPECT_EQ(p.Rate(), 0) << "no rate before anything moved";
    EXPECT_FALSE(p.SecondsLeft().has_value());
    // 1 MiB a second for four seconds: the rate looks at the last three.
    for (int s = 1; s <= 4; ++s)
        p.Update(std::int64_t(s) * 1048576, t0 + std::chrono::seconds(s));
    EXPECT_NEAR(p.Rate(), 1048576, 1);
    ASSERT_TRUE(p.SecondsLeft().has_value());
    // 6 MiB are still to go, at 1 MiB a second: six seconds.
    EXPECT_NEAR(*p.SecondsLeft(), 6, 0.01);
    EXPECT_EQ(p.Percent(), 40);
    EXPECT_EQ(p.Text(), "4.0 MiB of 10.0 MiB, 1.0 MiB/s, 0:06 left");
    // It slows down: the last seconds count, not the average since the start.
    p.Update(4 * 1048576 + 1024, t0 + 7s);
    // From second 4 to 7 only 1 KiB moved, so the rate over that window falls far below half a MiB
    // a second.
    EXPECT_LT(p.Rate(), 0.5 * 1048576);
}

TEST(TransferProgress, WithoutASize) {
    TTransferProgress p;
    const auto t0 = Clock::time_point{} + 1h;
    // A negative total means the size is unknown, so there is no percent and no time left.
    p.Start(-1, t0);
    p.Update(2048, t0 + 1s);
    EXPECT_FALSE(p.SizeKnown());
    EXPECT_FALSE(p.Percent().has_value());
    EXPECT_FALSE(p.SecondsLeft().has_value());
    // 2048 bytes in one second gives both the amount and the rate.
    EXPECT_EQ(p.Text(), "2.0 KiB, 2.0 KiB/s");
    // A size learned later makes the percent available: 2048 of 4096 is 50.
    p.SetTotal(4096);
    EXPECT_EQ(p.Percent(), 50);
    // An empty file is done as soon as it starts.
    p.Start(0, t0);
    EXPECT_EQ(p.Percent(), 100);
}
