// The socket over IPv6 and over names with addresses of both families:
// connecting and listening on ::1, the dual-stack wildcard, families kept
// apart, datagrams from both families, and a connect that falls back from
// one address to the next (RFC 8305) with OnSessionConnected once.

#include "SocketTestUtil.h"
#include "net/WSocketServer.h"
#include "platform/AsyncLookup.h"
#include "platform/SocketErrors.h"
#include "support/Drain.h"

#include <cstdlib>
#include <dirent.h>
#include <netinet/tcp.h>
#include <gtest/gtest.h>
#include <map>

using namespace qordex;
using namespace qordex::test;
using Events = std::vector<std::string>;

// Skips the calling test instead of failing it when the machine has no ::1. GTEST_SKIP returns
// from the test body, so nothing after the macro runs. The do/while(0) wrapper lets the macro
// stand as a single statement with its semicolon, even after an unbraced if.
#define QORDEX_REQUIRE_IPV6()                                                                      \
    do {                                                                                           \
        if (!HaveIPv6Loopback())                                                                   \
            GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";                              \
    } while (0)

namespace {

// The events without the state changes and OnDataSent.
Events Announced(const Recorder& rec) {
    // Keeps the order of what remains. rfind(x, 0) == 0 is a prefix test, so every
    // "ChangeState(...)" entry goes, but only the exact "DataSent(0)" is dropped: a DataSent with
    // another code stays visible. Example: {"ChangeState(Closed->Opened)", "SessionConnected(0)",
    // "DataSent(0)"} becomes {"SessionConnected(0)"}.
    Events out;
    for (const std::string& e : rec.events)
        if (e.rfind("ChangeState(", 0) != 0 && e != "DataSent(0)")
            out.push_back(e);
    return out;
}

// Lets a test compare the exact text of an ESocketException. Any other exception type passes
// through uncaught. A call that returns normally yields the marker "(no exception)", which matches
// none of the expected messages.
std::string ErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ESocketException& e) {
        return e.what();
    }
    return "(no exception)";
}

// Names that resolve to the addresses a test gives them, in that order,
// filtered by the family asked as the resolver would.
class FakeNames {
public:
    // The hook captures this, so the object must outlive every lookup made while it is installed;
    // the destructor clears it again. A second FakeNames alive at the same time would replace the
    // first one's hook, and destroying either one clears it.
    explicit FakeNames(std::map<std::string, std::vector<std::string>> names)
        : names_(std::move(names)) {
        SetHostLookupHook([this](const std::string& host, int family) {
            return Answer(host, family);
        });
    }
    ~FakeNames() { SetHostLookupHook(nullptr); }

private:
    std::optional<LookupResult> Answer(const std::string& host, int family) const {
        auto it = names_.find(host);
        if (it == names_.end())
            return std::nullopt;
        LookupResult r;
        r.name = host;
        for (const std::string& text : it->second) {
            // Parse is dereferenced unchecked, so each text in the map must be a valid address
            // literal.
            const SockAddr a = *SockAddr::Parse(text);
            if (family == AF_UNSPEC || a.Family() == family)
                r.addrs.push_back(a);
        }
        if (r.addrs.empty())
            r.error = WSANO_DATA;
        return r;
    }
    // Host name to its address literals, in the order the lookup answers them.
    std::map<std::string, std::vector<std::string>> names_;
};

// A listener whose queue is full: the system answers no more handshakes,
// so a connect to it waits (its SYN is dropped and sent again later) until
// Release makes room.
struct StalledListener {
    RawListener listener;
    // The connection that occupies the listener's queue. It stays -1 until the constructor makes
    // it, and the destructor closes it only if valid.
    int filler = -1;

    // The filler is never accepted, so it holds the queue. Later connects to this port get no
    // answer until Release.
    StalledListener(const std::string& addr, int port) : listener(0, addr, port) {
        SockAddr to = *SockAddr::Parse(addr);
        // The requested port may be 0, so the port the listener actually bound is read back before
        // connecting to it.
        to.SetPort(std::uint16_t(listener.port));
        filler = ::socket(to.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(filler, to.Raw(), to.Size()), 0);
    }
    ~StalledListener() {
        if (filler >= 0)
            ::close(filler);
    }
    // Takes the queued connection, so the next SYN is answered.
    void Release() {
        // Accepting takes one queued connection off the queue, which leaves room for a
        // retransmitted handshake to complete. The accepted end is closed at once.
        const int fd = listener.Accept(5000);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            ::close(fd);
    }
    int Port() const { return listener.port; }
};

// The descriptors of this process that are still connecting (their SYN
// unanswered): the attempts of a connect, whatever else other tests left
// open or still close behind them.
int ConnectingDescriptors() {
    // Counts sockets in state SYN_SENT among this process's descriptors. TCP_INFO succeeds only on
    // TCP sockets, so files, pipes and UDP sockets fail the getsockopt and are not counted. The
    // "." and ".." entries and the directory's own descriptor are skipped.
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            const int fd = std::atoi(e->d_name);
            tcp_info info{};
            socklen_t len = sizeof info;
            if (e->d_name[0] != '.' && fd != ::dirfd(d) &&
                ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                info.tcpi_state == TCP_SYN_SENT)
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

// Tells which family's socket the connection currently holds. Returns -1 for INVALID_SOCKET or a
// failed query.
int DomainOf(TSocket fd) {
    int domain = -1;
    socklen_t len = sizeof domain;
    if (fd == INVALID_SOCKET || ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) < 0)
        return -1;
    return domain;
}

// Connects `c` (events in `rec`) and waits until it is connected or closed.
void ConnectTo(TWSocket& c, Recorder& rec, const std::string& addr, const std::string& port) {
    // The recorder is attached before Connect so the first state change is captured.
    rec.Attach(c);
    c.SetProto("tcp");
    c.SetAddr(addr);
    c.SetPort(port);
    c.Connect();
    // Stops on any SessionConnected, whatever its code. A refused connect also announces
    // SessionConnected, with a nonzero code, so callers check the code and may wait further for
    // the close. A failing ASSERT here returns only from this helper, not from the calling test.
    ASSERT_TRUE(Pump([&] {
        const Events e = Announced(rec);
        return std::any_of(e.begin(), e.end(),
                           [](const std::string& x) { return x.rfind("SessionConnected", 0) == 0; });
    }));
}

} // namespace

TEST(WSocketIPv6, ConnectsOverLoopbackInEveryWritingOfTheAddress) {
    QORDEX_REQUIRE_IPV6();
    // Bracketed, fully written and space-padded forms must all reach the same listener, and
    // PeerAddr must read back the short form "::1".
    for (const std::string addr : {"::1", "[::1]", "0:0:0:0:0:0:0:1", " ::1 "}) {
        SCOPED_TRACE(addr);
        // A fresh server for each spelling, so srv.clients holds exactly this iteration's one
        // client.
        LoopbackServer srv("::1");
        EXPECT_EQ(srv.listener.GetBoundAddr(), "::1");
        std::string received;
        srv.onAccept = [&](TWSocket& p) { CollectInto(p, received); };
        TWSocket c;
        Recorder rec;
        ConnectTo(c, rec, addr, srv.Port());
        EXPECT_EQ(Announced(rec), (Events{"SessionConnected(0)"}));
        EXPECT_EQ(c.PeerAddr(), "::1");
        EXPECT_EQ(c.PeerPort(), srv.Port());
        EXPECT_EQ(c.GetBoundAddr(), "::1");
        c.SendText("over six");
        ASSERT_TRUE(Pump([&] { return received == "over six"; }));
        ASSERT_EQ(srv.clients.size(), 1u);
        EXPECT_EQ(srv.clients[0]->PeerAddr(), "::1");
        srv.clients[0]->SendText("back");
        // Data flows both ways: the client's text reaches the accepted peer, and the peer's reply
        // reaches the client's recorder.
        ASSERT_TRUE(Pump([&] { return rec.data == "back"; }));
    }
}

TEST(WSocketIPv6, TheWildcardListensForBothFamiliesAndShowsIPv4PeersAsIPv4) {
    QORDEX_REQUIRE_IPV6();
    // One wildcard listener serves both iterations, so srv.clients accumulates and back() is the
    // latest accept.
    LoopbackServer srv("::");
    EXPECT_EQ(srv.listener.GetBoundAddr(), "::");
    for (const std::string addr : {"127.0.0.1", "::1"}) {
        TWSocket c;
        Recorder rec;
        ConnectTo(c, rec, addr, srv.Port());
        EXPECT_EQ(Announced(rec), (Events{"SessionConnected(0)"})) << addr;
        EXPECT_EQ(c.PeerAddr(), addr);
        // Waits until the server side has the client as connected before reading its addresses.
        ASSERT_TRUE(Pump([&] { return !srv.clients.empty() && srv.clients.back()->State() == wsConnected; }));
        // Both the peer and the local address of the accepted socket read as plain IPv4 for the
        // IPv4 client, not in a mapped IPv6 form.
        EXPECT_EQ(srv.clients.back()->PeerAddr(), addr);
        EXPECT_EQ(srv.clients.back()->GetBoundAddr(), addr);
        // Closed so the next iteration starts with a new client.
        c.Close();
    }
}

TEST(WSocketIPv6, ListenersOfOneFamilyRefuseTheOther) {
    QORDEX_REQUIRE_IPV6();
    struct Case {
        const char* listen;
        const char* connect;
    } cases[] = {{"::1", "127.0.0.1"}, {"0.0.0.0", "::1"}, {"127.0.0.1", "::1"}};
    // Each case listens on one family and connects with the other. The refusal must come as
    // SessionConnected(10061) followed by SessionClosed(0), with nothing else announced.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.listen) + " <- " + k.connect);
        LoopbackServer srv(k.listen);
        TWSocket c;
        Recorder rec;
        ConnectTo(c, rec, k.connect, srv.Port());
        // ConnectTo returns at the refusal's SessionConnected, so this waits on until the close
        // completes.
        ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
        EXPECT_EQ(Announced(rec), (Events{"SessionConnected(10061)", "SessionClosed(0)"}));
    }
}

TEST(WSocketIPv6, SocketFamilyKeepsToItsFamily) {
    QORDEX_REQUIRE_IPV6();
    struct Case {
        TSocketFamily family;
        const char* addr;
        const char* error; // empty: it connects
    } cases[] = {
        {sfIPv4, "::1", "connect: WSocketResolveHost: '::1' Invalid IPv4 address."},
        {sfIPv6, "127.0.0.1", "connect: WSocketResolveHost: '127.0.0.1' Invalid IPv6 address."},
        {sfIPv6, "::1", ""},
        {sfAny, "::1", ""},
    };
    // One dual-stack listener serves the cases that do connect.
    LoopbackServer srv("::");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.addr);
        TWSocket c;
        c.SetSocketFamily(k.family);
        // An empty error text marks a case that connects. Otherwise Connect must throw
        // synchronously with exactly that message and leave no socket behind.
        if (*k.error) {
            c.SetAddr(k.addr);
            c.SetPort(srv.Port());
            EXPECT_EQ(ErrorOf([&] { c.Connect(); }), k.error);
            EXPECT_EQ(c.HSocket(), INVALID_SOCKET);
            continue;
        }
        Recorder rec;
        ConnectTo(c, rec, k.addr, srv.Port());
        EXPECT_EQ(Announced(rec), (Events{"SessionConnected(0)"}));
        // Kept for the session, and refused while it runs.
        EXPECT_EQ(ErrorOf([&] { c.SetSocketFamily(sfIPv4); }),
                  "Cannot change SocketFamily if not closed");
        c.Close();
        // The family chosen before the session is still set after Close.
        EXPECT_EQ(c.SocketFamily(), k.family);
    }
}

TEST(WSocketIPv6, DatagramsFromBothFamiliesOnTheWildcard) {
    QORDEX_REQUIRE_IPV6();
    TWSocket server;
    server.SetProto("udp");
    server.SetAddr("::");
    server.SetPort("0");
    std::vector<std::string> from;
    server.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
        char buf[2048];
        SockAddr src;
        // A failed read is skipped without a reply.
        const int n = s->ReceiveFrom(buf, sizeof buf, src);
        if (n < 0)
            return;
        from.push_back(src.Text());
        // The reply echoes the datagram with an "echo:" prefix. The client waits for exactly that
        // text, which proves the reply reached the right sender.
        const std::string reply = "echo:" + std::string(buf, std::size_t(n));
        // An IPv4 destination given as IPv4 reaches its sender all the same.
        s->SendTo(src.Unmapped(), reply.data(), int(reply.size()));
    };
    // With port "0", Listen binds a port chosen by the system; GetBoundPort reads it back for the
    // client.
    server.Listen();
    for (const std::string addr : {"127.0.0.1", "::1"}) {
        TWSocket client;
        Recorder rec;
        rec.Attach(client);
        client.SetProto("udp");
        client.SetAddr(addr);
        client.SetPort(server.GetBoundPort());
        client.Connect();
        // A UDP Connect needs no handshake, so PeerAddr is checked at once without pumping.
        EXPECT_EQ(client.PeerAddr(), addr);
        client.SendText("hi " + addr);
        ASSERT_TRUE(Pump([&] { return rec.data == "echo:hi " + addr; })) << addr;
        // from.back() is the sender as the wildcard socket saw it, and it must read in the family
        // the client used.
        EXPECT_EQ(from.back(), addr);
    }
}

TEST(WSocketIPv6, TheServerOnTheWildcardGreetsBothFamilies) {
    QORDEX_REQUIRE_IPV6();
    TWSocketServer server;
    server.SetBanner("welcome");
    server.SetProto("tcp");
    server.SetAddr("::");
    server.SetPort("0");
    std::vector<std::string> peers;
    // Records each accepted client's peer address as the server reports it.
    server.OnClientConnect = [&](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
        peers.push_back(c->PeerAddr());
    };
    server.Listen();
    for (const std::string addr : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(addr);
        TWSocket c;
        Recorder rec;
        ConnectTo(c, rec, addr, server.GetBoundPort());
        // The banner's arrival shows the server accepted this client, so peers has its entry by
        // then.
        ASSERT_TRUE(Pump([&] { return rec.data.find("welcome") != std::string::npos; }));
        ASSERT_FALSE(peers.empty());
        EXPECT_EQ(peers.back(), addr); // an IPv4 peer of "::" reads as IPv4
        c.Close();
    }
}

TEST(WSocketIPv6, LookupsOfLiteralsAnswerAtOnce) {
    // Needs no IPv6 loopback: only parsing and a reverse lookup take part.
    TWSocket s;
    Recorder rec;
    rec.Attach(s);
    s.DnsLookup("2001:DB8:0::1");
    // A literal completes synchronously: the event is already recorded when DnsLookup returns,
    // with no Pump.
    EXPECT_EQ(rec.events, (Events{"DnsLookupDone(0)"}));
    // The result is lower-case and compressed: "2001:DB8:0::1" becomes "2001:db8::1".
    EXPECT_EQ(s.DnsResult(), "2001:db8::1");
    ASSERT_EQ(s.DnsResultAddrs().size(), 1u);
    EXPECT_TRUE(s.DnsResultAddrs()[0].IsV6());
    // The reverse lookup of an IPv6 address runs and completes once.
    rec.events.clear();
    // The reverse lookup is asynchronous. The test waits for its first event, drains pending
    // lookups, then requires exactly one event, so a duplicate completion would fail.
    s.ReverseDnsLookup("::1");
    ASSERT_TRUE(Pump([&] { return !rec.events.empty(); }));
    ASSERT_TRUE(DrainLookups());
    EXPECT_EQ(rec.events.size(), 1u);
}

// ---- names with several addresses ------------------------------------------------

TEST(WSocketConnectFallback, ARefusedIPv6AddressGivesWayToIPv4) {
    QORDEX_REQUIRE_IPV6();
    LoopbackServer srv("127.0.0.1");
    FakeNames names({{"dual.test", {"::1", "127.0.0.1"}}});
    TWSocket c;
    Recorder rec;
    ConnectTo(c, rec, "dual.test", srv.Port());
    // One way through the states, and the session announced once.
    Events states;
    // Unlike Announced, keeps state changes: the refused attempt must add no Closed or second
    // Connecting step to the sequence.
    for (const std::string& e : rec.events)
        if (e != "DataSent(0)")
            states.push_back(e);
    EXPECT_EQ(states, (Events{"ChangeState(Closed->Opened)", "ChangeState(Opened->Connecting)",
                              "ChangeState(Connecting->Connected)", "SessionConnected(0)"}));
    EXPECT_EQ(c.PeerAddr(), "127.0.0.1");

    // The same through the socket's own lookup: its first result names the
    // connect, and the other results stand behind it.
    TWSocket d;
    Recorder drec;
    drec.Attach(d);
    d.DnsLookup("dual.test");
    ASSERT_TRUE(Pump([&] { return !drec.events.empty(); }));
    // The lookup's list keeps the order FakeNames gives.
    EXPECT_EQ(d.DnsResultList(), (std::vector<std::string>{"::1", "127.0.0.1"}));
    drec.events.clear();
    ConnectTo(d, drec, d.DnsResult(), srv.Port());
    EXPECT_EQ(Announced(drec), (Events{"SessionConnected(0)"}));
    EXPECT_EQ(d.PeerAddr(), "127.0.0.1");
}

TEST(WSocketConnectFallback, EveryAddressRefusedIsReportedOnce) {
    QORDEX_REQUIRE_IPV6();
    // Binds a port only to learn a number, then frees it, so nothing listens on it.
    RawListener free6(16, "::1");
    const std::string port = free6.Port();
    free6.Close(); // a port nobody listens on, in either family (almost surely)
    // Three addresses, one repeated, all refused. The full event list, state changes included,
    // must show a single SessionConnected(10061) and a single close for all three attempts.
    FakeNames names({{"dual.test", {"::1", "127.0.0.1", "::1"}}});
    TWSocket c;
    Recorder rec;
    ConnectTo(c, rec, "dual.test", port);
    ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
    EXPECT_EQ(rec.events,
              (Events{"ChangeState(Closed->Opened)", "ChangeState(Opened->Connecting)",
                      "ChangeState(Connecting->Connected)", "SessionConnected(10061)",
                      "ChangeState(Connected->Closed)", "SessionClosed(0)"}));
}

TEST(WSocketConnectFallback, ASilentAddressIsOvertakenAfterTheAttemptDelay) {
    QORDEX_REQUIRE_IPV6();
    LoopbackServer srv("127.0.0.1");
    StalledListener silent("::1", std::stoi(srv.Port()));
    FakeNames names({{"dual.test", {"::1", "127.0.0.1"}}});
    TWSocket c;
    // The default delay before the next address is tried.
    EXPECT_EQ(c.ConnectAttemptDelay(), 250);
    Recorder rec;
    ConnectTo(c, rec, "dual.test", srv.Port());
    EXPECT_EQ(Announced(rec), (Events{"SessionConnected(0)"}));
    EXPECT_EQ(c.PeerAddr(), "127.0.0.1");
    c.SendText("x");
    // The server's accept confirms the winning connection reached 127.0.0.1.
    ASSERT_TRUE(Pump([&] { return !srv.clients.empty(); }));
}

TEST(WSocketConnectFallback, AnEarlierAttemptStillWinsWhenTheLaterOneFails) {
    QORDEX_REQUIRE_IPV6();
    StalledListener slow("::1", 0); // nothing listens on 127.0.0.1 at its port
    FakeNames names({{"dual.test", {"::1", "127.0.0.1"}}});
    TWSocket c;
    // A short delay, so the IPv4 attempt starts while ::1 is still pending.
    c.SetConnectAttemptDelay(20);
    Recorder rec;
    rec.Attach(c);
    c.SetAddr("dual.test");
    c.SetPort(std::to_string(slow.Port()));
    c.Connect();
    // The IPv4 attempt started and was refused: the IPv6 one is current again.
    ASSERT_TRUE(Pump([&] { return c.AddressesTried() == 2 && DomainOf(c.HSocket()) == AF_INET6; }));
    EXPECT_EQ(c.State(), wsConnecting);
    slow.Release();
    // The higher limit covers the wait for the system to resend the SYN after Release.
    ASSERT_TRUE(Pump([&] { return c.State() != wsConnecting; }, 15000));
    EXPECT_EQ(Announced(rec), (Events{"SessionConnected(0)"}));
    EXPECT_EQ(c.PeerAddr(), "::1");
}

TEST(WSocketConnectFallback, AnEarlierAttemptWinsWhileTheLaterOneWaits) {
    QORDEX_REQUIRE_IPV6();
    StalledListener slow6("::1", 0);
    // Both listeners stall on the same port, so neither attempt is answered.
    StalledListener slow4("127.0.0.1", slow6.Port());
    FakeNames names({{"dual.test", {"::1", "127.0.0.1"}}});
    {
        TWSocket c;
        c.SetConnectAttemptDelay(20);
        Recorder rec;
        rec.Attach(c);
        c.SetAddr("dual.test");
        c.SetPort(std::to_string(slow6.Port()));
        c.Connect();
        // Both attempts are pending, and the IPv4 one is the current handle.
        ASSERT_TRUE(Pump([&] { return c.AddressesTried() == 2 && DomainOf(c.HSocket()) == AF_INET; }));
        // ::1 wins even though it was not the current attempt. The later IPv4 attempt must be
        // ended, not leaked.
        slow6.Release();
        ASSERT_TRUE(Pump([&] { return c.State() != wsConnecting; }, 15000));
        EXPECT_EQ(Announced(rec), (Events{"SessionConnected(0)"}));
        EXPECT_EQ(c.PeerAddr(), "::1");
        c.Close();
    }
    EXPECT_EQ(ConnectingDescriptors(), 0) << "an attempt was left open";
}

TEST(WSocketConnectFallback, ClosingWhileTryingEndsEveryAttempt) {
    QORDEX_REQUIRE_IPV6();
    StalledListener slow6("::1", 0);
    StalledListener slow4("127.0.0.1", slow6.Port());
    FakeNames names({{"dual.test", {"::1", "127.0.0.1"}}});
    TWSocket c;
    c.SetConnectAttemptDelay(20);
    Recorder rec;
    rec.Attach(c);
    c.SetAddr("dual.test");
    c.SetPort(std::to_string(slow6.Port()));
    c.Connect();
    ASSERT_TRUE(Pump([&] { return c.AddressesTried() == 2 && DomainOf(c.HSocket()) == AF_INET; }));
    // The fillers completed their handshakes, so only the socket's two attempts are in SYN_SENT.
    EXPECT_EQ(ConnectingDescriptors(), 2); // both attempts run
    c.Close();
    // Checked right after Close, with no Pump: both attempts end synchronously.
    EXPECT_EQ(ConnectingDescriptors(), 0);
    // A close during the attempts announces only the close, with no SessionConnected.
    EXPECT_EQ(Announced(rec), (Events{"SessionClosed(0)"}));
    EXPECT_EQ(c.State(), wsClosed);
}

TEST(WSocketConnectFallback, DatagramsAndListenersTakeTheIPv4AddressOfAName) {
    QORDEX_REQUIRE_IPV6();
    // A datagram cannot find out that nobody listens on the first address,
    // and a listener binds one: both keep to IPv4, as before, for a name
    // with both families; sfIPv6 asks for the other.
    FakeNames names({{"dual.test", {"::1", "127.0.0.1"}}});
    struct Case {
        TSocketFamily family;
        const char* bound;
    } cases[] = {{sfAny, "127.0.0.1"}, {sfIPv6, "::1"}};
    // sfAny makes both bind and destination choose 127.0.0.1. sfIPv6 makes the lookup filter keep
    // only ::1.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bound);
        TWSocket server;
        server.SetSocketFamily(k.family);
        server.SetProto("udp");
        server.SetAddr("dual.test");
        server.SetPort("0");
        std::vector<std::string> got;
        server.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
            char buf[64];
            SockAddr src;
            const int n = s->ReceiveFrom(buf, sizeof buf, src);
            if (n >= 0)
                got.push_back(src.Text() + " " + std::string(buf, std::size_t(n)));
        };
        server.Listen();
        EXPECT_EQ(server.GetBoundAddr(), k.bound);
        TWSocket client;
        client.SetSocketFamily(k.family);
        client.SetProto("udp");
        client.SetAddr("dual.test");
        client.SetPort(server.GetBoundPort());
        client.Connect();
        EXPECT_EQ(client.PeerAddr(), k.bound);
        client.SendText("hello");
        ASSERT_TRUE(Pump([&] { return !got.empty(); }));
        // The server sees the datagram coming from the family the case expects.
        EXPECT_EQ(got[0], std::string(k.bound) + " hello");
    }
    // A TCP listener given the name binds its IPv4 address too, under the default family.
    LoopbackServer tcp("dual.test");
    EXPECT_EQ(tcp.listener.GetBoundAddr(), "127.0.0.1");
}
