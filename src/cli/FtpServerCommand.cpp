// qordex-cli ftp-server: the FTP server tool without its window.  It prints
// the window's log lines and runs until Ctrl-C or SIGTERM.

#include "base/Text.h"
#include "cli/Command.h"
#include "ftp/FtpServerTool.h"
#include "platform/MessageLoop.h"
#include "tools/FailureText.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace qordex::cli {
namespace {

// The command name used in its registration and as the prefix of every usage error.
constexpr const char* kName = "ftp-server";

// Printed for -h or --help, after which the command returns 0 without starting the server.
void PrintHelp() {
    std::printf(
        "Usage: qordex-cli ftp-server --root DIR [--addr A] [--port N]\n"
        "         (--user U --password P | --anonymous) [--allow LIST]\n"
        "         [--max-clients N] [--max-per-address N] [--pasv-range LO-HI]\n"
        "         [--login-timeout S] [--idle-timeout S] [--data-timeout S] [--banner TEXT]\n\n"
        "Serves the folder DIR over FTP; clients see it as \"/\" and cannot leave it.\n\n"
        "  --root DIR         the folder served\n"
        "  --addr A           listening address (default 127.0.0.1)\n"
        "  --port N           listening port (default 21; 0 picks a free one)\n"
        "  --user U           the user name accepted, with --password P\n"
        "  --anonymous        accept USER anonymous or ftp with any password\n"
        "  --allow LIST       what clients may do, from get,put,rename,dele,cwd,mkd,rmd,\n"
        "                     overwrite (default get,put,rename; get with --anonymous);\n"
        "                     get lets clients change folders too, and storing over a\n"
        "                     file that is there takes dele or overwrite\n"
        "  --max-clients N    clients served at once (default 256)\n"
        "  --max-per-address N  connections at once from one address (default 10;\n"
        "                     0: no limit)\n"
        "  --login-timeout S  seconds to log in before the connection closes (default 60)\n"
        "  --idle-timeout S   seconds without a command before \"421 Timeout.\" (default 300)\n"
        "  --data-timeout S   seconds for a data connection to come or to move a byte\n"
        "                     (default 60); 0 turns any of the three limits off\n"
        "  --pasv-range LO-HI passive data ports (default: any free port)\n"
        "  --banner TEXT      the greeting (default \"220 FTP Server ready.\")\n"
        "  -h, --help         show this help\n\n"
        "Exit status: 0 after Ctrl-C or SIGTERM, 1 when the server cannot start,\n"
        "2 for bad usage.\n");
}

// Reads every option as text, checks and converts it, sets up the server tool, then serves until
// an interrupt arrives.
int RunFtpServer(int argc, char** argv) {
    // Each option starts as its default text and is converted only after the whole command line
    // was read.
    std::string root, addr = "127.0.0.1", port = "21", user, password, allow, maxClients = "256",
                      range, banner = "220 FTP Server ready.", perAddress = "10",
                      loginTimeout = "60", idleTimeout = "300", dataTimeout = "60";
    // These flags tell an option that was given from one left at its default, since a given empty
    // value and no value look alike.
    bool anonymous = false, userGiven = false, passGiven = false, allowGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintHelp();
            return 0;
        }
        if (arg == "--anonymous") {
            anonymous = true;
            continue;
        }
        bool missing = false;
        // Matches the word against the table and stores the next word in the matching string;
        // missing is set when no value follows.
        const char* name =
            TakeTextOption(argc, argv, i,
                           {{"--root", &root}, {"--addr", &addr}, {"--port", &port},
                            {"--user", &user}, {"--password", &password}, {"--allow", &allow},
                            {"--max-clients", &maxClients}, {"--pasv-range", &range},
                            {"--banner", &banner}, {"--max-per-address", &perAddress},
                            {"--login-timeout", &loginTimeout}, {"--idle-timeout", &idleTimeout},
                            {"--data-timeout", &dataTimeout}},
                           missing);
        if (!name)
            return UsageError(kName, "unexpected argument '" + arg + "'");
        if (missing)
            return UsageError(kName, std::string(name) + " needs a value");
        const std::string n = name;
        // Several of these flags can only be set once here; repeating an option just overwrites
        // its value.
        userGiven |= n == "--user";
        passGiven |= n == "--password";
        allowGiven |= n == "--allow";
    }
    if (root.empty())
        return UsageError(kName, "--root DIR is required");
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return UsageError(kName, "--root '" + root + "' is not a folder");
    // Refuses --anonymous together with --user or --password, and otherwise needs both: --user
    // alone gives false == true, which passes the first test, but fails the second.
    if (anonymous == (userGiven || passGiven) || (!anonymous && !(userGiven && passGiven)))
        return UsageError(kName, "give either --user U --password P or --anonymous");
    std::vector<ftp::FtpPermission> perms;
    // The default permissions depend on the mode: "get" for anonymous, "get,put,rename" for a
    // named user.
    if (!allowGiven)
        allow = anonymous ? "get" : "get,put,rename";
    if (!ftp::ParsePermissions(allow, perms))
        return UsageError(kName,
                          "--allow takes words from get,put,rename,dele,cwd,mkd,rmd,overwrite");
    // --max-clients ranges from 1 to 1000000.
    const auto max = ParseDecimal(maxClients, 1, 1000000);
    if (!max)
        return UsageError(kName, "--max-clients must be a whole number of at least 1");
    // Here 0 is allowed and means no limit per address.
    const auto perAddr = ParseDecimal(perAddress, 0, 1000000);
    if (!perAddr)
        return UsageError(kName, "--max-per-address must be a whole number (0: no limit)");
    // limits holds login, idle and data timeouts in the order of the timeouts array, each from 0
    // to seven days in seconds.
    int limits[3] = {};
    const std::pair<const char*, const std::string*> timeouts[] = {
        {"--login-timeout", &loginTimeout}, {"--idle-timeout", &idleTimeout},
        {"--data-timeout", &dataTimeout}};
    for (int k = 0; k < 3; ++k) {
        const auto t = ParseDecimal(*timeouts[k].second, 0, 86400 * 7);
        if (!t)
            return UsageError(kName, std::string(timeouts[k].first) +
                                         " must be a whole number of seconds (0: none)");
        limits[k] = int(*t);
    }
    // lo stays 0 when no range was given, and that 0 means any free passive port.
    int lo = 0, hi = 0;
    if (!range.empty()) {
        // The first dash splits the range; without one, h is empty and the range is refused. For
        // "50000-50010", lo is 50000 and hi is 50010, a size of 11.
        const std::size_t dash = range.find('-');
        const auto l = ParseDecimal(range.substr(0, dash), 1, 65535);
        const auto h = dash == std::string::npos ? std::nullopt
                                                 : ParseDecimal(range.substr(dash + 1), 1, 65535);
        if (!l || !h || *h < *l)
            return UsageError(kName, "--pasv-range must be LO-HI, ports from 1 to 65535");
        lo = int(*l);
        hi = int(*h);
    }

    // Set before the server starts, so an interrupt at any point is seen by the loop below.
    CatchInterrupt();
    ftp::TFtpServerTool tool;
    tool.SharingDir = root;
    tool.Anonymous = anonymous;
    tool.UserName = user;
    tool.Password = password;
    // The check keeps its own copy of the parsed permissions.
    tool.Allowed = [perms](ftp::FtpPermission p) {
        return std::find(perms.begin(), perms.end(), p) != perms.end();
    };
    tool.OnLog = [](const std::string& line) { PrintLine(line); };
    tool.Server().Banner = banner;
    tool.Server().MaxClients = int(*max);
    tool.Server().MaxClientsPerAddress = int(*perAddr);
    tool.Server().LoginTimeout = limits[0];
    tool.Server().IdleTimeout = limits[1];
    tool.Server().DataTimeout = limits[2];
    // Applied only when --pasv-range was given; the size is hi - lo + 1, counting both ends.
    if (lo != 0) {
        tool.Server().SetPasvPortRangeSize(hi - lo + 1);
        tool.Server().SetPasvPortRangeStart(lo);
    }
    // The startup lines are printed before Start, so they show even when the start fails.
    for (const std::string& line : tool.StartupLines())
        PrintLine(line);
    try {
        // A listening socket that cannot be opened throws ESocketException, reported as exit
        // status 1.
        tool.Start(addr, port);
    } catch (const ESocketException& e) {
        return Failure(kName, FailureLines(e, port));
    }
    // With port 0 the system picked the port, so the bound one is printed for clients to use.
    if (port == "0")
        PrintLine("Listening on port " + tool.Server().BoundPort());
    // Serves with no time limit until Ctrl-C or SIGTERM, then stops the tool and exits with 0.
    PumpUntil([] { return Interrupted(); });
    tool.Stop();
    return 0;
}

// Registers the command name, its one-line summary and its entry point.
const Registration reg{kName, "serve a folder over FTP", RunFtpServer};

} // namespace
} // namespace qordex::cli
