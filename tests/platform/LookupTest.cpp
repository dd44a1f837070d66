/*
 * Exercises the host lookup layer: asynchronous lookups started against a HiddenWindow target and
 * delivered later through the message loop, blocking forward and reverse resolution, a hook that
 * answers for chosen names before the system resolver, cancellation, target destruction, and the
 * errno-to-WSA table. The asynchronous tests start a lookup, then pump or drain until the callback
 * ran or every outstanding lookup settled. The lookup hook is global, so the test that sets one
 * removes it again before it asserts anything.
 */
#include "platform/AsyncLookup.h"
#include "platform/HiddenWindow.h"
#include "platform/MessageLoop.h"
#include "platform/SocketErrors.h"
#include "support/Drain.h"

#include <QThread>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

using namespace qordex;

TEST(AsyncLookup, CompletesLaterOnTheOwnerThread) {
    HiddenWindow w;
    std::optional<LookupResult> got;
    StartHostLookup(&w, "localhost", [&](const LookupResult& r) { got = r; });
    // The result is checked right after StartHostLookup returns; a completion that ran
    // synchronously would already have filled got.
    EXPECT_FALSE(got.has_value()) << "completion must not run inside the start call";
    // PumpUntil runs the message loop until the predicate holds or the limit passes, and the
    // assertion needs it to report that the predicate held.
    ASSERT_TRUE(PumpUntil([&] { return got.has_value(); }, 10000));
    EXPECT_EQ(got->error, 0);
    ASSERT_FALSE(got->addrs.empty());
    // V4Addr is compared with htonl(INADDR_LOOPBACK), so it yields the address in network byte
    // order.
    EXPECT_EQ(got->addrs.front().V4Addr(), htonl(INADDR_LOOPBACK));
}

TEST(AsyncLookup, FamiliesAsked) {
    // localhost has ::1 beside 127.0.0.1 on a machine with IPv6.
    const LookupResult v6 = ResolveHostBlocking("localhost", AF_INET6);
    // A nonzero error when asking for AF_INET6 means this machine has no IPv6 loopback, so the
    // test skips rather than fails.
    if (v6.error != 0)
        GTEST_SKIP() << "localhost has no IPv6 address here";
    for (const SockAddr& a : v6.addrs)
        EXPECT_TRUE(a.IsV6()) << a.Text();
    const LookupResult both = ResolveHostBlocking("localhost", AF_UNSPEC);
    ASSERT_EQ(both.error, 0);
    bool sawV4 = false, sawV6 = false;
    for (const SockAddr& a : both.addrs) {
        sawV4 = sawV4 || a.IsV4();
        sawV6 = sawV6 || a.IsV6();
        // Pairs are compared by identity first so an entry is not reported as its own duplicate;
        // any two distinct entries that compare equal fail.
        for (const SockAddr& b : both.addrs)
            EXPECT_TRUE(&a == &b || !(a == b)) << "listed twice: " << a.Text();
    }
    EXPECT_TRUE(sawV4);
    EXPECT_TRUE(sawV6);
}

TEST(AsyncLookup, HookAnswersForTheResolver) {
    SetHostLookupHook([](const std::string& host, int family) -> std::optional<LookupResult> {
        if (host != "dual.test")
            return std::nullopt;
        LookupResult r;
        // The hook honours the family: AF_UNSPEC gets both addresses with IPv6 first, AF_INET only
        // the IPv4 one, AF_INET6 only the IPv6 one.
        if (family != AF_INET)
            r.addrs.push_back(*SockAddr::Parse("2001:db8::7"));
        if (family != AF_INET6)
            r.addrs.push_back(*SockAddr::Parse("192.0.2.7"));
        r.name = host;
        return r;
    });
    const LookupResult both = ResolveHostBlocking("dual.test", AF_UNSPEC);
    const LookupResult v4 = ResolveHostBlocking("dual.test", AF_INET);
    const LookupResult other = ResolveHostBlocking("localhost", AF_INET);
    // The hook is removed before the assertions so a failing ASSERT cannot leave it installed for
    // later tests.
    SetHostLookupHook(nullptr);
    ASSERT_EQ(both.addrs.size(), 2u);
    EXPECT_EQ(both.addrs[0].Text(), "2001:db8::7");
    ASSERT_EQ(v4.addrs.size(), 1u);
    EXPECT_EQ(v4.addrs[0].Text(), "192.0.2.7");
    EXPECT_EQ(other.error, 0); // other names still go to the resolver
}

TEST(AsyncLookup, UnknownNameGivesHostNotFound) {
    HiddenWindow w;
    std::optional<LookupResult> got;
    StartHostLookup(&w, "no-such-host.invalid", [&](const LookupResult& r) { got = r; });
    ASSERT_TRUE(PumpUntil([&] { return got.has_value(); }, 20000));
    // Three codes are accepted, since a missing name can come back as not found, no data, or a
    // temporary failure depending on the resolver.
    EXPECT_TRUE(got->error == WSAHOST_NOT_FOUND || got->error == WSANO_DATA ||
                got->error == WSATRY_AGAIN)
        << got->error;
}

TEST(AsyncLookup, ACancelledLookupNeverCompletes) {
    HiddenWindow w;
    bool called = false;
    LookupId id = StartHostLookup(&w, "localhost", [&](const LookupResult&) { called = true; });
    // The first cancel succeeds and a second one on the same id returns false.
    EXPECT_TRUE(CancelLookup(id));
    EXPECT_FALSE(CancelLookup(id));
    // DrainLookups waits out every outstanding lookup, so called staying false afterwards shows
    // the callback was dropped, not merely late.
    ASSERT_TRUE(qordex::test::DrainLookups());
    EXPECT_FALSE(called);
}

TEST(AsyncLookup, DestroyingTheTargetDropsTheResult) {
    bool called = false;
    {
        HiddenWindow w;
        // The window is destroyed at the end of this block while its lookup is still pending.
        StartHostLookup(&w, "localhost", [&](const LookupResult&) { called = true; });
    }
    ASSERT_TRUE(qordex::test::DrainLookups());
    EXPECT_FALSE(called);
}

// Targets on worker threads die at every stage of their lookups: before the
// resolver answered, with the result queued, or after it ran.  A completion
// runs only for a live target, on its thread, and none touches a dead one.
TEST(AsyncLookup, TargetsDyingWhileTheirLookupsCompleteOnWorkerThreads) {
    std::atomic<int> wrong{0}, completed{0};
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(QThread::create([&wrong, &completed, t] {
            for (int i = 0; i < 40; ++i) {
                // alive is shared with the callback and cleared once the window is deleted, so a
                // callback running for a dead target counts as wrong; owner catches one dispatched
                // on another thread.
                auto alive = std::make_shared<bool>(true);
                auto w = std::make_unique<HiddenWindow>();
                QThread* owner = QThread::currentThread();
                StartHostLookup(w.get(), "localhost", [&, alive, owner](const LookupResult&) {
                    if (!*alive || QThread::currentThread() != owner)
                        ++wrong;
                    ++completed;
                });
                // (i + t) % 3 spreads the three stages over threads and iterations: for t = 1, i =
                // 2 gives case 0, i = 3 case 1, i = 4 case 2.
                switch ((i + t) % 3) {
                case 0: // at once
                    break;
                case 1: // the result probably queued, not dispatched
                    // Sleeps between 0 and 1800 microseconds, as i % 7 runs from 0 to 6.
                    QThread::usleep(300 * (i % 7));
                    break;
                default: // dispatched, or still running
                    // A predicate that never holds makes PumpUntil pump for the whole i % 4 limit.
                    PumpUntil([] { return false; }, i % 4);
                    break;
                }
                w.reset();
                *alive = false;
            }
            // A final pump, after all of this thread's windows are gone, dispatches anything still
            // queued here, so a completion for a dead target would show up as wrong.
            PumpUntil([] { return false; }, 20);
        }));
        threads.back()->start();
    }
    for (auto& th : threads)
        th->wait();
    ASSERT_TRUE(qordex::test::DrainLookups());
    EXPECT_EQ(wrong, 0);
    // Four threads of forty lookups give at most 160 completions; fewer is allowed because dropped
    // results never run.
    EXPECT_LE(completed, 160);
}

TEST(AsyncLookup, ReverseLookupOfLoopback) {
    LookupResult r = ResolveAddrBlocking(SockAddr::V4(htonl(INADDR_LOOPBACK)));
    EXPECT_EQ(r.error, 0);
    EXPECT_FALSE(r.name.empty());
}

TEST(SocketErrors, ErrnoTable) {
    struct Case {
        int err, wsa;
    } cases[] = {{0, 0},
                 {EAGAIN, WSAEWOULDBLOCK},
                 {EINPROGRESS, WSAEWOULDBLOCK},
                 {ECONNREFUSED, WSAECONNREFUSED},
                 {ECONNRESET, WSAECONNRESET},
                 {EPIPE, WSAECONNRESET},
                 {EADDRINUSE, WSAEADDRINUSE},
                 {ENOTCONN, WSAENOTCONN},
                 {ETIMEDOUT, WSAETIMEDOUT}};
    // Several errno values may share one WSA code: EAGAIN and EINPROGRESS both give
    // WSAEWOULDBLOCK, and EPIPE gives WSAECONNRESET.
    for (const Case& c : cases)
        EXPECT_EQ(ErrnoToWsa(c.err), c.wsa) << "errno " << c.err;
}
