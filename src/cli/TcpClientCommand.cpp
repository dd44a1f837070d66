// qordex-cli tcp-client: the TCP/UDP client tool without its window, as a
// netcat-like session.  In raw mode (the default unless both ends are a
// terminal) every byte of standard input goes out as it is and every byte
// received is written as it came, datagrams whole.  In line mode each line
// of standard input goes out with the chosen terminator and what comes back
// is printed as the window's text view shows it (with --hex its frame lines
// first).  The status lines go to stderr.

#include "cli/Command.h"
#include "platform/MessageLoop.h"
#include "tools/TcpClientTool.h"

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace qordex::cli {
namespace {

constexpr const char* kName = "tcp-client";
// Input is not read while this much waits to be sent, so that a slow peer
// does not make the whole of standard input pile up in memory.
constexpr long long kMaxQueued = 1 << 20;
// Bytes taken from standard input per read.
constexpr std::size_t kInputBlock = 64 * 1024;
// The largest UDP payload over IPv4 (65535 less the IP and UDP headers).
constexpr std::size_t kMaxDatagram = 65507;

void PrintHelp() {
    std::printf(
        "Usage: qordex-cli tcp-client [--udp] [--raw | --line-end crlf|lf|cr|lfcr|none]\n"
        "                  [--socks HOST:PORT [--socks-user U --socks-pass P]] [--hex]\n"
        "                  [--wait SECONDS] HOST PORT\n\n"
        "Talks to a TCP (or UDP) service through standard input and output; status\n"
        "lines go to standard error.\n\n"
        "Raw mode, the default when standard input or standard output is not a\n"
        "terminal: every byte read from standard input is sent as it is (over UDP each\n"
        "read is one datagram, at most 65507 bytes) and every byte received is written\n"
        "to standard output as it came, datagrams whole; no line ends are added or\n"
        "taken away.\n\n"
        "Line mode, the default on a terminal and whenever --line-end or --hex is\n"
        "given: each line read is sent followed by the chosen terminator, and what\n"
        "comes back is printed as the window shows it: cut into lines at LF, each\n"
        "line ending at its first zero byte, in pieces of at most 4095 bytes.\n\n"
        "  --udp             use UDP instead of TCP\n"
        "  --raw             raw mode, also on a terminal\n"
        "  --line-end END    line mode with this terminator for sending and for\n"
        "                    receiving lines: crlf (default), lf, cr or lfcr; none\n"
        "                    is raw mode (with --hex: input sent as it is, the\n"
        "                    received blocks shown as the window shows them)\n"
        "  --socks HOST:PORT connect through this SOCKS 5 proxy (TCP only)\n"
        "  --socks-user U    user name for the proxy (with --socks-pass)\n"
        "  --socks-pass P    password for the proxy\n"
        "  --hex             line mode; print each received block as hexadecimal\n"
        "                    bytes first\n"
        "  --wait SECONDS    after the end of input, how long the peer may stay silent\n"
        "                    before the session is closed (default 5)\n"
        "  -h, --help        show this help\n\n"
        "The end of standard input closes the connection gracefully once everything\n"
        "was sent (over TCP our side of the stream ends then) and the peer has\n"
        "answered: the session ends when the peer closes, or after --wait seconds of\n"
        "silence.\n"
        "Exit status: 0 after a normal close, 1 when the connection failed or\n"
        "standard output could not be written, 2 for bad usage.\n");
}

struct Options {
    tools::TcpClientSettings settings;
    bool hex = false;
    bool raw = false; // bytes through unchanged; else the window's line handling
    int waitSeconds = 5;
};

int ParseArgs(int argc, char** argv, Options& o) {
    std::vector<std::string> positional;
    std::string lineEnd, socks, waitText;
    bool rawAsked = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool missing = false;
        if (arg == "--help" || arg == "-h") {
            PrintHelp();
            return 0;
        }
        if (arg == "--udp") {
            o.settings.udp = true;
        } else if (arg == "--raw") {
            rawAsked = true;
        } else if (arg == "--hex") {
            o.hex = true;
        } else if (const char* opt = TakeTextOption(argc, argv, i,
                                                    {{"--line-end", &lineEnd},
                                                     {"--socks", &socks},
                                                     {"--socks-user", &o.settings.proxyUser},
                                                     {"--socks-pass", &o.settings.proxyPassword},
                                                     {"--wait", &waitText}},
                                                    missing)) {
            if (missing)
                return UsageError(kName, std::string(opt) + " needs a value");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError(kName, "unknown option '" + arg + "'");
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2)
        return UsageError(kName, "needs HOST and PORT (see --help)");
    o.settings.server = positional[0];
    o.settings.port = positional[1];
    if (o.settings.server.empty() || o.settings.port.empty())
        return UsageError(kName, "HOST and PORT must not be empty");
    static const std::pair<const char*, const char*> ends[] = {
        {"crlf", "\r\n"}, {"lf", "\n"}, {"cr", "\r"}, {"lfcr", "\n\r"}, {"none", ""}};
    const bool lineEndGiven = !lineEnd.empty();
    if (!lineEndGiven)
        lineEnd = "crlf";
    bool known = false;
    for (const auto& [name, bytes] : ends)
        if (lineEnd == name) {
            o.settings.lineEnd = bytes;
            known = true;
        }
    if (!known)
        return UsageError(kName,
                          "--line-end must be crlf, lf, cr, lfcr or none (got '" + lineEnd + "')");
    if (rawAsked && ((lineEndGiven && lineEnd != "none") || o.hex))
        return UsageError(kName, "--raw goes with neither --line-end nor --hex");
    // A pipe or a file at either end wants the bytes as they are; someone at
    // a terminal gets the window's lines unless they ask otherwise.
    if (rawAsked || (!o.hex && lineEnd == "none"))
        o.raw = true;
    else if (!lineEndGiven && !o.hex)
        o.raw = !::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO);
    if (o.raw)
        o.settings.lineEnd.clear();
    if (!socks.empty()) {
        const std::size_t colon = socks.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == socks.size())
            return UsageError(kName, "--socks needs HOST:PORT (got '" + socks + "')");
        if (o.settings.udp)
            return UsageError(kName, "--socks works with TCP only");
        o.settings.useProxy = true;
        o.settings.proxyAddress = socks.substr(0, colon);
        o.settings.proxyPort = socks.substr(colon + 1);
    }
    o.settings.proxyAuth = !o.settings.proxyUser.empty() || !o.settings.proxyPassword.empty();
    if (o.settings.proxyAuth && !o.settings.useProxy)
        return UsageError(kName, "--socks-user and --socks-pass need --socks");
    if (!waitText.empty()) {
        const auto w = ParseTimeoutSeconds(waitText);
        if (!w)
            return UsageError(kName, "--wait must be whole seconds from 1 to 86400 (got '" +
                                         waitText + "')");
        o.waitSeconds = *w;
    }
    return -1;
}

void Status(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

int RunTcpClient(int argc, char** argv) {
    Options o;
    if (int rc = ParseArgs(argc, argv, o); rc >= 0)
        return rc;
    CatchInterrupt();
    // A reader that went away is a write error on standard output, not the
    // end of the program.
    std::signal(SIGPIPE, SIG_IGN);

    using Clock = std::chrono::steady_clock;
    tools::TTcpClientTool tool;
    tool.ShowFrame = o.hex;
    tool.RawMode = o.raw;
    bool connected = false, ended = false, failed = false, outputFailed = false;
    Clock::time_point lastWord = Clock::now();
    tool.OnStatus = [](const std::string& line) { Status(line); };
    tool.OnConnected = [&] { connected = true; };
    tool.OnReset = [&] {
        ended = true;
        failed = failed || !connected;
    };
    tool.OnReceived = [&](const std::string* frame, const std::vector<std::string>& entries) {
        lastWord = Clock::now();
        if (frame)
            PrintLine(*frame);
        for (const std::string& e : entries)
            PrintLine(e);
    };
    tool.OnRawReceived = [&](std::string_view bytes) {
        lastWord = Clock::now();
        if (!outputFailed && !WriteOutput(bytes))
            outputFailed = true;
    };

    if (!tool.Connect(o.settings))
        return 1;
    // With a proxy the session is up only once the proxy has connected us.
    PumpUntil([&] { return connected || ended || Interrupted(); });
    if (!connected || ended) {
        if (!ended)
            tool.Abort();
        return 1;
    }

    // Standard input, sent as it comes in; the reading stops while much is
    // still queued and goes on once the queue has drained.
    TWSocket& sock = tool.Socket();
    // Without a terminator there are no lines to find: what is read is sent.
    const bool bytesAsRead = tool.Terminator().empty();
    std::string partial;
    bool inputDone = false;
    auto sendLines = [&](std::string& text, bool last) {
        std::string batch;
        std::size_t start = 0;
        for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
            std::size_t end = lf > start && text[lf - 1] == '\r' ? lf - 1 : lf;
            batch.append(text, start, end - start);
            batch += tool.Terminator();
            if (o.settings.udp) {
                tool.SendRaw(batch);
                batch.clear();
            }
        }
        text.erase(0, start);
        if (last && !text.empty()) {
            batch += text + tool.Terminator();
            text.clear();
        }
        if (!batch.empty())
            tool.SendRaw(batch);
    };
    // Over UDP one read is one datagram: no more than an IPv4 datagram holds.
    std::vector<char> inBuf(o.settings.udp ? kMaxDatagram : kInputBlock);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    auto readInput = [&] {
        ssize_t n = ::read(STDIN_FILENO, inBuf.data(), inBuf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (n > 0 && bytesAsRead) {
            tool.SendRaw(std::string(inBuf.data(), std::size_t(n)));
        } else if (n > 0) {
            partial.append(inBuf.data(), std::size_t(n));
            sendLines(partial, false);
        } else {
            inputDone = true;
            input.setEnabled(false);
            if (!bytesAsRead)
                sendLines(partial, true);
        }
        if (!inputDone && sock.BufferedBytes() > kMaxQueued)
            input.setEnabled(false);
    };
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        if (tool.Connected())
            readInput();
    });
    sock.OnDataSent = [&](TCustomWSocket*, std::uint16_t) {
        if (!inputDone)
            input.setEnabled(true);
    };

    auto stop = [&] { return ended || outputFailed || Interrupted(); };
    PumpUntil([&] { return stop() || inputDone; });
    if (!stop()) {
        // Everything read goes out before our side of the stream ends; the
        // peer answers what it got and ends its side, or falls silent.
        PumpUntil([&] { return stop() || sock.AllSent(); });
        if (!stop() && !o.settings.udp)
            sock.Shutdown(1);
        lastWord = Clock::now();
        WaitWhileTalking([&] { return stop(); }, lastWord, o.waitSeconds);
    }
    if (outputFailed && !ended) {
        // Nobody takes what comes back: the session is over.
        tool.Abort();
    } else if (!ended) {
        tool.Disconnect();
    }
    PumpUntil([&] { return ended; }, 5000);
    return failed || outputFailed ? 1 : 0;
}

const Registration reg{kName, "talk to a TCP or UDP service through standard input and output",
                       RunTcpClient};

} // namespace
} // namespace qordex::cli
