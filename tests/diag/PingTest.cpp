// TPing's lookup and events, the worker thread, and qordex-cli ping, on
// loopback and in network namespaces made here.

#include "diag/Ping.h"
#include "RouterNs.h"
#include "diag/PingThread.h"
#include "platform/MessageLoop.h"
#include "support/Drain.h"
#include "support/NetNs.h"
#include "support/Process.h"

#include "diag/EchoTestSupport.h"
#include "support/TestData.h"
#include <QObject>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>

using namespace qordex;
using namespace qordex::diag;
using namespace qordex::test;

namespace {

// Counts the lines that start with prefix: rfind(prefix, 0) only tries position 0, so it returns 0
// exactly when the line begins with prefix, and the bool adds 1. For {"Sending a", "Received b",
// "Sending c"} and "Sending " the result is 2.
int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines)
        n += l.rfind(prefix, 0) == 0;
    return n;
}

// "<prefix><digits><suffix>", with at least one digit.
bool MatchesNumber(const std::string& line, const std::string& prefix, const std::string& suffix) {
    // The <= test demands at least one character between prefix and suffix, and it also keeps the
    // start offset of the suffix compare from going below zero. The other two tests check that the
    // line begins with prefix and ends with suffix.
    if (line.size() <= prefix.size() + suffix.size() || line.rfind(prefix, 0) != 0 ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string digits =
        line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    return digits.find_first_not_of("0123456789") == std::string::npos;
}

// A reply line for the default 56-byte request to loopback. The time must be whole milliseconds.
bool IsLoopbackReply(const std::string& line) {
    return MatchesNumber(line, "Received 56 bytes from 127.0.0.1 in ", " ms");
}

} // namespace

// A dotted address needs no resolver, so the callback runs once with 0 before DnsLookup returns.
TEST(TPing, DottedLookupCompletesInsideTheCall) {
    REQUIRE_ECHO(); // a TPing opens its ICMP socket
    TPing ping;
    std::vector<int> results;
    // Every report is recorded, so a missing, late or repeated callback shows up in the vector
    // comparisons.
    ping.OnDnsLookupDone = [&](TPing* sender, std::uint16_t error) {
        EXPECT_EQ(sender, &ping);
        results.push_back(error);
    };
    ping.DnsLookup("127.0.0.1");
    EXPECT_EQ(results, std::vector<int>{0});
    EXPECT_EQ(ping.DnsResult(), "127.0.0.1");
}

// A name goes to the resolver. Nothing is reported inside DnsLookup, and the report arrives only
// while the loop is pumped.
TEST(TPing, NameLookupCompletesLaterFromTheLoop) {
    REQUIRE_ECHO(); // a TPing opens its ICMP socket
    TPing ping;
    std::vector<int> results;
    ping.OnDnsLookupDone = [&](TPing*, std::uint16_t error) { results.push_back(error); };
    ping.DnsLookup("localhost");
    EXPECT_TRUE(results.empty()) << "never inside the call";
    ASSERT_TRUE(PumpUntil([&] { return !results.empty(); }, 10000));
    EXPECT_EQ(results, std::vector<int>{0});
    EXPECT_EQ(ping.DnsResult(), "127.0.0.1");
}

// A failed resolution gives exactly one report with a nonzero code and leaves DnsResult empty. The
// test does not tie it to any particular code.
TEST(TPing, NameThatDoesNotResolveReportsTheResolverError) {
    REQUIRE_ECHO(); // a TPing opens its ICMP socket
    TPing ping;
    std::vector<int> results;
    ping.OnDnsLookupDone = [&](TPing*, std::uint16_t error) { results.push_back(error); };
    ping.DnsLookup("no-such-host.invalid");
    ASSERT_TRUE(PumpUntil([&] { return !results.empty(); }, 20000));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0], 0);
    EXPECT_EQ(ping.DnsResult(), "");
}

// CancelLookup with nothing pending reports nothing. Cancelling a pending lookup reports 10004 at
// once, and so does destroying the TPing while a lookup is pending.
TEST(TPing, CancelAndDestructionEndAPendingLookupWith10004) {
    REQUIRE_ECHO(); // a TPing opens its ICMP socket
    // results is declared outside the inner scope, so it outlives ping and can be checked after
    // the destructor has reported.
    std::vector<int> results;
    {
        TPing ping;
        ping.OnDnsLookupDone = [&](TPing*, std::uint16_t error) { results.push_back(error); };
        ping.CancelLookup(); // nothing pending: nothing happens
        EXPECT_TRUE(results.empty());
        ping.DnsLookup("localhost");
        ping.CancelLookup();
        EXPECT_EQ(results, std::vector<int>{10004});
        ping.DnsLookup("localhost");
    } // destroyed while pending
    EXPECT_EQ(results, (std::vector<int>{10004, 10004}));
    // If the abandoned resolver answer still reached the callback once the lookups had drained,
    // the size would be 3.
    ASSERT_TRUE(DrainLookups()); // a stale completion must not arrive anywhere
    EXPECT_EQ(results.size(), 2u);
}

// The pending "localhost" lookup is dropped without any report, neither at once nor after
// draining. The dotted lookup that replaced it completes inline with 0 and sets DnsResult.
TEST(TPing, ANewLookupReplacesThePendingOneWithoutReport) {
    REQUIRE_ECHO(); // a TPing opens its ICMP socket
    TPing ping;
    std::vector<int> results;
    ping.OnDnsLookupDone = [&](TPing*, std::uint16_t error) { results.push_back(error); };
    ping.DnsLookup("localhost");
    ping.DnsLookup("127.0.0.2");
    EXPECT_EQ(results, std::vector<int>{0});
    ASSERT_TRUE(DrainLookups());
    EXPECT_EQ(results, std::vector<int>{0});
    EXPECT_EQ(ping.DnsResult(), "127.0.0.2");
}

// Checks the defaults first (size 56, timeout 4000, TTL 64). A successful Ping returns 1 and
// reports the request and then the reply with status 1, each carrying the TPing and its Icmp()
// engine.
TEST(TPing, ForwardsTheEngineEventsWithSenderAndEngine) {
    REQUIRE_ECHO();
    TPing ping;
    EXPECT_EQ(ping.Size(), 56);
    EXPECT_EQ(ping.Timeout(), 4000);
    EXPECT_EQ(ping.TTL(), 64);
    ping.SetAddress("127.0.0.1");
    std::vector<std::string> events;
    ping.OnEchoRequest = [&](TPing* s, TICMP* icmp) {
        EXPECT_EQ(s, &ping);
        EXPECT_EQ(icmp, ping.Icmp());
        events.push_back("request");
    };
    ping.OnEchoReply = [&](TPing* s, TICMP* icmp, int status) {
        EXPECT_EQ(s, &ping);
        EXPECT_EQ(icmp, ping.Icmp());
        events.push_back("reply " + std::to_string(status));
    };
    EXPECT_EQ(ping.Ping(), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"request", "reply 1"}));
    EXPECT_EQ(ping.HostIP(), "127.0.0.1");
    EXPECT_EQ(ping.Reply().DataSize, 56);
    EXPECT_EQ(ping.ErrorString(), "No error");

    // With an address that cannot be resolved, Ping returns 0 and sends two display messages, in
    // this order, instead of pinging.
    ping.SetAddress("bad.invalid");
    std::vector<std::string> shown;
    ping.OnDisplay = [&](TPing*, TICMP*, const std::string& m) { shown.push_back(m); };
    EXPECT_EQ(ping.Ping(), 0);
    EXPECT_EQ(shown,
              (std::vector<std::string>{"Unable to resolve bad.invalid", "Invalid host address"}));
}

namespace {

// Runs one worker to its end; the "Sending" lines arrive on this thread.
struct WorkerRun {
    // Lines the relay delivers to this thread while PumpUntil dispatches.
    std::vector<std::string> sending;
    std::string result;
    bool success = false;

    // The whole run happens in the constructor. sink lives on this thread and is the context for
    // both the relay and the finished handler, so both are delivered only while this thread pumps
    // messages.
    explicit WorkerRun(const std::string& host, int size = 56, int timeout = 1000) {
        QObject sink;
        auto relay = std::make_shared<PingLineRelay>(
            &sink, [this](const std::string& line) { sending.push_back(line); });
        TPingThread w(host, 64, timeout, size, relay);
        bool finished = false;
        // finished is emitted on the worker thread; with sink as context, Qt queues the lambda to
        // this thread, so the flag can only flip inside PumpUntil.
        QObject::connect(&w, &QThread::finished, &sink, [&] { finished = true; });
        w.start();
        EXPECT_TRUE(PumpUntil([&] { return finished; }, 30000));
        // The result and success are read only after finished has been seen, when the worker has
        // set them.
        result = w.ResultLine();
        success = w.Success();
        // Detaching before sink and the lambda's captured this go away keeps any later line from
        // being delivered to them.
        relay->Detach();
    }
};

} // namespace

// A single request gives exactly one "Sending" line, a loopback reply as the result, and success.
TEST(TPingThread, OneRequestToLoopback) {
    REQUIRE_ECHO();
    WorkerRun run("127.0.0.1");
    EXPECT_EQ(run.sending, std::vector<std::string>{"Sending 56 bytes to 127.0.0.1"});
    EXPECT_TRUE(IsLoopbackReply(run.result)) << run.result;
    EXPECT_TRUE(run.success);
}

// Covers a name that does not resolve, the broadcast address, and a size of 70000. Each case must
// fail with its own result line.
TEST(TPingThread, FailuresGiveTheirLines) {
    REQUIRE_ECHO();
    struct Case {
        std::string host;
        int size;
        std::string result;
        bool sends;
    } cases[] = {
        {"no-such-host.invalid", 56, "Unknown host 'no-such-host.invalid'", false},
        {"255.255.255.255", 56, "Cannot ping host (255.255.255.255) : Bad Destination", false},
        {"127.0.0.1", 70000, "Cannot ping host (127.0.0.1) : Bad request", false},
    };
    for (const auto& c : cases) {
        WorkerRun run(c.host, c.size);
        EXPECT_EQ(run.result, c.result);
        EXPECT_FALSE(run.success);
        // sends is false in every case, so this asks that no "Sending" line was delivered.
        EXPECT_EQ(run.sending.empty(), !c.sends) << c.host;
    }
}

TEST(TPingThread, DetachedRelayNeverDeliversAndNeverHoldsTheWorker) {
    REQUIRE_ECHO();
    QObject sink;
    int delivered = 0;
    auto relay = std::make_shared<PingLineRelay>(&sink, [&](const std::string&) { ++delivered; });
    TPingThread w("127.0.0.1", 64, 1000, 56, relay);
    w.start();
    // This thread does not dispatch, so the worker sits waiting for its
    // "Sending" line to be appended, until the relay lets it go.
    relay->Detach();
    // QThread::wait returns false if the time runs out, which here would mean the worker was still
    // held by its relay.
    EXPECT_TRUE(w.wait(20000)) << "a detached relay must not keep the worker waiting";
    // Any delivery queued before the detach would run now, and delivered staying at 0 shows that
    // none was.
    PumpMessages();
    EXPECT_EQ(delivered, 0);
    // The worker still finishes its ping even though its line was never shown.
    EXPECT_TRUE(IsLoopbackReply(w.ResultLine())) << w.ResultLine();
}

// LiveCount is compared with its value before the loop. Getting back to it after pumping shows
// that each detached worker freed itself, and the nullptr relay means these workers have no one to
// deliver lines to.
TEST(TPingThread, DetachedWorkerFreesItself) {
    REQUIRE_ECHO();
    const int before = TPingThread::LiveCount();
    for (int i = 0; i < 5; ++i) {
        auto* w = new TPingThread("127.0.0.1", 64, 1000, 56, nullptr);
        w->start();
        // Odd i (1 and 3) waits for the end first, so both ended and still-running workers are
        // detached.
        if (i % 2)
            w->wait(); // some have ended already when let go
        DetachPingThread(w);
    }
    EXPECT_TRUE(PumpUntil([&] { return TPingThread::LiveCount() == before; }, 20000));
}

// The command line.

TEST(PingCli, ThreeRequestsToLoopback) {
    REQUIRE_ECHO();
    // Three requests 50 ms apart. Expected output: one "Sending" line, three replies, then the two
    // summary lines, 1 + 3 + 2 = 6.
    auto r = qordex::test::Run({BinPath("qordex-cli"), "ping", "-c", "3", "-i", "50", "127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "Sending 56 bytes to 127.0.0.1");
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(IsLoopbackReply(lines[std::size_t(i)])) << lines[std::size_t(i)];
    EXPECT_EQ(lines[4], "Packets sent: 3  received: 3  lost: 0 [0%]");
    EXPECT_EQ(lines[5].rfind("Time min: ", 0), 0u) << lines[5];
}

TEST(PingCli, SendingLinesForTheFirstBatchOnly) {
    REQUIRE_ECHO();
    // A bulk of 4 per round over 3 rounds: 4 "Sending" lines from the first batch only, and 12 = 3
    // × 4 replies, all counted as sent.
    auto r = qordex::test::Run({BinPath("qordex-cli"), "ping", "-c", "3", "-b", "4", "-i", "20",
                                "-s", "100", "127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = SplitLines(r.out);
    EXPECT_EQ(CountPrefix(lines, "Sending 100 bytes to 127.0.0.1"), 4) << r.out;
    EXPECT_EQ(CountPrefix(lines, "Received 100 bytes from 127.0.0.1 in "), 12) << r.out;
    EXPECT_EQ(CountPrefix(lines, "Packets sent: 12  received: 12  lost: 0 [0%]"), 1) << r.out;
}

// One request that cannot go out: exit 1, and the output is the failure line followed by the
// summary, with 1 of 1 lost shown as 100%.
TEST(PingCli, NoReplyExitsWithOne) {
    REQUIRE_ECHO();
    struct Case {
        const char* host;
        const char* line;
    } cases[] = {
        {"no-such-host.invalid", "Unknown host 'no-such-host.invalid'"},
        {"255.255.255.255", "Cannot ping host (255.255.255.255) : Bad Destination"},
    };
    for (const auto& c : cases) {
        auto r = qordex::test::Run({BinPath("qordex-cli"), "ping", "-c", "1", c.host});
        EXPECT_EQ(r.status, 1) << c.host;
        EXPECT_EQ(SplitLines(r.out),
                  (std::vector<std::string>{c.line, "Packets sent: 1  received: 0  lost: 1 [100%]",
                                            "Time min: 65535ms  max: 0ms  ave: 0ms"}));
    }
}

TEST(PingCli, BadUsageExitsWithTwo) {
    // Each case must be rejected before any ping: no host, count 0 or not a number, TTL 0 or 256,
    // size 65501 or negative, bulk 101 or 0, negative timeout, unknown option, two hosts, or an
    // option with no value.
    std::vector<std::vector<std::string>> cases = {
        {},
        {"-c", "0", "127.0.0.1"},
        {"-c", "abc", "127.0.0.1"},
        {"-t", "0", "127.0.0.1"},
        {"-t", "256", "127.0.0.1"},
        {"-s", "65501", "127.0.0.1"},
        {"-s", "-1", "127.0.0.1"},
        {"-b", "101", "127.0.0.1"},
        {"-b", "0", "127.0.0.1"},
        {"-W", "-5", "127.0.0.1"},
        {"-x", "127.0.0.1"},
        {"127.0.0.1", "127.0.0.2"},
        {"127.0.0.1", "-c"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {BinPath("qordex-cli"), "ping"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = qordex::test::Run(argv);
        // joined only labels the failing case in the messages.
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        EXPECT_EQ(r.status, 2) << joined;
        EXPECT_EQ(r.out, "") << joined;
        EXPECT_NE(r.err.find("qordex-cli ping: "), std::string::npos) << joined << r.err;
    }
}

// The ping help must name every option and HOST, and the top-level help must mention the ping
// command.
TEST(PingCli, HelpDescribesTheOptions) {
    auto r = qordex::test::Run({BinPath("qordex-cli"), "ping", "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* opt :
         {"-c COUNT", "-i INTERVAL_MS", "-t TTL", "-W TIMEOUT_MS", "-s SIZE", "-b BULK", "HOST"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    auto top = qordex::test::Run({BinPath("qordex-cli"), "--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("ping"), std::string::npos);
}

// As other programs do, a result that could not be written is a failure.
TEST(PingCli, OutputThatCannotBeWrittenIsAFailure) {
    REQUIRE_ECHO();
    const std::string cli = BinPath("qordex-cli");
    // Covers a successful run, a failed ping and both help outputs. Writing to /dev/full fails
    // with ENOSPC, and each must then exit 1 with a "write error" message on stderr.
    for (const std::string& args :
         {std::string("ping -c 2 -i 0 127.0.0.1"), std::string("ping -c 1 255.255.255.255"),
          std::string("ping -h"), std::string("--help")}) {
        // Only the binary path is quoted, so the shell splits args into separate words.
        auto r = qordex::test::Shell("'" + cli + "' " + args + " > /dev/full");
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.err.find(": write error: No space left on device\n"), std::string::npos)
            << args << ": " << r.err;
    }
}

TEST(PingCli, InterruptPrintsTheSummary) {
    REQUIRE_ECHO();
    // The count is large enough that the run is still going when it is interrupted.
    Background p({BinPath("qordex-cli"), "ping", "-c", "100000", "-i", "50", "127.0.0.1"});
    std::string out;
    ASSERT_TRUE(PumpUntil(
        [&] {
            // Output is read again on every poll because the process keeps writing.
            out = p.Output();
            return CountPrefix(SplitLines(out), "Received ") >= 2;
        },
        20000))
        << out;
    ASSERT_TRUE(p.Signal(SIGINT));
    // With replies received before the interrupt, the exit status is 0 and the last two lines are
    // the summary.
    EXPECT_EQ(p.Wait(10000), 0);
    auto lines = SplitLines(p.Output());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].rfind("Packets sent: ", 0), 0u) << p.Output();
    EXPECT_EQ(lines.back().rfind("Time min: ", 0), 0u);
}

TEST(PingCliNamespace, DatagramSocketWithoutRawPrivilege) {
    NetNs ns;
    QORDEX_REQUIRE_NETNS(ns);
    // Lets every group in the namespace open the datagram ICMP socket.
    ASSERT_EQ(ns.Exec("sysctl -w net.ipv4.ping_group_range='0 2147483647'").status, 0);
    std::vector<std::string> argv = {
        BinPath("qordex-cli"), "ping", "-c", "2", "-i", "20", "127.0.0.1"};
    // Without CAP_NET_RAW only the datagram socket can serve.
    if (HasProgram("setpriv"))
        argv.insert(argv.begin(),
                    {"setpriv", "--bounding-set", "-net_raw", "--inh-caps", "-net_raw", "--"});
    // Wrap runs the command inside the namespace. Without setpriv the program keeps whatever
    // capabilities the test has.
    auto r = qordex::test::Run(ns.Wrap(argv));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto lines = SplitLines(r.out);
    EXPECT_EQ(CountPrefix(lines, "Received 56 bytes from 127.0.0.1"), 2) << r.out;
    EXPECT_EQ(CountPrefix(lines, "Packets sent: 2  received: 2  lost: 0 [0%]"), 1) << r.out;
}

// A fresh namespace admits no group to the datagram socket and setpriv removes CAP_NET_RAW.
// Neither socket can open: exit 1, the first line reports it, and stderr names the sysctl to
// change.
TEST(PingCliNamespace, NoIcmpSocketAtAll) {
    if (!HasProgram("setpriv"))
        GTEST_SKIP() << "setpriv (util-linux) is needed to drop CAP_NET_RAW";
    NetNs ns; // a fresh namespace admits no group to the datagram socket
    QORDEX_REQUIRE_NETNS(ns);
    auto r = qordex::test::Run(
        ns.Wrap({"setpriv", "--bounding-set", "-net_raw", "--inh-caps", "-net_raw", "--",
                 BinPath("qordex-cli"), "ping", "-c", "1", "127.0.0.1"}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(SplitLines(r.out).at(0), "Unable to get ping handle") << r.out;
    EXPECT_NE(r.err.find("ping_group_range"), std::string::npos) << "says how to allow ping";
}

// The package gives the programs cap_net_raw as a permitted capability only:
// the program raises it for the raw socket alone.  A normal user in a
// namespace that admits no group to datagram sockets pings through it, and
// the same binary without the capability cannot.
TEST(PingCliNamespace, PermittedRawCapabilityServesANormalUser) {
    if (!HasProgram("setpriv") || !HasProgram("setcap"))
        GTEST_SKIP() << "setpriv (util-linux) and setcap (libcap2-bin) are needed";
    NetNs ns; // a fresh namespace admits no group to the datagram socket
    QORDEX_REQUIRE_NETNS(ns);
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. It returns
    // nullptr on failure.
    char dirTemplate[] = "/tmp/qordex-cap-XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    ASSERT_NE(dir, nullptr);
    const std::string folder = dir;
    // The destructor removes the folder on every exit from the test, including ASSERT failures and
    // GTEST_SKIP.
    struct Cleanup {
        std::string folder;
        ~Cleanup() { Shell("rm -rf '" + folder + "'"); }
    } cleanup{folder};
    const std::string with = folder + "/with-cap", without = folder + "/without-cap";
    // chmod 755 lets the unprivileged user reach the copies. The two copies are identical until
    // setcap marks one of them.
    ASSERT_EQ(Shell("chmod 755 '" + folder + "' && cp '" + BinPath("qordex-cli") + "' '" + with +
                    "' && cp '" + with + "' '" + without + "'")
                  .status,
              0);
    // +p makes the capability permitted only, so the program must raise it itself.
    if (Shell("setcap cap_net_raw+p '" + with + "'").status != 0)
        GTEST_SKIP() << "the file system of /tmp keeps no file capabilities";
    // Runs as user and group 65534 with no supplementary groups, so no group admits it to the
    // datagram socket.
    auto ping = [&](const std::string& program) {
        return qordex::test::Run(ns.Wrap({"setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups", "--", program, "ping", "-c", "1",
                                          "127.0.0.1"}));
    };
    auto r = ping(with);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(CountPrefix(SplitLines(r.out), "Received 56 bytes from 127.0.0.1"), 1) << r.out;
    r = ping(without);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(SplitLines(r.out).at(0), "Unable to get ping handle") << r.out;
}

// A send the system refuses is a failure at once, not a timeout: nothing
// went out that an answer could come back to.
TEST(PingCliNamespace, RefusedSendFailsAtOnce) {
    NetNs ns;
    QORDEX_REQUIRE_NETNS(ns);
    ASSERT_EQ(ns.Exec("ip route add blackhole 10.99.0.0/16").status, 0);
    // The timeout is never waited for: Run gives up after 60 s.
    auto r = qordex::test::Run(ns.Wrap({BinPath("qordex-cli"), "ping", "-c", "2", "-i", "10", "-W",
                                        "600000", "10.99.0.1"}),
                               {}, 60000);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(SplitLines(r.out),
              (std::vector<std::string>{"Sending 56 bytes to 10.99.0.1",
                                        "Cannot ping host (10.99.0.1) : General failure",
                                        "Cannot ping host (10.99.0.1) : General failure",
                                        "Packets sent: 2  received: 0  lost: 2 [100%]",
                                        "Time min: 65535ms  max: 0ms  ave: 0ms"}));
}

// Ctrl-C while a request waits for its answer: the program does not wait for
// the timeout, prints the summary of what finished, and says no reply came.
TEST(PingCliNamespace, InterruptWhileARequestIsOutLeavesAtOnce) {
    // With no -c the program runs until it is interrupted.
    NetNs ns;
    QORDEX_REQUIRE_NETNS(ns);
    // The request goes out and nothing answers it.
    ASSERT_EQ(ns.Exec("sysctl -w net.ipv4.icmp_echo_ignore_all=1").status, 0);
    Background p(ns.Wrap({BinPath("qordex-cli"), "ping", "-W", "600000", "127.0.0.1"}));
    // The first newline means the "Sending" line is out, so a request is waiting when SIGINT
    // arrives.
    ASSERT_TRUE(PumpUntil([&] { return p.Output().find('\n') != std::string::npos; }, 20000))
        << p.Output();
    ASSERT_TRUE(p.Signal(SIGINT));
    // Exit 1, and the summary counts 0 sent: the unanswered request is not counted.
    EXPECT_EQ(p.Wait(20000), 1);
    EXPECT_EQ(SplitLines(p.Output()),
              (std::vector<std::string>{"Sending 56 bytes to 127.0.0.1",
                                        "Packets sent: 0  received: 0  lost: 0 [0%]",
                                        "Time min: 65535ms  max: 0ms  ave: 0ms"}));
}

// A router's report answers no echo: it counts as a failure, and its line
// names the router that sent it.
TEST(PingCliNamespace, ErrorReportsArePrintedAsFailuresFromTheRouter) {
    RouterNs net;
    QORDEX_REQUIRE_ROUTER(net);
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-t", "1", "10.3.0.1"},
         "Cannot ping host (10.3.0.1) : TTL expired in transit from 10.1.0.2"},
        {{"10.4.0.1"}, "Cannot ping host (10.4.0.1) : Destination host unreachable from 10.1.0.2"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {BinPath("qordex-cli"), "ping", "-c", "1", "-W", "3000"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = qordex::test::Run(net.host.Wrap(argv));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        auto lines = SplitLines(r.out);
        ASSERT_EQ(lines.size(), 4u) << r.out;
        EXPECT_EQ(lines[1], c.line);
        EXPECT_EQ(lines[2], "Packets sent: 1  received: 0  lost: 1 [100%]");
    }
}

// Every raw ICMP socket gets a copy of every reply of the host: a bulk run of
// large requests must still give each worker its own reply.
TEST(PingCliNamespace, BulkOfLargeRequestsOverRawSocketsLosesNothing) {
    // 2 rounds of a bulk of 100 make 200 requests of 65500 bytes each, the largest size the
    // command line accepts, and all must be answered with nothing lost.
    NetNs ns; // a fresh namespace admits no group to the datagram socket: raw it is
    QORDEX_REQUIRE_NETNS(ns);
    auto r = qordex::test::Run(ns.Wrap({BinPath("qordex-cli"), "ping", "-c", "2", "-i", "0", "-W",
                                        "20000", "-s", "65500", "-b", "100", "127.0.0.1"}));
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = SplitLines(r.out);
    EXPECT_EQ(CountPrefix(lines, "Received 65500 bytes from 127.0.0.1 in "), 200) << r.out;
    EXPECT_EQ(CountPrefix(lines, "Packets sent: 200  received: 200  lost: 0 [0%]"), 1) << r.out;
}

// A peer that drops every third request: the requests go out on the
// interval while the lost ones wait out their own timeout, so every answer
// is printed before the first timeout; the loss is the one iputils ping
// counts through the same peer.
TEST(PingCliNamespace, RequestsGoOutOnTheIntervalWhateverIsLost) {
    // The nft rule counts echo requests at the router and drops one in three. Of 9 requests, 3 are
    // dropped and 6 answered.
    RouterNs net;
    QORDEX_REQUIRE_ROUTER(net);
    const auto drop = net.router.Exec(
        "nft add table inet lossy"
        " && nft add chain inet lossy input '{ type filter hook input priority 0; }'"
        " && nft add rule inet lossy input icmp type echo-request numgen inc mod 3 0 drop");
    if (drop.status != 0)
        GTEST_SKIP() << "nftables cannot drop requests here: " << drop.err;
    // With 50 ms between requests and a 5000 ms timeout, all six replies print before the first of
    // the three timeouts: 1 + 6 + 3 + 2 = 12 lines.
    auto r = qordex::test::Run(net.host.Wrap({BinPath("qordex-cli"), "ping", "-c", "9", "-i",
                                              "50", "-W", "5000", "10.1.0.2"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 12u) << r.out;
    EXPECT_EQ(lines[0], "Sending 56 bytes to 10.1.0.2");
    for (std::size_t i = 1; i <= 6; ++i)
        EXPECT_EQ(lines[i].rfind("Received 56 bytes from 10.1.0.2 in ", 0), 0u) << r.out;
    for (std::size_t i = 7; i <= 9; ++i)
        EXPECT_EQ(lines[i], "Cannot ping host (10.1.0.2) : Request timed out") << r.out;
    // 3 lost of 9 prints as 33%.
    EXPECT_EQ(lines[10], "Packets sent: 9  received: 6  lost: 3 [33%]");

    if (!HasProgram("ping"))
        GTEST_SKIP() << "iputils ping is not installed";
    // The same peer is probed with iputils ping at the same count and interval (its -W is in
    // seconds). Its transmitted and received counts must match.
    const auto theirs =
        qordex::test::Run(net.host.Wrap({"ping", "-n", "-c", "9", "-i", "0.05", "-W", "1", "10.1.0.2"}));
    EXPECT_NE(theirs.out.find("9 packets transmitted, 6 received"), std::string::npos)
        << theirs.out << theirs.err;
}
