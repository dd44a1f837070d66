// qordex-cli ftp: one complete operation of the FTP client, run through its
// blocking twin.  Listings and replies go to stdout; with -v the dialogue
// and the request's end go to stderr as the window shows them.

#include "base/Text.h"
#include "cli/Command.h"
#include "ftp/FtpAscii.h"
#include "ftp/FtpCli.h"
#include "ftp/FtpReport.h"
#include "ftp/FtpText.h"
#include "platform/MessageLoop.h"

#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qordex::cli {
namespace {

using namespace qordex::ftp;

// The name given to the registration at the end of the file and the prefix of every usage error
// this command reports.
const char* const kName = "ftp";

// Printed for -h or --help, after which ParseArgs returns 0 and the command ends without
// connecting.
void PrintHelp() {
    std::printf("Usage: qordex-cli ftp [OPTIONS] COMMAND [ARGS]\n\n"
                "Connects to an FTP server, logs in, runs one command and quits.\n\n"
                "Commands:\n"
                "  ls [PATH]              names in the remote directory (NLST), to stdout\n"
                "  dir [PATH]             the remote directory listing (LIST), to stdout\n"
                "  get REMOTE [LOCAL]     download (LOCAL defaults to REMOTE's last name)\n"
                "  put LOCAL [REMOTE]     upload (REMOTE defaults to LOCAL's last name)\n"
                "  mlsd [PATH]            the machine-readable listing (MLSD), to stdout\n"
                "  append LOCAL [REMOTE]  add LOCAL to the end of REMOTE (APPE)\n"
                "  del NAME, delete NAME  delete a remote file\n"
                "  mkdir NAME             make a remote directory\n"
                "  rmdir NAME             remove a remote directory\n"
                "  rename FROM TO         rename a remote file\n"
                "  size NAME              print \"File size is N bytes\"\n"
                "  cd DIR                 change to DIR and print the directory the server\n"
                "                         reports then\n"
                "  pwd                    print the current remote directory\n"
                "  quote TEXT             send TEXT as a command and print its reply, every line\n\n"
                "Options:\n"
                "  --server HOST          the FTP server (required)\n"
                "  --port N               its port (default 21)\n"
                "  --user U               user name (default anonymous)\n"
                "  --password P           password (default anonymous@)\n"
                "  --dir DIR              change to DIR after logging in\n"
                "  --passive | --active   data connections by PASV (default) or PORT\n"
                "  --ascii                ASCII type: CR LF line ends on the wire, LF on disk\n"
                "                         (default binary: bytes as they are)\n"
                "  --resume               get: go on from the local file's size;\n"
                "                         put: go on from the remote file's size\n"
                "  --timeout S            seconds without progress before giving up (default 15)\n"
                "  --socks HOST:PORT      reach the server through a SOCKS proxy\n"
                "  --socks-level 4|4A|5   SOCKS version (default 5)\n"
                "  --socks-user U --socks-pass P   SOCKS user name and password\n"
                "  -v                     show the dialogue and the request's end on stderr\n"
                "  -h, --help             show this help\n\n"
                "Exit status: 0 success, 1 failure (\"Error = CODE (MESSAGE)\" on stderr),\n"
                "2 bad usage.  A get that the server refuses leaves LOCAL as it was; one\n"
                "cut after it started keeps what arrived, for --resume.\n");
}

// Filled by ParseArgs; a field that no option sets keeps the default written here, and an empty
// socksHost means no SOCKS proxy is used.
struct Options {
    std::string server, port = "21", user = "anonymous", password = "anonymous@", dir;
    bool passive = true, ascii = false, resume = false, verbose = false;
    int timeout = 15;
    std::string socksHost, socksPort, socksLevel = "5", socksUser, socksPass;
    std::vector<std::string> args; // the command and its arguments
};

// Drops trailing slashes, keeping a single character, then returns what follows the last slash:
// "pub/dir//" gives "dir", "file" gives "file", and "/" gives an empty name. It supplies the
// default LOCAL of get and REMOTE of put and append.
std::string BaseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Returns -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, Options& o) {
    // After "--", every later word, even one that starts with '-', is taken as the command or one
    // of its arguments.
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A word that does not start with '-', an empty word and a lone "-" are positional and go
        // into args in order.
        if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
            o.args.push_back(arg);
            continue;
        }
        if (arg == "--") {
            endOfOptions = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            PrintHelp();
            return 0;
        }
        if (arg == "-v") {
            o.verbose = true;
            continue;
        }
        if (arg == "--passive" || arg == "--active") {
            o.passive = arg == "--passive";
            continue;
        }
        if (arg == "--ascii") {
            o.ascii = true;
            continue;
        }
        if (arg == "--resume") {
            o.resume = true;
            continue;
        }
        // target points at the string that takes the option's value; --timeout and --socks write
        // into scratch strings that are checked and split below.
        std::string* target = nullptr;
        std::string timeout, socks;
        if (arg == "--server")
            target = &o.server;
        else if (arg == "--port")
            target = &o.port;
        else if (arg == "--user")
            target = &o.user;
        else if (arg == "--password")
            target = &o.password;
        else if (arg == "--dir")
            target = &o.dir;
        else if (arg == "--timeout")
            target = &timeout;
        else if (arg == "--socks")
            target = &socks;
        else if (arg == "--socks-level")
            target = &o.socksLevel;
        else if (arg == "--socks-user")
            target = &o.socksUser;
        else if (arg == "--socks-pass")
            target = &o.socksPass;
        else
            return UsageError(kName, "unknown option '" + arg + "'");
        // An option that is the last word has no value, so this is a usage error rather than a
        // read past argv.
        if (i + 1 >= argc)
            return UsageError(kName, "option " + arg + " needs a value");
        *target = argv[++i];
        // These checks run after the value is stored, so each looks at the text just taken.
        if (arg == "--timeout") {
            const auto t = ParseDecimal(timeout, 0, 86400);
            if (!t)
                return UsageError(kName, "--timeout must be a whole number of seconds from 0 "
                                         "(got '" +
                                             timeout + "')");
            o.timeout = int(*t);
        } else if (arg == "--socks") {
            // The last colon splits HOST:PORT, so a host holding colons keeps them: "::1:1080"
            // gives host "::1" and port "1080"; a colon first or last is refused.
            const std::size_t colon = socks.rfind(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == socks.size())
                return UsageError(kName, "--socks needs HOST:PORT (got '" + socks + "')");
            o.socksHost = socks.substr(0, colon);
            o.socksPort = socks.substr(colon + 1);
        } else if (arg == "--port" && !ParseDecimal(o.port, 1, 65535)) {
            return UsageError(kName,
                              "--port must be a number from 1 to 65535 (got '" + o.port + "')");
        } else if (arg == "--socks-level") {
            // Only "4a" in any case becomes "4A"; anything else is kept as typed and must then be
            // exactly "4", "4A" or "5".
            o.socksLevel = AsciiLower(o.socksLevel) == "4a" ? "4A" : o.socksLevel;
            if (o.socksLevel != "4" && o.socksLevel != "4A" && o.socksLevel != "5")
                return UsageError(kName, "--socks-level must be 4, 4A or 5");
        }
    }
    if (o.server.empty())
        return UsageError(kName, "no server given (--server HOST)");
    if (o.args.empty())
        return UsageError(kName, "no command given");
    // Each known command with the fewest and most arguments it takes after its name: get takes 1
    // or 2, rename exactly 2, pwd none.
    static const struct {
        const char* name;
        std::size_t min, max;
    } commands[] = {{"ls", 0, 1},     {"dir", 0, 1},   {"mlsd", 0, 1},  {"get", 1, 2},
                    {"put", 1, 2},    {"append", 1, 2}, {"del", 1, 1},   {"delete", 1, 1},
                    {"mkdir", 1, 1},  {"rmdir", 1, 1}, {"rename", 2, 2}, {"size", 1, 1},
                    {"cd", 1, 1},     {"pwd", 0, 0},   {"quote", 1, 1}};
    const std::string& cmd = o.args[0];
    // n counts the words after the command, so "get a b" gives 2.
    const std::size_t n = o.args.size() - 1;
    bool known = false;
    for (const auto& c : commands) {
        if (cmd != c.name)
            continue;
        known = true;
        if (n < c.min || n > c.max)
            return UsageError(kName, "wrong number of arguments for '" + cmd + "'");
    }
    if (!known)
        return UsageError(kName, "unknown command '" + cmd + "'");
    // These fields and every argument go into command lines, so a line break inside one would end
    // the command early; the check runs only after the command itself is known.
    for (const std::string* field : {&o.user, &o.password, &o.dir, &o.server})
        if (HasCommandBreak(*field))
            return UsageError(kName, "CR, LF and NUL cannot be sent in a command");
    for (std::size_t k = 1; k < o.args.size(); ++k)
        if (HasCommandBreak(o.args[k]))
            return UsageError(kName, "CR, LF and NUL cannot be sent in a command");
    // -1 tells RunFtp that parsing succeeded and the command should run.
    return -1;
}

// Writes the line and a newline to stderr; fwrite with the size keeps every byte of the line.
void PrintErr(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

// Writes text to stdout with this system's LF line ends (listings and
// replies come with CR LF); false when stdout cannot take it.
bool WriteLines(const std::string& text, bool& crPending) {
    // crPending is shared across calls, so a CR LF split between two chunks still becomes one LF;
    // out can be empty for a chunk.
    std::string out;
    AsciiFromWire(text, crPending, out);
    // Nothing to write counts as success.
    return out.empty() || std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
}

// Copies the downloaded listing to stdout in 64 KiB chunks, each converted by WriteLines with one
// cr flag kept across them.
bool CopyToStdout(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return true; // an empty listing leaves no file behind
    char buf[65536];
    bool cr = false;
    // The last read may fill less than the buffer and set end of file; gcount still gives its byte
    // count, so that tail is written too.
    while (in) {
        in.read(buf, sizeof buf);
        const std::streamsize n = in.gcount();
        if (n > 0 && !WriteLines(std::string(buf, std::size_t(n)), cr))
            return false;
    }
    // AsciiFromWireEnd settles a CR still pending after the last chunk; the fflush makes a failing
    // stdout show here.
    std::string rest;
    AsciiFromWireEnd(cr, rest);
    return WriteLines(rest, cr) && std::fflush(stdout) == 0;
}

// Parses the arguments, sets up the client, runs the plan of blocking calls the command needs,
// then prints the result or the failure.
int RunFtp(int argc, char** argv) {
    Options o;
    // A status of 0 or more is the exit status of help or of a usage error.
    if (int rc = ParseArgs(argc, argv, o); rc >= 0)
        return rc;

    TFtpClient client;
    client.SetHostName(o.server);
    client.SetPort(o.port);
    client.SetUserName(o.user);
    client.SetPassWord(o.password);
    client.SetHostDirName(o.dir);
    client.SetPassive(o.passive);
    // Binary unless --ascii was given.
    client.SetBinary(!o.ascii);
    client.SetTimeout(o.timeout);
    // The SOCKS settings apply only when --socks gave a host; the level picks the connection type,
    // "5" and anything else giving SOCKS 5.
    if (!o.socksHost.empty()) {
        client.SetConnectionType(o.socksLevel == "4"    ? ftpSocks4
                                 : o.socksLevel == "4A" ? ftpSocks4A
                                                        : ftpSocks5);
        client.SetSocksServer(o.socksHost);
        client.SetSocksPort(o.socksPort);
        client.SetSocksUserCode(o.socksUser);
        client.SetSocksPassword(o.socksPass);
    }

    // Holds the message of the last OnError; when it is set, it is printed in place of the "Error
    // = CODE" line.
    std::string refusal;
    client.OnError = [&refusal](TCustomFtpCli*, std::string& msg) { refusal = msg; };
    // doneSeen and doneError are set by OnRequestDone, which arrives through the message loop
    // after a blocking call returns.
    bool doneSeen = false;
    int doneError = 0;
    client.OnRequestDone = [&](TCustomFtpCli* c, TFtpRequest rq, std::uint16_t err) {
        doneSeen = true;
        doneError = err;
        if (o.verbose)
            for (const std::string& line : RequestDoneLines(*c, rq, err))
                PrintErr(line);
    };
    if (o.verbose)
        client.OnDisplay = [](TCustomFtpCli*, std::string& msg) { PrintErr(msg); };
    // Runs one blocking twin, then lets its posted OnRequestDone run.
    auto run = [&](bool (TCustomFtpCli::*twin)()) {
        // Cleared before the call, so the wait below is for this request's OnRequestDone, not an
        // earlier one; the result is the twin's own return value.
        doneSeen = false;
        const bool success = (client.*twin)();
        PumpUntil([&] { return doneSeen; }, 2000);
        return success;
    };
    // Single steps on one session, then QUIT; the failure that stopped
    // them (code and the server's text) outlives the QUIT.
    std::string failure;
    // Runs the twins in order on one session, stopping at the first that fails; atEnd runs only
    // when all of them succeeded.
    auto steps = [&](std::initializer_list<bool (TCustomFtpCli::*)()> twins,
                     const std::function<void()>& atEnd = nullptr) -> bool {
        bool success = true;
        for (auto twin : twins)
            if (!(success = run(twin)))
                break;
        if (success && atEnd)
            atEnd();
        // The code and message are saved before QUIT and put back after it, so QUIT's own result
        // never hides why the steps stopped; when the connection is already gone no QUIT is sent
        // and failure stays as it was.
        if (client.Connected()) {
            const int error = doneError;
            const std::string message = client.ErrorMessage();
            run(&TCustomFtpCli::QuitSync);
            doneError = error;
            failure = message;
        }
        return success;
    };
    // A CWD step goes into a plan only when --dir was given.
    auto cwd = [&]() { return !o.dir.empty(); };
    // SIZE counts in the current type (RFC 3659, 4), so it is asked after
    // TYPE; a fixed plan without TYPE gets a refusal from strict servers.
    auto remoteSize = [&]() -> bool {
        return cwd() ? steps({&TCustomFtpCli::ConnectSync, &TCustomFtpCli::CwdSync,
                              &TCustomFtpCli::TypeSetSync, &TCustomFtpCli::SizeSync})
                     : steps({&TCustomFtpCli::ConnectSync, &TCustomFtpCli::TypeSetSync,
                              &TCustomFtpCli::SizeSync});
    };
    // Filled only by a step that succeeded, and written after all checks below pass.
    std::string printed; // what a successful command prints on stdout

    const std::string& cmd = o.args[0];
    // A missing argument reads as empty, so ls without PATH gives the client an empty file name.
    auto arg = [&o](std::size_t k) { return k < o.args.size() ? o.args[k] : std::string(); };
    // The folder and the listing inside it are removed when work goes out of scope.
    QTemporaryDir work; // a listing waits here before it is copied out
    std::string listing;
    bool ok = false;

    // A listing is downloaded into a file and copied to stdout only after the whole request
    // succeeded.
    if (cmd == "ls" || cmd == "dir" || cmd == "mlsd") {
        if (!work.isValid()) {
            PrintErr("qordex-cli ftp: cannot make a temporary folder");
            return 1;
        }
        // A non-empty listing path is what makes the copy to stdout happen after success.
        listing = work.filePath(QStringLiteral("listing")).toStdString();
        client.SetHostFileName(arg(1));
        client.SetLocalFileName(listing);
        // MLSD runs as separate steps, with CWD when --dir was given; ls and dir are one blocking
        // call each.
        if (cmd == "mlsd")
            ok = cwd() ? steps({&TCustomFtpCli::ConnectSync, &TCustomFtpCli::CwdSync,
                                &TCustomFtpCli::MlsdSync})
                       : steps({&TCustomFtpCli::ConnectSync, &TCustomFtpCli::MlsdSync});
        else
            ok = run(cmd == "ls" ? &TCustomFtpCli::ListSync : &TCustomFtpCli::DirectorySync);
    } else if (cmd == "cd" || cmd == "pwd") {
        // The server says where the session ended up: PWD after the CWD.
        auto say = [&] { printed = client.LastDirectory() + "\n"; };
        // cd replaces any --dir with its argument, so the CWD step goes there and PWD reports the
        // result.
        if (cmd == "cd") {
            client.SetHostDirName(arg(1));
            ok = steps({&TCustomFtpCli::ConnectSync, &TCustomFtpCli::CwdSync,
                        &TCustomFtpCli::PwdSync},
                       say);
        } else {
            ok = cwd() ? steps({&TCustomFtpCli::ConnectSync, &TCustomFtpCli::CwdSync,
                                &TCustomFtpCli::PwdSync},
                               say)
                       : steps({&TCustomFtpCli::ConnectSync, &TCustomFtpCli::PwdSync}, say);
        }
    } else if (cmd == "get") {
        client.SetHostFileName(arg(1));
        // LOCAL defaults to the last name of REMOTE.
        client.SetLocalFileName(o.args.size() > 2 ? arg(2) : BaseName(arg(1)));
        // With --resume the download goes on through RestartGetSync.
        ok = run(o.resume ? &TCustomFtpCli::RestartGetSync : &TCustomFtpCli::ReceiveSync);
    } else if (cmd == "put" || cmd == "append") {
        client.SetLocalFileName(arg(1));
        client.SetHostFileName(o.args.size() > 2 ? arg(2) : BaseName(arg(1)));
        // The local file must exist and be a regular file; this is checked before any connection,
        // and a folder or a missing file exits with status 1.
        struct stat st {};
        if (::stat(arg(1).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            PrintErr("qordex-cli ftp: cannot read '" + arg(1) + "'");
            return 1;
        }
        if (cmd == "append") {
            ok = run(&TCustomFtpCli::AppendFileSync);
        } else if (o.resume) {
            // The server's copy tells where to go on; none means from the start.
            const std::int64_t from = remoteSize() ? client.LastFileSize() : 0;
            // A refusal from the SIZE step, for example when the remote file does not exist yet,
            // must not be taken as the upload's failure.
            refusal.clear();
            // The upload resumes at the remote size, or at 0 when SIZE failed.
            client.SetResumeAt(from);
            ok = run(&TCustomFtpCli::RestartPutSync);
        } else {
            ok = run(&TCustomFtpCli::TransmitSync);
        }
    } else if (cmd == "del" || cmd == "delete") {
        client.SetHostFileName(arg(1));
        ok = run(&TCustomFtpCli::DeleteSync);
    } else if (cmd == "mkdir") {
        client.SetHostFileName(arg(1));
        ok = run(&TCustomFtpCli::MkdirSync);
    } else if (cmd == "rmdir") {
        client.SetHostFileName(arg(1));
        ok = run(&TCustomFtpCli::RmdirSync);
    } else if (cmd == "rename") {
        client.SetHostFileName(arg(1));
        // The new name of rename travels in the local file name setting.
        client.SetLocalFileName(arg(2));
        ok = run(&TCustomFtpCli::RenameSync);
    } else if (cmd == "size") {
        client.SetHostFileName(arg(1));
        ok = remoteSize();
    } else if (cmd == "quote") {
        // Every line of the reply, a multi-line one (FEAT, HELP) too.
        client.SetLocalFileName(arg(1));
        // ReplyLines holds the whole reply, which WriteLines later converts to LF line ends.
        auto say = [&] { printed = client.ReplyLines(); };
        ok = cwd() ? steps({&TCustomFtpCli::ConnectSync, &TCustomFtpCli::CwdSync,
                            &TCustomFtpCli::QuoteSync},
                           say)
                   : steps({&TCustomFtpCli::ConnectSync, &TCustomFtpCli::QuoteSync}, say);
    }

    // Order of the report: the server's refusal, else the failure saved before QUIT, else the
    // client's current message; the code is doneError unless it is 0, then the client's status
    // code.
    if (!ok) {
        if (!refusal.empty()) {
            PrintErr("qordex-cli ftp: " + refusal);
        } else {
            const std::string message = failure.empty() ? client.ErrorMessage() : failure;
            PrintErr(ErrorLine(doneError != 0 ? doneError : client.StatusCode(), message));
        }
        return 1;
    }
    // The listing goes out only after success, so a failed listing prints nothing on stdout.
    if (!listing.empty() && !CopyToStdout(listing)) {
        PrintErr("qordex-cli ftp: cannot write the listing to stdout");
        return 1;
    }
    // SizeSync left the size in LastFileSize; it replaces anything else in printed.
    if (cmd == "size")
        printed = "File size is " + std::to_string(client.LastFileSize()) + " bytes\n";
    // A fresh CR flag, since printed is one whole text.
    bool cr = false;
    // ferror also catches a write that failed earlier, after which the flush could still succeed.
    if (!WriteLines(printed, cr) || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        PrintErr("qordex-cli ftp: cannot write to stdout");
        return 1;
    }
    return 0;
}

// Registers the command name, its one-line summary and its entry point.
const Registration reg{kName, "run one FTP client command (ls, get, put, ...)", RunFtp};

} // namespace
} // namespace qordex::cli
