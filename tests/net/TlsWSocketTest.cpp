// The TLS layer of the socket over loopback: our client against our server,
// in both roles, with a relay that watches and cuts the records.

#include "SocketTestUtil.h"
#include "TlsTestUtil.h"
#include "net/WSocketServer.h"
#include "support/Drain.h"
#include "support/TestData.h"

#include <gtest/gtest.h>
#include <map>
#include <sys/resource.h>

using namespace qordex;
using namespace qordex::test;

namespace {

// The certificates of one test: a CA and a server certificate for
// localhost and 127.0.0.1.
struct Pki {
    TestPki pki;
    TestPki::Files server = pki.Leaf("server", "localhost", "DNS:localhost,IP:127.0.0.1");

    TTlsSettings ServerSide() const {
        TTlsSettings s;
        s.CertFile = server.cert;
        s.KeyFile = server.key;
        return s;
    }
    TTlsSettings ClientSide() const {
        TTlsSettings s;
        s.CaFile = pki.CaFile();
        s.ServerName = "localhost";
        return s;
    }
};

// A TLS server on loopback whose clients run `onClient` once connected;
// by default they echo what they read.
struct TlsServer {
    TWSocketServer server;
    std::vector<int> tlsDone;
    std::vector<int> closed;
    std::function<void(TWSocketClient&)> onClient;

    explicit TlsServer(const TTlsSettings& settings, TTlsRole role = tlsServer, int backlog = 5) {
        server.SetBanner("");
        server.SetListenBacklog(backlog);
        server.SetTlsRole(role);
        server.SetTlsSettings(settings);
        server.OnClientConnect = [this](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
            c->OnTlsDone = [this](TCustomWSocket*, std::uint16_t e) { tlsDone.push_back(e); };
            c->OnSessionClosed = [this](TCustomWSocket*, std::uint16_t e) {
                closed.push_back(e);
            };
            c->OnDataAvailable = [](TCustomWSocket* s, std::uint16_t) {
                char buf[65536];
                int n;
                while ((n = s->Receive(buf, sizeof buf)) > 0)
                    s->Send(buf, n);
            };
            if (onClient)
                onClient(*c);
        };
        Target(server, "0");
        server.Listen();
    }
    std::string Port() { return server.GetBoundPort(); }
};

// A TLS client whose events are noted.
struct TlsClient {
    TWSocket s;
    int connected = -1;
    int closed = -1;
    int tlsDone = -1;
    std::string data;
    std::vector<std::string> events;

    TlsClient(const std::string& port, const TTlsSettings& settings, TTlsRole role = tlsClient) {
        s.SetTlsRole(role);
        s.SetTlsSettings(settings);
        s.OnTlsDone = [this](TCustomWSocket*, std::uint16_t e) {
            tlsDone = e;
            events.push_back("TlsDone(" + std::to_string(e) + ")");
        };
        s.OnSessionConnected = [this](TCustomWSocket*, std::uint16_t e) {
            connected = e;
            events.push_back("SessionConnected(" + std::to_string(e) + ")");
        };
        s.OnSessionClosed = [this](TCustomWSocket*, std::uint16_t e) {
            closed = e;
            events.push_back("SessionClosed(" + std::to_string(e) + ")");
        };
        s.OnDataAvailable = [this](TCustomWSocket* x, std::uint16_t) {
            char buf[65536];
            const int n = x->Receive(buf, sizeof buf);
            if (n > 0)
                data.append(buf, std::size_t(n));
        };
        Target(s, port);
        s.Connect();
    }
};

} // namespace

// Random bytes go through our client and our server and come back whole,
// with the client speaking TLS as client or (roles turned round) as server;
// the relay between them sees the bulk in records of 16 KiB, not one per
// send block.
TEST(TlsWSocket, EchoOfLargeDataInBothRolesUsesFullRecords) {
    Pki pki;
    for (const bool clientIsTlsClient : {true, false}) {
        SCOPED_TRACE(clientIsTlsClient ? "client role" : "roles turned round");
        TlsServer srv(clientIsTlsClient ? pki.ServerSide() : pki.ClientSide(),
                      clientIsTlsClient ? tlsServer : tlsClient);
        TcpRelay relay(std::stoi(srv.Port()));
        TlsClient c(std::to_string(relay.Port()),
                    clientIsTlsClient ? pki.ClientSide() : pki.ServerSide(),
                    clientIsTlsClient ? tlsClient : tlsServer);
        const std::string payload = RandomBytes(8u << 20, 7);
        c.s.OnSessionConnected = [&](TCustomWSocket* s, std::uint16_t e) {
            c.connected = e;
            if (e == 0 && clientIsTlsClient)
                s->SendText(payload);
        };
        if (!clientIsTlsClient) {
            // The same moment, seen from the handshake.
            c.s.OnTlsDone = [&](TCustomWSocket* s, std::uint16_t e) {
                c.tlsDone = e;
                if (e == 0)
                    s->SendText(payload);
            };
        }
        ASSERT_TRUE(Pump([&] { return c.data.size() >= payload.size() || c.closed >= 0; }, 60000));
        EXPECT_EQ(c.data.size(), payload.size());
        EXPECT_TRUE(c.data == payload) << "echo differs";
        EXPECT_EQ(c.s.TlsInfo().Version, "TLSv1.3");
        if (clientIsTlsClient) {
            EXPECT_EQ(c.connected, 0);
            EXPECT_TRUE(c.s.TlsInfo().Verified);
            EXPECT_EQ(c.s.TlsInfo().Subject, "CN=localhost");
            EXPECT_EQ(c.s.TlsInfo().Issuer, "CN=Qordex Test CA");
        }
        c.s.Close();
        ASSERT_TRUE(Pump([&] { return relay.Done(); }));
        // The bytes from our client: past the handshake, data records of
        // 16 KiB of plaintext (plus type and tag in TLS 1.3).
        const auto records = ParseRecords(relay.Up());
        std::size_t big = 0, data = 0;
        for (const TlsRecord& r : records) {
            if (r.type != 23)
                continue;
            ++data;
            EXPECT_LE(r.length, 16384u + 256u);
            if (r.length >= 16384)
                ++big;
        }
        EXPECT_GE(big, payload.size() / 16384 - 1) << "records: " << data;
        EXPECT_LE(data, payload.size() / 16384 + 8);

    }
}

// Plaintext the library decrypted already reaches a handler that reads a
// few bytes at a time, without waiting for the network; a paused socket
// delivers nothing, and Resume hands on what is held.
TEST(TlsWSocket, SmallReadsPauseAndResumeDeliverEverything) {
    Pki pki;
    const std::string payload = RandomBytes(256u << 10, 9);
    TlsServer srv(pki.ServerSide());
    srv.onClient = [&](TWSocketClient& c) {
        c.OnTlsDone = [&](TCustomWSocket* s, std::uint16_t e) {
            if (e == 0)
                s->SendText(payload);
        };
    };
    TlsClient c(srv.Port(), pki.ClientSide());
    bool pausedOnce = false;
    c.s.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
        char buf[7];
        const int n = s->Receive(buf, sizeof buf);
        if (n > 0)
            c.data.append(buf, std::size_t(n));
        if (!pausedOnce && c.data.size() >= 1000) {
            pausedOnce = true;
            s->Pause();
        }
    };
    ASSERT_TRUE(Pump([&] { return pausedOnce; }));
    // Let every record arrive while paused: nothing is delivered meanwhile.
    const std::size_t atPause = c.data.size();
    ASSERT_TRUE(DrainQueue());
    Pump([] { return false; }, 200);
    EXPECT_EQ(c.data.size(), atPause);
    c.s.Resume();
    ASSERT_TRUE(Pump([&] { return c.data.size() >= payload.size(); }, 30000));
    EXPECT_TRUE(c.data == payload);
}

// A handler may read until Receive fails: it gets "would block", never a
// byte twice and never a lost one.
TEST(TlsWSocket, ReadUntilErrorEndsWithWouldBlock) {
    Pki pki;
    const std::string payload = RandomBytes(1u << 20, 11);
    TlsServer srv(pki.ServerSide());
    srv.onClient = [&](TWSocketClient& c) {
        c.OnTlsDone = [&](TCustomWSocket* s, std::uint16_t e) {
            if (e == 0)
                s->SendText(payload);
        };
    };
    TlsClient c(srv.Port(), pki.ClientSide());
    std::map<int, int> endings;
    c.s.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
        char buf[3000];
        for (;;) {
            const int n = s->Receive(buf, sizeof buf);
            if (n <= 0) {
                ++endings[n < 0 ? s->LastError() : 0];
                break;
            }
            c.data.append(buf, std::size_t(n));
        }
    };
    ASSERT_TRUE(Pump([&] { return c.data.size() >= payload.size(); }, 30000));
    EXPECT_TRUE(c.data == payload);
    EXPECT_GT(endings[10035], 0);
    EXPECT_EQ(endings.size(), 1u) << "only would-block ends a read while the session lives";
}

// Every handler of the client may close, abort or free the socket; the
// session ends cleanly and the server hears of it.
TEST(TlsWSocket, CloseAbortOrFreeFromEveryEvent) {
    Pki pki;
    enum class Act { Close, Abort, Free };
    const char* events[] = {"TlsDone", "SessionConnected", "DataAvailable", "DataSent",
                            "SessionClosed"};
    for (const char* ev : events) {
        for (Act act : {Act::Close, Act::Abort, Act::Free}) {
            SCOPED_TRACE(std::string(ev) + " " + std::to_string(int(act)));
            TlsServer srv(pki.ServerSide());
            srv.onClient = [&](TWSocketClient& cl) {
                cl.OnTlsDone = [&](TCustomWSocket* s, std::uint16_t e) {
                    srv.tlsDone.push_back(e);
                    if (e == 0)
                        s->SendText("hello");
                    if (std::string(ev) == "SessionClosed")
                        s->Close();
                };
            };
            auto* s = new TWSocket;
            bool acted = false;
            auto doIt = [&](TCustomWSocket* x) {
                if (acted)
                    return;
                acted = true;
                if (act == Act::Close)
                    x->Close();
                else if (act == Act::Abort)
                    x->Abort();
                else {
                    delete x;
                    s = nullptr;
                }
            };
            s->SetTlsRole(tlsClient);
            s->SetTlsSettings(pki.ClientSide());
            const std::string e(ev);
            s->OnTlsDone = [&](TCustomWSocket* x, std::uint16_t) {
                if (e == "TlsDone")
                    doIt(x);
            };
            s->OnSessionConnected = [&](TCustomWSocket* x, std::uint16_t) {
                if (e == "SessionConnected")
                    doIt(x);
            };
            s->OnDataAvailable = [&](TCustomWSocket* x, std::uint16_t) {
                char buf[100];
                x->Receive(buf, sizeof buf);
                if (e == "DataAvailable")
                    doIt(x);
            };
            s->OnDataSent = [&](TCustomWSocket* x, std::uint16_t) {
                if (e == "DataSent")
                    doIt(x);
            };
            s->OnSessionClosed = [&](TCustomWSocket* x, std::uint16_t) {
                if (e == "SessionClosed")
                    doIt(x);
            };
            Target(*s, srv.Port());
            s->Connect();
            ASSERT_TRUE(Pump([&] { return acted; }));
            ASSERT_TRUE(Pump([&] { return !srv.closed.empty(); }));
            if (act == Act::Close && e != "SessionClosed") {
                EXPECT_EQ(srv.closed[0], 0) << "a Close sends close_notify";
            }
            delete s;
        }
    }
}

// The peer's close_notify makes a clean end; the end of the session is
// then 0 on both sides.
TEST(TlsWSocket, CloseSendsCloseNotify) {
    Pki pki;
    TlsServer srv(pki.ServerSide());
    srv.onClient = [&](TWSocketClient& c) {
        c.OnTlsDone = [&](TCustomWSocket* s, std::uint16_t e) {
            if (e == 0) {
                s->SendText("bye");
                s->Close();
            }
        };
    };
    TlsClient c(srv.Port(), pki.ClientSide());
    ASSERT_TRUE(Pump([&] { return c.closed >= 0; }));
    EXPECT_EQ(c.data, "bye");
    EXPECT_EQ(c.closed, 0);
    EXPECT_TRUE(c.s.TlsCloseNotifyReceived());
    ASSERT_TRUE(Pump([&] { return !srv.closed.empty(); }));
    EXPECT_EQ(srv.closed[0], 0);
}

// The handshake cut after every record of the server's side (and in the
// middle of each): the client never hangs, reports the connect as failed
// until its handshake could end, and a later cut as a cut.
TEST(TlsWSocket, HandshakeCutAtEveryRecordBoundary) {
    Pki pki;
    TlsServer srv(pki.ServerSide());
    srv.onClient = [&](TWSocketClient& c) {
        c.OnTlsDone = [&](TCustomWSocket* s, std::uint16_t e) {
            if (e == 0)
                s->SendText("after the handshake");
        };
    };
    std::string stream;
    {
        TcpRelay relay(std::stoi(srv.Port()));
        TlsClient c(std::to_string(relay.Port()), pki.ClientSide());
        ASSERT_TRUE(Pump([&] { return c.data == "after the handshake"; }));
        c.s.Close();
        ASSERT_TRUE(Pump([&] { return relay.Done(); }));
        stream = relay.Down();
    }
    const auto records = ParseRecords(stream);
    ASSERT_GE(records.size(), 4u);
    std::vector<std::size_t> cuts{0, 3};
    std::size_t start = 0;
    for (const TlsRecord& r : records) {
        cuts.push_back(start + (r.end - start) / 2);
        cuts.push_back(r.end);
        start = r.end;
    }
    // The stream ends with the server's close_notify (encrypted in TLS
    // 1.3), and before it the server says nothing until the client closes:
    // the cuts stop before the last data record ends.
    const std::size_t stop = records[records.size() - 2].end;
    cuts.erase(std::remove_if(cuts.begin(), cuts.end(), [&](std::size_t n) { return n >= stop; }),
               cuts.end());
    bool sawFailure = false, sawCutAfterHandshake = false;
    for (std::size_t n : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(n) + " bytes");
        TcpRelay relay(std::stoi(srv.Port()), n);
        TlsClient c(std::to_string(relay.Port()), pki.ClientSide());
        ASSERT_TRUE(Pump([&] { return c.closed >= 0; }, 20000));
        ASSERT_GE(c.connected, 0) << "the connect is always answered";
        if (c.connected != 0) {
            sawFailure = true;
            EXPECT_EQ(c.tlsDone, c.connected);
            EXPECT_EQ(c.closed, c.connected);
            EXPECT_FALSE(c.s.TlsErrorText().empty());
            EXPECT_EQ(c.events.front(), "TlsDone(" + std::to_string(c.connected) + ")");
        } else {
            sawCutAfterHandshake = true;
            EXPECT_EQ(c.closed, tlsErrCut);
        }
    }
    EXPECT_TRUE(sawFailure);
    EXPECT_TRUE(sawCutAfterHandshake);
}

// A peer that is not TLS at all: our client fails the handshake, and a
// plaintext request on our TLS server's port is closed without wedging it.
TEST(TlsWSocket, PlaintextPeersAreRefused) {
    Pki pki;
    TlsServer srv(pki.ServerSide());
    {
        RawListener plain;
        TlsClient c(plain.Port(), pki.ClientSide());
        const int fd = plain.Accept(5000);
        ASSERT_GE(fd, 0);
        const std::string reply = "220 not TLS at all\r\n";
        ASSERT_EQ(::send(fd, reply.data(), reply.size(), 0), ssize_t(reply.size()));
        ASSERT_TRUE(Pump([&] { return c.closed >= 0; }));
        EXPECT_EQ(c.connected, tlsErrHandshake);
        EXPECT_EQ(c.closed, tlsErrHandshake);
        ::close(fd);
    }
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(std::uint16_t(std::stoi(srv.Port())));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        const std::string req = "GET / HTTP/1.0\r\n\r\n";
        ::send(fd, req.data(), req.size(), 0);
        ASSERT_TRUE(Pump([&] { return !srv.closed.empty(); }));
        EXPECT_EQ(srv.tlsDone.at(0), tlsErrHandshake);
        EXPECT_EQ(srv.closed.at(0), tlsErrHandshake);
        ::close(fd);
    }
    TlsClient c(srv.Port(), pki.ClientSide());
    ASSERT_TRUE(Pump([&] { return c.connected >= 0; }));
    EXPECT_EQ(c.connected, 0) << "the server still serves TLS clients";
}

// Settings that cannot be used end the connect with the layer's code and
// the reason.
TEST(TlsWSocket, UnusableSettingsEndTheConnect) {
    Pki pki;
    TlsServer srv(pki.ServerSide());
    TTlsSettings bad = pki.ClientSide();
    bad.CaFile = pki.pki.Dir() + "/missing.pem";
    TlsClient c(srv.Port(), bad);
    ASSERT_TRUE(Pump([&] { return c.closed >= 0; }));
    EXPECT_EQ(c.connected, tlsErrSettings);
    EXPECT_EQ(c.closed, tlsErrSettings);
    EXPECT_NE(c.s.TlsErrorText().find("missing.pem"), std::string::npos) << c.s.TlsErrorText();
}

// The server's banner, sent before the handshake ended, arrives first and
// encrypted; ALPN picks the server's choice among the client's offers.
TEST(TlsWSocket, EarlyBannerAndAlpn) {
    Pki pki;
    TTlsSettings server = pki.ServerSide();
    server.Alpn = {"http/1.1"};
    TlsServer srv(server);
    srv.server.SetBanner("220 hello");
    TTlsSettings client = pki.ClientSide();
    client.Alpn = {"h2", "http/1.1"};
    TlsClient c(srv.Port(), client);
    ASSERT_TRUE(Pump([&] { return c.data == "220 hello\r\n"; }));
    EXPECT_EQ(c.s.TlsInfo().Alpn, "http/1.1");
    const auto lines = c.s.TlsInfo().Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("TLSv1.3"), std::string::npos);
    EXPECT_NE(lines[0].find("ALPN http/1.1"), std::string::npos);
    EXPECT_EQ(lines[1], "Certificate: CN=localhost");
}

// A session taken from one connection (a TLS 1.3 ticket, which comes with
// the first data) is resumed by the next, as FTPS data connections need.
TEST(TlsWSocket, SessionOfOneConnectionResumesOnAnother) {
    Pki pki;
    TlsServer srv(pki.ServerSide());
    std::vector<std::string> resumedTags;
    srv.onClient = [&](TWSocketClient& c) {
        // The server marks each connection's sessions, and learns from a
        // resumed one whose it was.
        c.SetTlsSessionTag("conn" + std::to_string(c.ClientNumber()));
        c.OnTlsDone = [&](TCustomWSocket* s, std::uint16_t e) {
            resumedTags.push_back(static_cast<TWSocketClient*>(s)->TlsResumedTag());
            if (e == 0)
                s->SendText("ready");
        };
    };
    std::shared_ptr<TTlsSession> session;
    {
        TlsClient first(srv.Port(), pki.ClientSide());
        ASSERT_TRUE(Pump([&] { return first.data == "ready"; }));
        EXPECT_FALSE(first.s.TlsSessionReused());
        session = first.s.TlsSession();
        ASSERT_TRUE(session);
        EXPECT_TRUE(session->Resumable());
        EXPECT_EQ(session->Version(), "TLSv1.3");
    }
    TTlsSettings again = pki.ClientSide();
    again.ResumeSession = session;
    TlsClient second(srv.Port(), again);
    ASSERT_TRUE(Pump([&] { return second.data == "ready"; }));
    EXPECT_TRUE(second.s.TlsSessionReused());
    EXPECT_EQ(second.s.TlsInfo().Subject, "CN=localhost") << "the resumed session keeps its certificate";
    EXPECT_EQ(resumedTags, (std::vector<std::string>{"", "conn1"}));
}

// ---- STARTTLS at the socket level ----------------------------------------------------
//
// A small test protocol: the server greets with "220 ready", answers
// "STARTTLS" with "220 go" and starts TLS; over TLS it answers every line
// with "ECHO " and the line.

namespace {

struct StartTlsServer {
    TWSocketServer server;
    std::vector<std::string> lines; // every line the server read, in order
    std::vector<int> tlsDone;
    std::vector<int> closed;

    explicit StartTlsServer(const TTlsSettings& settings) {
        server.SetBanner("220 ready");
        server.OnClientConnect = [this, settings](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
            c->SetLineMode(true);
            c->SetTlsSettings(settings);
            c->OnTlsDone = [this](TCustomWSocket*, std::uint16_t e) { tlsDone.push_back(e); };
            c->OnSessionClosed = [this](TCustomWSocket*, std::uint16_t e) { closed.push_back(e); };
            c->OnDataAvailable = [this](TCustomWSocket* s, std::uint16_t) {
                auto* t = static_cast<TWSocket*>(s);
                std::string line = t->ReceiveText();
                if (line.empty())
                    return;
                lines.push_back(line);
                if (line == "STARTTLS\r\n" && !t->TlsActive()) {
                    t->SendText("220 go\r\n");
                    t->StartTls(tlsServer);
                } else {
                    t->SendText("ECHO " + line);
                }
            };
        };
        Target(server, "0");
        server.Listen();
    }
    std::string Port() { return server.GetBoundPort(); }
};

// A blocking plaintext peer's side of a connection.
int ConnectPlain(const std::string& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(std::uint16_t(std::stoi(port)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads what the peer sends until it closes, pumping our loop meanwhile.
std::string ReadToEnd(int fd) {
    std::string got;
    char buf[4096];
    Pump([&] {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 0) == 1) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return true;
            got.append(buf, std::size_t(n));
        }
        return false;
    });
    return got;
}

} // namespace

TEST(TlsStartTls, UpgradeThenLinesInTls) {
    Pki pki;
    StartTlsServer srv(pki.ServerSide());
    TWSocket c;
    c.SetLineMode(true);
    c.SetTlsSettings(pki.ClientSide());
    std::vector<std::string> got;
    int done = -1;
    c.OnTlsDone = [&](TCustomWSocket* s, std::uint16_t e) {
        done = e;
        if (e == 0)
            s->SendText("PING\r\n");
    };
    c.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
        auto* t = static_cast<TWSocket*>(s);
        const std::string line = t->ReceiveText();
        got.push_back(line);
        if (line == "220 ready\r\n")
            t->SendText("STARTTLS\r\n");
        else if (line == "220 go\r\n")
            t->StartTls(tlsClient);
    };
    Target(c, srv.Port());
    c.Connect();
    ASSERT_TRUE(Pump([&] { return got.size() >= 3; }));
    EXPECT_EQ(done, 0);
    EXPECT_EQ(got, (std::vector<std::string>{"220 ready\r\n", "220 go\r\n", "ECHO PING\r\n"}));
    EXPECT_EQ(srv.lines, (std::vector<std::string>{"STARTTLS\r\n", "PING\r\n"}));
    EXPECT_TRUE(c.TlsEstablished());
    EXPECT_TRUE(c.TlsInfo().Verified);
}

// "STARTTLS\r\nNOOP\r\n" in one segment: the server never reads NOOP,
// answers the command, and ends the session instead of the handshake.
TEST(TlsStartTls, ServerDropsPlaintextInjectedBehindTheCommand) {
    Pki pki;
    StartTlsServer srv(pki.ServerSide());
    const int fd = ConnectPlain(srv.Port());
    ASSERT_GE(fd, 0);
    const std::string inject = "STARTTLS\r\nNOOP\r\n";
    ASSERT_EQ(::send(fd, inject.data(), inject.size(), 0), ssize_t(inject.size()));
    const std::string got = ReadToEnd(fd);
    ::close(fd);
    EXPECT_EQ(got, "220 ready\r\n220 go\r\n");
    ASSERT_TRUE(Pump([&] { return !srv.closed.empty(); }));
    EXPECT_EQ(srv.lines, (std::vector<std::string>{"STARTTLS\r\n"}));
    EXPECT_EQ(srv.tlsDone, (std::vector<int>{tlsErrInjected}));
    EXPECT_EQ(srv.closed, (std::vector<int>{tlsErrInjected}));
}

// A server (or a man in the middle) that sends a reply behind "220 go" in
// the same segment: the client refuses the session and never reads it.
TEST(TlsStartTls, ClientRefusesPlaintextInjectedBehindTheReply) {
    Pki pki;
    RawListener plain;
    TWSocket c;
    c.SetLineMode(true);
    c.SetTlsSettings(pki.ClientSide());
    std::vector<std::string> got;
    int done = -1, closed = -1;
    c.OnTlsDone = [&](TCustomWSocket*, std::uint16_t e) { done = e; };
    c.OnSessionClosed = [&](TCustomWSocket*, std::uint16_t e) { closed = e; };
    c.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
        auto* t = static_cast<TWSocket*>(s);
        const std::string line = t->ReceiveText();
        got.push_back(line);
        if (line == "220 go\r\n")
            t->StartTls(tlsClient);
    };
    Target(c, plain.Port());
    c.Connect();
    const int fd = plain.Accept(5000);
    ASSERT_GE(fd, 0);
    const std::string reply = "220 go\r\n250 injected\r\n";
    ASSERT_EQ(::send(fd, reply.data(), reply.size(), 0), ssize_t(reply.size()));
    ASSERT_TRUE(Pump([&] { return closed >= 0; }));
    ::close(fd);
    EXPECT_EQ(got, (std::vector<std::string>{"220 go\r\n"}));
    EXPECT_EQ(done, tlsErrInjected);
    EXPECT_EQ(closed, tlsErrInjected);
}

// A thousand TLS connections at once to our server: every one completes
// its handshake and its echo.
TEST(TlsWSocket, ThousandConnectionsAtOnce) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < 2400)
        GTEST_SKIP() << "needs 2,400 descriptors, the limit is " << lim.rlim_max;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    Pki pki;
    TlsServer srv(pki.ServerSide(), tlsServer, 1024);
    constexpr int kClients = 1000;
    std::vector<std::unique_ptr<TWSocket>> clients;
    int echoed = 0, failed = 0;
    std::map<int, int> errors;
    for (int i = 0; i < kClients; ++i) {
        auto s = std::make_unique<TWSocket>();
        s->SetTlsRole(tlsClient);
        s->SetTlsSettings(pki.ClientSide());
        s->OnSessionConnected = [&](TCustomWSocket* x, std::uint16_t e) {
            if (e != 0) {
                ++failed;
                ++errors[e];
            } else {
                x->SendText("ping");
            }
        };
        s->OnDataAvailable = [&](TCustomWSocket* x, std::uint16_t) {
            char buf[16];
            if (x->Receive(buf, sizeof buf) == 4)
                ++echoed;
        };
        s->OnSessionClosed = [&](TCustomWSocket*, std::uint16_t e) {
            if (e != 0) {
                ++failed;
                ++errors[-e];
            }
        };
        Target(*s, srv.Port());
        s->Connect();
        clients.push_back(std::move(s));
    }
    ASSERT_TRUE(Pump([&] { return echoed + failed >= kClients; }, 300000));
    EXPECT_EQ(failed, 0);
    for (const auto& [code, count] : errors)
        ADD_FAILURE() << count << " times " << code << " (negative: at the close)";
    EXPECT_EQ(echoed, kClients);
    EXPECT_EQ(std::count(srv.tlsDone.begin(), srv.tlsDone.end(), 0), kClients);
    clients.clear();
    ASSERT_TRUE(Pump([&] { return int(srv.closed.size()) == kClients; }, 60000));
}
