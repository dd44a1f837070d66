// The socket core on loopback: event orders, error numbers and texts, and
// handlers that close, abort, send or free their socket.

#include "SocketTestUtil.h"
#include "crypto/Digest.h"
#include "support/Drain.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>

using namespace qordex;
using namespace qordex::test;
using Events = std::vector<std::string>;

namespace {

// Counts the entries of the process's descriptor directory. The total also holds the directory's
// own entries and the descriptor opendir opened. The tests only compare two counts taken the same
// way, so that constant part cancels out. If the directory cannot be opened the count is 0.
int OpenFdCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// Runs fn and returns the text of an ESocketException it throws, or "(no exception)" when fn
// returns normally. Any other exception type passes through to the test. This lets the exact error
// texts be compared with EXPECT_EQ.
std::string CaughtText(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ESocketException& e) {
        return e.what();
    }
    return "(no exception)";
}

// One row of the event-order table: what the test does, then the events the
// client socket must raise, in order.
struct Scenario {
    // Label handed to SCOPED_TRACE, so a failing row can be told apart from the others.
    const char* name;
    // Drives the row against a fresh server, socket and recorder, and may make its own assertions
    // on top of the event list.
    std::function<void(TWSocket& client, LoopbackServer& server, Recorder& rec)> run;
    // Compared as a whole with everything the recorder gathered, so an extra, missing or reordered
    // event anywhere fails the row.
    Events expected;
};

} // namespace

TEST(WSocketEvents, OrderTable) {
    // The five events a successful connect produces, in order; the write notification DataSent(0)
    // follows SessionConnected. Most rows expect exactly this prefix, followed by their own
    // events.
    const Events connected = {"ChangeState(Closed->Opened)", "ChangeState(Opened->Connecting)",
                              "ChangeState(Connecting->Connected)", "SessionConnected(0)",
                              "DataSent(0)"};
    // Builds an expected list as the connect prefix plus the row's own events; for example
    // with({"DataSent(0)"}) gives six entries.
    auto with = [&](Events tail) {
        Events e = connected;
        e.insert(e.end(), tail.begin(), tail.end());
        return e;
    };
    std::vector<Scenario> table = {
        {"connect ok",
         [](TWSocket& c, LoopbackServer& srv, Recorder& rec) { ConnectAndWait(c, srv, rec); },
         connected},
        {"connect refused",
         [](TWSocket& c, LoopbackServer&, Recorder& rec) {
             // FreeTcpPort supplies a port nobody listens on, so the attempt is refused.
             Target(c, std::to_string(FreeTcpPort()));
             TSocketState seenInHandler = wsInvalidState;
             // The recorder's handler is copied before it is replaced and is then called from the
             // wrapper. The recorder thus still logs SessionConnected while the wrapper captures
             // the state seen inside the handler.
             auto record = c.OnSessionConnected;
             c.OnSessionConnected = [&, record](TCustomWSocket* s, std::uint16_t e) {
                 seenInHandler = s->State();
                 record(s, e);
             };
             c.Connect();
             ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
             // The refusal arrives through OnSessionConnected with its error code while State
             // still reads wsConnected. The state change to Closed and SessionClosed(0) come after
             // it.
             EXPECT_EQ(seenInHandler, wsConnected)
                 << "a failed attempt is still reported connected";
             (void)rec;
         },
         {"ChangeState(Closed->Opened)", "ChangeState(Opened->Connecting)",
          "ChangeState(Connecting->Connected)", "SessionConnected(10061)",
          "ChangeState(Connected->Closed)", "SessionClosed(0)"}},
        {"peer closes after data",
         [](TWSocket& c, LoopbackServer& srv, Recorder& rec) {
             // Once its first write notification shows it connected, the accepted peer sends
             // "hello" and closes. The State check keeps the handler from acting again after the
             // peer is closed.
             srv.onAccept = [](TWSocket& peer) {
                 peer.OnDataSent = [](TCustomWSocket* s, std::uint16_t) {
                     if (s->State() == wsConnected) {
                         s->SendText("hello");
                         s->Close();
                     }
                 };
             };
             ConnectAndWait(c, srv, rec);
             // For a close by the peer, SessionClosed comes before the Connected->Closed state
             // change. This is the reverse of the local close in the next row.
             ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
             EXPECT_EQ(rec.data, "hello");
         },
         with({"Data", "Data(none)", "SessionClosed(0)", "ChangeState(Connected->Closed)"})},
        {"local close",
         [](TWSocket& c, LoopbackServer& srv, Recorder& rec) {
             ConnectAndWait(c, srv, rec);
             // Close is synchronous: both the state change and SessionClosed are recorded before
             // it returns.
             c.Close();
             EXPECT_EQ(rec.events.back(), "SessionClosed(0)") << "raised before Close returns";
             c.Close(); // closed already: nothing
         },
         with({"ChangeState(Connected->Closed)", "SessionClosed(0)"})},
        {"close during connect",
         [](TWSocket& c, LoopbackServer& srv, Recorder&) {
             Target(c, srv.Port());
             c.Connect();
             // Closing while still connecting goes from Connecting straight to Closed and raises
             // SessionClosed(0), with no SessionConnected at all.
             c.Close();
             // Runs the loop for 100 ms with a predicate that never holds, giving a leftover
             // connect notification time to arrive. The expected list shows that none may.
             Pump([] { return false; }, 100); // a stale connect notification must not arrive
         },
         {"ChangeState(Closed->Opened)", "ChangeState(Opened->Connecting)",
          "ChangeState(Connecting->Closed)", "SessionClosed(0)"}},
        {"zero-length send",
         [](TWSocket& c, LoopbackServer& srv, Recorder& rec) {
             ConnectAndWait(c, srv, rec);
             // A zero-length Send returns 0 and raises nothing during the call, so the recorded
             // list is still just the five-event connect prefix.
             EXPECT_EQ(c.Send(nullptr, 0), 0);
             EXPECT_EQ(rec.events.back(), "DataSent(0)") << "nothing during Send";
             EXPECT_EQ(rec.events.size(), 5u);
             // The single DataSent(0) that follows arrives later, from the loop.
             Pump([&] { return rec.events.size() > 5; });
         },
         with({"DataSent(0)"})},
        {"send then data sent",
         [](TWSocket& c, LoopbackServer& srv, Recorder& rec) {
             ConnectAndWait(c, srv, rec);
             // SendText returns the number of bytes accepted, 3 here. Completion is again reported
             // by one later DataSent(0).
             EXPECT_EQ(c.SendText("abc"), 3);
             Pump([&] { return rec.events.size() > 5; });
         },
         with({"DataSent(0)"})},
        {"abort",
         [](TWSocket& c, LoopbackServer& srv, Recorder& rec) {
             ConnectAndWait(c, srv, rec);
             // Abort from Connected gives the same two events as Close, with error 0 in
             // SessionClosed.
             c.Abort();
         },
         with({"ChangeState(Connected->Closed)", "SessionClosed(0)"})},
        {"close later",
         [](TWSocket& c, LoopbackServer& srv, Recorder& rec) {
             ConnectAndWait(c, srv, rec);
             // CloseLater only queues the close: the socket is still connected when the call
             // returns, and it closes once the loop runs.
             c.CloseLater();
             EXPECT_EQ(c.State(), wsConnected) << "only from the loop";
             ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
         },
         with({"ChangeState(Connected->Closed)", "SessionClosed(0)"})},
        {"numeric dns lookup",
         [](TWSocket& c, LoopbackServer&, Recorder& rec) {
             // A numeric address needs no resolver, so DnsLookupDone(0) is raised inside the call
             // and DnsResult is the address itself.
             c.DnsLookup("10.0.0.1");
             EXPECT_EQ(rec.events.size(), 1u) << "completes before DnsLookup returns";
             EXPECT_EQ(c.DnsResult(), "10.0.0.1");
         },
         {"DnsLookupDone(0)"}},
        {"exception in a handler",
         [](TWSocket& c, LoopbackServer& srv, Recorder& rec) {
             // Same wrapping as above: the recorder logs the event first, then the handler throws.
             auto record = c.OnSessionConnected;
             c.OnSessionConnected = [record](TCustomWSocket* s, std::uint16_t e) {
                 record(s, e);
                 throw std::runtime_error("boom");
             };
             // The thrown exception reaches OnBgException with canClose set to true. Leaving it
             // true lets the socket close, which produces the last two expected events.
             c.OnBgException = [&rec](TCustomWSocket*, const std::exception& e, bool& canClose) {
                 rec.Add(std::string("BgException(") + e.what() + ")");
                 EXPECT_TRUE(canClose);
             };
             Target(c, srv.Port());
             c.Connect();
             ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
         },
         {"ChangeState(Closed->Opened)", "ChangeState(Opened->Connecting)",
          "ChangeState(Connecting->Connected)", "SessionConnected(0)", "BgException(boom)",
          "ChangeState(Connected->Closed)", "SessionClosed(0)"}},
    };
    // Each row gets a new server, socket and recorder. Attach runs before the row, so rows that
    // copy c's handlers wrap the recorder's handlers rather than empty ones.
    for (const Scenario& sc : table) {
        SCOPED_TRACE(sc.name);
        LoopbackServer srv;
        TWSocket c;
        Recorder rec;
        rec.Attach(c);
        sc.run(c, srv, rec);
        EXPECT_EQ(rec.events, sc.expected);
    }
}

TEST(WSocketEvents, BgExceptionCanKeepTheSocketOpen) {
    LoopbackServer srv;
    TWSocket c;
    Recorder rec;
    rec.Attach(c);
    // The throwing handler replaces the recorder's SessionConnected handler, so this test checks
    // only the counter and the state, not the recorded list.
    c.OnSessionConnected = [](TCustomWSocket*, std::uint16_t) { throw std::runtime_error("x"); };
    int bg = 0;
    c.OnBgException = [&](TCustomWSocket*, const std::exception&, bool& canClose) {
        ++bg;
        // Clearing canClose keeps the session open after the exception.
        canClose = false;
    };
    Target(c, srv.Port());
    c.Connect();
    ASSERT_TRUE(Pump([&] { return bg == 1; }));
    // Waits 50 ms more, so that a close, had one been started, would show before the state is
    // checked.
    Pump([] { return false; }, 50);
    EXPECT_EQ(c.State(), wsConnected);
}

TEST(WSocketEdges, SendWhileClosedReportsTheExactText) {
    TWSocket s;
    // Without an OnError handler, a failed Send throws. The text holds the error number, the
    // function name and the message, with CR LF between them.
    EXPECT_EQ(CaughtText([&] { s.Send("x", 1); }),
              "Error 10057 in function Send\r\nSocket is not connected");
    int errors = 0;
    // Once OnError is set, the same failure returns -1 instead of throwing. It calls the handler
    // once and leaves the code in LastError.
    s.OnError = [&](TCustomWSocket*) { ++errors; };
    EXPECT_EQ(s.Send("x", 1), -1);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(s.LastError(), 10057);
}

TEST(WSocketEdges, PropertyRulesAndConnectChecks) {
    LoopbackServer srv;
    TWSocket c;
    Recorder rec;
    rec.Attach(c);
    ConnectAndWait(c, srv, rec);
    // Connect on a socket that is already connected is refused with this text.
    EXPECT_EQ(CaughtText([&] { c.Connect(); }), "Connect: Socket already in use");
    // Addr, Port, Proto, LocalPort and LocalAddr may only change while closed; each setter throws
    // with its own property name.
    EXPECT_EQ(CaughtText([&] { c.SetAddr("127.0.0.2"); }), "Cannot change Addr if not closed");
    // Setting the current address again, even with surrounding spaces, counts as no change and
    // does not throw.
    EXPECT_EQ(CaughtText([&] { c.SetAddr(" 127.0.0.1 "); }), "(no exception)")
        << "the same text is no change";
    EXPECT_EQ(CaughtText([&] { c.SetPort("1"); }), "Cannot change Port if not closed");
    EXPECT_EQ(CaughtText([&] { c.SetProto("udp"); }), "Cannot change Proto if not closed");
    EXPECT_EQ(CaughtText([&] { c.SetLocalPort("1"); }), "Cannot change LocalPort if not closed");
    EXPECT_EQ(CaughtText([&] { c.SetLocalAddr("1.1.1.1"); }),
              "Cannot change LocalAddr if not closed");
    // While connected, the peer and bound addresses are read from the live descriptor.
    EXPECT_EQ(c.PeerAddr(), "127.0.0.1");
    EXPECT_EQ(c.PeerPort(), srv.Port());
    EXPECT_EQ(c.GetBoundAddr(), "127.0.0.1");
    std::string port = c.Port();
    c.Close();
    // Once closed there is no descriptor, and these getters return the text "error".
    EXPECT_EQ(c.PeerAddr(), "error");
    EXPECT_EQ(c.GetBoundPort(), "error");
    // After a close the texts stay but must be assigned again.
    EXPECT_EQ(c.Port(), port);
    // The Port text is still readable after the close, yet Connect reports no port until it is set
    // again. Addr needs the same, as the next check shows.
    EXPECT_EQ(CaughtText([&] { c.Connect(); }), "Connect: No Port Specified");
    c.SetPort(port);
    EXPECT_EQ(CaughtText([&] { c.Connect(); }), "Connect: No IP Address Specified");
    EXPECT_EQ(c.Proto(), "tcp");
    EXPECT_EQ(c.LocalAddr(), "0.0.0.0");
    EXPECT_EQ(c.LocalPort(), "0");
    EXPECT_EQ(c.LingerOnOff(), wsLingerOn);
}

TEST(WSocketEdges, PortAboveTheRangeIsRefusedByConnect) {
    TWSocket c;
    // 70000 lies above the 16-bit port range, whose maximum is 65535. Connect throws with the
    // resolver's text and the socket stays closed.
    Target(c, "70000");
    EXPECT_EQ(CaughtText([&] { c.Connect(); }), "connect: WSocketResolvePort: Invalid Port.");
    EXPECT_EQ(c.State(), wsClosed);
}

TEST(WSocketEdges, DnsLookupErrorsAndAsyncCompletion) {
    TWSocket s;
    Recorder rec;
    rec.Attach(s);
    s.OnError = [&](TCustomWSocket*) { rec.Add("Error"); };
    // An empty name fails at once: OnError comes first, then DnsLookupDone(10022), both before the
    // call returns. ReverseDnsLookup behaves the same way.
    s.DnsLookup("");
    EXPECT_EQ(rec.events, (Events{"Error", "DnsLookupDone(10022)"}));
    rec.events.clear();
    s.ReverseDnsLookup("");
    EXPECT_EQ(rec.events, (Events{"Error", "DnsLookupDone(10022)"}));
    rec.events.clear();

    // A name is looked up in the background and never completes in the call.
    s.DnsLookup("localhost");
    // Nothing is raised during the call for a name that needs resolving; the result comes later
    // from the loop.
    EXPECT_TRUE(rec.events.empty());
    ASSERT_TRUE(Pump([&] { return !rec.events.empty(); }));
    EXPECT_EQ(rec.events, (Events{"DnsLookupDone(0)"}));
    // localhost is expected to resolve to 127.0.0.1.
    EXPECT_EQ(s.DnsResult(), "127.0.0.1");
    rec.events.clear();

    // Reverse: the name of the address.
    s.ReverseDnsLookup("127.0.0.1");
    EXPECT_TRUE(rec.events.empty());
    ASSERT_TRUE(Pump([&] { return !rec.events.empty(); }));
    EXPECT_EQ(rec.events, (Events{"DnsLookupDone(0)"}));
    // Only non-emptiness is checked, since the host name depends on the machine. The first list
    // entry must equal DnsResult.
    EXPECT_FALSE(s.DnsResult().empty());
    ASSERT_FALSE(s.DnsResultList().empty());
    EXPECT_EQ(s.DnsResultList()[0], s.DnsResult());
    rec.events.clear();

    // A cancelled lookup reports 10004 and its late result is ignored.
    s.DnsLookup("localhost");
    // Cancelling raises DnsLookupDone(10004) inside CancelLookup itself.
    s.CancelLookup();
    EXPECT_EQ(rec.events, (Events{"DnsLookupDone(10004)"}));
    // After the late result has been drained, no second event has been raised and DnsResult is
    // still empty.
    ASSERT_TRUE(DrainLookups()); // the late result has come and gone
    EXPECT_EQ(rec.events, (Events{"DnsLookupDone(10004)"}));
    EXPECT_EQ(s.DnsResult(), "");
}

TEST(WSocketEdges, UdpBroadcastOnlyForTheLimitedBroadcastAddress) {
    struct Case {
        const char* addr;
        // Expected SO_BROADCAST value: 1 for the limited broadcast address, 0 for the subnet
        // broadcast address.
        int broadcast;
    } cases[] = {{"255.255.255.255", 1}, {"192.168.1.255", 0}};
    for (const Case& cs : cases) {
        TWSocket u;
        Recorder rec;
        rec.Attach(u);
        u.SetProto("udp");
        u.SetAddr(cs.addr);
        u.SetPort("9");
        // A datagram socket has no connecting phase. It goes from Opened to Connected and raises
        // SessionConnected(0) during Connect.
        u.Connect();
        // No connect call: connected at once, OnSessionConnected before Connect returns.
        EXPECT_EQ(rec.events, (Events{"ChangeState(Closed->Opened)",
                                      "ChangeState(Opened->Connected)", "SessionConnected(0)"}));
        int v = -1;
        socklen_t len = sizeof v;
        // Reads the option straight from the system socket, to see what Connect set.
        ASSERT_EQ(getsockopt(u.HSocket(), SOL_SOCKET, SO_BROADCAST, &v, &len), 0);
        EXPECT_EQ(v, cs.broadcast) << cs.addr;
        u.Close();
    }
}

TEST(WSocketEdges, DataWithoutAHandlerIsDiscardedAndTheCloseStillReported) {
    LoopbackServer srv;
    // The peer sends 100000 bytes and closes as soon as it is connected.
    srv.onAccept = [](TWSocket& peer) {
        peer.OnDataSent = [](TCustomWSocket* s, std::uint16_t) {
            if (s->State() == wsConnected) {
                std::string big(100000, 'z');
                s->SendText(big);
                s->Close();
            }
        };
    };
    TWSocket c;
    Recorder rec;
    rec.Attach(c);
    // With no data handler the arriving bytes are discarded; the test checks only that the close
    // still ends the session.
    c.OnDataAvailable = nullptr;
    ConnectAndWait(c, srv, rec);
    ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
    // This is a close by the peer, so SessionClosed(0) is second to last and the Connected->Closed
    // change is last.
    EXPECT_EQ(rec.events.back(), "ChangeState(Connected->Closed)");
    EXPECT_EQ(rec.events[rec.events.size() - 2], "SessionClosed(0)");
}

TEST(WSocketEdges, NoReceiveLoopGivesOneEventPerNotificationAndTheCloseDeliversAll) {
    LoopbackServer srv;
    TWSocket* peer = nullptr;
    srv.onAccept = [&](TWSocket& p) { peer = &p; };
    TWSocket c;
    // With wsoNoReceiveLoop, each read notification raises OnDataAvailable once, rather than
    // repeating the event until the socket is empty.
    c.SetComponentOptions(wsoNoReceiveLoop);
    std::string got;
    int events = 0;
    bool connected = false;
    c.OnSessionConnected = [&](TCustomWSocket*, std::uint16_t) { connected = true; };
    c.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
        ++events;
        char buf[10];
        // Reading a 100-byte message in 10-byte pieces needs at least 10 events, one per
        // notification, which the EXPECT_GE below checks.
        int n = s->Receive(buf, sizeof buf); // small reads: several rounds needed
        if (n > 0)
            got.append(buf, std::size_t(n));
    };
    Target(c, srv.Port());
    c.Connect();
    // Waits for both the client's connect and the server's accepted socket before peer is used.
    ASSERT_TRUE(Pump([&] { return connected && peer && peer->State() == wsConnected; }));
    std::string msg(100, 'q');
    peer->SendText(msg);
    ASSERT_TRUE(Pump([&] { return got.size() == msg.size(); }));
    EXPECT_GE(events, 10);
    // Data followed at once by the close: everything still arrives.
    got.clear();
    peer->SendText(msg);
    // The close follows the data at once, yet the 10-byte reads must still collect all 100 bytes
    // before the state turns Closed.
    peer->Close();
    ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
    EXPECT_EQ(got, msg);
}

TEST(WSocketFaults, AHandlerThatReadsNothingDoesNotSpin) {
    LoopbackServer srv;
    TWSocket* peer = nullptr;
    srv.onAccept = [&](TWSocket& p) { peer = &p; };
    TWSocket c;
    int calls = 0;
    bool read = false;
    std::string got;
    bool connected = false;
    int closed = -1;
    c.OnSessionConnected = [&](TCustomWSocket*, std::uint16_t) { connected = true; };
    c.OnSessionClosed = [&](TCustomWSocket*, std::uint16_t e) { closed = e; };
    // The handler reads only when read is set; until then the bytes stay in the socket.
    c.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
        ++calls;
        if (read)
            got += s->ReceiveText();
    };
    Target(c, srv.Port());
    c.Connect();
    ASSERT_TRUE(Pump([&] { return connected && peer && peer->State() == wsConnected; }));
    peer->SendText("waiting bytes");
    // The window stays responsive and the same unread bytes are not offered
    // again and again: a timer fires, and the handler ran once.
    bool timer = false;
    // The timer fires after 150 ms only if the loop keeps running. By then the handler must have
    // been called just once for the unread bytes.
    QTimer::singleShot(150, [&] { timer = true; });
    ASSERT_TRUE(Pump([&] { return timer; }, 5000));
    EXPECT_EQ(calls, 1);
    // More bytes are the next notification.
    peer->SendText("more");
    // New bytes bring a second call, even though the earlier bytes are still unread.
    ASSERT_TRUE(Pump([&] { return calls == 2; }));
    // From here on the handler reads. The third call, caused by "!", returns all three pieces at
    // once and in order.
    read = true;
    peer->SendText("!");
    ASSERT_TRUE(Pump([&] { return got == "waiting bytesmore!"; }));
    // And so is the peer's close, even with bytes left unread.
    read = false;
    // With reading off again, "unread" brings a fourth call.
    peer->SendText("unread");
    ASSERT_TRUE(Pump([&] { return calls >= 4; }));
    // The peer's close still ends the session with error 0, although bytes remain unread.
    peer->Close();
    ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
    EXPECT_EQ(closed, 0);
}

TEST(WSocketFaults, AReadOutsideTheEventRearmsTheNotification) {
    LoopbackServer srv;
    TWSocket* peer = nullptr;
    srv.onAccept = [&](TWSocket& p) { peer = &p; };
    TWSocket c;
    int calls = 0;
    bool connected = false;
    c.OnSessionConnected = [&](TCustomWSocket*, std::uint16_t) { connected = true; };
    // This handler never reads.
    c.OnDataAvailable = [&](TCustomWSocket*, std::uint16_t) { ++calls; };
    Target(c, srv.Port());
    c.Connect();
    ASSERT_TRUE(Pump([&] { return connected && peer && peer->State() == wsConnected; }));
    peer->SendText("abc");
    ASSERT_TRUE(Pump([&] { return calls == 1; }));
    // Read later, from outside any event (a timer, say): new data is announced.
    EXPECT_EQ(c.ReceiveText(), "abc");
    peer->SendText("def");
    ASSERT_TRUE(Pump([&] { return calls == 2; }));
    EXPECT_EQ(c.ReceiveText(), "def");
}

TEST(WSocketFaults, HandlersOfOnSendDataMayAbortCloseOrSend) {
    // kFree destroys the socket from inside its own handler.
    enum Action { kAbort, kClose, kSend, kFree };
    for (Action action : {kAbort, kClose, kSend, kFree}) {
        SCOPED_TRACE(int(action));
        LoopbackServer srv;
        std::string received;
        bool peerClosed = false;
        srv.onAccept = [&](TWSocket& p) { CollectInto(p, received, &peerClosed); };
        auto c = std::make_unique<TWSocket>();
        Recorder rec;
        rec.Attach(*c);
        ConnectAndWait(*c, srv, rec);
        // 200000 random bytes from seed 7. They go out in several OnSendData pieces, and the
        // action happens in the third piece.
        std::string payload = RandomBytes(200000, 7);
        std::string extra = "tail";
        int pieces = 0;
        // c is captured by reference, so kFree can reset it from inside the handler.
        c->OnSendData = [&](TCustomWSocket* s, int n) {
            EXPECT_GT(n, 0);
            ++pieces;
            // Only the third piece acts; all other pieces are just counted.
            if (pieces != 3)
                return;
            switch (action) {
            case kAbort:
                s->Abort();
                break;
            case kClose:
                s->Close();
                break;
            case kSend:
                // A send from inside OnSendData must be queued behind the rest of payload, so the
                // peer receives payload followed by "tail".
                s->SendText(extra);
                break;
            case kFree:
                c.reset();
                break;
            }
        };
        c->SendText(payload);
        // Delivery is checked only for kSend and kClose. Close must keep all queued data, and send
        // must append extra after payload.
        if (action == kSend || action == kClose) {
            // Nothing lost, nothing reordered.
            std::string want = payload + (action == kSend ? extra : "");
            ASSERT_TRUE(Pump([&] { return received.size() >= want.size(); }, 20000));
            EXPECT_TRUE(received == want);
        }
        // Every action except kSend ends the connection, and the peer must see the end.
        if (action != kSend) {
            ASSERT_TRUE(Pump([&] { return peerClosed; }));
        }
        // After kFree, c is null and has no state to check. kSend stays connected; the other
        // actions leave the socket closed.
        if (c) {
            EXPECT_EQ(c->State(), action == kSend ? wsConnected : wsClosed);
        }
    }
}

TEST(WSocketFaults, HandlersMayFreeTheSocketInEveryEvent) {
    // The socket is freed inside each of its events in turn; nothing may touch
    // it afterwards (the sanitizer build watches this).
    const char* which[] = {"ChangeState", "SessionConnected", "DataSent", "Data", "SessionClosed"};
    // Each name is the event in which kill frees the socket; the loop tries them one per round.
    for (const char* ev : which) {
        SCOPED_TRACE(ev);
        LoopbackServer srv;
        // The peer sends "bye" and closes, so the client also passes through Data and
        // SessionClosed.
        srv.onAccept = [](TWSocket& p) {
            p.OnDataSent = [](TCustomWSocket* s, std::uint16_t) {
                if (s->State() == wsConnected) {
                    s->SendText("bye");
                    s->Close();
                }
            };
        };
        auto c = std::make_unique<TWSocket>();
        bool freed = false;
        std::string e = ev;
        // Frees the socket only in the chosen event and only while it still exists; freed then
        // ends the wait below.
        auto kill = [&](const std::string& name) {
            if (name == e && c) {
                c.reset();
                freed = true;
            }
        };
        // The ChangeState round frees the socket on entry into wsConnected, not on the earlier
        // changes.
        c->OnChangeState = [&](TCustomWSocket*, TSocketState, TSocketState n) {
            if (n == wsConnected)
                kill("ChangeState");
        };
        c->OnSessionConnected = [&](TCustomWSocket*, std::uint16_t) { kill("SessionConnected"); };
        c->OnDataSent = [&](TCustomWSocket*, std::uint16_t) { kill("DataSent"); };
        c->OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
            // Reads the data before freeing the socket.
            s->ReceiveText();
            kill("Data");
        };
        c->OnSessionClosed = [&](TCustomWSocket*, std::uint16_t) { kill("SessionClosed"); };
        Target(*c, srv.Port());
        c->Connect();
        // Waits for the free, then 50 ms more, so that a late access to the freed socket shows up
        // under the sanitizer.
        ASSERT_TRUE(Pump([&] { return freed; }));
        Pump([] { return false; }, 50);
    }
    // After all five rounds, with their servers and sockets gone, no socket may still count as
    // alive.
    EXPECT_EQ(WSocketLiveCount(), 0);
}

TEST(WSocketFaults, FailedListenClosesTheSocket) {
    TWSocket first;
    // Port "0" lets the system choose a port. GetBoundPort then gives the chosen number, so the
    // second socket aims at a port that is surely taken.
    Target(first, "0");
    first.Listen();
    std::string port = first.GetBoundPort();
    // Counted after first is already listening, so only the second socket's descriptor can change
    // the count.
    int fds = OpenFdCount();
    TWSocket second;
    Target(second, port);
    std::string text = CaughtText([&] { second.Listen(); });
    EXPECT_EQ(text, "Error 10048 in function Bind\r\nAddress already in use");
    // The failed Listen closes the socket it opened: the handle is invalid, the state is closed,
    // and the descriptor count is back to its earlier value.
    EXPECT_EQ(second.HSocket(), INVALID_SOCKET);
    EXPECT_EQ(second.State(), wsClosed);
    EXPECT_EQ(OpenFdCount(), fds) << "the failed socket was left open";
}

TEST(WSocketFaults, ListenersReuseTheirAddress) {
    std::string port;
    {
        LoopbackServer srv;
        port = srv.Port();
        int v = 0;
        socklen_t len = sizeof v;
        // Reads the address-reuse flag straight from the listener's system socket.
        ASSERT_EQ(getsockopt(srv.listener.HSocket(), SOL_SOCKET, SO_REUSEADDR, &v, &len), 0);
        EXPECT_NE(v, 0);
        // A connection that the server side closes first lingers in TIME_WAIT.
        TWSocket c;
        Recorder rec;
        rec.Attach(c);
        ConnectAndWait(c, srv, rec);
        ASSERT_TRUE(Pump([&] { return !srv.clients.empty(); }));
        // The server side closes first, so that end of the connection is left in TIME_WAIT, which
        // holds the port.
        srv.clients[0]->Close();
        ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
    }
    // The server restarts on its port at once.
    TWSocket again;
    // The server and its sockets are gone at the end of the block; a new listener on the same port
    // must start at once.
    Target(again, port);
    EXPECT_NO_THROW(again.Listen());
    EXPECT_EQ(again.State(), wsListening);
}

TEST(WSocketFaults, CloseIsGracefulAndDeliversQueuedData) {
    // The server sends 1 MiB and closes at once; the client gets every byte,
    // then the end of the stream (not a reset).
    LoopbackServer srv;
    // 1 << 20 is 1048576 random bytes, from seed 3.
    std::string payload = RandomBytes(1 << 20, 3);
    srv.onAccept = [&](TWSocket& p) {
        // Sends and closes inside the first write notification, so the close is issued right after
        // 1 MiB has been handed to the socket.
        p.OnDataSent = [&](TCustomWSocket* s, std::uint16_t) {
            if (s->State() == wsConnected) {
                s->SendText(payload);
                s->Close();
            }
        };
    };
    TWSocket c;
    Recorder rec;
    rec.Attach(c);
    int closeError = -1;
    c.OnSessionClosed = [&](TCustomWSocket*, std::uint16_t e) { closeError = e; };
    ConnectAndWait(c, srv, rec);
    ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }, 20000));
    // Error 0 means the stream ended normally, not with a reset.
    EXPECT_EQ(closeError, 0);
    EXPECT_EQ(rec.data.size(), payload.size());
    EXPECT_TRUE(rec.data == payload);
}

TEST(WSocketFaults, AbortIsAReset) {
    LoopbackServer srv;
    TWSocket* peer = nullptr;
    srv.onAccept = [&](TWSocket& p) { peer = &p; };
    TWSocket c;
    Recorder rec;
    rec.Attach(c);
    ConnectAndWait(c, srv, rec);
    ASSERT_TRUE(Pump([&] { return peer && peer->State() == wsConnected; }));
    int err = -1;
    peer->OnSessionClosed = [&](TCustomWSocket*, std::uint16_t e) { err = e; };
    // An abort on one end makes the other end's session close with 10054, a connection reset.
    c.Abort();
    ASSERT_TRUE(Pump([&] { return err != -1; }));
    EXPECT_EQ(err, 10054);
}

TEST(WSocketTransfer, PauseAndResume) {
    LoopbackServer srv;
    TWSocket* peer = nullptr;
    srv.onAccept = [&](TWSocket& p) { peer = &p; };
    TWSocket c;
    Recorder rec;
    rec.Attach(c);
    ConnectAndWait(c, srv, rec);
    ASSERT_TRUE(Pump([&] { return peer && peer->State() == wsConnected; }));
    // While paused, nothing is delivered even when data arrives.
    c.Pause();
    peer->SendText("paused");
    // 100 ms with nothing received shows the pause holds; Resume then delivers the waiting bytes.
    Pump([] { return false; }, 100);
    EXPECT_EQ(rec.data, "");
    c.Resume();
    ASSERT_TRUE(Pump([&] { return rec.data == "paused"; }));
}

TEST(WSocketTransfer, UdpExchange) {
    TWSocket server;
    server.SetProto("udp");
    server.SetAddr("127.0.0.1");
    // Port 0 lets the system choose; the client reads the chosen port below through GetBoundPort.
    server.SetPort("0");
    Recorder srec;
    srec.Attach(server);
    // For a datagram socket, Listen binds and then reports itself connected, raising
    // SessionConnected(0) during the call.
    server.Listen();
    EXPECT_EQ(srec.events, (Events{"ChangeState(Closed->Bound)", "ChangeState(Bound->Listening)",
                                   "ChangeState(Listening->Connected)", "SessionConnected(0)"}));
    std::string from;
    server.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
        char buf[2048];
        SockAddr src;
        // ReceiveFrom fills src with the sender, so the reply can go back to it with SendTo.
        int n = s->ReceiveFrom(buf, sizeof buf, src);
        // Returns on 0 or on a failed read, so nothing is echoed.
        if (n <= 0)
            return;
        from = src.Text();
        std::string reply = "echo:" + std::string(buf, std::size_t(n));
        s->SendTo(src, reply.data(), int(reply.size()));
    };
    TWSocket client;
    client.SetProto("udp");
    client.SetAddr("127.0.0.1");
    client.SetPort(server.GetBoundPort());
    std::vector<std::string> replies;
    client.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
        char buf[2048];
        int n = s->Receive(buf, sizeof buf);
        if (n > 0)
            replies.emplace_back(buf, std::size_t(n));
    };
    client.Connect();
    // Connect on a datagram socket sets the peer address without any exchange over the network.
    EXPECT_EQ(client.PeerAddr(), "127.0.0.1");
    client.SendText("one");
    // Each request waits for its echo before the next one is sent, which fixes the order of the
    // replies.
    ASSERT_TRUE(Pump([&] { return replies.size() == 1; }));
    client.SendText("two");
    ASSERT_TRUE(Pump([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies, (std::vector<std::string>{"echo:one", "echo:two"}));
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(server.PeerAddr(), "error") << "a listening datagram socket has no peer";
}

TEST(WSocketTransfer, LargeTransferWithSmallReadsKeepsEveryByte) {
    // 64u << 20 is 67108864 random bytes, from seed 11.
    const std::size_t total = 64u << 20;
    std::string payload = RandomBytes(total, 11);
    std::string want = crypto::Sha256(payload);
    LoopbackServer srv;
    std::string received;
    received.reserve(total);
    bool peerClosed = false;
    // Small pieces: many receive rounds per notification.
    srv.onAccept = [&](TWSocket& p) { CollectInto(p, received, &peerClosed, 1000); };
    TWSocket c;
    Recorder rec;
    rec.Attach(c);
    ConnectAndWait(c, srv, rec);
    long long pieces = 0, bytes = 0;
    int dataSent = 0;
    c.OnSendData = [&](TCustomWSocket*, int n) {
        // Each OnSendData piece may be at most one 1460-byte send block.
        EXPECT_LE(n, 1460) << "one piece per send block";
        ++pieces;
        bytes += n;
    };
    c.OnDataSent = [&](TCustomWSocket*, std::uint16_t) { ++dataSent; };
    // Sent in 4 MiB slices, the next one from OnDataSent.
    std::size_t off = 0;
    // Sends the next slice of at most 4 MiB and moves off past it; 64 MiB makes exactly 16 slices.
    auto next = [&] {
        std::size_t n = std::min<std::size_t>(4u << 20, total - off);
        c.Send(payload.data() + off, int(n));
        off += n;
    };
    // Replaces the counter set just before. Each drain sends the next slice, and after the last
    // one the socket closes, which ends the wait for peerClosed.
    c.OnDataSent = [&](TCustomWSocket* s, std::uint16_t) {
        ++dataSent;
        if (off < total)
            next();
        else if (s->State() == wsConnected)
            s->Close();
    };
    // The first slice is sent here; the other 15 are sent from OnDataSent.
    next();
    ASSERT_TRUE(Pump([&] { return peerClosed; }, 120000));
    EXPECT_EQ(received.size(), total);
    // Compares hex digests, so a mismatch prints readable text.
    EXPECT_EQ(crypto::ToHex(crypto::Sha256(received)), crypto::ToHex(want));
    EXPECT_EQ(bytes, (long long)total);
    // At 1460 bytes per piece, 67108864 bytes need at least 45964 pieces by integer division.
    EXPECT_GE(pieces, (long long)(total / 1460));
    // One OnDataSent per slice gives 16 calls. The connect's DataSent(0) came before this counter
    // was installed.
    EXPECT_EQ(dataSent, 16);
}

TEST(WSocketTransfer, FlushPumpsUntilTheBufferIsEmpty) {
    LoopbackServer srv;
    std::string received;
    srv.onAccept = [&](TWSocket& p) { CollectInto(p, received); };
    TWSocket c;
    Recorder rec;
    rec.Attach(c);
    ConnectAndWait(c, srv, rec);
    std::string payload = RandomBytes(8u << 20, 5);
    // 8u << 20 is 8 MiB, so Flush has data to push.
    c.SendText(payload);
    // Flush returns only once the buffer is empty, so AllSent and a zero BufferedBytes hold right
    // after it.
    c.Flush();
    EXPECT_TRUE(c.AllSent());
    EXPECT_EQ(c.BufferedBytes(), 0);
    ASSERT_TRUE(Pump([&] { return received.size() == payload.size(); }));
}

TEST(WSocketServer, AcceptAndDup) {
    LoopbackServer srv;
    Recorder peerRec;
    // Attaching in onAccept records the accepted socket's events from its very first one.
    srv.onAccept = [&](TWSocket& p) { peerRec.Attach(p); };
    TWSocket c;
    Recorder rec;
    rec.Attach(c);
    ConnectAndWait(c, srv, rec);
    ASSERT_TRUE(Pump([&] { return peerRec.events.size() >= 2; }));
    // Adopting a handle: connected at once, then one write notification.
    EXPECT_EQ(peerRec.events, (Events{"ChangeState(Closed->Connected)", "DataSent(0)"}));
    EXPECT_EQ(srv.clients[0]->PeerAddr(), "127.0.0.1");
    // The server side's peer port is the client's local port; both are compared as text.
    EXPECT_EQ(srv.clients[0]->PeerPort(), c.GetBoundPort());
    TWSocket notListening;
    // Accept on a socket that is not listening fails with 10022 and this function text; Dup with
    // an invalid handle fails the same way.
    EXPECT_EQ(CaughtText([&] { notListening.Accept(); }),
              "Error 10022 in function not a listening socket\r\nInvalid argument");
    EXPECT_EQ(CaughtText([&] { notListening.Dup(INVALID_SOCKET); }),
              "Error 10022 in function Dup\r\nInvalid argument");
}

TEST(WSocketTransfer, SendPiecesFollowTheSendBlocks) {
    // Whether the system takes the bytes at once or they wait in the send
    // buffer, every OnSendData piece lies inside one 1460-byte block and the
    // pieces add up to what was sent; OnDataSent comes once, after the drain.
    ConnectedPair pair;
    // The client of the connected pair does the sending; pair.received collects what its peer
    // reads.
    TWSocket& c = pair.client;
    // With the peer paused, its receive buffer fills, then the system send buffer, and the rest of
    // the 16 MiB waits in the client's buffer.
    pair.peer->Pause(); // the system's buffers fill up and the rest waits with us
    std::vector<int> pieces;
    int dataSent = 0;
    c.OnSendData = [&](TCustomWSocket*, int n) { pieces.push_back(n); };
    c.OnDataSent = [&](TCustomWSocket*, std::uint16_t) { ++dataSent; };
    std::string payload = RandomBytes(16u << 20, 9);
    c.SendText(payload);
    // Checked right after SendText: part of the payload must still be waiting.
    EXPECT_GT(c.BufferedBytes(), 0) << "the peer does not read: something must wait";
    Pump([] { return false; }, 50);
    // No OnDataSent arrives while data still waits, even after 50 ms of loop.
    EXPECT_EQ(dataSent, 0);
    pair.peer->Resume();
    // After Resume the buffer drains, and OnDataSent comes exactly once.
    ASSERT_TRUE(Pump([&] { return dataSent == 1; }, 30000));
    ASSERT_TRUE(Pump([&] { return pair.received.size() == payload.size(); }, 30000));
    EXPECT_TRUE(pair.received == payload);
    long long off = 0;
    for (int n : pieces) {
        ASSERT_GT(n, 0);
        // A piece stays inside one block when its first and last bytes have the same block index.
        // For example, at offset 1000 a 460-byte piece ends at byte 1459, still block 0. A
        // 461-byte piece would end at byte 1460, in block 1.
        ASSERT_EQ(off / 1460, (off + n - 1) / 1460) << "piece at " << off << " crosses a block";
        off += n;
    }
    // The pieces must add up to the payload length.
    EXPECT_EQ(off, (long long)payload.size());
    EXPECT_EQ(dataSent, 1);
}

TEST(WSocketFaults, CloseWithDataStillQueuedDeliversItAll) {
    // The reader is paused, so most of the 16 MiB still waits in our send
    // buffer when the sender is closed, or destroyed; it still arrives,
    // followed by the end of the stream.
    for (bool destroy : {false, true}) {
        // The same checks run twice, once closing the sender and once destroying it.
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        LoopbackServer srv;
        TWSocket* peer = nullptr;
        srv.onAccept = [&](TWSocket& p) { peer = &p; };
        TWSocket c;
        Recorder rec;
        rec.Attach(c);
        int closeError = -1;
        c.OnSessionClosed = [&](TCustomWSocket*, std::uint16_t e) { closeError = e; };
        ConnectAndWait(c, srv, rec);
        ASSERT_TRUE(Pump([&] { return peer && peer->State() == wsConnected; }));
        // Pausing the client stops it reading, so the 16 MiB sent by peer pile up in peer's
        // buffer.
        c.Pause();
        std::string payload = RandomBytes(16u << 20, 17);
        peer->SendText(payload);
        EXPECT_GT(peer->BufferedBytes(), 0);
        if (destroy) {
            // In the destroy round, the accepted socket is destroyed through the server's list
            // instead of being closed.
            srv.clients.clear();
        } else {
            peer->Close();
            // Close returns with the state already Closed while data still waits; the queued bytes
            // must still go out afterwards.
            EXPECT_EQ(peer->State(), wsClosed);
        }
        // Once the client reads again, it must get all 16 MiB and then a normal end of stream with
        // error 0.
        c.Resume();
        ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }, 30000));
        EXPECT_EQ(closeError, 0);
        EXPECT_EQ(rec.data.size(), payload.size());
        EXPECT_TRUE(rec.data == payload);
    }
}

namespace {
// Exposes TCustomWSocket's Tag publicly, so the test can read the tag of the socket's current
// descriptor.
struct TaggedSocket : TWSocket {
    using TCustomWSocket::Tag;
};
} // namespace

TEST(WSocketFaults, ANotificationForAnEarlierLifeOfTheDescriptorIsIgnored) {
    LoopbackServer srv;
    TaggedSocket c;
    Recorder rec;
    rec.Attach(c);
    ConnectAndWait(c, srv, rec);
    SocketTag first = c.Tag();
    // Abort releases the descriptor at once, so the next connect can get the same number.
    c.Abort(); // the descriptor is released at once
    rec.events.clear();
    ConnectAndWait(c, srv, rec);
    SocketTag second = c.Tag();
    // Both tags carry the same descriptor number, yet the tags differ, so only the tag tells the
    // two connections apart.
    ASSERT_EQ(SocketTagFd(first), SocketTagFd(second)) << "the system reused the number";
    ASSERT_NE(first, second);
    rec.events.clear();
    // A close notification queued for the first connection must not end the second.
    c.Window()->Post(WM_ASYNCSELECT, first, WSAMakeSelectReply(FD_CLOSE, 10054));
    // After the queue has been processed, nothing was recorded and the second connection is still
    // up.
    ASSERT_TRUE(DrainQueue());
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(c.State(), wsConnected);
    // The same notification for the current one is handled.
    c.Window()->Post(WM_ASYNCSELECT, second, WSAMakeSelectReply(FD_CLOSE, 10054));
    ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
    EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), "SessionClosed(10054)"),
              rec.events.end());
}

TEST(WSocketThreads, FlushOnAWorkerThreadPumpsOnlyThatThread) {
    // A message waits for the main thread while a worker's socket flushes;
    // the worker's wait must not run it.
    std::atomic<QThread*> ranOn{nullptr};
    // The main thread's hidden window records which thread handled its message.
    HiddenWindow mainWindow([&](unsigned, WPARAM, LPARAM) { ranOn = QThread::currentThread(); });
    // Posted before the worker starts, so the message waits for the main thread's loop during the
    // whole flush.
    mainWindow.Post(WM_USER + 9);
    // Atomics, because the worker writes these values and the main thread reads them.
    std::atomic<bool> flushed{false};
    std::atomic<long long> got{0};
    // The worker builds its own server and client, so all of their events run on the worker's
    // thread.
    QThread* worker = QThread::create([&] {
        LoopbackServer srv;
        long long received = 0;
        srv.onAccept = [&](TWSocket& p) {
            p.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
                char buf[65536];
                int n = s->Receive(buf, sizeof buf);
                if (n > 0)
                    received += n;
            };
        };
        TWSocket c;
        // Set before Connect, on the worker itself, where the socket is used.
        c.SetMultiThreaded(true);
        bool connected = false;
        c.OnSessionConnected = [&](TCustomWSocket*, std::uint16_t) { connected = true; };
        Target(c, srv.Port());
        c.Connect();
        PumpUntil([&] { return connected; }, 10000);
        std::string payload(8u << 20, 'w');
        c.SendText(payload);
        // Flush pumps the worker's messages until the 8 MiB are out; the main thread's message
        // must stay queued meanwhile.
        c.Flush();
        flushed = c.AllSent();
        // Keeps pumping until the server side has read all 8 MiB.
        PumpUntil([&] { return received == (long long)payload.size(); }, 10000);
        got = received;
    });
    worker->start();
    // wait blocks the main thread without running its loop, so the main window cannot run the
    // message meanwhile.
    worker->wait();
    delete worker;
    EXPECT_TRUE(flushed);
    EXPECT_EQ(got.load(), 8LL << 20);
    // Still null, so the worker did not handle the main thread's message.
    EXPECT_EQ(ranOn.load(), nullptr) << "the worker ran the main thread's message";
    // The main loop then handles the message, and it runs on the main thread.
    PumpUntil([&] { return ranOn.load() != nullptr; }, 2000);
    EXPECT_EQ(ranOn.load(), QThread::currentThread());
}

TEST(WSocketEvents, StateSeenInsideTheEvents) {
    // Handlers decide by State: a failed connect is still "connected", a
    // peer's close is reported before the state changes, a local one after.
    struct Row {
        const char* name;
        std::function<void(TWSocket& c, LoopbackServer& srv, Recorder& rec)> run;
        // Expected State text inside OnSessionConnected and inside OnSessionClosed; an empty text
        // means the event must not be raised.
        std::string connectedIn, closedIn;
    };
    // StateName turns the state into the text compared with the row's expected names.
    auto stateOf = [](TCustomWSocket* s) { return std::string(StateName(s->State())); };
    std::vector<Row> rows = {
        {"connect ok",
         [](TWSocket& c, LoopbackServer& srv, Recorder& rec) { ConnectAndWait(c, srv, rec); },
         "Connected", ""},
        {"connect refused",
         [](TWSocket& c, LoopbackServer&, Recorder&) {
             Target(c, std::to_string(FreeTcpPort()));
             c.Connect();
             ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
         },
         "Connected", "Closed"},
        {"peer close",
         [](TWSocket& c, LoopbackServer& srv, Recorder& rec) {
             ConnectAndWait(c, srv, rec);
             ASSERT_TRUE(Pump([&] { return !srv.clients.empty(); }));
             // The accepted server socket closes, so the close comes from the peer.
             srv.clients[0]->Close();
             ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
         },
         "Connected", "Connected"},
        {"local close",
         [](TWSocket& c, LoopbackServer& srv, Recorder& rec) {
             ConnectAndWait(c, srv, rec);
             c.Close();
         },
         "Connected", "Closed"},
        {"send before the connect ended",
         [](TWSocket& c, LoopbackServer& srv, Recorder&) {
             Target(c, srv.Port());
             c.Connect();
             // Send before the connect has finished throws 10057 and ends the attempt: the socket
             // is closed with no handle. SessionClosed was raised while State still read
             // Connecting, and SessionConnected was never raised.
             EXPECT_EQ(CaughtText([&] { c.Send("x", 1); }),
                       "Error 10057 in function Send\r\nSocket is not connected");
             EXPECT_EQ(c.State(), wsClosed);
             EXPECT_EQ(c.HSocket(), INVALID_SOCKET);
         },
         "", "Connecting"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackServer srv;
        TWSocket c;
        Recorder rec;
        rec.Attach(c);
        std::string connectedIn, closedIn;
        // Copies the recorder's handlers and calls them from the wrappers, so the recorder keeps
        // logging while each wrapper stores the state name.
        auto onConnected = c.OnSessionConnected;
        c.OnSessionConnected = [&, onConnected](TCustomWSocket* s, std::uint16_t e) {
            connectedIn = stateOf(s);
            onConnected(s, e);
        };
        auto onClosed = c.OnSessionClosed;
        c.OnSessionClosed = [&, onClosed](TCustomWSocket* s, std::uint16_t e) {
            closedIn = stateOf(s);
            onClosed(s, e);
        };
        row.run(c, srv, rec);
        EXPECT_EQ(connectedIn, row.connectedIn);
        EXPECT_EQ(closedIn, row.closedIn);
    }
}

TEST(WSocketEvents, AFailedCallWith10057ClosesBeforeItReports) {
    // The session ends first (closed event, then the state change), then the
    // error is reported.
    LoopbackServer srv;
    TWSocket c;
    Recorder rec;
    rec.Attach(c);
    // With OnError set, Send returns -1 instead of throwing.
    c.OnError = [&](TCustomWSocket* s) {
        rec.Add("Error(" + std::to_string(s->LastError()) + ")");
    };
    Target(c, srv.Port());
    c.Connect();
    // Send during Connecting fails with 10057.
    EXPECT_EQ(c.Send("x", 1), -1);
    // Order: SessionClosed with the error, then the state change, then OnError.
    EXPECT_EQ(rec.events,
              (Events{"ChangeState(Closed->Opened)", "ChangeState(Opened->Connecting)",
                      "SessionClosed(10057)", "ChangeState(Connecting->Closed)", "Error(10057)"}));
    // After the queue is drained, no late event from the attempt has been added, so there are
    // still five entries.
    ASSERT_TRUE(DrainQueue()); // nothing follows from the closed attempt
    EXPECT_EQ(rec.events.size(), 5u);
}

TEST(WSocketEdges, ListenChecksItsSettings) {
    struct Case {
        const char* port;
        const char* addr;
        const char* want;
    } cases[] = {
        {"", "127.0.0.1", "Error 10022 in function listen: port not assigned\r\nInvalid argument"},
        {"0", "", "Error 10022 in function listen: address not assigned\r\nInvalid argument"},
        {"70000", "127.0.0.1", "listen: WSocketResolvePort: Invalid Port."},
    };
    // Each case fails inside Listen with its own text and leaves the socket closed with no handle.
    // Port "0" in the second case is valid, so only the empty address makes it fail.
    for (const Case& cs : cases) {
        TWSocket s;
        s.SetPort(cs.port);
        s.SetAddr(cs.addr);
        EXPECT_EQ(CaughtText([&] { s.Listen(); }), cs.want);
        EXPECT_EQ(s.State(), wsClosed);
        EXPECT_EQ(s.HSocket(), INVALID_SOCKET);
    }
}

TEST(WSocketEdges, LingerAndKeepAliveReachTheSystem) {
    // By default a close is graceful (no linger); an explicit time is handed
    // over as it is; keep-alive is on unless switched off.
    struct Case {
        TSocketLingerOnOff linger;
        int timeout;
        TSocketKeepAliveOnOff keepAlive;
        // Values expected back: the linger flag, the linger seconds (checked only when the flag is
        // on) and the keep-alive flag.
        int wantOnOff, wantSeconds, wantKeepAlive;
    } cases[] = {
        {wsLingerOn, 0, wsKeepAliveOnSystem, 0, 0, 1},
        {wsLingerOn, 7, wsKeepAliveOff, 1, 7, 0},
        {wsLingerOff, 0, wsKeepAliveOnCustom, 0, 0, 1},
        {wsLingerNoSet, 3, wsKeepAliveOnSystem, 0, 0, 1},
    };
    for (const Case& cs : cases) {
        // Labels the case by its linger setting and timeout.
        SCOPED_TRACE(int(cs.linger) * 100 + cs.timeout);
        LoopbackServer srv;
        TWSocket c;
        Recorder rec;
        rec.Attach(c);
        c.SetLingerOnOff(cs.linger);
        c.SetLingerTimeout(cs.timeout);
        c.SetKeepAliveOnOff(cs.keepAlive);
        ConnectAndWait(c, srv, rec);
        linger l{-1, -1};
        socklen_t len = sizeof l;
        ASSERT_EQ(getsockopt(c.HSocket(), SOL_SOCKET, SO_LINGER, &l, &len), 0);
        // wsLingerOn with 0 seconds gives no linger, a graceful close, and so do wsLingerOff and
        // wsLingerNoSet. Only wsLingerOn with a time turns linger on, with that time.
        EXPECT_EQ(l.l_onoff != 0, cs.wantOnOff != 0);
        if (cs.wantOnOff) {
            EXPECT_EQ(l.l_linger, cs.wantSeconds);
        }
        int ka = -1;
        len = sizeof ka;
        ASSERT_EQ(getsockopt(c.HSocket(), SOL_SOCKET, SO_KEEPALIVE, &ka, &len), 0);
        EXPECT_EQ(ka != 0, cs.wantKeepAlive != 0);
        c.Close();
        // Close puts linger back to wsLingerOn with 0 seconds, while keep-alive keeps its setting.
        EXPECT_EQ(c.LingerOnOff(), wsLingerOn) << "reset by the close";
        EXPECT_EQ(c.LingerTimeout(), 0);
        EXPECT_EQ(c.KeepAliveOnOff(), cs.keepAlive) << "kept across the close";
    }
}

TEST(WSocketEdges, ANewLookupReplacesTheRunningOne) {
    TWSocket s;
    Recorder rec;
    rec.Attach(s);
    // localhost goes to the resolver in the background.
    s.DnsLookup("localhost");
    s.DnsLookup("10.1.2.3"); // numeric: done at once, the first is dropped silently
    EXPECT_EQ(rec.events, (Events{"DnsLookupDone(0)"}));
    ASSERT_TRUE(DrainLookups()); // the dropped lookup's result has come and gone
    EXPECT_EQ(rec.events, (Events{"DnsLookupDone(0)"}));
    // Result and list hold only the numeric address, nothing from the dropped localhost lookup.
    EXPECT_EQ(s.DnsResult(), "10.1.2.3");
    EXPECT_EQ(s.DnsResultList(), (std::vector<std::string>{"10.1.2.3"}));
}

TEST(WSocketFaults, AbortWhileALookupRunsMayFreeTheSocketInTheCancelEvent) {
    // Abort cancels the lookup first; the cancel event may free the socket
    // (the sanitizer build watches that nothing touches it afterwards).
    auto s = std::make_unique<TWSocket>();
    int done = -1;
    // The cancel event frees the socket from inside its own handler.
    s->OnDnsLookupDone = [&](TCustomWSocket*, std::uint16_t e) {
        done = e;
        s.reset();
    };
    s->DnsLookup("localhost");
    // Abort cancels the running lookup first, raising DnsLookupDone(10004) before Abort returns;
    // the socket is gone afterwards.
    s->Abort();
    EXPECT_EQ(done, 10004);
    EXPECT_EQ(s, nullptr);
    ASSERT_TRUE(DrainLookups()); // the aborted lookup's late result finds nothing
}

TEST(WSocketTransfer, AUdpSendIsOneDatagram) {
    // One Send is one datagram, whatever its size against the send blocks.
    UdpSink server;
    // The sink collects each datagram it receives as one entry.
    std::vector<std::string>& got = server.got;
    TWSocket client;
    client.SetProto("udp");
    client.SetAddr("127.0.0.1");
    client.SetPort(server.Port());
    client.Connect();
    std::vector<int> pieces;
    client.OnSendData = [&](TCustomWSocket*, int n) { pieces.push_back(n); };
    // 4000 bytes are more than one 1460-byte send block, and must still arrive as one datagram.
    std::string big = RandomBytes(4000, 23);
    // SendText returns the datagram size.
    EXPECT_EQ(client.SendText(big), 4000);
    EXPECT_EQ(client.SendText("small"), 5);
    ASSERT_TRUE(Pump([&] { return got.size() >= 2; }));
    // Waits 50 ms more, so an extra datagram would show in the count.
    Pump([] { return false; }, 50);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == big);
    EXPECT_EQ(got[1], "small");
    // One OnSendData per datagram, each with the datagram's full size.
    EXPECT_EQ(pieces, (std::vector<int>{4000, 5}));
}

TEST(WSocketThreads, ClosingOnAWorkerThreadThatEndsLosesNothingAndLeaksNothing) {
    // A worker's socket sends 32 MiB, closes and the thread ends at once: the
    // graceful close must neither drop the bytes nor keep the descriptor.
    LoopbackServer srv;
    std::string received;
    bool peerClosed = false;
    srv.onAccept = [&](TWSocket& p) { CollectInto(p, received, &peerClosed); };
    std::string port = srv.Port();
    std::string payload = RandomBytes(32u << 20, 29);
    // Counted before the worker opens its socket, to compare after everything has ended.
    int fds = OpenFdCount();
    // The worker's socket sends 32 MiB and closes, and the thread ends right after Close, without
    // pumping again.
    QThread* worker = QThread::create([&] {
        TWSocket c;
        bool connected = false;
        c.OnSessionConnected = [&](TCustomWSocket*, std::uint16_t) { connected = true; };
        Target(c, port);
        c.Connect();
        PumpUntil([&] { return connected; }, 10000);
        c.SendText(payload);
        c.Close();
    });
    worker->start();
    // Reading goes on here while the thread ends (isFinished is true
    // already while the thread is still finishing).
    ASSERT_TRUE(Pump([&] { return worker->wait(QDeadlineTimer(0)); }, 20000));
    delete worker;
    ASSERT_TRUE(Pump([&] { return peerClosed; }, 20000));
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload);
    // Frees the server's accepted sockets and runs the loop 100 ms before the count is compared
    // with the starting one.
    srv.clients.clear();
    Pump([] { return false; }, 100);
    EXPECT_EQ(OpenFdCount(), fds) << "a descriptor outlived its thread";
}

TEST(WSocketTransfer, ACloseThatArrivesWhilePausedIsReportedAfterResume) {
    // The peer closes while a handler has paused the socket: nothing is
    // delivered while paused, and the close comes once the socket resumes.
    LoopbackServer srv;
    TWSocket c;
    Recorder rec;
    rec.Attach(c);
    ConnectAndWait(c, srv, rec);
    ASSERT_TRUE(Pump([&] { return !srv.clients.empty(); }));
    bool paused = false;
    // The client's DataSent handler pauses the socket; the send below raises it.
    c.OnDataSent = [&](TCustomWSocket* s, std::uint16_t) {
        s->Pause();
        paused = true;
    };
    // The server side closes first; the client then sends "x" so that a write notification
    // arrives.
    srv.clients[0]->Close();
    c.SendText("x");
    ASSERT_TRUE(Pump([&] { return paused; }));
    Pump([] { return false; }, 100);
    // The peer's close waits while the socket is paused, so it is still connected after 100 ms.
    EXPECT_EQ(c.State(), wsConnected) << "nothing is delivered while paused";
    c.Resume();
    ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }, 3000));
    // rfind at position 0 is a prefix test; exactly one SessionClosed may appear after Resume.
    EXPECT_EQ(std::count_if(rec.events.begin(), rec.events.end(),
                            [](const std::string& e) { return e.rfind("SessionClosed", 0) == 0; }),
              1);
}

TEST(WSocketFaults, HandlersMayCloseOrAbortTheSocketInEveryEvent) {
    // Whichever event closes or aborts its socket: the session ends once,
    // and nothing of the ended session is raised afterwards.
    const char* which[] = {"ChangeState", "SessionConnected", "DataSent", "Data", "SessionClosed"};
    // Each of the five events is tried with both Close and Abort.
    for (bool abort : {false, true}) {
        for (const char* ev : which) {
            SCOPED_TRACE(std::string(ev) + (abort ? " abort" : " close"));
            LoopbackServer srv;
            srv.onAccept = [](TWSocket& p) {
                p.OnDataSent = [](TCustomWSocket* s, std::uint16_t) {
                    if (s->State() == wsConnected) {
                        s->SendText("bye");
                        s->Close();
                    }
                };
            };
            TWSocket c;
            Recorder rec;
            rec.Attach(c);
            std::string e = ev;
            bool acted = false;
            std::size_t actedAt = 0;
            // Acts only in the chosen event and only once. actedAt marks how many events were
            // recorded up to and including that event.
            auto act = [&](const std::string& name, TCustomWSocket* s) {
                if (name != e || acted)
                    return;
                acted = true;
                actedAt = rec.events.size();
                if (abort)
                    s->Abort();
                else
                    s->Close();
            };
            // Replaces a handler with one that first calls its old handler (the recorder's) and
            // then act. The triggering event is thus recorded before the close or abort. The
            // generic argument pack fits any handler signature.
            auto wrap = [&](auto& handler, const char* name) {
                auto inner = handler;
                handler = [inner, name, &act](TCustomWSocket* s, auto... args) {
                    inner(s, args...);
                    act(name, s);
                };
            };
            wrap(c.OnSessionConnected, "SessionConnected");
            wrap(c.OnDataSent, "DataSent");
            wrap(c.OnDataAvailable, "Data");
            wrap(c.OnSessionClosed, "SessionClosed");
            // OnChangeState is wrapped separately, since it acts only on entry into wsConnected.
            auto changeState = c.OnChangeState;
            c.OnChangeState = [&, changeState](TCustomWSocket* s, TSocketState o, TSocketState n) {
                changeState(s, o, n);
                if (n == wsConnected)
                    act("ChangeState", s);
            };
            Target(c, srv.Port());
            c.Connect();
            // Waits until the action has happened and the socket is closed, then 100 ms more, so
            // stray events could show.
            ASSERT_TRUE(Pump([&] { return acted && c.State() == wsClosed; }));
            Pump([] { return false; }, 100);
            EXPECT_EQ(c.State(), wsClosed);
            auto closes = std::count_if(rec.events.begin(), rec.events.end(),
                                        [](auto& x) { return x.rfind("SessionClosed", 0) == 0; });
            // Exactly one SessionClosed, whichever event closed the socket.
            EXPECT_EQ(closes, 1);
            // After the action only the close itself may follow.
            for (std::size_t i = actedAt; i < rec.events.size(); ++i)
                EXPECT_TRUE(rec.events[i] == "ChangeState(Connected->Closed)" ||
                            rec.events[i].rfind("SessionClosed", 0) == 0)
                    << rec.events[i];
        }
    }
}

TEST(WSocketEvents, ASendIntoAResetConnectionClosesThenReports) {
    // The send path sees the reset first (the socket is paused, so the
    // close notification waits): the state changes, then the session ends
    // with the error, once, before Send returns.
    LoopbackServer srv;
    TWSocket c;
    Recorder rec;
    rec.Attach(c);
    ConnectAndWait(c, srv, rec);
    ASSERT_TRUE(Pump([&] { return !srv.clients.empty(); }));
    // Pausing keeps the reset's close notification from being delivered.
    c.Pause();
    // An abort from the server resets the connection.
    srv.clients[0]->Abort();
    Pump([] { return false; }, 50);
    rec.events.clear();
    // Send still reports the one byte as accepted, but inside the call the reset ends the session:
    // the state change comes first, then SessionClosed(10054).
    EXPECT_EQ(c.SendText("x"), 1);
    EXPECT_EQ(rec.events, (Events{"ChangeState(Connected->Closed)", "SessionClosed(10054)"}));
    EXPECT_EQ(c.State(), wsClosed);
    // After draining, the queued notification has added no second close: still two entries.
    ASSERT_TRUE(DrainQueue());
    EXPECT_EQ(rec.events.size(), 2u);
}

TEST(WSocketEdges, CloseLaterEndsOnlyTheSessionItWasMadeIn) {
    // A close request still queued when its session already ended must not
    // end the next session of the same socket.
    LoopbackServer srv;
    TWSocket c;
    Recorder rec;
    rec.Attach(c);
    ConnectAndWait(c, srv, rec);
    // CloseLater queues a close, and Abort ends this session before the queue runs.
    c.CloseLater();
    c.Abort();
    rec.events.clear();
    // Opens a new session on the same socket.
    ConnectAndWait(c, srv, rec);
    // 100 ms of loop lets the stale request run; it must leave the new session open.
    Pump([] { return false; }, 100);
    EXPECT_EQ(c.State(), wsConnected);
    // A request made in this session is carried out.
    c.CloseLater();
    ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
}
