// The socket server against real connections on loopback: greeting, the
// client limit, numbering, the order of events, clients closed from each of
// their events, peers that reset, pausing, and the server stopped or freed
// while clients are connected.

#include "ServerTestUtil.h"
#include "support/Process.h"

#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <sys/syscall.h>

using namespace qordex;
using namespace qordex::test;

namespace {
// Counts closes that met no open descriptor; atomic because close may be called from any thread of
// the program.
std::atomic<int> g_badCloses{0};
} // namespace

// Every close of this program passes here.  A close that meets no open
// descriptor (EBADF) means some code closed one twice, and in a busy server
// that second close hits the descriptor another socket was given meanwhile.
extern "C" int close(int fd) {
    // The system call is made directly so that this replacement does not call itself; on failure
    // it sets errno as close would.
    const long r = ::syscall(SYS_close, fd);
    // Negative descriptors are left out, since closing -1 is not a second close of a real
    // descriptor.
    if (r < 0 && errno == EBADF && fd >= 0)
        g_badCloses.fetch_add(1);
    return int(r);
}

namespace {

// Counts entries that begin with prefix; rfind at position 0 is a starts-with test.
int Count(const std::vector<std::string>& v, const std::string& prefix) {
    int n = 0;
    for (const auto& s : v)
        if (s.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

// Makes every client of `srv` send back each line it receives.
void EchoLines(TWSocketServer& srv) {
    // The previous handler is kept and called first, so recording by the test server still happens
    // for each connection.
    auto previous = srv.OnClientConnect;
    srv.OnClientConnect = [previous](TCustomWSocket* s, TWSocketClient* c, std::uint16_t e) {
        if (previous)
            previous(s, c, e);
        // In line mode each DataAvailable offers one line, which is sent back unchanged; an empty
        // read is skipped.
        c->SetLineMode(true);
        c->OnDataAvailable = [](TCustomWSocket* cs, std::uint16_t) {
            std::string line = cs->ReceiveText();
            if (!line.empty())
                cs->SendText(line);
        };
    };
}

} // namespace

TEST(WSocketServer, GreetsNamesAndReportsEventsInOrder) {
    RecordingServer rs;
    {
        RawClient peer(rs.Port());
        ASSERT_TRUE(peer.WaitFor("Welcome to TcpSrv\r\n"));
        EXPECT_EQ(peer.got, "Welcome to TcpSrv\r\n");
        ASSERT_EQ(rs.server.ClientCount(), 1);
        TWSocketClient* c = rs.server.Client(0);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->Name(), "SrvClient1");
        EXPECT_EQ(c->Server(), &rs.server);
        EXPECT_EQ(c->PeerAddr(), "127.0.0.1");
        // An index outside the client list, on either side, gives nullptr.
        EXPECT_EQ(rs.server.Client(1), nullptr);
        EXPECT_EQ(rs.server.Client(-1), nullptr);
    }
    // The peer was closed at the end of the block above, so the server now reports the client's
    // end.
    ASSERT_TRUE(rs.WaitDisconnects(1));
    EXPECT_EQ(rs.server.ClientCount(), 0);
    // The client's state reaches Connected before ClientConnect, and on the way out its
    // SessionClosed and Closed state come before the server's ClientDisconnect, which carries the
    // error and the peer address.
    const std::vector<std::string> expected = {
        "SessionAvailable(0)",
        "ClientCreate",
        "SrvClient1.ChangeState(Connected)",
        "ClientConnect(SrvClient1,0)",
        "SrvClient1.SessionClosed(0)",
        "SrvClient1.ChangeState(Closed)",
        "ClientDisconnect(SrvClient1,0,127.0.0.1)",
    };
    EXPECT_EQ(rs.events, expected);
}

// Three clients come and go one after another, so the counter behind the names reaches 3 before
// the server is stopped.
TEST(WSocketServer, NumbersClientsForTheLifeOfTheServer) {
    RecordingServer rs;
    for (int i = 1; i <= 3; ++i) {
        RawClient peer(rs.Port());
        ASSERT_TRUE(peer.WaitFor("\r\n"));
        peer.Close();
        ASSERT_TRUE(rs.WaitDisconnects(std::size_t(i)));
    }
    // Stopping and listening again keeps counting.
    rs.server.Close();
    // Listening again on port 0 takes a new free port; the name counter is not reset, so the next
    // client is number 4.
    rs.server.SetAddr("127.0.0.1");
    rs.server.SetPort("0");
    rs.server.Listen();
    RawClient peer(rs.Port());
    ASSERT_TRUE(peer.WaitFor("\r\n"));
    EXPECT_EQ(rs.server.Client(0)->Name(), "SrvClient4");
    EXPECT_EQ(rs.disconnected,
              (std::vector<std::string>{"SrvClient1", "SrvClient2", "SrvClient3"}));
}

// Sixty connections from a separate process are all open at once, each echoing its own line; every
// client must be named once and disconnected once.
TEST(WSocketServer, ServesManyRealClientsAtOnce) {
    if (!HasProgram("/usr/bin/python3"))
        GTEST_SKIP() << "python3 missing";
    RecordingServer rs;
    EchoLines(rs.server);
    const int n = 60;
    // All connections are opened before any is read, then each reads its
    // greeting, sends a line of its own and reads it back.
    const std::string script = R"(
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
socks = [socket.create_connection(('127.0.0.1', port), timeout=60) for _ in range(n)]
files = [s.makefile('rb') for s in socks]
for f in files:
    assert f.readline() == b'Welcome to TcpSrv\r\n'
for i, s in enumerate(socks):
    s.sendall(b'line %d\r\n' % i)
for i, f in enumerate(files):
    got = f.readline()
    assert got == b'line %d\r\n' % i, got
for s in socks:
    s.close()
print('ok')
)";
    // The port and the client count go to the script as arguments; it prints "ok" only if every
    // greeting and echo matched.
    Background py({"/usr/bin/python3", "-c", script, rs.Port(), std::to_string(n)});
    ASSERT_TRUE(rs.WaitDisconnects(std::size_t(n), 60000)) << rs.disconnected.size();
    EXPECT_EQ(py.Wait(30000), 0);
    EXPECT_EQ(py.Output(), "ok\n");
    EXPECT_EQ(rs.server.ClientCount(), 0);
    std::vector<std::string> names = rs.disconnected;
    std::sort(names.begin(), names.end());
    // After sorting, std::unique returns the end iterator only when no two names are equal.
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "a name was reused";
    EXPECT_EQ(Count(rs.events, "ClientConnect("), n);
}

TEST(WSocketServer, RefusesTheClientOverTheLimitWithTheBusyBannerReadInFull) {
    struct Case {
        int maxClients;
        bool refusedSendsFirst; // the refused client writes before it reads
    };
    // One served client, two served clients, and two served clients with a refused peer that
    // writes before it reads.
    for (const Case& tc : {Case{1, false}, Case{2, false}, Case{2, true}}) {
        SCOPED_TRACE(tc.maxClients);
        RecordingServer rs;
        rs.server.SetMaxClients(tc.maxClients);
        std::vector<std::unique_ptr<RawClient>> served;
        for (int i = 0; i < tc.maxClients; ++i) {
            served.push_back(std::make_unique<RawClient>(rs.Port()));
            ASSERT_TRUE(served.back()->WaitFor("Welcome to TcpSrv\r\n"));
        }
        RawClient refused(rs.Port());
        // The refused peer first sends 10000 bytes; the banner must still arrive whole and the
        // connection must end with an orderly close (eof, error 0), not a reset.
        if (tc.refusedSendsFirst)
            refused.Send(std::string(10000, 'x') + "\r\n");
        ASSERT_TRUE(refused.WaitEnd());
        EXPECT_EQ(refused.got, "Sorry, too many clients\r\n");
        EXPECT_EQ(refused.error, 0) << "reset instead of a close";
        EXPECT_TRUE(refused.eof);
        // The refused client still takes the next number, e.g. SrvClient3 when the limit is 2, and
        // is reported connected once before it is dropped.
        const std::string name = "SrvClient" + std::to_string(tc.maxClients + 1);
        ASSERT_TRUE(rs.WaitDisconnects(1));
        EXPECT_EQ(rs.disconnected.front(), name);
        EXPECT_EQ(Count(rs.events, "ClientConnect(" + name), 1);
        // The served clients are untouched, and one place frees up a slot.
        EXPECT_EQ(rs.server.ClientCount(), tc.maxClients);
        // Closing one served client frees a place, so the next peer is greeted normally.
        served.front()->Close();
        ASSERT_TRUE(rs.WaitDisconnects(2));
        RawClient next(rs.Port());
        EXPECT_TRUE(next.WaitFor("Welcome to TcpSrv\r\n"));
    }
}

TEST(WSocketServer, BannerRules) {
    struct Case {
        const char* name;
        std::function<void(TWSocketServer&)> setup;
        std::string expected; // what the peer reads before the server closes
    };
    // Each case ends the connection itself, so the peer's read ends and what it got before the end
    // can be compared.
    const std::vector<Case> cases = {
        {"empty banner sends nothing",
         [](TWSocketServer& s) {
             s.SetBanner("");
             s.OnClientConnect = [](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
                 // The client is closed once its output has drained, so the peer reads whatever
                 // the banner sent, here nothing.
                 c->OnDataSent = [](TCustomWSocket* cs, std::uint16_t) { cs->Close(); };
             };
         },
         ""},
        {"banner changed in OnClientConnect",
         [](TWSocketServer& s) {
             s.OnClientConnect = [](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
                 c->SetBanner("220 ready");
                 c->OnDataSent = [](TCustomWSocket* cs, std::uint16_t) { cs->Close(); };
             };
         },
         "220 ready\r\n"},
        {"client line end follows the banner",
         [](TWSocketServer& s) {
             s.OnClientConnect = [](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
                 // The client's line end is applied to the banner, so it ends in "\n" instead of
                 // CR LF.
                 c->SetLineEnd("\n");
                 c->OnDataSent = [](TCustomWSocket* cs, std::uint16_t) { cs->Close(); };
             };
         },
         "Welcome to TcpSrv\n"},
        {"client closed in OnClientConnect gets no banner",
         [](TWSocketServer& s) {
             s.OnClientConnect = [](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
                 // A client closed during OnClientConnect is closed before any banner goes out.
                 c->Close();
             };
         },
         ""},
        {"client aborted in OnClientCreate's state change",
         [](TWSocketServer& s) {
             // The state handler closes the client as soon as it becomes connected, before
             // OnClientConnect runs; the peer gets nothing and the end is still reported once.
             s.OnClientCreate = [](TCustomWSocket*, TWSocketClient* c) {
                 c->OnChangeState = [](TCustomWSocket* cs, TSocketState, TSocketState n) {
                     if (n == wsConnected)
                         cs->Close();
                 };
             };
         },
         ""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        TWSocketServer srv;
        srv.SetAddr("127.0.0.1");
        srv.SetPort("0");
        tc.setup(srv);
        int gone = 0;
        srv.OnClientDisconnect = [&](TCustomWSocket*, TWSocketClient*, std::uint16_t) { ++gone; };
        srv.Listen();
        // The port is read back from the bound socket because port 0 was requested.
        RawClient peer(srv.GetBoundPort());
        ASSERT_TRUE(peer.WaitEnd());
        EXPECT_EQ(peer.got, tc.expected);
        EXPECT_EQ(peer.error, 0);
        ASSERT_TRUE(Pump([&] { return gone == 1; }));
        EXPECT_EQ(srv.ClientCount(), 0);
    }
}

// The server closes (or aborts, or closes later) its client from inside each
// of the client's events; the client must end once, be reported once and
// be freed, whatever the event.
TEST(WSocketServer, ClosesAClientFromEachOfItsEvents) {
    // Five events times three ways of ending make fifteen runs, each with a new server.
    enum class How { Close, Abort, CloseLater };
    const char* const events[] = {"ClientConnect", "DataAvailable", "DataSent", "SendData",
                                  "SessionClosedOfPeer"};
    for (const char* event : events) {
        for (How how : {How::Close, How::Abort, How::CloseLater}) {
            SCOPED_TRACE(std::string(event) + " " + std::to_string(int(how)));
            TWSocketServer srv;
            srv.SetAddr("127.0.0.1");
            srv.SetPort("0");
            const std::string ev = event;
            // The way of ending is captured by value, so every handler ends the client the same
            // way.
            auto end = [how](TCustomWSocket* s) {
                if (how == How::Close)
                    s->Close();
                else if (how == How::Abort)
                    s->Abort();
                else
                    s->CloseLater();
            };
            int disconnects = 0, sessionEnds = 0;
            srv.OnClientConnect = [&](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
                c->OnSessionClosed = [&](TCustomWSocket*, std::uint16_t) { ++sessionEnds; };
                c->OnDataAvailable = [&, end](TCustomWSocket* s, std::uint16_t) {
                    char buf[256];
                    // The data is read in each case so that DataAvailable is not raised again for
                    // the same bytes.
                    s->Receive(buf, sizeof buf);
                    if (ev == "DataAvailable")
                        end(s);
                };
                c->OnDataSent = [&, end](TCustomWSocket* s, std::uint16_t) {
                    if (ev == "DataSent")
                        end(s);
                };
                c->OnSendData = [&, end](TCustomWSocket* s, int) {
                    if (ev == "SendData")
                        end(s);
                };
                // For ClientConnect the client is ended from inside the connect handler itself.
                if (ev == "ClientConnect")
                    end(c);
            };
            srv.OnClientDisconnect = [&](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
                ++disconnects;
                // When the server reports the end, the client must no longer be connected.
                EXPECT_NE(c->State(), wsConnected);
            };
            srv.Listen();
            RawClient peer(srv.GetBoundPort());
            peer.Send("hello\r\n");
            // For SessionClosedOfPeer the client is ended from the close that the peer starts; the
            // other events are raised by the banner and by "hello".
            if (ev == "SessionClosedOfPeer") {
                peer.Close();
            }
            ASSERT_TRUE(Pump([&] { return disconnects == 1; }));
            EXPECT_EQ(sessionEnds, 1);
            EXPECT_EQ(srv.ClientCount(), 0);
            // Nothing more is reported for that client later.
            RawClient second(srv.GetBoundPort());
            // A second connection that comes and goes must raise exactly one more disconnect and
            // one more session end, which shows the first client raised nothing late.
            second.Close();
            ASSERT_TRUE(Pump([&] { return disconnects == 2; }));
            EXPECT_EQ(sessionEnds, 2);
        }
    }
}

TEST(WSocketServer, APeerThatResetsIsReportedWithItsError) {
    RecordingServer rs;
    RawClient peer(rs.Port());
    ASSERT_TRUE(peer.WaitFor("\r\n"));
    // The peer resets instead of closing, so both the client's session end and the server's notice
    // carry error 10054.
    peer.Reset();
    ASSERT_TRUE(rs.WaitDisconnects(1));
    EXPECT_EQ(Count(rs.events, "SrvClient1.SessionClosed(10054)"), 1);
    EXPECT_EQ(Count(rs.events, "ClientDisconnect(SrvClient1,10054,127.0.0.1)"), 1);
}

TEST(WSocketServer, APausedClientGetsEverythingAfterResume) {
    TWSocketServer srv;
    srv.SetAddr("127.0.0.1");
    srv.SetPort("0");
    srv.SetBanner("");
    std::string got;
    bool ended = false;
    TWSocketClient* client = nullptr;
    srv.OnClientConnect = [&](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
        client = c;
        // The client is paused before anything is read, so the 300000 bytes and the peer's close
        // stay in the system until Resume.
        c->Pause();
        CollectInto(*c, got, &ended);
    };
    bool disconnected = false;
    srv.OnClientDisconnect = [&](TCustomWSocket*, TWSocketClient*, std::uint16_t) {
        disconnected = true;
    };
    srv.Listen();
    RawClient peer(srv.GetBoundPort());
    const std::string payload(300000, 'p');
    peer.Send(payload);
    peer.Close();
    ASSERT_TRUE(Pump([&] { return client != nullptr; }));
    // While paused nothing is read and the end is not reported.
    bool idle = false;
    // Two hundred milliseconds of running the loop show that nothing is read and no end is
    // reported while paused.
    QTimer::singleShot(200, [&] { idle = true; });
    ASSERT_TRUE(Pump([&] { return idle; }));
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(ended);
    client->Resume();
    ASSERT_TRUE(Pump([&] { return disconnected; }));
    EXPECT_EQ(got, payload);
}

TEST(WSocketServer, ClientsOutliveTheStoppedServerAndStillReportTheirEnd) {
    RecordingServer rs;
    const std::string port = rs.Port();
    RawClient a(port), b(port);
    ASSERT_TRUE(a.WaitFor("\r\n"));
    ASSERT_TRUE(b.WaitFor("\r\n"));
    // Stopping the server closes only its listening socket; both clients stay in the list.
    rs.server.Close();
    EXPECT_EQ(rs.server.State(), wsClosed);
    EXPECT_EQ(rs.server.ClientCount(), 2);
    // Nobody listens any more.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(std::uint16_t(std::stoi(port)));
    // With the listener closed, a new connect to the old port must fail.
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
    // The clients still talk and still end with their notice.
    rs.server.Client(0)->SendText("still here\r\n");
    EXPECT_TRUE(a.WaitFor("still here\r\n"));
    a.Close();
    rs.server.Client(1)->Close();
    ASSERT_TRUE(rs.WaitDisconnects(2));
    EXPECT_TRUE(b.WaitEnd());
    EXPECT_EQ(rs.server.ClientCount(), 0);
}

TEST(WSocketServer, FreeingTheServerFreesItsClientsWithoutNotices) {
    auto rs = std::make_unique<RecordingServer>();
    RawClient a(rs->Port()), b(rs->Port());
    ASSERT_TRUE(a.WaitFor("\r\n"));
    ASSERT_TRUE(b.WaitFor("\r\n"));
    // One client has ended and its notice is still queued when the server goes.
    rs->server.Client(0)->Close();
    int notices = 0;
    rs->server.OnClientDisconnect = [&](TCustomWSocket*, TWSocketClient*, std::uint16_t) {
        ++notices;
    };
    // Freeing the server frees both clients; each peer sees an orderly end with error 0 and no
    // notice is raised afterwards.
    rs.reset();
    EXPECT_TRUE(a.WaitEnd());
    EXPECT_TRUE(b.WaitEnd());
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(b.error, 0);
    PumpMessages();
    EXPECT_EQ(notices, 0);
}

TEST(WSocketServer, ANoticeForAClientFreedMeanwhileIsIgnored) {
    RecordingServer rs;
    RawClient a(rs.Port());
    ASSERT_TRUE(a.WaitFor("\r\n"));
    TWSocketClient* c = rs.server.Client(0);
    // Close posts the notice to the server's window but does not deliver it yet.
    c->Close(); // posts the notice
    delete c;   // and the client goes before the loop hands it on
    EXPECT_EQ(rs.server.ClientCount(), 0);
    // A new client, possibly at the same address, is not taken for it.
    RawClient b(rs.Port());
    ASSERT_TRUE(b.WaitFor("\r\n"));
    ASSERT_TRUE(rs.WaitClients(1));
    bool drained = false;
    // The posted call marks the point where the queued notice has had its turn; a new client
    // possibly at the freed address must not be taken for the deleted one.
    rs.server.Window()->PostCall([&] { drained = true; });
    ASSERT_TRUE(Pump([&] { return drained; }));
    EXPECT_TRUE(rs.disconnected.empty());
    EXPECT_EQ(rs.server.ClientCount(), 1);
    EXPECT_EQ(rs.server.Client(0)->Name(), "SrvClient2");
}

// The disconnect handler throws; the exception goes to OnBgException, and canClose set to false
// keeps the server listening.
TEST(WSocketServer, AnExceptionInOnClientDisconnectStillFreesTheClient) {
    RecordingServer rs;
    rs.server.OnClientDisconnect = [](TCustomWSocket*, TWSocketClient*, std::uint16_t) {
        throw std::runtime_error("handler failed");
    };
    std::string caught;
    rs.server.OnBgException = [&](TCustomWSocket*, const std::exception& e, bool& canClose) {
        caught = e.what();
        canClose = false;
    };
    {
        RawClient a(rs.Port());
        ASSERT_TRUE(a.WaitFor("\r\n"));
    }
    ASSERT_TRUE(Pump([&] { return !caught.empty(); }));
    EXPECT_EQ(caught, "handler failed");
    // The client is freed even though its disconnect handler threw.
    EXPECT_EQ(rs.server.ClientCount(), 0);
    EXPECT_EQ(rs.server.State(), wsListening);
    RawClient b(rs.Port());
    EXPECT_TRUE(b.WaitFor("Welcome to TcpSrv\r\n"));
}

namespace {

// Counts its live instances, so the test can tell that every object the server made is also
// destroyed; the banner is replaced by "custom " and the client's name.
struct CountingClient : TWSocketClient {
    static inline int live = 0;
    std::string tag;
    CountingClient() { ++live; }
    ~CountingClient() override { --live; }
    void SendBanner() override { SendText("custom " + Name() + LineEnd()); }
};

} // namespace

TEST(WSocketServer, UsesTheClientClassAndFreesEveryObject) {
    CountingClient::live = 0;
    {
        // Made without listening, so the client class is set before the first connection; the
        // server then listens explicitly.
        RecordingServer rs(false);
        rs.server.SetClientClass<CountingClient>();
        rs.server.Listen();
        RawClient a(rs.Port());
        ASSERT_TRUE(a.WaitFor("custom SrvClient1\r\n"));
        RawClient b(rs.Port());
        ASSERT_TRUE(b.WaitFor("custom SrvClient2\r\n"));
        // The second client object is of the class given, shown by the dynamic_cast.
        EXPECT_NE(dynamic_cast<CountingClient*>(rs.server.Client(1)), nullptr);
        EXPECT_EQ(CountingClient::live, 2);
        a.Close();
        ASSERT_TRUE(rs.WaitDisconnects(1));
        EXPECT_EQ(CountingClient::live, 1);
    }
    EXPECT_EQ(CountingClient::live, 0);
}

// The server object is destroyed from inside each of its own events, and the peer must still see
// its connection end.
TEST(WSocketServer, AHandlerMayFreeTheServerFromEachServerEvent) {
    for (const char* event :
         {"SessionAvailable", "ClientCreate", "ClientConnect", "ClientDisconnect"}) {
        SCOPED_TRACE(event);
        const std::string ev = event;
        auto srv = std::make_unique<TWSocketServer>();
        srv->SetAddr("127.0.0.1");
        srv->SetPort("0");
        bool freed = false;
        auto free = [&] {
            srv.reset();
            freed = true;
        };
        srv->OnSessionAvailable = [&](TCustomWSocket*, std::uint16_t) {
            if (ev == "SessionAvailable")
                free();
        };
        srv->OnClientCreate = [&](TCustomWSocket*, TWSocketClient*) {
            if (ev == "ClientCreate")
                free();
        };
        // In the other cases the client is closed here so that ClientDisconnect is raised.
        srv->OnClientConnect = [&](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
            if (ev == "ClientConnect")
                free();
            else
                c->Close();
        };
        srv->OnClientDisconnect = [&](TCustomWSocket*, TWSocketClient*, std::uint16_t) {
            if (ev == "ClientDisconnect")
                free();
        };
        srv->Listen();
        RawClient peer(srv->GetBoundPort());
        ASSERT_TRUE(Pump([&] { return freed; }));
        EXPECT_TRUE(peer.WaitEnd());
    }
}

// ---- hostile clients ------------------------------------------------------------

namespace {

// A connection that is reset at once, before the server took it.
void ConnectAndReset(int port) {
    // Connects and resets at once, usually before the server has accepted the connection.
    RawClient c(port);
    c.Reset();
}

// Records what must never happen to a server under hostile clients.
struct Watch {
    // The bad-close count is taken when the watch is made, so only closes after that are counted.
    int badClosesBefore = g_badCloses.load();
    std::vector<std::string> bgExceptions;
    explicit Watch(TWSocketServer& srv) {
        // Any background exception is recorded; nothing else is done with it.
        srv.OnBgException = [this](TCustomWSocket*, const std::exception& e, bool&) {
            bgExceptions.push_back(e.what());
        };
    }
    int BadCloses() const { return g_badCloses.load() - badClosesBefore; }
};

} // namespace

TEST(WSocketServer, ADeadConnectionIsDroppedQuietlyAndTheServerGoesOn) {
    enum When { BeforeAccept, BannerUnread, AfterBanner };
    const struct {
        const char* name;
        When when;
        int clientObjects; // made for the reset connection
    } cases[] = {
        {"reset before the server took it", BeforeAccept, 0},
        {"reset with the banner unread", BannerUnread, 1},
        {"reset after reading the banner", AfterBanner, 1},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        RecordingServer rs;
        Watch watch(rs.server);
        {
            RawClient hostile(rs.Port());
            if (t.when == BannerUnread) {
                // Waits until the server has made the client object, so the reset comes after the
                // accept and before the banner is read.
                ASSERT_TRUE(rs.WaitClients(1));
            }
            if (t.when == AfterBanner) {
                ASSERT_TRUE(hostile.WaitFor("Welcome to TcpSrv\r\n"));
            }
            hostile.Reset();
        }
        RawClient normal(rs.Port());
        ASSERT_TRUE(normal.WaitFor("Welcome to TcpSrv\r\n"));
        EXPECT_EQ(rs.server.State(), wsListening);
        EXPECT_TRUE(watch.bgExceptions.empty()) << watch.bgExceptions.front();
        EXPECT_EQ(Count(rs.events, "ClientCreate"), t.clientObjects + 1);
        // DeadDropped counts connections found already reset when accepted; only the first case
        // has one.
        EXPECT_EQ(rs.server.DeadDropped(), t.when == BeforeAccept ? 1 : 0);
        // A client that was made ends the usual way, with the reset's error.
        ASSERT_TRUE(rs.WaitDisconnects(std::size_t(t.clientObjects)));
        if (t.clientObjects) {
            EXPECT_EQ(Count(rs.events, "ClientDisconnect(SrvClient1,10054"), 1);
        }
        normal.Close();
        ASSERT_TRUE(rs.WaitDisconnects(std::size_t(t.clientObjects + 1)));
        EXPECT_EQ(watch.BadCloses(), 0);
    }
}

// Every tenth connection is reset after the server took it, the others before; every fiftieth loop
// pass also checks a normal client.
TEST(WSocketServer, AThousandResetsInARowLeaveItServing) {
    RecordingServer rs;
    Watch watch(rs.server);
    const int port = std::stoi(rs.Port());
    int normals = 0, takenThenReset = 0;
    for (int i = 1; i <= 1000; ++i) {
        if (i % 10 == 0) {
            // Now and then one is reset after the server took it.
            RawClient c(port);
            ASSERT_TRUE(rs.WaitClients(1));
            c.Reset();
            ++takenThenReset;
            ASSERT_TRUE(Pump([&] { return rs.server.ClientCount() == 0; }));
        } else {
            ConnectAndReset(port);
        }
        if (i % 50 == 0) {
            RawClient normal(port);
            ASSERT_TRUE(normal.WaitFor("Welcome to TcpSrv\r\n")) << "after " << i << " resets";
            ++normals;
            normal.Close();
            ASSERT_TRUE(Pump([&] { return rs.server.ClientCount() == 0; }));
        }
    }
    RawClient last(port);
    ASSERT_TRUE(last.WaitFor("Welcome to TcpSrv\r\n"));
    EXPECT_EQ(rs.server.State(), wsListening);
    EXPECT_TRUE(watch.bgExceptions.empty()) << watch.bgExceptions.front();
    // With 100 connections taken then reset, the other 900 must have been dropped as dead.
    EXPECT_EQ(rs.server.DeadDropped(), 1000 - takenThenReset);
    // Client objects: 20 normal clients, 100 taken then reset, and the last one, so 121.
    EXPECT_EQ(Count(rs.events, "ClientCreate"), normals + takenThenReset + 1);
    last.Close();
    ASSERT_TRUE(rs.WaitDisconnects(std::size_t(normals + takenThenReset + 1)));
    EXPECT_EQ(watch.BadCloses(), 0);
}

TEST(WSocketServer, ABurstOfAThousandConnectsIsAllGreetedInBoundedPasses) {
    RecordingServer rs;
    Watch watch(rs.server);
    const int n = 1000;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(std::uint16_t(std::stoi(rs.Port())));
    // Every connect is made before the server runs once: they all wait in
    // its queue together.
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        // Non-blocking, so each connect returns at once with 0 or EINPROGRESS and all thousand
        // wait in the listen queue together.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << "client " << i << ": " << std::strerror(errno);
        fds.push_back(fd);
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    std::vector<std::string> got(fds.size());
    int greeted = 0;
    // Reads each socket until it holds a line end or read returns nothing, without blocking, then
    // counts the exact greetings.
    auto allGreeted = [&] {
        greeted = 0;
        for (int i = 0; i < n; ++i) {
            std::string& g = got[std::size_t(i)];
            char buf[64];
            ssize_t r;
            while (g.find("\r\n") == std::string::npos &&
                   (r = ::read(fds[std::size_t(i)], buf, sizeof buf)) > 0)
                g.append(buf, std::size_t(r));
            greeted += g == "Welcome to TcpSrv\r\n";
        }
        return greeted == n;
    };
    // Waiting is for the greetings, bounded at 10 s as a user would be.
    EXPECT_TRUE(Pump(allGreeted, 10000)) << greeted << " of " << n << " greeted";
    // Many connections per notification, never more than one batch.
    int passes = 0, run = 0, longest = 0;
    // Each SessionAvailable starts a pass; the run of ClientCreate events after it is the number
    // of connections taken in that pass.
    for (const std::string& e : rs.events) {
        if (e == "SessionAvailable(0)") {
            ++passes;
            run = 0;
        } else if (e == "ClientCreate") {
            longest = std::max(longest, ++run);
        }
    }
    // Fewer than 250 passes for 1000 connections means about four or more were taken per
    // notification, yet no pass took more than one batch.
    EXPECT_LT(passes, n / 4);
    EXPECT_LE(longest, TWSocketServer::kAcceptBatch);
    for (int fd : fds)
        ::close(fd);
    ASSERT_TRUE(rs.WaitDisconnects(std::size_t(n), 30000));
    EXPECT_TRUE(watch.bgExceptions.empty());
    EXPECT_EQ(watch.BadCloses(), 0);
}

// The default listen queue holds at least 511 pending connections.
TEST(WSocketServer, ListensWithALongQueueByDefault) {
    TWSocketServer srv;
    EXPECT_GE(srv.ListenBacklog(), 511);
}

TEST(WSocketServer, AClientThatNeverReadsIsNotReadUntilItsOutputDrained) {
    // Each input (a raw block, or a line) is answered 16 times over, so a
    // peer that never reads would fill our memory at 16 times its rate.
    const struct {
        const char* name;
        bool lineMode;
    } cases[] = {{"raw", false}, {"line mode", true}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        TWSocketServer srv;
        srv.SetAddr("127.0.0.1");
        srv.SetPort("0");
        srv.SetBanner("");
        TWSocketClient* client = nullptr;
        long long highest = 0;
        bool held = false;
        std::string answered; // every input answered, in order, for the check
        srv.OnClientConnect = [&](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
            client = c;
            c->SetLineMode(t.lineMode);
            c->SetLineEnd("\n");
            c->OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
                auto* cl = static_cast<TWSocketClient*>(s);
                char buf[4096];
                const int got = cl->Receive(buf, sizeof buf);
                if (got <= 0)
                    return;
                std::string reply;
                // Each input is answered sixteen times over and recorded for the final comparison.
                for (int k = 0; k < 16; ++k)
                    reply.append(buf, std::size_t(got));
                answered += reply;
                cl->SendText(reply);
                // Keeps the largest amount of output waiting in the client, and whether the client
                // ever stopped reading because of it.
                highest = std::max(highest, cl->BufferedBytes());
                held = held || cl->HeldForBacklog();
            };
        };
        srv.Listen();
        RawClient peer(srv.GetBoundPort());
        ASSERT_TRUE(Pump([&] { return client != nullptr; }));
        // Send lines of 100 bytes until the server stops taking them.
        const std::string line = std::string(99, 'x') + "\n";
        // A chunk is 100 lines of 100 bytes, 10000 bytes in all; the loop stops at 64 MiB if the
        // server never stops reading.
        std::string chunk;
        for (int i = 0; i < 100; ++i)
            chunk += line;
        const long long cap = 64ll << 20;
        long long sent = 0;
        while (sent < cap) {
            // When write takes nothing the system's buffers are full; the loop then either sees
            // the client held or runs the loop for the server to read.
            const ssize_t w = ::write(peer.fd, chunk.data(), chunk.size());
            if (w > 0) {
                sent += w;
                continue;
            }
            // The system's buffers are full: either the server reads on
            // when it runs, or it stopped reading, as it must.
            if (client->HeldForBacklog())
                break;
            // The server reads only while the loop runs, so the loop is run before the next
            // attempt.
            PumpMessages();
        }
        EXPECT_LT(sent, cap) << "the server never stopped reading";
        // The backlog limit plus one answer of 16 times 4096 bytes is the most output that may
        // wait.
        EXPECT_TRUE(held);
        // One input's answer may go over the limit, never more.
        EXPECT_LE(highest, TWSocketClient::kDefaultMaxSendBacklog + 16 * 4096);
        // Once the peer reads, everything comes: reading resumes for the
        // rest, and the peer's end, sent behind it, does not overtake it.
        const std::string rest = chunk.substr(std::size_t(sent % (long long)chunk.size()));
        // Every byte sent is answered sixteen times, so this many bytes must reach the peer.
        const long long total = (sent + (long long)rest.size()) * 16;
        std::size_t restOff = 0;
        bool shut = false;
        ASSERT_TRUE(Pump(
            [&] {
                if (restOff < rest.size()) {
                    const ssize_t w = ::write(peer.fd, rest.data() + restOff, rest.size() - restOff);
                    if (w > 0)
                        restOff += std::size_t(w);
                }
                if (restOff == rest.size() && !shut)
                    shut = ::shutdown(peer.fd, SHUT_WR) == 0;
                peer.Poll();
                return peer.eof || peer.error;
            },
            60000))
            << peer.got.size() << " of " << total;
        EXPECT_EQ(peer.error, 0);
        EXPECT_EQ((long long)peer.got.size(), total);
        // The peer must receive every answer, in order, as the handler made them.
        EXPECT_TRUE(peer.got == answered);
    }
}
