// qordex-cli pop3: the POP3 client tool without its window.  One session:
// connect, log in, run the commands in the order given, quit.  It prints
// the texts the window shows; the first failure stops the commands (QUIT
// is still sent).

#include "base/Text.h"
#include "cli/Command.h"
#include "mail/EmailRead.h"
#include "mail/MailSocks.h"
#include "mail/Pop3Prot.h"
#include "net/WSocket.h"
#include "platform/MessageLoop.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qordex::cli {
namespace {

using namespace qordex::mail;

// This name prefixes every usage error and every failure message of the command.
constexpr const char* kName = "pop3";

void PrintHelp() {
    std::printf("Usage: qordex-cli pop3 --server HOST [--port N] --user U --password P\n"
                "                       [--apop | --auth login|cram-md5|cram-sha1]\n"
                "                       [--socks HOST:PORT [--socks-user U --socks-pass P]]\n"
                "                       [--timeout S] [-o FILE] [-v] COMMAND...\n\n"
                "Opens one POP3 session: connects, logs in (USER and PASS unless --apop or\n"
                "--auth), runs the commands in order and quits.\n\n"
                "Commands:\n"
                "  stat            \"Stat ok, N messages M bytes\"\n"
                "  list [N]        every message's number and size, or message N's\n"
                "  uidl [N]        every message's unique id, or message N's\n"
                "  retr N          message N, its lines between begin and end markers\n"
                "  top N L         the header of message N and L lines of its body\n"
                "  dele N          marks message N deleted (QUIT removes it)\n"
                "  rset            unmarks every deleted message\n"
                "  noop            does nothing\n"
                "  last            \"Last = N\", the highest message read (old servers)\n"
                "  getall DIR      saves every message not yet there as DIR/Msg <uidl>.txt\n\n"
                "Options:\n"
                "  --server HOST        the POP3 server, a name or dotted address\n"
                "  --port N             port number or service name (default pop3, 110)\n"
                "  --user U, --password P   the account\n"
                "  --apop               log in with APOP (the greeting must carry a timestamp)\n"
                "  --auth TYPE          log in with AUTH LOGIN, CRAM-MD5 or CRAM-SHA1\n"
                "  --socks HOST:PORT    through a SOCKS 5 server\n"
                "  --socks-user U       SOCKS user name; --socks-pass P its password\n"
                "  --timeout S          give up after S seconds without a word (default 60)\n"
                "  -o FILE              with one retr or top: the message lines go to FILE,\n"
                "                       each ended by CR LF; FILE appears only when complete\n"
                "  -v                   print the dialogue and each request's end\n"
                "  -h, --help           show this help\n\n"
                "Exit status: 0 when every command succeeded, 1 at the first failure, 2 for\n"
                "bad usage (nothing is sent).\n");
}

// There is one kind for each command word. GetAll is the only one carried out as a whole sequence
// of requests, by TPop3GetAll.
enum class Kind { Stat, List, Uidl, Retr, Top, Dele, Rset, Noop, Last, GetAll };

struct Cmd {
    Kind kind = Kind::Stat;
    // For list and uidl, 0 comes from the number being omitted. ParseCommands rejects 0 when it is
    // given, because Number is called with lo 1.
    int num = 0;   // message number; 0: all (list, uidl)
    int lines = 0; // top
    std::string dir;
};

// auth stays empty unless --auth is given. apop is a separate flag, and ParseArgs refuses having
// both.
struct Options {
    std::string server, port = "pop3", user, password;
    bool apop = false;
    std::optional<TPop3AuthType> auth;
    std::string socks, socksUser, socksPass;
    int timeout = 60;
    std::string output;
    bool verbose = false;
    std::vector<Cmd> commands;
};

// Accepts a decimal from lo up to INT_MAX. For example, with lo 1, "0" or "x" gives nullopt and
// "7" gives 7.
std::optional<int> Number(const std::string& text, int lo) {
    const auto v = ParseDecimal(text, lo, INT_MAX);
    if (!v)
        return std::nullopt;
    return int(*v);
}

// Reads the commands from argv[i] on; returns -1 to go on, else the exit status.
int ParseCommands(int argc, char** argv, int i, Options& o) {
    // i starts at the first word that does not begin with '-'. From there on, every word is read
    // as a command. Words are lowercased, so "RETR" is accepted.
    for (; i < argc; ++i) {
        const std::string word = AsciiLower(argv[i]);
        // Reads the next word as a number of at least lo into `into` and consumes it. The result
        // is -1 on success or the usage exit status.
        auto arg = [&](const char* what, int lo, int& into) {
            if (i + 1 >= argc)
                return UsageError(kName, word + " needs " + what);
            const auto n = Number(argv[i + 1], lo);
            if (!n)
                return UsageError(kName, word + " needs " + what + " (got '" + argv[i + 1] + "')");
            into = *n;
            ++i;
            return -1;
        };
        Cmd c;
        if (word == "stat" || word == "rset" || word == "noop" || word == "last") {
            c.kind = word == "stat"   ? Kind::Stat
                     : word == "rset" ? Kind::Rset
                     : word == "noop" ? Kind::Noop
                                      : Kind::Last;
        } else if (word == "list" || word == "uidl") {
            c.kind = word == "list" ? Kind::List : Kind::Uidl;
            // The number is optional: it is one when the next word reads as one.
            if (i + 1 < argc)
                if (const auto n = Number(argv[i + 1], 1)) {
                    c.num = *n;
                    ++i;
                }
        } else if (word == "retr" || word == "dele") {
            c.kind = word == "retr" ? Kind::Retr : Kind::Dele;
            if (int rc = arg("a message number", 1, c.num); rc >= 0)
                return rc;
        } else if (word == "top") {
            c.kind = Kind::Top;
            if (int rc = arg("a message number", 1, c.num); rc >= 0)
                return rc;
            // L may be 0, which asks for the header only.
            if (int rc = arg("a number of lines", 0, c.lines); rc >= 0)
                return rc;
        } else if (word == "getall") {
            c.kind = Kind::GetAll;
            // A missing or empty folder name is refused.
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return UsageError(kName, "getall needs a folder");
            c.dir = argv[++i];
        } else {
            return UsageError(kName, "unknown command '" + std::string(argv[i]) + "'");
        }
        o.commands.push_back(c);
    }
    return -1;
}

// Parses the arguments; returns -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, Options& o) {
    // i lives outside the loop so that ParseCommands continues from the word where the options
    // stopped.
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            PrintHelp();
            return 0;
        }
        // Options must come before the commands. For example, "stat -v" ends up as an unknown
        // command '-v'.
        if (arg.empty() || arg[0] != '-')
            break; // the commands begin
        if (arg == "-v" || arg == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (arg == "--apop") {
            o.apop = true;
            continue;
        }
        // These locals are fresh for each argument, so the checks below run only when this very
        // argument set them.
        std::string auth, timeout;
        bool missing = false;
        // The result is the option name that matched, or null when none did. `missing` reports
        // that no value followed. The call may advance i past the value.
        const char* taken = TakeTextOption(argc, argv, i,
                                           {{"--server", &o.server},
                                            {"--port", &o.port},
                                            {"--user", &o.user},
                                            {"--password", &o.password},
                                            {"--auth", &auth},
                                            {"--socks", &o.socks},
                                            {"--socks-user", &o.socksUser},
                                            {"--socks-pass", &o.socksPass},
                                            {"--timeout", &timeout},
                                            {"-o", &o.output},
                                            {"--output", &o.output}},
                                           missing);
        if (taken && missing)
            return UsageError(kName, std::string(taken) + " needs a value");
        if (!taken)
            return UsageError(kName, "unknown option '" + arg + "'");
        if (!auth.empty()) {
            const std::string a = AsciiLower(auth);
            if (a == "login")
                o.auth = popAuthLogin;
            else if (a == "cram-md5")
                o.auth = popAuthCramMD5;
            else if (a == "cram-sha1")
                o.auth = popAuthCramSHA1;
            else
                return UsageError(kName, "unknown --auth type '" + auth +
                                             "' (login, cram-md5 or cram-sha1)");
        }
        if (!timeout.empty()) {
            const auto s = ParseTimeoutSeconds(timeout);
            if (!s)
                return UsageError(kName,
                                  "--timeout takes whole seconds from 1 (got '" + timeout + "')");
            o.timeout = *s;
        }
    }
    // An empty command list is accepted. In that case the session connects, logs in and quits.
    if (int rc = ParseCommands(argc, argv, i, o); rc >= 0)
        return rc;
    if (o.server.empty())
        return UsageError(kName, "--server is missing");
    if (o.user.empty())
        return UsageError(kName, "--user is missing");
    if (o.apop && o.auth)
        return UsageError(kName, "--apop and --auth exclude each other");
    // The user name and password are sent inside protocol lines, so a line break or NUL in them is
    // refused before anything is sent.
    for (const auto& [name, v] :
         {std::pair<const char*, const std::string&>{"--user", o.user}, {"--password", o.password}})
        if (HasPop3LineBreak(v))
            return UsageError(kName, std::string(name) + " holds a CR, LF or NUL byte");
    // The port is resolved now so that a bad service name is a usage error (status 2) instead of a
    // connection failure.
    try {
        WSocketResolvePort(o.port, "tcp");
    } catch (const ESocketException&) {
        return UsageError(kName,
                          "--port must be a port number or service name (got '" + o.port + "')");
    }
    std::string host, port;
    // The split result is used here only to validate the value. Run splits the value again into
    // the SOCKS settings.
    if (!o.socks.empty() && !SplitHostPort(o.socks, host, port))
        return UsageError(kName, "--socks wants HOST:PORT");
    if ((!o.socksUser.empty() || !o.socksPass.empty()) && o.socks.empty())
        return UsageError(kName, "--socks-user and --socks-pass go with --socks");
    // For example, "retr 1 top 2 5" with -o counts 2 transfers and is refused, as is -o with no
    // transfer at all.
    if (!o.output.empty()) {
        int transfers = 0;
        for (const Cmd& c : o.commands)
            transfers += c.kind == Kind::Retr || c.kind == Kind::Top;
        if (transfers != 1)
            return UsageError(kName, "-o goes with exactly one retr or top");
    }
    return -1;
}

// The folder and the name of an output file.
void SplitPath(const std::string& path, std::string& dir, std::string& name) {
    // For example, "a/b.txt" gives "a" and "b.txt", "/x" gives "/" and "x", and "x" gives "." and
    // "x". "dir/" gives an empty name, which OpenOutput refuses.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        name = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// Drives one connection as a state machine. Every request's end enters Done, which acts according
// to phase_. Run pumps the loop until phase_ reaches Done, the time runs out or Ctrl-C is pressed.
class Session {
public:
    // getAll_ is built on pop3_, which is declared before it and so is constructed first.
    explicit Session(const Options& o)
        : o_(o), getAll_(pop3_, [](const std::string& l) { PrintLine(l); }) {}
    // Closes the folder descriptor that OpenOutput opened for -o.
    ~Session() {
        if (outDir_ >= 0)
            ::close(outDir_);
    }

    int Run();

private:
    using Clock = std::chrono::steady_clock;

    // Installs every callback again, including OnRequestDone leading to Done. It must run after
    // getAll_ has taken over OnRequestDone, and whenever out_ changes where the message lines go.
    void Handlers();
    void Done(TPop3Request rq, std::uint16_t error);
    void Login();
    void NextCommand();
    void StartCommand(const Cmd& c);
    void Fail(const std::string& text);
    void Quit();
    bool OpenOutput(std::string& error);

    // This is a reference, so the Options object must outlive the Session. RunPop3 keeps both on
    // its stack.
    const Options& o_;
    TPop3Cli pop3_;
    TPop3GetAll getAll_;
    // Decides what the end of a request means: go on to log in, send PASS, take the next command,
    // or stop.
    enum class Phase { Connect, Login, Commands, Quit, Done } phase_ = Phase::Connect;
    std::size_t next_ = 0; // the next command
    // Points into o_.commands. It is set by StartCommand and read by Done to choose the text
    // printed at the command's end.
    const Cmd* current_ = nullptr;
    std::string failure_;
    // Only the first failure is kept. Fail ignores any later call.
    bool failed_ = false;
    // Updated on each display, response and request end. WaitWhileTalking measures the silence
    // from this time.
    Clock::time_point lastWord_ = Clock::now();
    // Opened at the first retr or top with -o and kept until the Session is destroyed.
    int outDir_ = -1; // -o FILE's folder
    std::string outName_;
    // Non-null only while a retr or top writes to -o, from StartCommand until Done commits the
    // file or drops it.
    std::unique_ptr<TMessageFile> out_;
};

void Session::Handlers() {
    pop3_.OnDisplay = [this](TCustomPop3Cli*, const std::string& msg) {
        lastWord_ = Clock::now();
        if (o_.verbose)
            PrintLine(msg);
    };
    pop3_.OnResponse = [this](TCustomPop3Cli*, const std::string&) { lastWord_ = Clock::now(); };
    pop3_.OnRequestDone = [this](TCustomPop3Cli*, TPop3Request rq, std::uint16_t e) {
        Done(rq, e);
    };
    pop3_.OnListBegin = [](TCustomPop3Cli*) { PrintLine(kListBeginText); };
    pop3_.OnListLine = [](TCustomPop3Cli* p) { PrintLine(ListLineText(*p)); };
    pop3_.OnListEnd = [](TCustomPop3Cli*) { PrintLine(kListEndText); };
    pop3_.OnUidlBegin = [](TCustomPop3Cli*) { PrintLine(kUidlBeginText); };
    pop3_.OnUidlLine = [](TCustomPop3Cli* p) { PrintLine(UidlLineText(*p)); };
    pop3_.OnUidlEnd = [](TCustomPop3Cli*) { PrintLine(kUidlEndText); };
    // With -o, the message lines go to the file and nothing about the message is printed.
    // Otherwise each line is printed between the begin and end texts.
    if (out_) {
        pop3_.OnMessageBegin = nullptr;
        pop3_.OnMessageEnd = nullptr;
        pop3_.OnMessageLine = [this](TCustomPop3Cli* p) { out_->WriteLine(p->LastResponse()); };
    } else {
        pop3_.OnMessageBegin = [](TCustomPop3Cli* p) { PrintLine(MessageBeginText(*p)); };
        pop3_.OnMessageLine = [](TCustomPop3Cli* p) { PrintLine(p->LastResponse()); };
        pop3_.OnMessageEnd = [](TCustomPop3Cli* p) { PrintLine(MessageEndText(*p)); };
    }
}

void Session::Fail(const std::string& text) {
    if (!failed_) {
        failed_ = true;
        // The first failure wins. An empty text is replaced, so the reported failure is never
        // blank.
        failure_ = text.empty() ? "the request failed" : text;
    }
}

// Handlers runs first so that QUIT's end reaches Done even after GetAll replaced OnRequestDone. If
// Quit throws, the phase becomes Done so that the wait in Run ends.
void Session::Quit() {
    phase_ = Phase::Quit;
    Handlers();
    try {
        pop3_.Quit();
    } catch (const Pop3Exception&) {
        phase_ = Phase::Done;
    }
}

// Starts APOP, AUTH or USER. Only USER needs a second step: Done sends PASS when USER ends.
void Session::Login() {
    phase_ = Phase::Login;
    try {
        if (o_.apop)
            pop3_.APop();
        else if (o_.auth)
            pop3_.Auth();
        else
            pop3_.User();
    } catch (const std::exception& e) {
        Fail(e.what());
        Quit();
    }
}

bool Session::OpenOutput(std::string& error) {
    // A device or a pipe (-o /dev/null) is written into: no rename may replace it.
    struct stat st {};
    // An existing target that is not a regular file is written in place. For anything else, a file
    // is created in the folder and given its name by Commit when the command ends.
    if (::stat(o_.output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        out_ = TMessageFile::OpenDirect(o_.output, error);
        return out_ != nullptr;
    }
    std::string dir;
    SplitPath(o_.output, dir, outName_);
    // Refuses paths such as "dir/", "." or "..", which name no file.
    if (outName_.empty() || outName_ == "." || outName_ == "..") {
        error = "-o wants a file name (got '" + o_.output + "')";
        return false;
    }
    if (outDir_ < 0)
        outDir_ = OpenMessageFolder(dir, error);
    if (outDir_ < 0)
        return false;
    out_ = TMessageFile::Create(outDir_, error);
    return out_ != nullptr;
}

void Session::StartCommand(const Cmd& c) {
    // Set first, so that Done knows which command ended even if the start fails.
    current_ = &c;
    // The file is opened before Handlers, which checks out_ to decide where the message lines go.
    if (!o_.output.empty() && (c.kind == Kind::Retr || c.kind == Kind::Top)) {
        std::string error;
        if (!OpenOutput(error)) {
            Fail(error);
            Quit();
            return;
        }
    }
    Handlers();
    pop3_.SetMsgNum(c.num);
    pop3_.SetMsgLines(c.lines);
    switch (c.kind) {
    case Kind::Stat:
        pop3_.Stat();
        return;
    case Kind::List:
        pop3_.List();
        return;
    case Kind::Uidl:
        pop3_.Uidl();
        return;
    case Kind::Retr:
        pop3_.Retr();
        return;
    case Kind::Top:
        pop3_.Top();
        return;
    case Kind::Dele:
        pop3_.Dele();
        return;
    case Kind::Rset:
        pop3_.RSet();
        return;
    case Kind::Noop:
        pop3_.Noop();
        return;
    case Kind::Last:
        pop3_.Last();
        return;
    case Kind::GetAll: {
        // When GetAll finishes, OnRequestDone is cleared and Handlers reinstalls Done. After that,
        // the session either quits on failure or takes the next command.
        getAll_.OnFinished = [this](bool ok, const std::string& error, bool) {
            if (!ok)
                Fail(error);
            // Out of GetAll's handler: the next step starts from the loop.
            pop3_.OnRequestDone = nullptr;
            Handlers();
            if (failed_)
                Quit();
            else
                NextCommand();
        };
        getAll_.Start(c.dir);
        if (o_.verbose) {
            // GetAll owns OnRequestDone; each request's end is still printed.
            auto chain = pop3_.OnRequestDone;
            pop3_.OnRequestDone = [chain](TCustomPop3Cli* s, TPop3Request rq, std::uint16_t e) {
                PrintLine(Pop3RequestDoneLine(rq, e));
                chain(s, rq, e);
            };
        }
        return;
    }
    }
}

void Session::NextCommand() {
    phase_ = Phase::Commands;
    // Once every command has been started and has ended, the session quits.
    if (next_ >= o_.commands.size()) {
        Quit();
        return;
    }
    // next_ is advanced before the start, so a command that throws is not tried again.
    const Cmd& c = o_.commands[next_++];
    try {
        StartCommand(c);
    } catch (const std::exception& e) {
        // A start that throws drops any output file already opened for the command.
        out_.reset();
        Fail(e.what());
        Quit();
    }
}

void Session::Done(TPop3Request rq, std::uint16_t error) {
    lastWord_ = Clock::now();
    if (o_.verbose)
        PrintLine(Pop3RequestDoneLine(rq, error));
    switch (phase_) {
    // A failed connection has no session to close, so no QUIT is sent and the phase goes straight
    // to Done.
    case Phase::Connect:
        if (error != 0) {
            Fail(pop3_.ErrorMessage());
            phase_ = Phase::Done;
            return;
        }
        Login();
        return;
    case Phase::Login:
        if (error != 0) {
            Fail(pop3_.ErrorMessage());
            Quit();
            return;
        }
        // When USER ends well, PASS follows. The end of PASS, APOP or AUTH leads to the first
        // command.
        if (rq == pop3User) {
            try {
                pop3_.Pass();
            } catch (const std::exception& e) {
                Fail(e.what());
                Quit();
            }
            return;
        }
        NextCommand();
        return;
    case Phase::Commands:
        if (error != 0) {
            out_.reset(); // a cut message leaves no file
            Fail(pop3_.ErrorMessage());
            Quit();
            return;
        }
        // A message that did not reach standard output whole must stay on
        // the server: nothing after it (a DELE) is sent.
        if (OutputErrno() != 0) {
            Fail(std::string("cannot write standard output: ") + std::strerror(OutputErrno()) +
                 "; the commands after it were not sent");
            Quit();
            return;
        }
        if (current_) {
            switch (current_->kind) {
            case Kind::Stat:
                PrintLine(StatDoneText(pop3_));
                break;
            case Kind::List:
                // A list or uidl with a number prints its one-line result here. Without a number,
                // the lines were already printed by the list and uidl handlers.
                if (current_->num > 0)
                    PrintLine(ListDoneText(pop3_));
                break;
            case Kind::Uidl:
                if (current_->num > 0)
                    PrintLine(UidlLineText(pop3_));
                break;
            case Kind::Last:
                PrintLine(LastDoneText(pop3_));
                break;
            default:
                break;
            }
        }
        // The file gets its name only after the whole message has arrived. A failed Commit stops
        // the commands that follow.
        if (out_) {
            std::string err;
            const bool saved = out_->Commit(outName_, true, err);
            out_.reset();
            if (!saved) {
                Fail(err);
                Quit();
                return;
            }
        }
        NextCommand();
        return;
    // An error on QUIT is recorded only if there was no earlier failure, because Fail keeps the
    // first one.
    case Phase::Quit:
        if (error != 0)
            Fail(pop3_.ErrorMessage());
        phase_ = Phase::Done;
        return;
    case Phase::Done:
        return;
    }
}

int Session::Run() {
    // Copies the options into the client before connecting.
    pop3_.SetHost(o_.server);
    pop3_.SetPort(o_.port);
    pop3_.SetUserName(o_.user);
    pop3_.SetPassWord(o_.password);
    pop3_.SetAuthType(o_.auth.value_or(popAuthNone));
    TMailSocksSettings socks;
    if (!o_.socks.empty()) {
        socks.use = true;
        SplitHostPort(o_.socks, socks.address, socks.port);
        // SOCKS authentication is asked for only when a SOCKS user name is given.
        socks.authenticate = !o_.socksUser.empty();
        socks.user = o_.socksUser;
        socks.password = o_.socksPass;
    }
    Handlers();
    CatchInterrupt();
    try {
        ApplyMailSocks(pop3_.ConnectionSocket(), socks);
        // Only starts connecting. The outcome arrives later in Done, with the phase still Connect.
        pop3_.Connect();
    } catch (const std::exception& e) {
        return Failure(kName, {e.what()});
    }
    // Returns when phase_ is Done, on Ctrl-C, or after o_.timeout seconds without a word since
    // lastWord_.
    const WaitEnd end =
        WaitWhileTalking([&] { return phase_ == Phase::Done; }, lastWord_, o_.timeout);
    if (end == WaitEnd::Interrupted) {
        // OnRequestDone is cleared before Abort, so no request's end reaches Done from here on.
        pop3_.OnRequestDone = nullptr;
        pop3_.Abort();
        return Failure(kName, {"interrupted"});
    }
    const bool timedOut = end == WaitEnd::Silent;
    if (timedOut) {
        pop3_.OnRequestDone = nullptr;
        pop3_.Abort();
        out_.reset();
        // The only case that blames QUIT: no earlier failure, QUIT sent and every command already
        // done.
        if (!failed_ && phase_ == Phase::Quit && next_ >= o_.commands.size())
            Fail("no answer to QUIT from " + o_.server + " within " + std::to_string(o_.timeout) +
                 " s");
        else
            Fail("no answer from " + o_.server + " within " + std::to_string(o_.timeout) + " s");
    }
    // The result is 0 only when Fail was never called.
    if (failed_)
        return Failure(kName, {failure_});
    return 0;
}

int RunPop3(int argc, char** argv) {
    Options o;
    if (int rc = ParseArgs(argc, argv, o); rc >= 0)
        return rc;
    Session session(o);
    return session.Run();
}

const Registration reg{kName, "read a mailbox on a POP3 server", RunPop3};

} // namespace
} // namespace qordex::cli
