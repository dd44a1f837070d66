// qordex-cli tcp-server: the TCP server tool without its window.  It prints
// the status lines and the received data lines, as the window's two panes
// show them, until Ctrl-C.

#include "base/Text.h"
#include "cli/Command.h"
#include "platform/DisplayText.h"
#include "platform/MessageLoop.h"
#include "tools/TcpServerTool.h"

#include <cstdio>
#include <string>

namespace qordex::cli {
namespace {

// Turns command-line options into TcpServerSettings and flags on a TTcpServerTool, checks them,
// then starts the tool and prints its status and data callbacks from the message loop. The loop
// ends on Ctrl-C or when the tool reports that it is no longer running. After that the server is
// stopped if it still runs, and the loop is pumped up to 2000 ms more before the exit status is
// returned.
constexpr const char* kName = "tcp-server";

void PrintHelp() {
    std::printf(
        "Usage: qordex-cli tcp-server --port N [--banner TEXT] [--echo] [--max-clients N]\n"
        "                             [--line-end crlf|lf|cr|lfcr|none] [--hex] [--idle S]\n\n"
        "Accepts TCP clients on a local port (on every local address), greets each with\n"
        "a banner and prints what they send, one line per received line.\n\n"
        "  --port N           local port, a number or a service name (required)\n"
        "  --banner TEXT      greeting sent to each client with the line end (default\n"
        "                     \"Welcome to Qordex TCP server\"; empty sends none)\n"
        "  --echo             send everything received back to its client\n"
        "  --max-clients N    serve at most N clients at once; the next ones read\n"
        "                     \"Sorry, too many clients\" and are closed\n"
        "  --line-end END     line terminator (default crlf); with none, data is shown\n"
        "                     in blocks as it arrives\n"
        "  --hex              also print the received bytes in hexadecimal\n"
        "  --idle S           close a client after S seconds without traffic either way\n"
        "                     (default: never)\n"
        "  -h, --help         show this help\n\n"
        "Runs until Ctrl-C.  Exit status: 0 when the server ran, 1 when it could not\n"
        "start, 2 for bad usage.\n");
}

int RunTcpServer(int argc, char** argv) {
    tools::TcpServerSettings s;
    tools::TTcpServerTool tool;
    // lineEnd starts as the default spelling; an empty idle means the option was not given, and
    // tool.IdleSeconds is then left as it is.
    std::string lineEnd = "crlf", idle;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintHelp();
            return 0;
        }
        if (arg == "--echo") {
            tool.Echo = true;
            continue;
        }
        if (arg == "--hex") {
            tool.ShowFrame = true;
            continue;
        }
        // A null name means arg matched none of the value options; a set missing means it matched
        // one but no value followed.
        bool missing = false;
        const char* name = TakeTextOption(argc, argv, i,
                                          {{"--port", &s.port},
                                           {"--banner", &s.banner},
                                           {"--max-clients", &s.maxClients},
                                           {"--line-end", &lineEnd},
                                           {"--idle", &idle}},
                                          missing);
        if (!name)
            return UsageError(kName, "unexpected argument '" + arg + "'");
        if (missing)
            return UsageError(kName, std::string(name) + " needs a value");
    }
    if (s.port.empty())
        return UsageError(kName, "--port is required");
    // The value stays text in the settings and is only checked here. The range is 1 to 2147483647,
    // so "0", "-3" or "ten" give a usage error.
    if (!s.maxClients.empty() && !ParseDecimal(s.maxClients, 1, 2147483647LL))
        return UsageError(kName, "--max-clients must be a whole number of at least 1 (got '" +
                                     s.maxClients + "')");
    if (!idle.empty()) {
        // The upper bound is 31536000 seconds, one year, so the value fits in the int it is cast
        // to below.
        const auto seconds = ParseDecimal(idle, 1, 86400 * 365);
        if (!seconds)
            return UsageError(kName, "--idle must be a whole number of seconds of at least 1 "
                                     "(got '" + idle + "')");
        tool.IdleSeconds = int(*seconds);
    }
    // Maps each spelling the option accepts to the item text that tools::LineEndFromItem converts
    // into a line end.
    const struct {
        const char* name;
        const char* item;
    } ends[] = {{"crlf", "CR LF (13 10)"}, {"lf", "LF (10)"}, {"cr", "CR (13)"},
                {"lfcr", "LF CR (10 13)"}, {"none", "NO"}};
    bool known = false;
    // There is no break, but the names are distinct, so at most one entry matches.
    for (const auto& e : ends) {
        if (lineEnd == e.name) {
            s.lineEnd = tools::LineEndFromItem(e.item);
            known = true;
        }
    }
    if (!known)
        return UsageError(kName, "--line-end must be crlf, lf, cr, lfcr or none (got '" +
                                     lineEnd + "')");

    // Installed before the server starts, so Interrupted() in the pump condition sees Ctrl-C.
    CatchInterrupt();
    bool failed = false;
    tool.OnStatus = [](const std::string& line) { PrintLine(line); };
    // Received data goes through BytesToDisplay before printing, so it is printed in its display
    // form rather than as raw bytes.
    tool.OnData = [](const std::string& line) { PrintLine(BytesToDisplay(line).toStdString()); };
    // failed follows the latest running report; a false one ends the pump loop below and makes the
    // exit status 1.
    tool.OnRunning = [&failed](bool running) { failed = !running; };
    if (!tool.Start(s))
        return Failure(kName, {"the server could not start on port " + s.port});
    PumpUntil([&] { return Interrupted() || failed; });
    // Cleared before Stop, so a not-running report caused by stopping cannot set failed and turn
    // an exit by Ctrl-C into status 1.
    tool.OnRunning = nullptr;
    if (tool.Running())
        tool.Stop();
    // The clients say goodbye before the program ends.
    PumpUntil([&] { return tool.Entries().empty() && tool.WSocketServer1.ClientCount() == 0; },
              2000);
    // 1 only when the tool reported it stopped running on its own before Ctrl-C.
    return failed ? 1 : 0;
}

// The static Registration adds this command to the list that main searches and prints in its help.
const Registration reg{kName, "accept TCP clients on a port and print what they send",
                       RunTcpServer};

} // namespace
} // namespace qordex::cli
