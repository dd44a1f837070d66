// The shared bandwidth limiter on a clock the test moves: a transfer starts
// at the rate instead of with a window's worth at once, the window slides,
// grants never outrun it, and the wait it asks for is the one that gives room.

#include "net/BandwidthLimiter.h"
#include "platform/MessageLoop.h"

#include <gtest/gtest.h>

using namespace qordex;
using Clock = TBandwidthLimiter::Clock;
using std::chrono::milliseconds;

namespace {

// Moves `total` bytes through the limiter as an engine does (grant, then
// count what was granted, then wait as long as it says) and returns the
// milliseconds that took on the test's clock.
long long SimulateTransfer(TBandwidthLimiter& l, Clock::time_point t0, long long total,
                           long long block) {
    Clock::time_point now = t0;
    long long moved = 0;
    while (moved < total) {
        const long long n = l.GrantAt(now, std::min(block, total - moved));
        if (n == 0) {
            const int wait = l.MsUntilRoom(now, std::min(block, total - moved));
            EXPECT_GT(wait, 0);
            now += milliseconds(wait);
            continue;
        }
        l.CountAt(now, n);
        moved += n;
    }
    return std::chrono::duration_cast<milliseconds>(now - t0).count();
}

} // namespace

TEST(BandwidthLimiter, WithoutALimitEverythingIsGranted) {
    TBandwidthLimiter l;
    EXPECT_FALSE(l.Active());
    EXPECT_EQ(l.Grant(1 << 20), 1 << 20);
    l.Start(1000, 1000);
    l.Stop();
    EXPECT_EQ(l.Grant(1 << 20), 1 << 20);
}

TEST(BandwidthLimiter, StartsAtTheRateNotWithAWindowAtOnce) {
    TBandwidthLimiter l;
    l.Start(10000, 1000);
    const Clock::time_point t0 = Clock::now();
    // The window counts as full when the transfer starts: nothing yet.
    EXPECT_EQ(l.GrantAt(t0, 256 * 1024), 0);
    // After a tenth of the window, a tenth of its worth.
    EXPECT_NEAR(double(l.RoomAt(t0 + milliseconds(100))), 1000.0, 20.0);
    // Half a window later, half its worth (nothing was counted).
    EXPECT_NEAR(double(l.GrantAt(t0 + milliseconds(500), 1 << 20)), 5000.0, 20.0);
}

TEST(BandwidthLimiter, TransfersTakeTheirTimeAtTheRate) {
    // Whatever the block size and window, a transfer of a few windows ends
    // within a few percent of total / rate.
    struct Case {
        long long rate;
        int window;
        long long total, block;
    } cases[] = {
        {10000, 1000, 100000, 256 * 1024},
        {10000, 100, 30000, 1460},
        {100000, 1000, 300000, 8192},
        {1000000, 50, 3000000, 256 * 1024},
        {50, 1000, 200, 1},
    };
    for (const Case& c : cases) {
        TBandwidthLimiter l;
        l.Start(c.rate, c.window);
        const long long ms = SimulateTransfer(l, Clock::now(), c.total, c.block);
        const double expected = 1000.0 * double(c.total) / double(c.rate);
        EXPECT_NEAR(double(ms), expected, expected * 0.05 + 2)
            << c.rate << " B/s, window " << c.window << ", " << c.total << " bytes";
    }
}

TEST(BandwidthLimiter, NoWindowEverHoldsMoreThanItsWorth) {
    TBandwidthLimiter l;
    l.Start(20000, 500); // 10000 bytes per window
    const Clock::time_point t0 = Clock::now();
    std::vector<std::pair<long long, long long>> moved; // ms, bytes
    Clock::time_point now = t0;
    long long total = 0;
    while (total < 100000) {
        const long long n = l.GrantAt(now, 3000);
        if (n > 0) {
            l.CountAt(now, n);
            total += n;
            moved.push_back({std::chrono::duration_cast<milliseconds>(now - t0).count(), n});
        }
        now += milliseconds(7);
    }
    for (std::size_t i = 0; i < moved.size(); ++i) {
        long long inWindow = 0;
        for (std::size_t j = i; j < moved.size() && moved[j].first < moved[i].first + 500; ++j)
            inWindow += moved[j].second;
        EXPECT_LE(inWindow, 10000) << "window from " << moved[i].first << " ms";
    }
}

TEST(BandwidthLimiter, AfterAStallTheWindowRefillsButNoMore) {
    TBandwidthLimiter l;
    l.Start(8000, 1000);
    const Clock::time_point t0 = Clock::now();
    // Long after the start, the whole window is free again, and only it.
    EXPECT_EQ(l.GrantAt(t0 + milliseconds(5000), 1 << 20), 8000);
    l.CountAt(t0 + milliseconds(5000), 8000);
    EXPECT_EQ(l.GrantAt(t0 + milliseconds(5500), 1 << 20), 0);
    EXPECT_EQ(l.MsUntilRoom(t0 + milliseconds(5500), 1 << 20), 500);
    EXPECT_EQ(l.GrantAt(t0 + milliseconds(6000), 1 << 20), 8000);
}

TEST(BandwidthLimiter, SmallGrantsWaitForAUsefulBlockButTheLastBytesGoAtOnce) {
    TBandwidthLimiter l;
    l.Start(8000, 1000); // quantum: an eighth of 8000
    ASSERT_EQ(l.Quantum(), 1000);
    const Clock::time_point t0 = Clock::now();
    // 50 ms in, 400 bytes of room: too little for a read of 64 KiB...
    EXPECT_EQ(l.GrantAt(t0 + milliseconds(50), 65536), 0);
    // ... but enough for the 300 bytes that end a transfer.
    EXPECT_EQ(l.GrantAt(t0 + milliseconds(50), 300), 300);
}

TEST(BandwidthLimiter, WaitRaisesOnResumeFromTheLoopOnceThereIsRoom) {
    TBandwidthLimiter l;
    l.Start(100000, 100); // 10000 per window of 100 ms
    int resumed = 0;
    l.OnResume = [&] { ++resumed; };
    l.Count(10000); // over the top right away
    ASSERT_EQ(l.Grant(10000), 0);
    l.Wait();
    EXPECT_TRUE(l.Waiting());
    EXPECT_EQ(resumed, 0); // never inside the call
    ASSERT_TRUE(PumpUntil([&] { return resumed > 0; }, 5000));
    EXPECT_EQ(resumed, 1);
    EXPECT_GT(l.Grant(10000), 0);
    // A stopped limiter drops its wait.
    l.Count(100000);
    l.Wait();
    l.Stop();
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(resumed, 1);
}
