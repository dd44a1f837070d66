// qordex-cli tcp-client against real peers: socat echo servers over TCP and
// UDP, nc beside it, microsocks in between, a closed port, and bad arguments.

#include "crypto/Digest.h"
#include "platform/MessageLoop.h"
#include "support/Process.h"
#include "support/TestData.h"
#include "tools/SocatEcho.h"

#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace qordex;
using namespace qordex::test;

namespace {

CommandResult Cli(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), {BinPath("qordex-cli"), "tcp-client"});
    return Run(args, input, 120000);
}

// Lines of printable text of random lengths, each ending with LF.
std::string RandomLines(std::size_t total, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < total) {
        const std::size_t len = gen() % 300;
        for (std::size_t i = 0; i < len; ++i)
            s += char(' ' + gen() % 95);
        s += '\n';
    }
    return s;
}

// A file of `bytes` in a fresh folder, for commands that read it as their
// standard input (one read may then take a whole datagram).
struct InputFile {
    QTemporaryDir dir;
    std::string path;
    explicit InputFile(const std::string& bytes) : path(dir.filePath("in").toStdString()) {
        EXPECT_TRUE(WriteFile(path, bytes));
    }
};

// Runs a command line with the file as standard input; what it wrote to
// standard output is in `out`.
CommandResult ShellWithInput(const std::string& command, const InputFile& in) {
    return Shell(command + " < '" + in.path + "'", 120000);
}

std::string Quoted(const std::string& s) {
    return "'" + s + "'";
}

} // namespace

// Raw mode (standard input and output are pipes here): the bytes come back
// exactly as they went, as they do through nc.
TEST(TcpClientCli, RawBytesComeBackUnchangedAsThroughNc) {
    if (!HasProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    SocatEcho echo;
    std::string longLines = std::string(70000, 'x') + "\n" + std::string(5000, 'y') + "\r\n\n";
    const struct {
        const char* what;
        std::string bytes;
        std::vector<std::string> options;
    } cases[] = {
        {"random bytes with NULs", RandomBytes(1u << 20, 11), {}},
        {"lines longer than the receive block", longLines, {}},
        {"line ends alone, no final LF", "a\n\nb\rc\r\nd", {}},
        {"forced by --raw", RandomBytes(100000, 12), {"--raw"}},
        {"--line-end none is raw", "ab\ncd\n", {"--line-end", "none"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"127.0.0.1", echo.Port()});
        CommandResult r = Cli(args, c.bytes);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), c.bytes.size());
        EXPECT_TRUE(crypto::Sha256(r.out) == crypto::Sha256(c.bytes));
    }
    if (!HasProgram("nc"))
        GTEST_SKIP() << "nc (netcat-openbsd) is not installed";
    // The same bytes through nc -N to the same peer, for comparison.
    const std::string bytes = RandomBytes(1u << 20, 11);
    CommandResult nc = qordex::test::Run({"nc", "-N", "127.0.0.1", echo.Port()}, bytes, 120000);
    EXPECT_EQ(nc.status, 0) << nc.err;
    EXPECT_TRUE(crypto::Sha256(nc.out) == crypto::Sha256(bytes));
}

// Over UDP each read of standard input is one datagram, and each datagram
// received is written whole, up to the largest one IPv4 carries.
TEST(TcpClientCli, RawDatagramsGoAndComeWhole) {
    if (!HasProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    SocatEcho echo(true, 65536); // socat's own buffer must hold the largest datagram too
    for (std::size_t size : {std::size_t(65507), std::size_t(4096), std::size_t(1)}) {
        SCOPED_TRACE(size);
        InputFile in(RandomBytes(size, unsigned(size)));
        CommandResult r = ShellWithInput(Quoted(BinPath("qordex-cli")) +
                                             " tcp-client --udp --wait 1 127.0.0.1 " +
                                             echo.Port(),
                                         in);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), size);
        EXPECT_TRUE(crypto::Sha256(r.out) == crypto::Sha256(ReadFile(in.path)));
    }
}

TEST(TcpClientCli, StandardOutputThatCannotBeWrittenFails) {
    if (!HasProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    SocatEcho echo;
    InputFile in(RandomBytes(200000, 5));
    CommandResult r = ShellWithInput(Quoted(BinPath("qordex-cli")) + " tcp-client 127.0.0.1 " +
                                         echo.Port() + " > /dev/full",
                                     in);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qordex-cli tcp-client: write error: "), std::string::npos) << r.err;
    // A reader that stops early is a write error as well, not a signal.
    r = Shell("{ " + Quoted(BinPath("qordex-cli")) + " tcp-client 127.0.0.1 " + echo.Port() +
                  " < " + Quoted(in.path) + "; echo \"status $?\" >&2; } | head -c 10 >/dev/null",
              120000);
    EXPECT_NE(r.err.find("write error: Broken pipe"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("status 1"), std::string::npos) << r.err;
}

// On a terminal (both ends a pseudo-terminal, made by script(1)) the
// default is the window's line mode: a typed line goes out with CR LF.
// --raw sends it as it was typed.
TEST(TcpClientCli, OnATerminalLinesGoOutWithTheirTerminator) {
    if (!HasProgram("socat") || !HasProgram("script"))
        GTEST_SKIP() << "socat or script (bsdutils) is not installed";
    const struct {
        const char* options;
        std::string received;
    } cases[] = {
        {"", "ab\r\n"},
        {"--line-end lf ", "ab\n"},
        {"--raw ", "ab\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        QTemporaryDir dir;
        const std::string file = dir.filePath("received").toStdString();
        const int port = FreeTcpPort();
        // Each connection's bytes are appended to the file.
        Background sink({"socat", "-u",
                         "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                         "OPEN:" + file + ",creat,append"});
        ASSERT_TRUE(WaitForTcpPort(port, 10000));
        const CommandResult r =
            Shell("printf 'ab\\n' | script -qec \"" + BinPath("qordex-cli") + " tcp-client " +
                      c.options + "--wait 1 127.0.0.1 " + std::to_string(port) + "\" /dev/null",
                  60000);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(PumpUntil([&] { return ReadFile(file).size() >= c.received.size(); }, 10000));
        EXPECT_EQ(ReadFile(file), c.received);
    }
}

TEST(TcpClientCli, EchoesALineAndReportsTheSession) {
    if (!HasProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    SocatEcho echo;
    CommandResult r = Cli({"127.0.0.1", echo.Port()}, "hello\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello\n");
    const std::vector<std::string> err = SplitLines(r.err);
    ASSERT_EQ(err.size(), 3u) << r.err;
    EXPECT_EQ(err[0], "Connecting...");
    EXPECT_EQ(err[1].rfind("Connected, local port: ", 0), 0u);
    EXPECT_NE(err[1], "Connected, local port: 0");
    EXPECT_EQ(err[2], "Disconnected");
}

TEST(TcpClientCli, EightMebibytesOfLinesComeBackUnchanged) {
    if (!HasProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    SocatEcho echo;
    const std::string input = RandomLines(8u << 20, 7);
    CommandResult r = Cli({"127.0.0.1", echo.Port()}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), input.size());
    EXPECT_TRUE(crypto::Sha256(r.out) == crypto::Sha256(input));
}

TEST(TcpClientCli, LineEndsHexAndUdp) {
    if (!HasProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    SocatEcho tcp;
    struct Case {
        std::vector<std::string> options;
        std::string input, output;
    };
    const Case cases[] = {
        {{"--line-end", "lf"}, "one\ntwo\n", "one\ntwo\n"},
        {{"--line-end=cr"}, "x\n", "x\r\n"}, // CR alone ends no text line
        {{"--hex"}, "hi\n", " 68 69 D A\nhi\n"},
        {{"--line-end", "none"}, "ab\n", "ab\n"}, // raw: the bytes as they are
        // No terminator, but the window's view: input as it is, each block
        // shown as its frame line and its text lines.
        {{"--hex", "--line-end", "none"}, "ab\ncd", " 61 62 A 63 64\nab\ncd\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"127.0.0.1", tcp.Port()});
        CommandResult r = Cli(args, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.output) << c.options[0];
    }

    SocatEcho udp(true);
    CommandResult r = Cli({"--udp", "--wait", "1", "127.0.0.1", udp.Port()}, "over udp\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "over udp\n") << r.err;
}

TEST(TcpClientCli, ThroughMicrosocksWithAuthentication) {
    if (!HasProgram("socat") || !HasProgram("microsocks"))
        GTEST_SKIP() << "socat or microsocks is not installed";
    SocatEcho echo;
    const int proxyPort = FreeTcpPort();
    Background proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort), "-u",
                      "alice", "-P", "s3cret"});
    ASSERT_TRUE(WaitForTcpPort(proxyPort, 10000));
    const std::string socks = "127.0.0.1:" + std::to_string(proxyPort);
    // The proxy ends both sides as soon as ours ends, so the input stays
    // open (a named pipe held by the test) until the echo has come back.
    QTemporaryDir dir;
    const std::string fifo = dir.filePath("in").toStdString();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Background cli({"/bin/sh", "-c", "exec \"$0\" tcp-client \"$@\" < \"" + fifo + "\"",
                    BinPath("qordex-cli"), "--socks", socks, "--socks-user", "alice",
                    "--socks-pass", "s3cret", "127.0.0.1", echo.Port()});
    const int in = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_EQ(::write(in, "proxied\n", 8), 8);
    EXPECT_TRUE(WaitForOutput(cli, "proxied\n", 20000)) << cli.Output();
    ::close(in);
    EXPECT_EQ(cli.Wait(20000), 0);
    EXPECT_EQ(cli.Output(), "proxied\n");
    CommandResult refused = Cli({"--socks", socks, "127.0.0.1", echo.Port()}, "x\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Can't connect, error #200"), std::string::npos) << refused.err;
}

TEST(TcpClientCli, FailuresAndBadUsage) {
    CommandResult refused = Cli({"127.0.0.1", std::to_string(FreeTcpPort())}, "x\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Connecting...\nCan't connect, error #10061\nDisconnected\n");
    EXPECT_TRUE(refused.out.empty());

    CommandResult error = Cli({"127.0.0.1", "no-such-service-here"}, "");
    EXPECT_EQ(error.status, 1);
    EXPECT_EQ(error.err, "Connecting...\nConnection error\n");

    const std::vector<std::vector<std::string>> bad = {
        {"127.0.0.1"},
        {"--line-end", "crcr", "127.0.0.1", "7"},
        {"--socks", "nohostport", "127.0.0.1", "7"},
        {"--socks-user", "u", "127.0.0.1", "7"},
        {"--udp", "--socks", "127.0.0.1:1080", "127.0.0.1", "7"},
        {"--wait", "0", "127.0.0.1", "7"},
        {"--raw", "--line-end", "lf", "127.0.0.1", "7"},
        {"--raw", "--hex", "127.0.0.1", "7"},
        {"--bogus", "127.0.0.1", "7"},
    };
    for (const auto& args : bad) {
        CommandResult r = Cli(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("qordex-cli tcp-client: "), std::string::npos) << r.err;
    }
    CommandResult help = Cli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: qordex-cli tcp-client"), std::string::npos);
}
