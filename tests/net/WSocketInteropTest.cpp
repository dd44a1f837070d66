// The socket core against real peers on loopback: socat and Python scripts.

#include "SocketTestUtil.h"
#include "crypto/Digest.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <random>

using namespace qordex;
using namespace qordex::test;

namespace {

// Starts a Python peer and reads the port it listens on (its first line).
int StartPython(std::unique_ptr<Background>& peer, const std::string& script) {
    // -u keeps Python's output unbuffered, so the first line, the port, reaches the parent at
    // once.
    peer = std::make_unique<Background>(std::vector<std::string>{"python3", "-u", "-c", script});
    return peer->FirstLineNumber();
}

// A Python peer that listens on a port of its own, prints it, accepts one
// connection as `c` (modules socket and struct imported) and runs `script`.
int StartPythonServer(std::unique_ptr<Background>& peer, const std::string& script) {
    // The preamble ends in a newline and each script starts with one, so the script lines sit at
    // top level. The port is printed with flush before accept blocks. A single accept serves one
    // connection.
    return StartPython(peer, "import socket, struct\n"
                             "s = socket.socket()\n"
                             "s.bind((\"127.0.0.1\", 0))\n"
                             "s.listen(1)\n"
                             "print(s.getsockname()[1], flush=True)\n"
                             "c, _ = s.accept()\n" +
                                 script);
}

} // namespace

TEST(WSocketInterop, SocatEchoReturnsEveryByte) {
    if (!HasProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    // fork makes socat serve each connection with a new cat.
    int port = FreeTcpPort();
    // Echoed through cat: with PIPE socat writes into a pipe only it reads,
    // and a bulk write can block it for good.
    Background socat({"socat",
                      "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                      "EXEC:cat"});
    // Waits until socat listens, so Connect is not refused.
    ASSERT_TRUE(WaitForTcpPort(port));
    TWSocket c;
    // 2u << 20 is 2,097,152 bytes.
    std::string payload = RandomBytes(2u << 20, 21);
    std::string echoed;
    bool connected = false;
    int closeErr = -1;
    c.OnSessionConnected = [&](TCustomWSocket* s, std::uint16_t e) {
        // A failing ASSERT here returns only from the handler. connected then stays false, the
        // Pump below ends on wsClosed, and the ASSERT_TRUE(connected) reports it.
        ASSERT_EQ(e, 0);
        connected = true;
        s->SendText(payload);
    };
    c.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
        // A small buffer means many reads per transfer; only positive counts are appended.
        char buf[700];
        int n = s->Receive(buf, sizeof buf);
        if (n > 0)
            echoed.append(buf, std::size_t(n));
    };
    c.OnSessionClosed = [&](TCustomWSocket*, std::uint16_t e) { closeErr = e; };
    c.SetProto("tcp");
    c.SetAddr("127.0.0.1");
    c.SetPort(std::to_string(port));
    c.Connect();
    ASSERT_TRUE(Pump([&] { return connected || c.State() == wsClosed; }));
    ASSERT_TRUE(connected);
    // Also stops on a close, so a cut stream fails the comparison instead of waiting out the
    // limit.
    ASSERT_TRUE(
        Pump([&] { return echoed.size() >= payload.size() || c.State() == wsClosed; }, 30000));
    // EXPECT_TRUE on == avoids printing two megabytes on a mismatch.
    EXPECT_TRUE(echoed == payload);
    c.Close();
    // Read right after Close, with no Pump: a close made by the client reports 0 before Close
    // returns.
    EXPECT_EQ(closeErr, 0);
}

TEST(WSocketInterop, PeerResetGivesSessionClosed10054) {
    std::unique_ptr<Background> peer;
    // Linger {1, 0} makes the peer's close send a reset instead of an orderly end.
    int port = StartPythonServer(peer, R"(
c.recv(1)
c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
c.close()
)");
    ASSERT_GT(port, 0);
    TWSocket c;
    Recorder rec;
    rec.Attach(c);
    c.OnSessionConnected = [&](TCustomWSocket* s, std::uint16_t e) {
        // Records the event itself, so it sits at this point of the sequence before the send.
        rec.Add("SessionConnected(" + std::to_string(e) + ")");
        s->SendText("x"); // the peer resets once it has this byte
    };
    c.SetProto("tcp");
    c.SetAddr("127.0.0.1");
    c.SetPort(std::to_string(port));
    c.Connect();
    ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
    std::vector<std::string> want = {"ChangeState(Closed->Opened)",
                                     "ChangeState(Opened->Connecting)",
                                     "ChangeState(Connecting->Connected)",
                                     "SessionConnected(0)",
                                     "DataSent(0)",
                                     "DataSent(0)",
                                     "Data(none)",
                                     "SessionClosed(10054)",
                                     "ChangeState(Connected->Closed)"};
    // The order is compared exactly: the read that meets the reset ("Data(none)"), then
    // SessionClosed(10054), then the state change to Closed.
    EXPECT_EQ(rec.events, want);
}

TEST(WSocketInterop, SendingIntoAResetConnectionReportsItOnce) {
    std::unique_ptr<Background> peer;
    // Linger is set before the read, so the reset goes out as soon as the one byte arrives.
    int port = StartPythonServer(peer, R"(
c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
c.recv(1)
c.close()
)");
    ASSERT_GT(port, 0);
    TWSocket c;
    int closed = 0, closeErr = -1;
    std::string chunk(256 * 1024, 'k');
    c.OnSessionConnected = [&](TCustomWSocket* s, std::uint16_t) { s->SendText(chunk); };
    // Keeps refilling 256 KiB chunks while connected, so a send eventually meets the reset.
    c.OnDataSent = [&](TCustomWSocket* s, std::uint16_t) {
        if (s->State() == wsConnected)
            s->SendText(chunk);
    };
    c.OnSessionClosed = [&](TCustomWSocket* s, std::uint16_t e) {
        ++closed;
        closeErr = e;
        s->Close(); // closing again from the close event is harmless
    };
    c.SetProto("tcp");
    c.SetAddr("127.0.0.1");
    c.SetPort(std::to_string(port));
    c.Connect();
    ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }, 20000));
    // A short extra pump, so a late duplicate close event would be counted.
    Pump([] { return false; }, 50);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(closeErr, 10054);
}

TEST(WSocketInterop, ServerThatSendsAndClosesAtOnceDeliversEverything) {
    // A Python client sends a request our server never reads, and reads the
    // 1 MiB answer to the end of the stream.
    LoopbackServer srv;
    std::string payload = RandomBytes(1u << 20, 33);
    srv.onAccept = [&](TWSocket& p) {
        // Sends only while connected, so an OnDataSent after Close does not send again. The 1 MiB
        // must still reach the peer in full after the immediate Close.
        p.OnDataSent = [&](TCustomWSocket* s, std::uint16_t) {
            if (s->State() == wsConnected) {
                s->SendText(payload);
                s->Close();
            }
        };
    };
    // The client sends sixteen bytes 100 times, then prints the byte count and SHA-256 of
    // everything up to end of stream; this is compared with the local digest.
    Background client({"python3", "-c",
                       "import socket, hashlib, sys\n"
                       "c = socket.create_connection(('127.0.0.1', " +
                           srv.Port() +
                           "))\n"
                           "c.sendall(b'GET / HTTP/1.0\\r\\n' * 100)\n"
                           "h = hashlib.sha256(); n = 0\n"
                           "while True:\n"
                           "    d = c.recv(4096)\n"
                           "    if not d: break\n"
                           "    h.update(d); n += len(d)\n"
                           "print(n, h.hexdigest())\n"});
    int status = -2;
    ASSERT_TRUE(Pump([&] { return !client.Running(); }, 30000));
    // The process has already ended, so Wait only collects its exit status.
    status = client.Wait(1000);
    EXPECT_EQ(status, 0);
    std::string out = client.Output();
    EXPECT_EQ(out,
              std::to_string(payload.size()) + " " + crypto::ToHex(crypto::Sha256(payload)) + "\n");
}

TEST(WSocketInterop, UdpEchoThroughSocat) {
    if (!HasProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    int port = FreeUdpPort();
    Background socat(
        {"socat", "UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork", "PIPE"});
    TWSocket u;
    std::vector<std::string> replies;
    u.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
        char buf[2048];
        int n = s->Receive(buf, sizeof buf);
        if (n > 0)
            replies.emplace_back(buf, std::size_t(n));
    };
    u.SetProto("udp");
    u.SetAddr("127.0.0.1");
    u.SetPort(std::to_string(port));
    u.Connect();
    // socat needs a moment to bind: resend until the echo comes back.
    for (int i = 0; i < 50 && replies.empty(); ++i) {
        u.SendText("ping");
        Pump([&] { return !replies.empty(); }, 100);
    }
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0], "ping");
}

TEST(WSocketInterop, BytesQueuedWhenTheProgramEndsStillArrive) {
    // The peer program sends 16 MiB, closes and returns from main at once;
    // most of it is still queued then, and must arrive all the same.
    RawListener listener(1);
    const std::size_t size = 16u << 20;
    Background peer({BinPath("net_close_at_exit_peer"), listener.Port(), std::to_string(size)});
    // Only one connection is expected, so the listener closes right after accepting it.
    int fd = listener.Accept(10000);
    listener.Close();
    ASSERT_GE(fd, 0) << "the peer never connected";
    std::string received;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The loop ends on a poll timeout, end of stream or error. A stalled transfer then fails
        // the size check.
        if (poll(&p, 1, 20000) != 1)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        received.append(buf, std::size_t(n));
    }
    close(fd);
    EXPECT_EQ(peer.Wait(20000), 0);
    std::string want(size, '\0');
    // Rebuilds the expected pattern: byte i is i*7 + i/251 converted to char; for example byte 3
    // is 21.
    for (std::size_t i = 0; i < size; ++i)
        want[i] = char(i * 7 + i / 251);
    ASSERT_EQ(received.size(), size);
    EXPECT_TRUE(received == want);
}

TEST(WSocketInterop, AResetMetByTheHandlersOwnReceiveIsCarriedByTheClose) {
    // The peer sends 200 KB and resets.  The handler reads until Receive
    // fails, so it meets the reset itself: the session's end must still say
    // 10054, or a cut transfer would pass as complete.
    std::unique_ptr<Background> peer;
    int port = StartPythonServer(peer, R"(
c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
c.sendall(b"r" * 200000)
# Reset only once the client holds every byte: a reset sent past bytes it has
# not taken in is out of its window and dropped, so it would never arrive.
import fcntl, termios, time
for _ in range(2000):
    if struct.unpack("i", fcntl.ioctl(c, termios.TIOCOUTQ, b"\0" * 4))[0] == 0:
        break
    time.sleep(0.005)
c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
c.close()
print("reset", flush=True)
)");
    ASSERT_GT(port, 0);
    TWSocket c;
    long long got = 0;
    int metInReceive = 0, closeErr = -1;
    bool connected = false;
    c.OnSessionConnected = [&](TCustomWSocket* s, std::uint16_t) {
        connected = true;
        // Nothing is read until both the data and the reset sit in the socket, so the handler's
        // own reads meet the reset.
        s->Pause(); // read nothing until the reset is there too
    };
    c.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
        char buf[4096];
        for (;;) {
            int n = s->Receive(buf, sizeof buf);
            if (n > 0) {
                got += n;
                continue;
            }
            // Only a failure with a code other than 10035 is recorded. End of stream and 10035
            // just end the loop.
            if (n < 0 && s->LastError() != 10035)
                metInReceive = s->LastError();
            break;
        }
    };
    c.OnSessionClosed = [&](TCustomWSocket*, std::uint16_t e) { closeErr = e; };
    c.SetProto("tcp");
    c.SetAddr("127.0.0.1");
    c.SetPort(std::to_string(port));
    c.Connect();
    // Room for the whole 200 KB while the handler is paused.
    int rcvbuf = 4 << 20;
    // Set on the new handle right after Connect. The return value is not checked.
    setsockopt(c.HSocket(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ASSERT_TRUE(Pump([&] { return connected; }));
    ASSERT_TRUE(Pump([&] { return peer->Output().find("reset") != std::string::npos; }));
    ASSERT_TRUE(Pump([&] {
        pollfd p{c.HSocket(), POLLIN, 0};
        // POLLERR or POLLHUP shows the reset reached the paused socket.
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
    })) << "the reset never arrived";
    // The handler drains all the data, then its next Receive meets the reset.
    c.Resume();
    ASSERT_TRUE(Pump([&] { return c.State() == wsClosed; }));
    EXPECT_GT(got, 0);
    // ASSERT, so the close code is checked only when the handler itself met the reset.
    ASSERT_EQ(metInReceive, 10054) << "the handler did not meet the reset itself";
    EXPECT_EQ(closeErr, 10054);
}

TEST(WSocketInterop, ProgramEndWaitsOnceForAllStuckCloses) {
    // A program closes three sockets whose peers never read and returns from
    // main: it ends within one close deadline (5 s), not one per close.
    RawListener deaf; // completes connections, never accepts or reads them
    // Three connections of 8 MiB each to a listener that never reads, so every close has data
    // stuck behind it.
    Background peer(
        {BinPath("net_close_at_exit_peer"), deaf.Port(), std::to_string(8u << 20), "3"});
    ASSERT_TRUE(Pump([&] { return peer.Output().find("leaving") != std::string::npos; }, 20000));
    // Three deadlines one after another would take about 15 s. The 6 s limit allows only a single
    // shared deadline.
    EXPECT_EQ(peer.Wait(6000), 0) << "still running 6 s after leaving main";
}

// ---- IPv6 ------------------------------------------------------------------------

TEST(WSocketInterop, SocatOnIPv6LoopbackEchoesTcpAndUdp) {
    if (!HaveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    if (!HasProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    const int port = FreeTcpPort();
    Background tcp({"socat", "TCP6-LISTEN:" + std::to_string(port) + ",bind=[::1],reuseaddr,fork",
                    "EXEC:cat"});
    const int uport = FreeUdpPort();
    Background udp(
        {"socat", "UDP6-RECVFROM:" + std::to_string(uport) + ",bind=[::1],fork", "PIPE"});

    // socat needs a moment to bind: a refused connect is tried again.
    std::string echoed;
    TWSocket c;
    // A refusal also fires OnSessionConnected, so done turns true either way. A connect that is
    // not connected is closed, and the loop pauses before the next try, up to 100 tries.
    for (int i = 0; i < 100 && c.State() != wsConnected; ++i) {
        bool done = false;
        c.OnSessionConnected = [&](TCustomWSocket*, std::uint16_t) { done = true; };
        c.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
            char buf[512];
            const int n = s->Receive(buf, sizeof buf);
            if (n > 0)
                echoed.append(buf, std::size_t(n));
        };
        c.SetProto("tcp");
        // Connects with the bracketed form of the address.
        c.SetAddr("[::1]");
        c.SetPort(std::to_string(port));
        c.Connect();
        ASSERT_TRUE(Pump([&] { return done; }));
        if (c.State() != wsConnected) {
            c.Close();
            Pump([] { return false; }, 50);
        }
    }
    ASSERT_EQ(c.State(), wsConnected);
    EXPECT_EQ(c.PeerAddr(), "::1");
    // 256u << 10 is 262,144 bytes.
    const std::string payload = RandomBytes(256u << 10, 33);
    c.SendText(payload);
    ASSERT_TRUE(Pump([&] { return echoed.size() >= payload.size(); }, 30000));
    EXPECT_TRUE(echoed == payload);
    c.Close();

    TWSocket u;
    std::vector<std::string> replies;
    u.OnDataAvailable = [&](TCustomWSocket* s, std::uint16_t) {
        char buf[2048];
        const int n = s->Receive(buf, sizeof buf);
        if (n > 0)
            replies.emplace_back(buf, std::size_t(n));
    };
    u.SetProto("udp");
    u.SetAddr("::1");
    u.SetPort(std::to_string(uport));
    u.Connect();
    // socat needs a moment to bind the UDP port, so the ping is sent again until the first echo
    // comes back.
    for (int i = 0; i < 50 && replies.empty(); ++i) {
        u.SendText("ping6");
        Pump([&] { return !replies.empty(); }, 100);
    }
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0], "ping6");
}

TEST(WSocketInterop, CurlReachesAWildcardListenerOverBothFamilies) {
    if (!HaveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    if (!HasProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    LoopbackServer srv("::");
    srv.onAccept = [](TWSocket& p) {
        // One Receive is taken as the whole request; a result of zero or less answers nothing.
        p.OnDataAvailable = [](TCustomWSocket* s, std::uint16_t) {
            char buf[4096];
            if (s->Receive(buf, sizeof buf) <= 0)
                return;
            const std::string peer = s->PeerAddr();
            // The body is the peer address as the server reports it, and Content-Length matches
            // its size.
            s->SendText("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(peer.size()) +
                        "\r\nConnection: close\r\n\r\n" + peer);
            // Shutdown(1) follows the answer, so curl sees the end of the response.
            s->Shutdown(1);
        };
    };
    struct Case {
        const char* flag;
        const char* url;
        const char* peer;
    } cases[] = {{"-6", "http://[::1]:", "::1"}, {"-4", "http://127.0.0.1:", "127.0.0.1"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.flag);
        // -g keeps curl from treating the brackets in [::1] as a glob pattern, and -6 or -4 forces
        // the family. --max-time 20 bounds curl on its own.
        Background curl({"curl", "-s", "-g", k.flag, "--max-time", "20",
                         std::string(k.url) + srv.Port() + "/"});
        ASSERT_TRUE(Pump([&] { return !curl.Running(); }, 30000));
        EXPECT_EQ(curl.Wait(5000), 0);
        // curl prints only the body, so its output is exactly the peer address the server
        // reported.
        EXPECT_EQ(curl.Output(), k.peer); // an IPv4 peer of "::" reads as IPv4
    }
}
