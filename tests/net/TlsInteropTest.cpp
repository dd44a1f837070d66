// The TLS layer against real programs: openssl s_server and s_client, and
// Python's ssl module, with certificates of a CA made in the test.

#include "SocketTestUtil.h"
#include "TlsTestUtil.h"
#include "net/WSocketServer.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <gtest/gtest.h>
#include <thread>

using namespace qordex;
using namespace qordex::test;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// openssl s_server on a port of its own, answering with the reversed text.
struct OpensslServer {
    // The openssl process lives as long as this object, so the server stays up for the whole test
    // that made it.
    std::unique_ptr<Background> proc;
    // Stays 0 when the ACCEPT line never appears; the tests catch that with ASSERT_GT before
    // connecting.
    int port = 0;

    OpensslServer(const TestPki::Files& files, const std::vector<std::string>& extra = {}) {
        // Binding to port 0 lets the system choose a free port, and -rev makes s_server answer
        // each line reversed.
        std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:0",
                                      "-cert",   files.cert, "-key",    files.key,
                                      "-rev",    "-ign_eof"};
        // Extra options go after the defaults, for example {"-tls1_2"} to pin the protocol
        // version.
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = std::make_unique<Background>(argv);
        if (!WaitForOutput(*proc, "ACCEPT"))
            return;
        const std::string out = proc->Output();
        const auto colon = out.find(':', out.find("ACCEPT"));
        port = std::atoi(out.c_str() + colon + 1);
    }
};

// Each code stays -1 when its callback never fired; otherwise it holds the code that was passed, 0
// meaning success. text and info are read once the wait has ended.
struct Outcome {
    int connected = -1;
    int closed = -1;
    std::string text;
    TTlsInfo info;
};

// Connects our TLS client to 127.0.0.1:port and waits for the handshake's end.
Outcome ConnectOnce(int port, const TTlsSettings& settings, const std::string& send = {},
                    std::string* reply = nullptr, bool untilClosed = false) {
    Outcome o;
    TWSocket s;
    s.SetTlsRole(tlsClient);
    s.SetTlsSettings(settings);
    // Data is sent only after a successful handshake, so a failed verification never puts
    // application bytes on the wire.
    s.OnSessionConnected = [&](TCustomWSocket* x, std::uint16_t e) {
        o.connected = e;
        if (e == 0 && !send.empty())
            x->SendText(send);
    };
    s.OnSessionClosed = [&](TCustomWSocket*, std::uint16_t e) { o.closed = e; };
    // Each event reads at most 4096 bytes, and the bytes are kept only when the caller passed a
    // reply string.
    s.OnDataAvailable = [&](TCustomWSocket* x, std::uint16_t) {
        char buf[4096];
        const int n = x->Receive(buf, sizeof buf);
        if (n > 0 && reply)
            reply->append(buf, std::size_t(n));
    };
    Target(s, std::to_string(port));
    s.Connect();
    // The wait ends on close, or, unless untilClosed is set, once connected and once the reply is
    // at least as long as what was sent. "ping\n" is 5 bytes and s_server -rev answers with 5
    // bytes, so the wait stops when the echo is complete.
    Pump([&] {
        return o.closed >= 0 || (!untilClosed && o.connected >= 0 &&
                                 (!reply || reply->size() >= send.size()));
    });
    // Both values are read here while the socket still exists, because it is destroyed when the
    // function returns.
    o.text = s.TlsErrorText();
    o.info = s.TlsInfo();
    return o;
}

} // namespace

// The certificate table: what our client makes of each certificate, and
// that Insecure lets every one pass while saying why it would not have.
TEST(TlsInterop, CertificateTableAgainstOpensslServer) {
    if (!HasProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    TestPki pki;
    // from and to are day offsets from now for notBefore and notAfter. code is the expected
    // connect and close code, and text is both the expected error text and the suffix of the
    // insecure-mode note.
    struct Case {
        const char* what;
        std::string cn, san;
        int from, to;
        TestPki::Issuer issuer;
        std::string serverName; // empty: the address itself
        int code;
        std::string text;
    };
    const Case cases[] = {
        {"valid", "localhost", "DNS:localhost", -1, 365, TestPki::Issuer::Ca, "localhost", 0, ""},
        {"expired", "localhost", "DNS:localhost", -30, -1, TestPki::Issuer::Ca, "localhost",
         tlsErrVerify, "certificate has expired"},
        {"wrong host", "other.example", "DNS:other.example", -1, 365, TestPki::Issuer::Ca,
         "localhost", tlsErrVerify, "hostname mismatch"},
        {"self-signed", "localhost", "DNS:localhost", -1, 365, TestPki::Issuer::Self, "localhost",
         tlsErrVerify, "self-signed certificate"},
        {"unknown CA", "localhost", "DNS:localhost", -1, 365, TestPki::Issuer::UnknownCa,
         "localhost", tlsErrVerify, "unable to get local issuer certificate"},
        {"IP SAN", "127.0.0.1", "IP:127.0.0.1", -1, 365, TestPki::Issuer::Ca, "", 0, ""},
        {"address not in the certificate", "localhost", "DNS:localhost", -1, 365,
         TestPki::Issuer::Ca, "", tlsErrVerify, "IP address mismatch"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // ++n gives each case its own files, leaf1 through leaf7, in the one PKI directory.
        const auto files = pki.Leaf("leaf" + std::to_string(++n), c.cn, c.san, c.from, c.to, c.issuer);
        for (const bool insecure : {false, true}) {
            OpensslServer server(files);
            ASSERT_GT(server.port, 0);
            TTlsSettings s;
            // The test CA is always trusted, so every failure in the table comes from the
            // certificate itself.
            s.CaFile = pki.CaFile();
            s.ServerName = c.serverName;
            s.Insecure = insecure;
            const Outcome o = ConnectOnce(server.port, s);
            if (!insecure) {
                EXPECT_EQ(o.connected, c.code);
                EXPECT_EQ(o.text, c.text);
                // A failed verification closes the session with the same code it reported at
                // connect.
                if (c.code != 0)
                    EXPECT_EQ(o.closed, c.code);
                else
                    EXPECT_TRUE(o.info.Verified);
            } else {
                EXPECT_EQ(o.connected, 0) << o.text;
                EXPECT_FALSE(o.info.Verified);
                const std::string note = "certificate not verified (insecure mode)";
                // For the expired case the note is "certificate not verified (insecure mode):
                // certificate has expired", while the valid case expects the bare note.
                EXPECT_EQ(o.info.VerifyNote, c.text.empty() ? note : note + ": " + c.text);
            }
        }
    }
}

// Peers that speak only TLS 1.0 or 1.1 are refused: 1.2 is the oldest we speak.
TEST(TlsInterop, OldProtocolOnlyPeersAreRefused) {
    if (!HasProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    TestPki pki;
    const auto files = pki.Leaf("old", "localhost", "DNS:localhost");
    for (const char* version : {"-tls1", "-tls1_1"}) {
        SCOPED_TRACE(version);
        // SECLEVEL=0 lowers openssl's security level so that it will offer TLS 1.0 and 1.1 at all,
        // which makes the refusal come from our client.
        OpensslServer server(files, {version, "-cipher", "DEFAULT@SECLEVEL=0"});
        ASSERT_GT(server.port, 0);
        TTlsSettings s;
        s.CaFile = pki.CaFile();
        s.ServerName = "localhost";
        const Outcome o = ConnectOnce(server.port, s);
        // The connect and the close both report tlsErrHandshake. The error text is only required
        // to be non-empty.
        EXPECT_EQ(o.connected, tlsErrHandshake);
        EXPECT_EQ(o.closed, tlsErrHandshake);
        EXPECT_FALSE(o.text.empty());
    }
}

// TLS 1.2 with openssl s_server: data both ways, and the session of the
// first connection resumed by the second.
TEST(TlsInterop, Tls12DataAndResumptionWithOpensslServer) {
    if (!HasProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    TestPki pki;
    const auto files = pki.Leaf("tls12", "localhost", "DNS:localhost");
    OpensslServer server(files, {"-tls1_2"});
    ASSERT_GT(server.port, 0);
    TTlsSettings s;
    s.CaFile = pki.CaFile();
    s.ServerName = "localhost";
    // Declared outside the block so the session outlives the first socket.
    std::shared_ptr<TTlsSession> session;
    {
        // The block destroys this socket before the second connection reuses its session.
        TWSocket c;
        c.SetTlsRole(tlsClient);
        c.SetTlsSettings(s);
        std::string reply;
        c.OnSessionConnected = [&](TCustomWSocket* x, std::uint16_t e) {
            if (e == 0)
                x->SendText("abc\n");
        };
        c.OnDataAvailable = [&](TCustomWSocket* x, std::uint16_t) { reply += x->ReceiveText(); };
        Target(c, std::to_string(server.port));
        c.Connect();
        // s_server -rev turns "abc\n" into "cba", and the wait ends once that text shows up in the
        // reply.
        ASSERT_TRUE(Pump([&] { return reply.find("cba") != std::string::npos; })) << reply;
        EXPECT_EQ(c.TlsInfo().Version, "TLSv1.2");
        // rfind(prefix, 0) == 0 is a starts-with test: the negotiated cipher must be an ECDHE one.
        EXPECT_EQ(c.TlsInfo().Cipher.rfind("ECDHE-", 0), 0u) << c.TlsInfo().Cipher;
        // The session is taken before Close, while the connection is still up.
        session = c.TlsSession();
        ASSERT_TRUE(session);
        c.Close();
    }
    // The second connection offers the saved session to the same s_server process, and Resumed
    // shows the server accepted it.
    s.ResumeSession = session;
    const Outcome o = ConnectOnce(server.port, s);
    EXPECT_EQ(o.connected, 0) << o.text;
    EXPECT_TRUE(o.info.Resumed);
}

namespace {

// Our TLS echo server for the outside clients.
struct EchoTlsServer {
    TWSocketServer server;
    // Holds the OnTlsDone code of each accepted client, in the order the handshakes finished.
    std::vector<int> tlsDone;

    explicit EchoTlsServer(const TestPki::Files& files) {
        TTlsSettings s;
        s.CertFile = files.cert;
        s.KeyFile = files.key;
        server.SetBanner("");
        server.SetTlsRole(tlsServer);
        server.SetTlsSettings(s);
        // The handlers are set for each accepted client as it arrives, so every connection gets
        // the echo behaviour.
        server.OnClientConnect = [this](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
            c->OnTlsDone = [this](TCustomWSocket*, std::uint16_t e) { tlsDone.push_back(e); };
            // Drains everything readable in 64 KiB chunks, sending each chunk straight back, so
            // one event can echo several chunks.
            c->OnDataAvailable = [](TCustomWSocket* x, std::uint16_t) {
                char buf[65536];
                int n;
                while ((n = x->Receive(buf, sizeof buf)) > 0)
                    x->Send(buf, n);
            };
        };
        // The port is given as "0", and Port() then reports the port actually bound.
        Target(server, "0");
        server.Listen();
    }
    std::string Port() { return server.GetBoundPort(); }
};

// Runs a program while our loop serves; its result once it ended.
CommandResult RunServed(const std::vector<std::string>& argv, const std::string& input = {}) {
    CommandResult result;
    bool done = false;
    // Run blocks until the program ends, so it runs on a thread while this thread pumps the events
    // our server needs in order to answer.
    std::thread t([&] {
        result = qordex::test::Run(argv, input, 60000);
        done = true;
    });
    // The pump's limit of 70000 exceeds the run's 60000, so the run's own timeout fires first.
    Pump([&] { return bool(done); }, 70000);
    t.join();
    return result;
}

} // namespace

TEST(TlsInterop, OpensslClientAgainstOurServer) {
    if (!HasProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    TestPki pki;
    EchoTlsServer srv(pki.Leaf("srv", "localhost", "DNS:localhost"));
    const std::string connect = "127.0.0.1:" + srv.Port();
    struct Case {
        std::string version, protocol;
        bool ok;
    };
    // The TLS 1.1 case must not reach an established connection. The other two cases must report
    // the named protocol.
    const Case cases[] = {{"-tls1_3", "TLSv1.3", true}, {"-tls1_2", "TLSv1.2", true}, {"-tls1_1", "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // -brief writes the connection summary to stderr, hence the checks on r.err.
        // -verify_return_error aborts on a failed verification, and "hello\n" is fed on stdin.
        const CommandResult r = RunServed({"openssl", "s_client", "-connect", connect, "-servername",
                                           "localhost", "-CAfile", pki.CaFile(),
                                           "-verify_return_error", "-brief", c.version},
                                          "hello\n");
        if (!c.ok) {
            EXPECT_EQ(r.err.find("CONNECTION ESTABLISHED"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_NE(r.err.find("CONNECTION ESTABLISHED"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Protocol version: " + c.protocol), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Verification: OK"), std::string::npos) << r.err;
        if (c.protocol == "TLSv1.2") {
            // Expects ECDSA because the test leaves carry P-256 EC keys.
            EXPECT_NE(r.err.find("Ciphersuite: ECDHE-ECDSA-"), std::string::npos) << r.err;
        }
    }
}

// Python's ssl module as a client: a megabyte echoed whole, verified
// against the test CA.
TEST(TlsInterop, PythonSslClientAgainstOurServer) {
    TestPki pki;
    EchoTlsServer srv(pki.Leaf("py", "localhost", "DNS:localhost"));
    // The script sends 1 << 20 = 1048576 random bytes, reads until as many have come back or EOF,
    // prints the version and whether the bytes match, then unwrap sends close_notify.
    const std::string script =
        "import socket, ssl, sys, os, hashlib\n"
        "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
        "data = os.urandom(1 << 20)\n"
        "with socket.create_connection(('127.0.0.1', int(sys.argv[1]))) as raw:\n"
        "    with ctx.wrap_socket(raw, server_hostname='localhost') as s:\n"
        "        s.sendall(data)\n"
        "        got = b''\n"
        "        while len(got) < len(data):\n"
        "            chunk = s.recv(65536)\n"
        "            if not chunk: break\n"
        "            got += chunk\n"
        "        print(s.version(), got == data)\n"
        "        s.unwrap()\n";
    const CommandResult r = RunServed({kPython, "-c", script, srv.Port(), pki.CaFile()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The exact line requires both TLS 1.3 and a byte-for-byte echo.
    EXPECT_EQ(r.out, "TLSv1.3 True\n") << r.err;
}

// A server that ends without close_notify: our client reports the cut; the
// same server saying close_notify first ends cleanly.
TEST(TlsInterop, CutWithoutCloseNotifyIsReported) {
    TestPki pki;
    const auto files = pki.Leaf("cut", "localhost", "DNS:localhost");
    for (const bool notify : {false, true}) {
        SCOPED_TRACE(notify ? "close_notify" : "cut");
        // The peer prints its port flushed, accepts one client, and sends "partial body". It then
        // either sends close_notify through unwrap, or closes the raw socket before the TLS object
        // so that no close_notify goes out.
        const std::string script =
            "import socket, ssl, sys\n"
            "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
            "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
            "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
            "print(s.getsockname()[1], flush=True)\n"
            "c, _ = s.accept()\n"
            "t = ctx.wrap_socket(c, server_side=True)\n"
            "t.sendall(b'partial body')\n" +
            std::string(notify ? "t.unwrap().close()\n" : "c.close()\nt.close()\n");
        Background peer({kPython, "-c", script, files.cert, files.key});
        // Reads the port the script printed as its first line.
        const int port = peer.FirstLineNumber();
        ASSERT_GT(port, 0);
        TTlsSettings s;
        s.CaFile = pki.CaFile();
        s.ServerName = "localhost";
        std::string reply;
        // Sends nothing and waits for the close itself (untilClosed), collecting whatever arrived
        // before it.
        const Outcome o = ConnectOnce(port, s, "", &reply, true);
        EXPECT_EQ(o.connected, 0) << o.text;
        EXPECT_EQ(reply, "partial body");
        // Only the missing close_notify turns the close code into tlsErrCut, while the data
        // received before the cut is kept either way.
        EXPECT_EQ(o.closed, notify ? 0 : tlsErrCut);
        if (!notify) {
            EXPECT_EQ(o.text, "TLS connection cut");
        }
    }
}

// TLS through a SOCKS 5 proxy (microsocks): the handshake follows the
// proxy's negotiation, and the name checked is the destination's.
TEST(TlsInterop, ThroughSocksProxy) {
    if (!HasProgram("microsocks"))
        GTEST_SKIP() << "microsocks is not installed";
    TestPki pki;
    EchoTlsServer srv(pki.Leaf("socks", "localhost", "DNS:localhost"));
    const int proxyPort = FreeTcpPort();
    // The proxy is started on a port chosen beforehand, and the wait gives it up to 10000 to start
    // listening.
    Background proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort)});
    ASSERT_TRUE(WaitForTcpPort(proxyPort, 10000));
    const std::string payload = RandomBytes(300000, 5);
    // wrong.example reaches the same server through the proxy, so the certificate check fails on
    // the name alone.
    for (const std::string name : {"localhost", "wrong.example"}) {
        SCOPED_TRACE(name);
        TWSocket c;
        c.SetTlsRole(tlsClient);
        TTlsSettings s;
        s.CaFile = pki.CaFile();
        s.ServerName = name;
        c.SetTlsSettings(s);
        int connected = -1;
        bool socksConnected = false;
        std::string echoed;
        // Records success of the SOCKS stage only, separately from the TLS result.
        c.OnSocksConnected = [&](TCustomWSocket*, std::uint16_t e) { socksConnected = e == 0; };
        c.OnSessionConnected = [&](TCustomWSocket* x, std::uint16_t e) {
            connected = e;
            if (e == 0)
                x->SendText(payload);
        };
        c.OnDataAvailable = [&](TCustomWSocket* x, std::uint16_t) {
            char buf[16384];
            for (int n; (n = x->Receive(buf, sizeof buf)) > 0;)
                echoed.append(buf, std::size_t(n));
        };
        // The SOCKS server and port take the connection, while Target names the destination that
        // TLS checks the certificate against.
        c.SetSocksServer("127.0.0.1");
        c.SetSocksPort(std::to_string(proxyPort));
        Target(c, srv.Port());
        c.Connect();
        // The wait ends once all 300000 bytes are back, or after a failed handshake once the
        // socket has closed.
        ASSERT_TRUE(Pump([&] {
            return echoed.size() >= payload.size() || (connected > 0 && c.State() == wsClosed);
        }));
        EXPECT_TRUE(socksConnected);
        if (name == "localhost") {
            EXPECT_EQ(connected, 0);
            EXPECT_TRUE(echoed == payload);
            EXPECT_TRUE(c.TlsInfo().Verified);
        } else {
            EXPECT_EQ(connected, tlsErrVerify);
            EXPECT_EQ(c.TlsErrorText(), "hostname mismatch");
        }
        c.Close();
    }
}

// A server that asks for a client certificate gets ours from the settings;
// without one it refuses the handshake.
TEST(TlsInterop, ClientCertificateForAServerThatAsks) {
    if (!HasProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    TestPki pki;
    const auto server = pki.Leaf("srv", "localhost", "DNS:localhost");
    // The client's leaf comes from the same CA that s_server trusts through -CAfile.
    const auto client = pki.Leaf("client", "Qordex client", "DNS:client.example");
    for (const bool withCert : {true, false}) {
        SCOPED_TRACE(withCert ? "with a certificate" : "without");
        // -Verify 1 makes s_server demand a client certificate, and -verify_return_error fails the
        // handshake without one. With -tls1_2 that rejection falls inside the handshake, whereas
        // under TLS 1.3 the client finishes its side before the server judges the certificate.
        OpensslServer s_server(server, {"-Verify", "1", "-CAfile", pki.CaFile(),
                                        "-verify_return_error", "-tls1_2"});
        ASSERT_GT(s_server.port, 0);
        TTlsSettings s;
        s.CaFile = pki.CaFile();
        s.ServerName = "localhost";
        if (withCert) {
            s.CertFile = client.cert;
            s.KeyFile = client.key;
        }
        std::string reply;
        // "ping\n" comes back reversed as "gnip\n".
        const Outcome o = ConnectOnce(s_server.port, s, "ping\n", &reply);
        if (withCert) {
            EXPECT_EQ(o.connected, 0) << o.text;
            EXPECT_NE(reply.find("gnip"), std::string::npos) << reply;
        } else {
            EXPECT_EQ(o.connected, tlsErrHandshake) << o.text;
            EXPECT_FALSE(o.text.empty());
        }
    }
}
