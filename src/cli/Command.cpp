/*
 * Shared machinery of the qordex-cli subcommands: a registry that each subcommand's static
 * Registration fills, parsers for the usual argument forms, writing to standard output that
 * records the first failure, and signal handling. PrintLine, WriteOutput and the idle flush set up
 * by PrintLinesWhenIdle all report failures through NoteOutputFailure into one errno. OutputErrno
 * reads it, and FinishOutput reports it once and clears it. The signal handler either sets the
 * flag that Interrupted reads, or, while RemoveOnInterrupt has armed a path, deletes that file and
 * re-raises the signal. WaitWhileTalking pumps the message loop until that flag, a done test or a
 * silence deadline ends the wait.
 */
#include "cli/Command.h"

#include "base/Text.h"
#include "net/Socks5Settings.h"
#include "platform/MessageLoop.h"

#include <QAbstractEventDispatcher>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace qordex::cli {
namespace {

// Only the first failure is kept; later ones leave it as it is until FinishOutput reports it and
// resets it to 0.
int g_outputErrno = 0; // the first failure of standard output, 0 while none
// Set once by PrintLinesWhenIdle and never cleared.
bool g_printWhenIdle = false; // PrintLine leaves the flush to the idle loop

// Written from the signal handler, hence volatile sig_atomic_t. It is only set when no file is
// armed for removal.
volatile std::sig_atomic_t g_interrupted = 0;
// The file an interrupt removes: written before it is armed, so that the
// handler never sees half a name.
char g_removePath[4096];
// Held at 0 while g_removePath is being rewritten, so the handler reads the path only when it is
// complete.
volatile std::sig_atomic_t g_removeArmed = 0;

// When a file is armed, the handler unlinks it, restores the default action and re-raises the
// signal, so the process ends with the status that signal gives. Otherwise it only sets the flag,
// and the command goes on.
void OnSignal(int sig) {
    if (g_removeArmed) {
        ::unlink(g_removePath);
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    g_interrupted = 1;
}

// sa_flags stays 0, so SA_RESTART is not set. A blocking write interrupted by one of these signals
// then fails with EINTR, and WriteOutput tells that case apart through g_interrupted.
void InstallHandler() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

// EIO stands in when the failing call left errno at 0, for example a short fwrite. The recorded
// value is therefore nonzero once any failure has been seen.
void NoteOutputFailure() {
    if (g_outputErrno == 0)
        g_outputErrno = errno ? errno : EIO;
}

} // namespace

// A function-local static, so Registration constructors running in other files' static
// initializers find the vector already built, whatever order those files are initialized in.
std::vector<Command>& Commands() {
    static std::vector<Command> commands;
    return commands;
}

int UsageError(const std::string& name, const std::string& message) {
    std::fprintf(stderr, "qordex-cli %s: %s\n", name.c_str(), message.c_str());
    std::fprintf(stderr, "Try 'qordex-cli %s --help'.\n", name.c_str());
    return 2;
}

int Failure(const std::string& name, const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        std::fprintf(stderr, "qordex-cli %s: %s\n", name.c_str(), line.c_str());
    return 1;
}

// With name "--port": "--port=25" gives "25"; "--portal" fails the check for a following '\0';
// "--port 25" takes the next word and moves i. If "--port" is the last word, it matches with
// `missing` set and i unchanged. "--port=" gives an empty value.
bool TakeOption(int argc, char** argv, int& i, const char* name, std::string& value,
                bool& missing) {
    const char* arg = argv[i];
    const std::size_t len = std::strlen(name);
    missing = false;
    if (std::strncmp(arg, name, len) != 0)
        return false;
    if (arg[len] == '=') {
        value = arg + len + 1;
        return true;
    }
    if (arg[len] != '\0')
        return false;
    if (i + 1 >= argc) {
        missing = true;
        return true;
    }
    value = argv[++i];
    return true;
}

// The first option in the list that matches wins. When its value is missing, the field keeps what
// it held.
const char* TakeTextOption(int argc, char** argv, int& i, std::initializer_list<TextOption> options,
                           bool& missing) {
    std::string value;
    for (const TextOption& o : options)
        if (TakeOption(argc, argv, i, o.name, value, missing)) {
            if (!missing)
                *o.field = value;
            return o.name;
        }
    return nullptr;
}

// A lone "-" is longer than nothing but not than one character, so it is handed to `operand`.
// Flags are tried before text options and match only the exact word, so "--flag=x" falls through
// to the text options and ends as an unknown option.
std::optional<int>
ReadArguments(int argc, char** argv, const std::string& name, void (*printHelp)(),
              std::initializer_list<TextOption> options, std::initializer_list<FlagOption> flags,
              const std::function<std::optional<std::string>(const std::string&)>& operand) {
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!endOfOptions && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--help" || arg == "-h") {
                printHelp();
                return 0;
            }
            if (arg == "--") {
                endOfOptions = true;
                continue;
            }
            const auto flag = std::find_if(flags.begin(), flags.end(),
                                           [&](const FlagOption& f) { return arg == f.name; });
            if (flag != flags.end()) {
                *flag->field = true;
                continue;
            }
            bool missing = false;
            const char* taken = TakeTextOption(argc, argv, i, options, missing);
            if (taken && missing)
                return UsageError(name, std::string(taken) + " needs a value");
            if (!taken)
                return UsageError(name, "unknown option '" + arg + "'");
            continue;
        }
        if (auto refused = operand(arg))
            return UsageError(name, *refused);
    }
    return std::nullopt;
}

// Splits at the last colon, so "proxy:1080" gives "proxy" and "1080". Brackets are kept, so
// "[::1]:1080" gives the host "[::1]".
bool SplitHostPort(const std::string& text, std::string& host, std::string& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    return true;
}

std::optional<int> ParseTimeoutSeconds(const std::string& text) {
    // From 1 second up to 86400 (one day), which always fits in an int.
    const auto s = ParseDecimal(text, 1, 86400);
    if (!s)
        return std::nullopt;
    return int(*s);
}

WaitEnd WaitWhileTalking(const std::function<bool()>& done,
                         const std::chrono::steady_clock::time_point& lastWord, int seconds) {
    // Wraps the fixed silence in a function, so one loop serves both forms.
    return WaitWhileTalking(done, lastWord, [seconds] { return seconds; });
}

WaitEnd WaitWhileTalking(const std::function<bool()>& done,
                         const std::chrono::steady_clock::time_point& lastWord,
                         const std::function<int()>& seconds) {
    using Clock = std::chrono::steady_clock;
    // `done` is tested before any deadline, so a dialogue already finished returns Done even after
    // a long silence.
    while (!done()) {
        // The silence is asked for again on every turn. A new stage of the dialogue takes effect
        // as soon as `lastWord` moves.
        const auto silence = std::chrono::seconds(seconds());
        const auto seen = lastWord;
        // For a silence of 30 seconds and a last word 10 seconds ago, left is about 20000 ms.
        // duration_cast truncates, so the pump gets one extra millisecond to reach the deadline
        // instead of stopping just short of it.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(seen + silence - Clock::now());
        if (left.count() <= 0)
            return WaitEnd::Silent;
        // The pump stops early when `lastWord` moves. The loop then recomputes the deadline from
        // the new value, which restarts the silence.
        PumpUntil([&] { return done() || lastWord != seen || Interrupted(); },
                  int(left.count()) + 1);
        if (Interrupted())
            return WaitEnd::Interrupted;
    }
    return WaitEnd::Done;
}

void PrintLine(std::string_view line) {
    // Cleared so that NoteOutputFailure sees the errno of this call, or falls back to EIO.
    errno = 0;
    // In idle mode the line stays in the stdio buffer, and the aboutToBlock handler or
    // FinishOutput flushes it.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fputc('\n', stdout) == EOF || (!g_printWhenIdle && std::fflush(stdout) != 0))
        NoteOutputFailure();
}

bool WriteOutput(std::string_view bytes) {
    errno = 0;
    // write(2) bypasses the stdio buffer, so lines PrintLine kept are flushed first to stay ahead
    // of these bytes.
    if (std::fflush(stdout) != 0) {
        NoteOutputFailure();
        return false;
    }
    while (!bytes.empty()) {
        // A short write only removes what was taken, and the loop writes the rest.
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(std::size_t(n));
            continue;
        }
        // Ctrl-C ends a wait on a reader that takes nothing (what was not
        // written then is a write error like any other).
        if (n < 0 && errno == EINTR && !g_interrupted)
            continue;
        // With no timeout, poll waits as long as the reader takes to make room. An interrupt
        // flagged before this point makes EAGAIN a failure instead.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !g_interrupted) {
            // A descriptor shared with a non-blocking reader: wait for room.
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        // A write that takes nothing without an error is recorded as EIO.
        if (n == 0)
            errno = EIO;
        NoteOutputFailure();
        return false;
    }
    return true;
}

int OutputErrno() {
    return g_outputErrno;
}

void PrintLinesWhenIdle() {
    // Without an event dispatcher in this thread there is no idle moment to flush in, so PrintLine
    // keeps flushing each line. A second call connects nothing more.
    auto* dispatcher = QAbstractEventDispatcher::instance();
    if (g_printWhenIdle || !dispatcher)
        return;
    g_printWhenIdle = true;
    // aboutToBlock fires just before the loop waits for events, so the lines kept during one round
    // go out in one flush.
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [] {
        errno = 0;
        if (std::fflush(stdout) != 0)
            NoteOutputFailure();
    });
}

int FinishOutput(const std::string& name, int status) {
    errno = 0;
    // ferror also catches stdio errors from writes whose failure was not noted, and the flush
    // pushes out lines that idle mode still held.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        NoteOutputFailure();
    if (g_outputErrno == 0)
        return status;
    // With an empty name the message reads "qordex-cli: write error: ...".
    std::fprintf(stderr, "qordex-cli%s%s: write error: %s\n", name.empty() ? "" : " ", name.c_str(),
                 std::strerror(g_outputErrno));
    // Said once, also when a command calls this before main() does.
    g_outputErrno = 0;
    // Clearing the stream's error flag keeps a second call, from main() after the command, from
    // seeing it through ferror and reporting again.
    std::clearerr(stdout);
    // A failure already reported by the command keeps its own status; only success is turned into
    // 1.
    return status == 0 ? 1 : status;
}

void CatchInterrupt() {
    InstallHandler();
}

bool Interrupted() {
    return g_interrupted != 0;
}

void RemoveOnInterrupt(const std::string& path) {
    // Disarmed first, so the handler never reads the buffer while it is half overwritten.
    g_removeArmed = 0;
    // An empty path only disarms. A path that would not fit the buffer with its terminating NUL
    // also leaves removal disarmed.
    if (path.empty() || path.size() >= sizeof g_removePath)
        return;
    // Copies the terminating NUL too, since the handler passes the buffer straight to unlink.
    std::memcpy(g_removePath, path.c_str(), path.size() + 1);
    // Installed again on each arming, so these signals reach OnSignal even if CatchInterrupt was
    // never called.
    InstallHandler();
    g_removeArmed = 1;
}

std::optional<std::string> ReadSocksOptions(const std::string& socks, const std::string& user,
                                            const std::string& pass, TSocks5Settings& out) {
    // Reset first, so settings from an earlier call never survive an error or an empty `socks`.
    out = TSocks5Settings{};
    if (socks.empty()) {
        if (!user.empty() || !pass.empty())
            return std::string("--socks-user and --socks-pass go with --socks");
        return std::nullopt;
    }
    const std::size_t colon = socks.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == socks.size())
        return "--socks wants HOST:PORT (got '" + socks + "')";
    out.use = true;
    out.address = socks.substr(0, colon);
    out.port = socks.substr(colon + 1);
    // Authentication is used when either the user or the password is given, the other one then
    // being empty.
    out.authenticate = !user.empty() || !pass.empty();
    out.user = user;
    out.password = pass;
    return std::nullopt;
}

} // namespace qordex::cli
