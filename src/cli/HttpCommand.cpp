// qordex-cli http: the HTTP client tool without its window.  The document
// goes to a file or to standard output, byte for byte; -v prints the
// window's log lines on standard error.

#include "base/Stream.h"
#include "base/Text.h"
#include "cli/Command.h"
#include "platform/MessageLoop.h"
#include "web/HttpClientTool.h"
#include "web/UrlUtil.h"

#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qordex::cli {
namespace {

using web::THttpCli;

constexpr const char* kName = "http";

void PrintHelp() {
    std::printf("Usage: qordex-cli http get|head|post [OPTIONS] URL\n\n"
                "Sends one request as the HTTP client tool does (HTTP/1.0, its agent,\n"
                "\"From: Qordex\") and writes the document to FILE or standard output;\n"
                "head writes the answer's header lines there instead.\n\n"
                "  -o FILE              write the document to FILE, which is replaced only\n"
                "                       once a document arrived whole with a 2xx status\n"
                "  -d DATA | -d @FILE   body of a post, as given or read from FILE\n"
                "  -u USER:PASS         server credentials (Basic or NTLM when asked)\n"
                "  --proxy HOST:PORT    through an HTTP proxy\n"
                "  --proxy-user U:P     proxy credentials\n"
                "  --socks HOST:PORT    through a SOCKS 5 server\n"
                "  --socks-user U       SOCKS user name; --socks-pass P its password\n"
                "  --http1.1            HTTP/1.1 instead of 1.0\n"
                "  -z 'YYYY-MM-DD HH:MM:SS'  only if modified since then (local time)\n"
                "  -m SECONDS           give up after SECONDS\n"
                "  --limit-rate N       receive at most N bytes per second (K and M suffixes)\n"
                "  -v                   print the tool's log lines on standard error\n"
                "  -h, --help           show this help\n\n"
                "Exit status: 0 when the request completed with a status below 400,\n"
                "1 otherwise (401 and 407 included, and more than 5 relocations),\n"
                "2 for bad usage.\n");
}

struct Options {
    std::string method, url, output, data, user, proxy, proxyUser;
    std::string socks, socksUser, socksPass;
    bool haveData = false, http11 = false, verbose = false;
    QDateTime since;
    long long maxSeconds = 0;
    long long limitRate = 0;
};

bool SplitPair(const std::string& text, std::string& a, std::string& b) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    a = text.substr(0, colon);
    b = text.substr(colon + 1);
    return true;
}

// A port written in a URL or an option: digits only, 1 to 65535.
bool ValidPort(const std::string& port) {
    return ParseDecimal(port, 1, 65535).has_value();
}

// Why a URL cannot be sent as it stands; empty when it can.
std::string UrlProblem(const std::string& url) {
    if (web::HasLineBreak(url))
        return "the URL holds a CR, LF or NUL, which would end the request line";
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return "the URL holds a control character";
        if (u == ' ')
            return "the URL holds a space (write it as %20)";
    }
    const web::TUrlParts p = web::ParseUrl(url.substr(0, url.find('#')));
    if (p.host.empty())
        return "no host in the URL '" + url + "'";
    if (!p.port.empty() && !ValidPort(p.port))
        return "the port in the URL is not a number from 1 to 65535 (got '" + p.port + "')";
    return {};
}

// "100000", "100K", "2M": bytes per second.
std::optional<long long> ParseRate(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    long long unit = 1;
    std::string digits = text;
    const char last = text.back();
    if (last == 'k' || last == 'K')
        unit = 1024;
    else if (last == 'm' || last == 'M')
        unit = 1024 * 1024;
    if (unit != 1)
        digits.pop_back();
    const auto n = ParseDecimal(digits, 1, (1LL << 40) / unit);
    if (!n)
        return std::nullopt;
    return *n * unit;
}

// Parses the arguments; returns -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "-h" || arg == "--help") {
            PrintHelp();
            return 0;
        } else if (arg == "-v") {
            o.verbose = true;
        } else if (arg == "--http1.1") {
            o.http11 = true;
        } else if (arg == "-o" || arg == "-d" || arg == "-u" || arg == "--proxy" ||
                   arg == "--proxy-user" || arg == "--socks" || arg == "--socks-user" ||
                   arg == "--socks-pass" || arg == "-z" || arg == "-m" || arg == "--limit-rate") {
            if (!value(v))
                return UsageError(kName, "option " + arg + " needs a value");
            if (arg == "-o")
                o.output = v;
            else if (arg == "-d") {
                o.data = v;
                o.haveData = true;
            } else if (arg == "-u")
                o.user = v;
            else if (arg == "--proxy")
                o.proxy = v;
            else if (arg == "--proxy-user")
                o.proxyUser = v;
            else if (arg == "--socks")
                o.socks = v;
            else if (arg == "--socks-user")
                o.socksUser = v;
            else if (arg == "--socks-pass")
                o.socksPass = v;
            else if (arg == "-z") {
                o.since = QDateTime::fromString(QString::fromStdString(v),
                                                QStringLiteral("yyyy-MM-dd HH:mm:ss"));
                if (!o.since.isValid())
                    return UsageError(kName, "-z wants 'YYYY-MM-DD HH:MM:SS' (got '" + v + "')");
            } else if (arg == "--limit-rate") {
                const auto rate = ParseRate(v);
                if (!rate)
                    return UsageError(kName,
                                      "--limit-rate wants bytes per second, as 50000 or 100K (got '" +
                                          v + "')");
                o.limitRate = *rate;
            } else {
                const auto n = ParseDecimal(v, 1, 86400 * 365);
                if (!n)
                    return UsageError(kName,
                                      "-m wants a whole number of seconds (got '" + v + "')");
                o.maxSeconds = *n;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError(kName, "unknown option '" + arg + "'");
        } else if (o.method.empty()) {
            if (arg != "get" && arg != "head" && arg != "post")
                return UsageError(kName,
                                  "the first word is get, head or post (got '" + arg + "')");
            o.method = arg;
        } else if (o.url.empty()) {
            o.url = arg;
        } else {
            return UsageError(kName, "more than one URL given ('" + arg + "')");
        }
    }
    if (o.method.empty())
        return UsageError(kName, "get, head or post?");
    if (o.url.empty())
        return UsageError(kName, "no URL given");
    if (const std::string problem = UrlProblem(o.url); !problem.empty())
        return UsageError(kName, problem);
    if (o.haveData && o.method != "post")
        return UsageError(kName, "-d goes with post");
    std::string a, b;
    if (!o.user.empty() && !SplitPair(o.user, a, b))
        return UsageError(kName, "-u wants USER:PASS");
    if (!o.proxy.empty() && (!SplitHostPort(o.proxy, a, b) || !ValidPort(b)))
        return UsageError(kName, "--proxy wants HOST:PORT, the port from 1 to 65535");
    if (!o.proxyUser.empty() && !SplitPair(o.proxyUser, a, b))
        return UsageError(kName, "--proxy-user wants USER:PASS");
    if (!o.socks.empty() && (!SplitHostPort(o.socks, a, b) || !ValidPort(b)))
        return UsageError(kName, "--socks wants HOST:PORT, the port from 1 to 65535");
    if ((!o.socksUser.empty() || !o.socksPass.empty()) && o.socks.empty())
        return UsageError(kName, "--socks-user and --socks-pass go with --socks");
    for (const std::string* text : {&o.user, &o.proxyUser, &o.socksUser, &o.socksPass})
        if (web::HasLineBreak(*text))
            return UsageError(kName, "a user name or password holds a CR, LF or NUL");
    return -1;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// Writes on to a descriptor that belongs to someone else (standard output,
// a device): it only ever appends, and refuses to seek or cut, so that no
// rewind of the engine can reach what the caller already had there.
class AppendStream : public TStream {
public:
    explicit AppendStream(int fd) : fd_(fd) {}
    long long Read(void*, long long) override { return -1; }
    long long Write(const void* buffer, long long count) override {
        if (count <= 0)
            return 0;
        if (!WriteAll(fd_, static_cast<const char*>(buffer), std::size_t(count)))
            return -1;
        written_ += count;
        return count;
    }
    long long Seek(long long offset) override { return offset == written_ ? written_ : -1; }
    long long Position() const override { return written_; }
    long long Size() const override { return written_; }
    bool SetSize(long long size) override { return size == written_; }

private:
    int fd_;
    long long written_ = 0;
};

// Where documents go.
//
// In place (standard output, or a FILE that is a device or a pipe): a 2xx
// document is written as it arrives; any other (a relocation, a challenge
// answered again, an error page) waits in a spool file and goes out at the
// end only if it turns out to be the last and the request ended normally.
// Nothing already there is ever cut or overwritten.
//
// Replacing (a FILE that is a regular file, or a new name): everything goes
// to a temporary file beside it, which replaces FILE only on Finish with
// commit; otherwise FILE stays as it was and the temporary file goes.
class DocSink {
public:
    ~DocSink() { Discard(); }

    void OpenInPlace(int fd) { fd_ = fd; }

    // Opens FILE; false with the reason when it cannot be written.
    bool Open(const std::string& name, std::string& error) {
        name_ = name;
        path_ = name;
        // Through a symbolic link the file it names is replaced, not the link.
        if (char* real = ::realpath(name.c_str(), nullptr)) {
            path_ = real;
            std::free(real);
        }
        struct stat st {};
        const bool exists = ::stat(path_.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) {
            error = "'" + name + "' is a folder";
            return false;
        }
        if (exists && !S_ISREG(st.st_mode)) {
            // Renaming over /dev/null or a FIFO would replace the device itself.
            ownFd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (ownFd_ < 0) {
                error = "cannot open '" + name + "': " + std::strerror(errno);
                return false;
            }
            fd_ = ownFd_;
            return true;
        }
        const std::size_t slash = path_.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
        std::string pattern = dir + "." + base + ".XXXXXX";
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            error = "cannot write beside '" + name + "': " + std::strerror(errno);
            return false;
        }
        // mkstemp makes the file private: give it the old file's mode, or
        // the one a new file gets.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        (void)::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~mask));
        temp_ = pattern;
        tempFd_ = fd;
        RemoveOnInterrupt(temp_);
        return true;
    }

    // A stream for the next document of an answer with `status`.
    TStream* Begin(int status) {
        stream_.reset();
        spooled_ = false;
        if (tempFd_ >= 0) {
            // Only the last document counts: the temporary file is ours to cut.
            if (::ftruncate(tempFd_, 0) != 0 || ::lseek(tempFd_, 0, SEEK_SET) != 0)
                return nullptr;
            stream_ = std::make_unique<TFileStream>(::dup(tempFd_));
        } else if (status >= 200 && status < 300) {
            stream_ = std::make_unique<AppendStream>(fd_);
        } else {
            std::FILE* spool = std::tmpfile();
            if (!spool)
                return nullptr;
            stream_ = std::make_unique<TFileStream>(::dup(::fileno(spool)));
            std::fclose(spool);
            spooled_ = true;
        }
        return stream_.get();
    }

    // Text that goes to the target itself (the header lines of head).
    bool WriteText(const std::string& text) {
        stream_.reset();
        spooled_ = false;
        if (tempFd_ >= 0)
            return ::ftruncate(tempFd_, 0) == 0 && ::lseek(tempFd_, 0, SEEK_SET) == 0 &&
                   WriteAll(tempFd_, text.data(), text.size());
        return WriteAll(fd_, text.data(), text.size());
    }

    // Ends the run: with `commit` the last document is delivered (moved
    // over FILE, or copied out of the spool); without, it is dropped.
    bool Finish(bool commit, std::string& error) {
        if (tempFd_ < 0) {
            bool ok = true;
            if (commit && spooled_ && stream_) {
                stream_->Seek(0);
                char buf[65536];
                for (long long n; ok && (n = stream_->Read(buf, sizeof buf)) > 0;)
                    ok = WriteAll(fd_, buf, std::size_t(n));
            }
            stream_.reset();
            if (ownFd_ >= 0 && ::close(ownFd_) != 0)
                ok = false;
            ownFd_ = -1;
            if (!ok)
                error = std::string("cannot write the document: ") + std::strerror(errno);
            return ok;
        }
        stream_.reset();
        if (!commit) {
            Discard();
            return true;
        }
        // The data is on the disk before the name points at it.
        if (::fsync(tempFd_) != 0 || ::close(tempFd_) != 0) {
            error = "cannot write '" + name_ + "': " + std::strerror(errno);
            tempFd_ = -1;
            Discard();
            return false;
        }
        tempFd_ = -1;
        if (::rename(temp_.c_str(), path_.c_str()) != 0) {
            error = "cannot replace '" + name_ + "': " + std::strerror(errno);
            Discard();
            return false;
        }
        temp_.clear();
        RemoveOnInterrupt({});
        return true;
    }

private:
    void Discard() {
        stream_.reset();
        if (tempFd_ >= 0)
            ::close(tempFd_);
        tempFd_ = -1;
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            temp_.clear();
            RemoveOnInterrupt({});
        }
        if (ownFd_ >= 0)
            ::close(ownFd_);
        ownFd_ = -1;
    }

    int fd_ = -1;     // written in place
    int ownFd_ = -1;  // ... and ours to close
    int tempFd_ = -1; // the temporary file beside FILE
    std::string name_, path_, temp_;
    bool spooled_ = false;
    std::unique_ptr<TStream> stream_;
};

int RunHttp(int argc, char** argv) {
    Options o;
    if (int rc = ParseArgs(argc, argv, o); rc >= 0)
        return rc;
    std::string body;
    if (!o.data.empty() && o.data[0] == '@') {
        if (!ReadWholeFile(o.data.substr(1), body)) {
            std::fprintf(stderr, "qordex-cli http: cannot read '%s'\n", o.data.c_str() + 1);
            return 2;
        }
    } else {
        body = o.data;
    }
    DocSink sink;
    if (o.output.empty()) {
        sink.OpenInPlace(STDOUT_FILENO);
    } else if (std::string error; !sink.Open(o.output, error)) {
        return Failure(kName, {error});
    }
    std::signal(SIGPIPE, SIG_IGN); // a closed pipe is a write error, not the end

    auto line = [&](const std::string& s) {
        if (o.verbose) {
            std::fwrite(s.data(), 1, s.size(), stderr);
            std::fputc('\n', stderr);
        }
    };
    auto failure = [&](const std::string& s) {
        std::fwrite(s.data(), 1, s.size(), stderr);
        std::fputc('\n', stderr);
    };

    THttpCli cli;
    web::ApplyToolDefaults(cli);
    web::THttpToolSettings s;
    s.url = o.url;
    SplitPair(o.user, s.username, s.password);
    if (!o.proxy.empty()) {
        s.useProxy = true;
        SplitHostPort(o.proxy, s.proxyAddr, s.proxyPort);
        if (!o.proxyUser.empty()) {
            s.proxyAuth = true;
            SplitPair(o.proxyUser, s.proxyUser, s.proxyPass);
        }
    }
    s.modifiedSince = o.since;
    if (o.http11)
        cli.SetRequestVer("1.1");
    if (o.limitRate > 0) {
        cli.SetOptions(cli.Options() | web::httpoBandwidthControl);
        cli.SetBandwidthLimit(int(std::min<long long>(o.limitRate, 0x7FFFFFFF)));
    }

    int doneErr = -1;
    web::AttachToolLog(cli, line);
    auto logDone = cli.OnRequestDone;
    cli.OnRequestDone = [&](THttpCli* c, web::THttpRequest rq, std::uint16_t err) {
        doneErr = err;
        logDone(c, rq, err);
    };
    bool sinkFailed = false;
    cli.OnDocBegin = [&](THttpCli* c) {
        for (const std::string& l : web::DocBeginLines(*c))
            line(l);
        TStream* st = sink.Begin(c->StatusCode());
        sinkFailed = sinkFailed || !st;
        c->SetRcvdStream(st);
    };
    cli.OnDocEnd = [](THttpCli* c) { c->SetRcvdStream(nullptr); };
    bool tooManyRelocations = false;
    cli.OnLocationChangeExceeded = [&](THttpCli*, int, bool& allow) {
        tooManyRelocations = true;
        allow = false;
    };

    const bool post = o.method == "post";
    web::ApplyToolSettings(cli, s, !post);
    TMemoryStream sendBody(body);
    if (post)
        cli.SetSendStream(&sendBody);
    if (!o.socks.empty()) {
        std::string host, port;
        SplitHostPort(o.socks, host, port);
        cli.SetSocksServer(host);
        cli.SetSocksPort(port);
        cli.SetSocksUsercode(o.socksUser);
        cli.SetSocksPassword(o.socksPass);
        cli.SetSocksAuthentication(o.socksUser.empty() ? socksNoAuthentication
                                                       : socksAuthenticateUsercode);
    }

    QTimer limit;
    bool timedOut = false;
    if (o.maxSeconds > 0) {
        limit.setSingleShot(true);
        limit.callOnTimeout([&] {
            timedOut = true;
            cli.Abort();
        });
        limit.start(int(o.maxSeconds * 1000));
    }

    const std::string what = o.method == "get" ? "GET" : o.method == "head" ? "HEAD" : "POST";
    line(web::ProxyLogLine(cli));
    bool failed = false;
    try {
        if (o.method == "get")
            cli.Get();
        else if (o.method == "head")
            cli.Head();
        else
            cli.Post();
    } catch (const std::exception& e) {
        failed = true;
        if (timedOut)
            failure("qordex-cli http: timed out after " + std::to_string(o.maxSeconds) + " s");
        else if (dynamic_cast<const web::EHttpException*>(&e) &&
                 static_cast<const web::EHttpException&>(e).ErrorCode() < 100)
            failure("qordex-cli http: " + std::string(e.what()));
        else
            for (const std::string& l : web::FailureLines(what, cli))
                failure(l);
    }
    limit.stop();
    if (!failed && timedOut) {
        failed = true;
        failure("qordex-cli http: timed out after " + std::to_string(o.maxSeconds) + " s");
    }
    if (!failed)
        line("StatusCode = " + std::to_string(cli.StatusCode()));
    // OnRequestDone comes from the loop, as in the window.
    PumpUntil([&] { return doneErr >= 0; }, 10000);

    const int status = cli.StatusCode();
    if (!failed && tooManyRelocations) {
        failed = true;
        failure("qordex-cli http: more than " + std::to_string(cli.LocationChangeMaxCount()) +
                " relocations, the last to '" + cli.Location() + "'");
    }
    if (!failed && (status == 401 || status == 407)) {
        failed = true;
        failure("qordex-cli http: " +
                (cli.RcvdHeader().empty() ? std::to_string(status) : cli.RcvdHeader().front()));
    }
    const bool answered = !timedOut && doneErr == 0 && !tooManyRelocations && status >= 100;
    bool written = !sinkFailed;
    if (o.method == "head" && answered && written) {
        // As the header came, each line ended by CR LF, then the empty line.
        std::string text;
        for (const std::string& l : cli.RcvdHeader())
            text += l + "\r\n";
        written = sink.WriteText(text + "\r\n");
    }
    const bool ok = !failed && doneErr == 0 && status < 400;
    // FILE is replaced only by a document that answered with success; on
    // standard output an error page still shows.
    const bool commit =
        written && (o.output.empty() ? answered : ok && status >= 200 && status < 300);
    std::string error;
    if (!sink.Finish(commit, error) || !written) {
        failure("qordex-cli http: " + (error.empty() ? std::string("cannot write the document") : error));
        return 1;
    }
    return ok ? 0 : 1;
}

const Registration reg{kName, "send an HTTP request (get, head, post)", RunHttp};

} // namespace
} // namespace qordex::cli
