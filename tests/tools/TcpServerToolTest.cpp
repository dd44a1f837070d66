// The TCP server tool on loopback with plain sockets as its clients: the
// banner, echo, frame lines, the client limit, the line limit, stopping with
// clients connected, sending to a listed client; and qordex-cli tcp-server.

#include "net/ServerTestUtil.h"
#include "support/Process.h"
#include "tools/TcpServerTool.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>

using namespace qordex;
using namespace qordex::tools;
using namespace qordex::test;

namespace {

// Records every status line, data line and running change in arrival order, so tests can compare
// whole sequences.
struct TcpServerFixture : ::testing::Test {
    TTcpServerTool tool;
    std::vector<std::string> status, data;
    std::vector<bool> running;

    void SetUp() override {
        tool.OnStatus = [this](const std::string& l) { status.push_back(l); };
        tool.OnData = [this](const std::string& l) { data.push_back(l); };
        tool.OnRunning = [this](bool r) { running.push_back(r); };
    }
    // The port is always forced to "0", so each test gets a free one; ASSERT here ends only this
    // helper, not the test.
    void Start(TcpServerSettings s = {}) {
        s.port = "0";
        ASSERT_TRUE(tool.Start(s));
    }
    std::string Port() { return tool.WSocketServer1.GetBoundPort(); }
    // Substring match against any recorded line.
    bool Has(const std::vector<std::string>& v, const std::string& text) {
        return std::any_of(v.begin(), v.end(),
                           [&](const std::string& l) { return l.find(text) != l.npos; });
    }
    bool WaitData(const std::string& text) {
        return Pump([&] { return Has(data, text); }, 20000);
    }
};

} // namespace

using TcpServerTool = TcpServerFixture;

// The data pane's lines carry the client's label before the first piece only.
TEST(TcpServerToolText, LabelledEntries) {
    // ReceivedTextEntries splits a labelled block into pane entries.
    const struct {
        std::string block;
        bool textMode;
        std::vector<std::string> entries;
    } cases[] = {
        {"a\r\nb\nc", true, {"h:1>a", "b", "c"}},
        {"a\r\n", true, {"h:1>a"}},
        {"a\r\nb", false, {"h:1>a\r\nb"}},
        {std::string("x\0y", 3), true, {"h:1>x"}},
    };
    // In text mode a block splits at CR LF or LF with the label only on the first entry; a
    // trailing terminator adds no empty entry; a NUL ends the text, so "x\0y" gives "h:1>x";
    // outside text mode the block stays whole.
    for (const auto& c : cases)
        EXPECT_EQ(ReceivedTextEntries("h:1>" + c.block, c.textMode), c.entries) << c.block;
}

TEST_F(TcpServerTool, BannerEchoAndFrameLines) {
    tool.Echo = true;
    tool.ShowFrame = true;
    Start();
    RawClient a(Port()), b(Port());
    ASSERT_TRUE(a.WaitFor("Welcome to Qordex TCP server\r\n"));
    ASSERT_TRUE(b.WaitFor("\r\n"));
    ASSERT_EQ(tool.Entries().size(), 2u);
    // An entry starts with an eight-digit client number, a bar and the remote address.
    EXPECT_EQ(tool.Entries()[0].substr(0, 20), "00000001| 127.0.0.1:");
    a.Send("hello\r\nAB");
    // Echo returns each line with its terminator; "AB" waits for its end.
    ASSERT_TRUE(a.WaitFor("hello\r\n"));
    ASSERT_TRUE(WaitData(">hello"));
    // The frame line for "hello\r\n": each byte in upper-case hex, no leading zero.
    EXPECT_TRUE(Has(data, "> 68 65 6C 6C 6F D A"));
    // "AB" is held back until its line end comes.
    EXPECT_FALSE(Has(data, "AB"));
    a.Send("\r\n");
    ASSERT_TRUE(WaitData(">AB"));
    // The echo goes only to the client that sent the line; b sees nothing but the banner.
    EXPECT_EQ(b.got, "Welcome to Qordex TCP server\r\n");
    EXPECT_TRUE(Has(status, "Client connected, remote: 127.0.0.1:"));
}

TEST_F(TcpServerTool, LineEndNoneShowsBlocksAndSendsNoTerminator) {
    TcpServerSettings s;
    s.lineEnd = LineEndFromItem("NO");
    s.banner = "hi";
    Start(s);
    RawClient a(Port());
    ASSERT_TRUE(a.WaitFor("hi"));
    a.Send("no end");
    ASSERT_TRUE(WaitData(">no end"));
    // With line end "NO" each sent line goes out bare, so "one\ntwo" arrives as "onetwo", and the
    // banner "hi" has no terminator either.
    ASSERT_TRUE(tool.Send(tool.Entries()[0], "one\ntwo", true));
    ASSERT_TRUE(a.WaitFor("onetwo"));
    EXPECT_EQ(a.got, "hionetwo");
}

TEST_F(TcpServerTool, SendToAListedClientOnly) {
    Start();
    RawClient a(Port()), b(Port());
    ASSERT_TRUE(a.WaitFor("\r\n"));
    ASSERT_TRUE(b.WaitFor("\r\n"));
    ASSERT_TRUE(Pump([&] { return tool.Entries().size() == 2; }));
    const std::string entryB = tool.Entries()[1];
    // With false only the first line of the text is sent; with true every line is sent, each with
    // CR LF.
    ASSERT_TRUE(tool.Send(entryB, "first\nsecond", false));
    ASSERT_TRUE(b.WaitFor("first\r\n"));
    ASSERT_TRUE(tool.Send(entryB, "x\ny", true));
    ASSERT_TRUE(b.WaitFor("x\r\ny\r\n"));
    EXPECT_EQ(b.got.find("second"), std::string::npos);
    // An entry starts with "0000000N| ", ten characters, so substr(10) is the client's address and
    // port, which prefixes the "<" lines of sent text.
    EXPECT_TRUE(Has(status, entryB.substr(10) + "< first"));
    EXPECT_TRUE(Has(status, entryB.substr(10) + "< y"));
    // A client that went away: its entry does nothing.
    b.Close();
    ASSERT_TRUE(Pump([&] { return tool.Entries().size() == 1; }, 20000));
    // Once the client is gone its entry sends nothing and returns false; Disconnect on it and Send
    // to a made-up entry do no harm.
    EXPECT_FALSE(tool.Send(entryB, "late", false));
    tool.Disconnect(entryB);
    EXPECT_FALSE(tool.Send("garbage", "late", false));
    EXPECT_EQ(a.got, "Welcome to Qordex TCP server\r\n");
}

TEST_F(TcpServerTool, MaxClientsRefusesTheNextOne) {
    TcpServerSettings s;
    s.maxClients = "1";
    Start(s);
    RawClient a(Port());
    ASSERT_TRUE(a.WaitFor("\r\n"));
    RawClient b(Port());
    // The refused client receives the refusal line and is then closed, while the first stays
    // connected.
    ASSERT_TRUE(b.WaitEnd());
    EXPECT_EQ(b.got, "Sorry, too many clients\r\n");
    ASSERT_TRUE(Pump([&] { return Has(status, "Client disconnected: "); }, 20000));
    EXPECT_EQ(tool.Entries().size(), 1u);
    EXPECT_FALSE(a.eof);
}

TEST_F(TcpServerTool, BadMaxClientsLeavesTheToolStopped) {
    TcpServerSettings s;
    s.port = "0";
    s.maxClients = "many";
    EXPECT_FALSE(tool.Start(s));
    EXPECT_FALSE(tool.Running());
    // A bad limit stops the start after its first status line, and running is reported once, as
    // false.
    EXPECT_EQ(status, (std::vector<std::string>{"Starting TCP server...",
                                                "'many' is not a valid integer value"}));
    EXPECT_EQ(running, std::vector<bool>{false});
    // The next start works.
    s.maxClients.clear();
    // The failed start leaves nothing behind that blocks a second one.
    EXPECT_TRUE(tool.Start(s));
}

TEST_F(TcpServerTool, PortInUseLeavesTheToolStopped) {
    Start();
    TTcpServerTool other;
    std::vector<std::string> lines;
    other.OnStatus = [&](const std::string& l) { lines.push_back(l); };
    TcpServerSettings s;
    s.port = Port();
    EXPECT_FALSE(other.Start(s));
    EXPECT_FALSE(other.Running());
    ASSERT_GE(lines.size(), 2u);
    // The second status line of the failed start carries error number 10048.
    EXPECT_NE(lines[1].find("10048"), std::string::npos) << lines[1];
}

TEST_F(TcpServerTool, LineLimitClosesTheClient) {
    Start();
    RawClient a(Port());
    ASSERT_TRUE(a.WaitFor("\r\n"));
    // Ten bytes over the limit with no line end: the client is closed and none of the bytes reach
    // the data pane.
    a.Send(std::string(TTcpServerTool::kLineLimit + 10, 'z'));
    ASSERT_TRUE(a.WaitEnd(20000));
    ASSERT_TRUE(Pump([&] { return Has(status, "Client disconnected: "); }, 20000));
    EXPECT_TRUE(Has(status, "Line limit exceeded from 127.0.0.1. Closing."));
    EXPECT_FALSE(Has(data, "zzz"));
}

TEST_F(TcpServerTool, StopWithClientsClosesThemAfterServerClosed) {
    Start();
    RawClient a(Port()), b(Port());
    ASSERT_TRUE(a.WaitFor("\r\n"));
    ASSERT_TRUE(b.WaitFor("\r\n"));
    ASSERT_TRUE(Pump([&] { return tool.Entries().size() == 2; }));
    status.clear();
    tool.Stop();
    EXPECT_FALSE(tool.Running());
    // Stop empties the entry list at once; the clients see their close afterwards.
    EXPECT_TRUE(tool.Entries().empty());
    EXPECT_TRUE(a.WaitEnd());
    EXPECT_TRUE(b.WaitEnd());
    // Five lines: one "Server disconnecting" per client in entry order, "Server closed.", then a
    // client's disconnect line and its duration.
    ASSERT_TRUE(Pump([&] { return status.size() == 5; }, 20000));
    EXPECT_EQ(status[0].rfind("Server disconnecting [00000001| 127.0.0.1:", 0), 0u);
    EXPECT_EQ(status[1].rfind("Server disconnecting [00000002| 127.0.0.1:", 0), 0u);
    EXPECT_EQ(status[2], "Server closed.");
    EXPECT_EQ(status[3].rfind("Client disconnected: 127.0.0.1:", 0), 0u);
    EXPECT_NE(status[4].find("   Duration: 00:00:0"), std::string::npos) << status[4];
}

TEST_F(TcpServerTool, HandlersMayStopTheServerFromData) {
    Start();
    // Stops the server from inside the first data callback; the later lines of the same read must
    // not break anything.
    tool.OnData = [this](const std::string&) {
        if (tool.Running())
            tool.Stop();
    };
    RawClient a(Port());
    ASSERT_TRUE(a.WaitFor("\r\n"));
    a.Send("one\r\ntwo\r\nthree\r\n");
    EXPECT_TRUE(a.WaitEnd());
    EXPECT_FALSE(tool.Running());
}

TEST(TcpServerCli, ServesLikeTheWindow) {
    const std::string port = std::to_string(FreeTcpPort());
    // The CLI with a banner, echo, hex frame lines and LF as line end.
    Background cli({BinPath("qordex-cli"), "tcp-server", "--port", port, "--banner", "hey",
                    "--echo", "--hex", "--line-end", "lf"});
    ASSERT_TRUE(WaitForOutput(cli, "Server started", 20000)) << cli.Output();
    {
        RawClient a(port);
        // The banner ends with LF, the chosen line end.
        ASSERT_TRUE(a.WaitFor("hey\n"));
        a.Send("ping\n");
        ASSERT_TRUE(a.WaitFor("ping\n"));
        ASSERT_TRUE(WaitForOutput(cli, ">ping", 20000));
    }
    ASSERT_TRUE(WaitForOutput(cli, "Client disconnected: ", 20000));
    // SIGINT ends the server with status 0 after it prints "Server closed.".
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(20000), 0);
    const std::string out = cli.Output();
    // The frame line of "ping\n".
    EXPECT_NE(out.find("> 70 69 6E 67 A\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Server closed."), std::string::npos) << out;

    const struct {
        std::vector<std::string> args;
        int status;
    } bad[] = {{{}, 2},
               {{"--port", port, "--line-end", "crcr"}, 2},
               {{"--port", port, "--max-clients", "x"}, 2},
               {{"--port", port, "--idle", "0"}, 2},
               {{"--port", port, "--idle", "soon"}, 2},
               {{"--port", port, "--idle"}, 2},
               {{"--port", "no-such-service"}, 1}};
    for (const auto& b : bad) {
        std::vector<std::string> argv = {BinPath("qordex-cli"), "tcp-server"};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        const CommandResult r = qordex::test::Run(argv, {}, 30000);
        EXPECT_EQ(r.status, b.status) << r.out << r.err;
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(TcpServerTool, AnIdleLimitClosesSilentClientsOnly) {
    tool.IdleSeconds = 1;
    Start();
    RawClient silent(Port()), chatty(Port());
    ASSERT_TRUE(silent.WaitFor("\r\n"));
    ASSERT_TRUE(chatty.WaitFor("\r\n"));
    // The chatty one keeps talking, each line once the last one arrived,
    // until the silent one is gone.
    int lines = 0;
    // Each call sends the next numbered line.
    auto talk = [&] { chatty.Send("line " + std::to_string(++lines) + "\r\n"); };
    talk();
    ASSERT_TRUE(Pump(
        [&] {
            // A new line is sent only after the last one arrived, so the chatty client keeps
            // talking inside each idle second while the silent one times out.
            if (Has(data, ">line " + std::to_string(lines)))
                talk();
            silent.Poll();
            return silent.eof || silent.error;
        },
        20000));
    EXPECT_TRUE(Has(status, "Idle timeout from 127.0.0.1. Closing."));
    // Only the chatty client is left.
    EXPECT_EQ(tool.WSocketServer1.ClientCount(), 1);
    chatty.Poll();
    EXPECT_FALSE(chatty.eof || chatty.error);
}

TEST(TcpServerCli, IdleClientsAreClosedWithIdle) {
    const std::string port = std::to_string(FreeTcpPort());
    Background cli({BinPath("qordex-cli"), "tcp-server", "--port", port, "--idle", "1"});
    ASSERT_TRUE(WaitForOutput(cli, "Server started", 20000)) << cli.Output();
    RawClient a(port);
    ASSERT_TRUE(a.WaitFor("\r\n"));
    EXPECT_TRUE(a.WaitEnd(20000));
    ASSERT_TRUE(WaitForOutput(cli, "Client disconnected: ", 20000)) << cli.Output();
    EXPECT_NE(cli.Output().find("Idle timeout from 127.0.0.1. Closing."), std::string::npos)
        << cli.Output();
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(20000), 0);
}

TEST_F(TcpServerTool, AnEchoThatIsNotReadStopsTheReading) {
    tool.Echo = true;
    TcpServerSettings s;
    // An empty line end makes the tool handle blocks as they come, echoing each back.
    s.lineEnd.clear(); // blocks, as fast as they come
    Start(s);
    RawClient peer(Port());
    ASSERT_TRUE(Pump([&] { return tool.WSocketServer1.ClientCount() == 1; }));
    TWSocketClient* client = tool.WSocketServer1.Client(0);
    const std::string block(65536, 'e');
    long long sent = 0;
    // The peer never reads the echo, so the tool's send backlog grows; the loop writes up to 256
    // MiB.
    while (sent < (256ll << 20)) {
        const ssize_t w = ::write(peer.fd, block.data(), block.size());
        if (w > 0) {
            sent += w;
            continue;
        }
        // When a write takes nothing, stop if the tool has paused reading because of the backlog;
        // otherwise pump messages so it can read and echo more.
        if (client->HeldForBacklog())
            break;
        PumpMessages();
    }
    // Stopping before 256 MiB shows the reading was held back.
    EXPECT_LT(sent, 256ll << 20) << "the echo was never held back";
    // What the client holds stays within its send backlog limit plus one receive buffer.
    EXPECT_LE(client->BufferedBytes(),
              TWSocketClient::kDefaultMaxSendBacklog + TTcpSrvClient::kBufferSize);
}
