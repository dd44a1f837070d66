// qordex-cli smtp-server: the SMTP server tool without its window.  It
// prints the window's log lines and stores each received message in the
// destination folder, until Ctrl-C.

#include "cli/Command.h"
#include "mail/SmtpServerTool.h"
#include "platform/MessageLoop.h"
#include "tools/FailureText.h"

#include <cstdio>
#include <optional>
#include <string>

namespace qordex::cli {
namespace {

// The command's name, used in every usage error, in the start failure and in the registration
// below.
constexpr const char* kName = "smtp-server";

void PrintHelp() {
    std::printf(
        "Usage: qordex-cli smtp-server [--addr A] [--port N] [--greeting TEXT] [--dir DIR]\n"
        "                              [--timeout S] [--max-per-address N]\n\n"
        "Receives mail by SMTP and stores each message as a .eml file named after its\n"
        "recipient and the time of DATA, printing the server's log lines.  The file\n"
        "begins with the envelope, one \"X-Qordex-Envelope-From: <ADDR>\" line and an\n"
        "\"X-Qordex-Envelope-To: <ADDR>\" line per accepted recipient, then the message\n"
        "as it came; it appears only once the whole message was written.\n\n"
        "  --addr A         local address to listen on (default 0.0.0.0)\n"
        "  --port N         port, a number or a service name (default 25, which needs root)\n"
        "  --greeting TEXT  text after \"220 \" in the greeting (default \"Qordex SMTP server\n"
        "                   ready.\")\n"
        "  --dir DIR        destination folder, made when needed (default %s)\n"
        "  --timeout S      close a client silent for S seconds, with 421 (default 300)\n"
        "  --max-per-address N  connections one address may hold at once; the one\n"
        "                   beyond gets 421 (default 20, 0 for no limit)\n"
        "  -h, --help       show this help\n\n"
        "Runs until Ctrl-C.  Exit status: 0 when the server ran, 1 when it could not\n"
        "start, 2 for bad usage.\n",
        mail::DefaultMailFolder().c_str());
}

// Settings for one run, filled from the command line; the timeout and per-address defaults are the
// server's own constants, so an option left out keeps the server's behaviour.
struct Options {
    std::string addr = "0.0.0.0";
    std::string port = "25";
    std::string greeting = "Qordex SMTP server ready.";
    std::string dir = mail::DefaultMailFolder();
    int timeout = mail::TSmtpServer::kDefaultTimeout;
    int maxPerAddress = mail::TSmtpServer::kDefaultMaxPerAddress;
};

// A count from 0 to 100000, or nothing.
std::optional<int> ParseCount(const std::string& text) {
    // Allowing at most six digits keeps std::stoi from overflowing before the 100000 cap is
    // checked: "1000000" fails on length, and "999999" fails on the cap. Leading zeros pass, so
    // "000020" gives 20.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != text.npos)
        return std::nullopt;
    const int n = std::stoi(text);
    return n <= 100000 ? std::optional<int>(n) : std::nullopt;
}

// Returns 0 after the help, the UsageError code for bad usage, and -1 when the server should run;
// the caller treats any value from 0 up as the exit status.
int ParseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintHelp();
            return 0;
        }
        bool missing = false;
        // These are fresh on each pass, so only the option matched in this pass can have filled
        // them.
        std::string timeout, perAddress;
        const char* name = TakeTextOption(argc, argv, i,
                                          {{"--addr", &o.addr},
                                           {"--port", &o.port},
                                           {"--greeting", &o.greeting},
                                           {"--dir", &o.dir},
                                           {"--timeout", &timeout},
                                           {"--max-per-address", &perAddress}},
                                          missing);
        // A null name means argv[i] matched none of the options. Positional arguments are not
        // accepted.
        if (!name)
            return UsageError(kName, "unexpected argument '" + arg + "'");
        if (missing)
            return UsageError(kName, std::string(name) + " needs a value");
        if (std::string(name) == "--timeout") {
            const auto s = ParseTimeoutSeconds(timeout);
            if (!s)
                return UsageError(kName,
                                  "--timeout takes whole seconds from 1 (got '" + timeout + "')");
            o.timeout = *s;
        }
        if (std::string(name) == "--max-per-address") {
            const auto n = ParseCount(perAddress);
            if (!n)
                return UsageError(kName, "--max-per-address takes a count from 0 (got '" +
                                             perAddress + "')");
            o.maxPerAddress = *n;
        }
    }
    // An empty value given on purpose, such as --port "", is caught here, after all options were
    // read.
    if (o.port.empty())
        return UsageError(kName, "--port needs a value");
    if (o.dir.empty())
        return UsageError(kName, "--dir needs a folder");
    // The folder always ends in '/', so "mail" becomes "mail/".
    if (o.dir.back() != '/')
        o.dir += '/';
    return -1;
}

int RunSmtpServer(int argc, char** argv) {
    Options o;
    if (int rc = ParseArgs(argc, argv, o); rc >= 0)
        return rc;
    // The handler is installed before anything starts, so a Ctrl-C at any point ends the PumpUntil
    // below through Interrupted().
    CatchInterrupt();
    mail::TSmtpServerTool tool;
    // The folder, timeout and limit are set before Start, so the first client already gets them.
    tool.Folder = o.dir;
    tool.Server.SetTimeout(o.timeout);
    tool.Server.SetMaxPerAddress(o.maxPerAddress);
    // A message brings several log lines: they go out together when the
    // loop is about to wait instead of a write each.
    PrintLinesWhenIdle();
    // OnLog is set before Start, so the log lines from starting up are printed as well.
    tool.OnLog = [](const std::string& line) { PrintLine(line); };
    try {
        tool.Start(o.addr, o.port, o.greeting);
    } catch (const ESocketException& e) {
        // Start throws when it cannot listen, for example when the port is in use or needs root.
        // FailureLines is given the port so the message can name it.
        return Failure(kName, FailureLines(e, o.port));
    }
    // The message loop serves clients until Ctrl-C. The server is stopped only after that.
    PumpUntil([] { return Interrupted(); });
    tool.Stop();
    return 0;
}

// Registering at static initialisation adds the command to the tool under kName, with this
// one-line description.
const Registration reg{kName, "receive mail by SMTP and store each message in a file",
                       RunSmtpServer};

} // namespace
} // namespace qordex::cli
