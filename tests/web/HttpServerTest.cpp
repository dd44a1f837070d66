// `qordex-cli http-server` driven the way its users drive it: curl, wget,
// Python's http.client and email parser, ab and h2load, and raw sockets that
// send what browsers never would (traversal, broken framing, endless or slow
// heads, pipelined requests).

#include "support/Process.h"
#include "support/TestData.h"

#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

using namespace qordex::test;

namespace {

// One server process over a fresh folder.
class ServerProcess {
public:
    explicit ServerProcess(const std::string& root, std::vector<std::string> extra = {}) {
        port_ = FreeTcpPort();
        std::vector<std::string> argv = {BinPath("qordex-cli"), "http-server", "--root", root,
                                         "--addr", "127.0.0.1", "--port", std::to_string(port_)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<Background>(argv);
        ok_ = WaitForOutput(*proc_, "Server started", 20000);
    }
    bool Ok() const { return ok_; }
    int Port() const { return port_; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Gives tests the Background to read the request log from, to signal and to wait on; valid as
    // long as this object.
    Background& Proc() { return *proc_; }

private:
    int port_ = 0;
    bool ok_ = false;
    std::unique_ptr<Background> proc_;
};

// Returns -1, having closed the socket, when the connect fails, so callers check the result before
// use.
int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(std::uint16_t(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may write less than asked; MSG_NOSIGNAL turns a write to a closed connection
// into an error return instead of a SIGPIPE. A zero or negative send ends it with false.
bool SendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// Reads until the server closes (or `timeoutMs` passes without a byte).
std::string ReadToEnd(int fd, int timeoutMs = 30000) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The timeout restarts with every read, so a server that keeps trickling data holds this
        // loop past timeoutMs in total; silence and close both end it, without telling which.
        if (::poll(&p, 1, timeoutMs) <= 0)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, std::size_t(n));
    }
    return out;
}

// Sends `request` on a new connection and returns all the server answers.
std::string Exchange(int port, const std::string& request) {
    // A failed connect returns the text "connect failed", never an empty answer, so status checks
    // fail with that text in their message.
    const int fd = Connect(port);
    if (fd < 0)
        return "connect failed";
    SendAll(fd, request);
    std::string out = ReadToEnd(fd);
    ::close(fd);
    return out;
}

// Reads until the server closes; false when it kept the connection open
// for `timeoutMs` without a byte.
bool ReadUntilClosed(int fd, std::string& out, int timeoutMs = 20000) {
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Unlike ReadToEnd, this one tells the endings apart: silence for timeoutMs gives false,
        // while a close or a recv error gives true, with what arrived so far in out.
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
        out.append(buf, std::size_t(n));
    }
}

// A header value of an answer ("" when absent).
std::string HeaderOf(const std::string& answer, const std::string& name) {
    // The key starts with CRLF, so the status line never matches; a match past the first blank
    // line, inside the body, counts as absent. The match is case-sensitive, so "Content-type" is
    // not found as "Content-Type".
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = answer.find(key);
    if (at == std::string::npos || at > answer.find("\r\n\r\n"))
        return {};
    const std::size_t end = answer.find("\r\n", at + key.size());
    return answer.substr(at + key.size(), end - at - key.size());
}

// The whole answer when it holds no CRLF, and empty for an empty answer.
std::string StatusLine(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

std::string BodyOf(const std::string& answer) {
    const std::size_t p = answer.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : answer.substr(p + 4);
}

// Each test gets a fresh temporary folder with Root as the served root, test files inside it and
// decoys beside it.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path().toStdString() + "/Root";
        ::mkdir(root_.c_str(), 0755);
        ::mkdir((root_ + "/sub").c_str(), 0755);
        WriteFile(root_ + "/index.htm", "<html>home</html>\n");
        WriteFile(root_ + "/k.txt", std::string(1000, 'k'));
        // 3 * 1048576 + 7 = 3145735 bytes, the size the Python client test expects to read.
        big_ = RandomBytes(3 * 1024 * 1024 + 7, 11);
        WriteFile(root_ + "/big.bin", big_);
        std::string thousand;
        // Byte i of n.txt is the digit i % 10, so every range has a known text: bytes 10-19 read
        // "0123456789" and the last three "789".
        for (int i = 0; i < 1000; ++i)
            thousand += char('0' + i % 10);
        WriteFile(root_ + "/n.txt", thousand);
        // Neighbours that a broken containment check would let out.
        WriteFile(dir_.path().toStdString() + "/secret.txt", "SECRET");
        ::mkdir((dir_.path().toStdString() + "/root").c_str(), 0755);
        WriteFile(dir_.path().toStdString() + "/root/x", "SECRET");
        // Next to Root lie a folder differing only in case and a file sharing its name as a
        // prefix; inside Root, out.txt links to the outside secret and in.txt relatively to k.txt,
        // which the traversal table expects as 403 and 200.
        WriteFile(dir_.path().toStdString() + "/Root2", "SECRET");
        ::symlink((dir_.path().toStdString() + "/secret.txt").c_str(), (root_ + "/out.txt").c_str());
        ::symlink("k.txt", (root_ + "/in.txt").c_str());
    }
    // Removed with the fixture, along with everything a test wrote into it.
    QTemporaryDir dir_;
    std::string root_, big_;
};

// --show-headers makes the server log each request's headers under its entry, which the log regex
// below checks as "HDR1) Host: ..." beneath the first request.
TEST_F(HttpServerTest, CurlFetchesByteIdenticalAndTheLogShowsEachRequest) {
    ServerProcess srv(root_, {"--show-headers"});
    ASSERT_TRUE(srv.Ok());
    const std::string out = dir_.path().toStdString() + "/got.bin";
    auto r = qordex::test::Run({"curl", "-sS", "-o", out, srv.Url("/big.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(out) == big_);

    // HTTP/1.0, HEAD, a range, and several URLs over one kept connection.
    r = qordex::test::Run({"curl", "-sS", "--http1.0", srv.Url("/k.txt")});
    EXPECT_EQ(r.out, std::string(1000, 'k'));
    r = qordex::test::Run({"curl", "-sS", "-I", srv.Url("/big.bin")});
    EXPECT_NE(r.out.find("Content-Length: " + std::to_string(big_.size())), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Accept-Ranges: bytes"), std::string::npos);
    // Last-Modified must have the fixed GMT date shape: day name, two-digit day, month name,
    // four-digit year, time.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("Last-Modified: \\w{3}, \\d\\d \\w{3} \\d{4} "
                                                    "\\d\\d:\\d\\d:\\d\\d GMT")));
    r = qordex::test::Run({"curl", "-sS", "-r", "10-19", srv.Url("/n.txt")});
    EXPECT_EQ(r.out, "0123456789");
    r = qordex::test::Run({"curl", "-sS", "-v", "-H", "Connection: keep-alive", srv.Url("/k.txt"), srv.Url("/"),
             srv.Url("/n.txt")});
    // 1000 bytes of k.txt, then / served as index.htm ("<html>home</html>\n", 18 bytes), then 1000
    // of n.txt. The explicit keep-alive is needed because the server closes an HTTP/1.1 request
    // that lacks it.
    EXPECT_EQ(r.out.size(), 1000 + 18 + 1000u);
    EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;

    // Waiting for the last request's log line means all three are in the output before it is read
    // once.
    ASSERT_TRUE(WaitForOutput(srv.Proc(), "GET: /n.txt\n", 10000));
    const std::string log = srv.Proc().Output();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n   1 \| \d\d:\d\d:\d\d \| 127\.0\.0\.1 \| GET: /big\.bin\n     HDR1\) Host: 127\.0\.0\.1:\d+\n)")))
        << log;
    EXPECT_NE(log.find(" | HEAD: /big.bin"), std::string::npos);

    // SIGTERM ends it with the closing line.
    srv.Proc().Signal(SIGTERM);
    EXPECT_EQ(srv.Proc().Wait(20000), 0);
    EXPECT_NE(srv.Proc().Output().find("Server closed.\n"), std::string::npos);
}

// Rules the table fixes: "..", plain or percent-encoded, is 404; an encoded slash, backslash or
// NUL in the path is 400; "%252e" decodes once to a literal "%2e" and is 404; the folder's own
// filesystem path as target is 404; a target without a leading slash is 400. Links are judged by
// where they point, 403 outside and 200 inside.
TEST_F(HttpServerTest, TraversalTable) {
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    struct Case {
        std::string path;
        std::string status;
    } cases[] = {
        {"/../secret.txt", "404"},
        {"/%2e%2e/secret.txt", "404"},
        {"/..%2fsecret.txt", "400"},
        {"/..%5csecret.txt", "400"},
        {"/%252e%252e%252fsecret.txt", "404"},
        {"/k.txt%00.html", "400"},
        {dir_.path().toStdString() + "/secret.txt", "404"},
        {"/../root/x", "404"},
        {"/../Root2", "404"},
        {"/out.txt", "403"},
        {"/in.txt", "200"},
        {"relative", "400"},
    };
    for (const auto& c : cases) {
        const std::string a = Exchange(srv.Port(), "GET " + c.path + " HTTP/1.0\r\n\r\n");
        // The status is searched with spaces around it within the status line only, so the number
        // in a body or header cannot match.
        EXPECT_NE(StatusLine(a).find(" " + c.status + " "), std::string::npos) << c.path << ": " << a;
        EXPECT_EQ(a.find("SECRET"), std::string::npos) << c.path;
    }
}

TEST_F(HttpServerTest, RangesTable) {
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    struct Case {
        std::string range, status, contentRange, body;
    } cases[] = {
        {"bytes=0-9", "206", "bytes 0-9/1000", "0123456789"},
        {"bytes=-3", "206", "bytes 997-999/1000", "789"},
        {"bytes=995-", "206", "bytes 995-999/1000", "56789"},
        {"bytes=0-99999", "206", "bytes 0-999/1000", ""},
        {"bytes=-99999", "206", "bytes 0-999/1000", ""},
        {"bytes=2000-3000", "416", "bytes */1000", ""},
        {"bytes=abc", "200", "", ""},
        {"items=0-5", "200", "", ""},
    };
    for (const auto& c : cases) {
        const std::string a =
            Exchange(srv.Port(), "GET /n.txt HTTP/1.1\r\nHost: x\r\nRange: " + c.range + "\r\n\r\n");
        EXPECT_NE(StatusLine(a).find(" " + c.status + " "), std::string::npos) << c.range << a;
        if (!c.contentRange.empty()) {
            EXPECT_NE(a.find("Content-Range: " + c.contentRange + "\r\n"), std::string::npos) << a;
        }
        if (!c.body.empty()) {
            EXPECT_EQ(BodyOf(a), c.body) << c.range;
        }
        // A 416 must state a zero length and send nothing, or the kept connection would read its
        // body as the next answer.
        if (c.status == "416") {
            EXPECT_NE(a.find("Content-Length: 0\r\n"), std::string::npos);
            EXPECT_EQ(BodyOf(a), "");
        }
        // Only 206 answers could be multipart, and none of these single ranges may be.
        if (c.status != "206") {
            EXPECT_EQ(a.find("Content-Type: multipart"), std::string::npos);
        }
    }
    // A kept connection goes on after a 416.
    const std::string two = Exchange(
        srv.Port(), "GET /n.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nRange: bytes=5000-\r\n\r\n"
                    "GET /k.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(two.find(" 416 "), std::string::npos);
    EXPECT_NE(two.find(std::string(1000, 'k')), std::string::npos) << two;
}

// http.client reads each answer by its framing, so a wrong length on the kept connection would
// corrupt the answer after it. The range "0-0,-1" asks for two parts, which must come as multipart
// that the email parser splits, each with its own Content-Range; HEAD must report 1000 and carry
// no body.
TEST_F(HttpServerTest, PythonClientsReadExactBytesAndMultipartRanges) {
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    const std::string script = R"(
import http.client, sys, email, email.policy
port = int(sys.argv[1])
c = http.client.HTTPConnection('127.0.0.1', port, timeout=30)
c.request('GET', '/big.bin', headers={'Connection': 'keep-alive'})
r = c.getresponse(); body = r.read()
print('big', r.status, len(body), open(sys.argv[2], 'rb').read() == body)
c.request('GET', '/n.txt', headers={'Range': 'bytes=0-0,-1', 'Connection': 'keep-alive'})
r = c.getresponse(); body = r.read()
ct = r.getheader('Content-Type')
msg = email.message_from_bytes(b'Content-Type: ' + ct.encode() + b'\r\n\r\n' + body, policy=email.policy.default)
parts = [(p['Content-Range'], p.get_payload(decode=True)) for p in msg.iter_parts()]
print('multi', r.status, parts)
c.request('HEAD', '/k.txt', headers={'Connection': 'close'})
r = c.getresponse()
print('head', r.status, r.getheader('Content-Length'), repr(r.read()))
)";
    // The script gets the port and the path of big.bin, and compares the body with the file on
    // disk itself.
    const auto r = qordex::test::Run({"/usr/bin/python3", "-c", script, std::to_string(srv.Port()), root_ + "/big.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("big 200 3145735 True"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("multi 206 [('bytes 0-0/1000', b'0'), ('bytes 999-999/1000', b'9')]"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("head 200 1000 b''"), std::string::npos) << r.out;
}

TEST_F(HttpServerTest, KeepAliveRulesAndPipelining) {
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    // HTTP/1.1 without "Connection:" is answered with Close and closed.
    std::string a = Exchange(srv.Port(), "GET /k.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(a.find("Connection: Close\r\n"), std::string::npos);
    EXPECT_EQ(BodyOf(a).size(), 1000u);
    // Pipelined requests, one of them a GET with a body that must not be
    // read as a request, are answered in order on one connection.
    a = Exchange(srv.Port(),
                 "GET /n.txt HTTP/1.0\r\nConnection: keep-alive\r\nRange: bytes=0-2\r\n\r\n"
                 "GET /n.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nContent-Length: 20\r\n\r\n"
                 "GET /k.txt HTTP/1.1\n"
                 "DELETE /n.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
                 "GET /index.htm HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // "GET /k.txt HTTP/1.1\n" is exactly 20 bytes, the Content-Length of the request before it, so
    // it is consumed as that body; next comes the DELETE, answered 501, then index.htm with close.
    // The answers must come 206, 200, 501, home page, and "k.txt" must appear in none of them.
    const std::size_t p1 = a.find(" 206 "), p2 = a.find(" 200 OK"), p3 = a.find(" 501 Unimplemented"),
                      p4 = a.find("<html>home</html>");
    EXPECT_TRUE(p1 < p2 && p2 < p3 && p3 < p4 && p4 != std::string::npos) << a;
    EXPECT_EQ(a.find("k.txt"), std::string::npos) << a;
    EXPECT_NE(a.find("501 Unimplemented"), std::string::npos);
}

TEST_F(HttpServerTest, PostFramingAndTheFormExample) {
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    // /Form decodes the urlencoded Name field, '+' to a space and each %XX to its byte, and
    // HTML-escapes it before echoing it with the client's address; a POST to any other path is
    // 404.
    auto r = qordex::test::Run({"curl", "-sS", "-d", "Name=Ann+Lee%3Cb%3E&x=1", srv.Url("/Form")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("<P>Ann Lee&lt;b&gt; from 127.0.0.1</P>"), std::string::npos) << r.out;
    r = qordex::test::Run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-d", "a=1", srv.Url("/other")});
    EXPECT_EQ(r.out, "404");

    // A POST without Content-Length, chunked or not, is 411; a negative, non-numeric or repeated
    // Content-Length is 400; 2000000 is too large and is 413, answered although none of that body
    // is sent.
    struct Case {
        std::string request, status;
    } cases[] = {
        {"POST /Form HTTP/1.1\r\nHost: x\r\n\r\n", "411"},
        {"POST /Form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nName=\r\n0\r\n\r\n", "411"},
        {"POST /Form HTTP/1.1\r\nHost: x\r\nContent-Length: -4\r\n\r\n", "400"},
        {"POST /Form HTTP/1.1\r\nHost: x\r\nContent-Length: 4x\r\n\r\n", "400"},
        {"POST /Form HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n", "400"},
        {"POST /Form HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", "413"},
    };
    for (const auto& c : cases) {
        const std::string a = Exchange(srv.Port(), c.request);
        EXPECT_NE(StatusLine(a).find(" " + c.status + " "), std::string::npos) << c.request << a;
    }
    // A kept connection survives a POST, an accepted one and a refused one.
    const std::string a = Exchange(srv.Port(),
                                   "POST /Form HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nContent-Length: 8\r\n\r\nName=Bob"
                                   "POST /nope HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nGET"
                                   "GET /k.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // "Name=Bob" is 8 bytes and "GET" 3, so each body ends exactly where the next request begins;
    // the 404 to /nope must still consume its 3 bytes, or "GET" would be read in front of the next
    // request line.
    const std::size_t bob = a.find("Bob from"), nf = a.find(" 404 "), k = a.find(std::string(1000, 'k'));
    EXPECT_TRUE(bob < nf && nf < k && k != std::string::npos) << a;
    // The server log shows a POST's body on its own "Data:" line.
    ASSERT_TRUE(WaitForOutput(srv.Proc(), "     Data: 'Name=Bob'", 10000));
}

TEST_F(HttpServerTest, VariablesPageEscapesWhatTheClientSent) {
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    // The variables page, reached here as /a/VARIABLES, echoes request values; the User-Agent and
    // query carry markup, and the raw "<script>" must appear nowhere in the page.
    const auto r = qordex::test::Run({"curl", "-sS", "-A", "<script>x</script>", srv.Url("/a/VARIABLES?q=<i>")});
    EXPECT_NE(r.out.find("REQUEST_METHOD: GET<br>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("HTTP_USER_AGENT: &lt;script&gt;x&lt;/script&gt;<br>"), std::string::npos);
    EXPECT_EQ(r.out.find("<script>"), std::string::npos);
}

TEST_F(HttpServerTest, BasicAndDigestAuthentication) {
    for (const std::string kind : {"basic", "digest"}) {
        // One server per scheme; curl is held to that scheme with --basic or --digest, and only
        // its %{http_code} output is compared.
        ServerProcess srv(root_, {"--auth", kind, "--user", "ann:s3cret"});
        ASSERT_TRUE(srv.Ok());
        const std::string flag = kind == "basic" ? "--basic" : "--digest";
        auto code = [&](std::vector<std::string> extra) {
            std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", flag};
            argv.insert(argv.end(), extra.begin(), extra.end());
            argv.push_back(srv.Url("/k.txt"));
            return qordex::test::Run(argv, {}, 30000).out;
        };
        EXPECT_EQ(code({"-u", "ann:s3cret"}), "200") << kind;
        EXPECT_EQ(code({"-u", "ann:wrong"}), "401") << kind;
        EXPECT_EQ(code({"-u", "bob:s3cret"}), "401") << kind;
        EXPECT_EQ(code({}), "401") << kind;
        // Both servers answer a fixed Basic header with 401 and offer Basic Realm=qordex; the
        // digest server must offer its Digest challenge as well.
        const std::string a = Exchange(srv.Port(), "GET /k.txt HTTP/1.0\r\nAuthorization: Basic Ym9iOg==\r\n\r\n");
        EXPECT_NE(StatusLine(a).find(" 401 "), std::string::npos) << a;
        EXPECT_NE(a.find("WWW-Authenticate: Basic Realm=qordex\r\n"), std::string::npos);
        if (kind == "digest") {
            // The challenge must carry qop "auth", a nonce in the base64 alphabet and an opaque of
            // 34 letters or digits.
            EXPECT_TRUE(std::regex_search(a, std::regex("WWW-Authenticate: Digest realm=qordex, qop=\"auth\", "
                                                        "nonce=\"[A-Za-z0-9+/=]+\", opaque=\"[A-Za-z0-9]{34}\"\r\n")))
                << a;
        }
    }
}

TEST_F(HttpServerTest, HostileClientsAreClosedWhileOthersAreServed) {
    ServerProcess srv(root_, {"--timeout", "2"});
    ASSERT_TRUE(srv.Ok());
    // A slow head: one line, then nothing.
    const int slow = Connect(srv.Port());
    SendAll(slow, "GET /k.txt HTTP/1.1\r\nHost: x\r\n");
    // An endless header line and ten thousand short header lines.
    const int endless = Connect(srv.Port());
    SendAll(endless, "GET /k.txt HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a'));
    const int many = Connect(srv.Port());
    std::string lines = "GET /k.txt HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 10000; ++i)
        lines += "A: b\r\n";
    SendAll(many, lines);
    // An idle connection that never says anything.
    const int idle = Connect(srv.Port());

    const auto r = qordex::test::Run({"curl", "-sS", srv.Url("/k.txt")});
    EXPECT_EQ(r.out, std::string(1000, 'k'));

    EXPECT_NE(StatusLine(ReadToEnd(endless)).find(" 431 "), std::string::npos);
    EXPECT_NE(StatusLine(ReadToEnd(many)).find(" 431 "), std::string::npos);
    EXPECT_NE(StatusLine(ReadToEnd(slow)).find(" 408 "), std::string::npos);
    // Silent from its accept on: told so too.
    EXPECT_NE(StatusLine(ReadToEnd(idle)).find(" 408 "), std::string::npos);
    for (int fd : {slow, endless, many, idle})
        ::close(fd);
}

// A head that never ends, each byte well inside the timeout: the timeout
// counts from the accept, so the byte-a-while client is cut all the same.
TEST_F(HttpServerTest, AHeadDrippedFasterThanTheTimeoutStillEndsAtIt) {
    ServerProcess srv(root_, {"--timeout", "2"});
    ASSERT_TRUE(srv.Ok());
    const int fd = Connect(srv.Port());
    ASSERT_GE(fd, 0);
    // 38 bytes of head; after them the loop sends 'a', so the header value grows and the line
    // never ends.
    const std::string head = "GET /k.txt HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    std::string got;
    // 200 bytes, one each 200 ms: forty seconds, twenty times the timeout.
    for (std::size_t i = 0; i < 200 && got.empty(); ++i) {
        const char c = i < head.size() ? head[i] : 'a';
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1)
            break;
        pollfd p{fd, POLLIN, 0};
        // The 200 ms poll is both the pace and the check: any readable data or a close stops the
        // drip.
        if (::poll(&p, 1, 200) > 0)
            break;
    }
    // Stop sending once the server spoke, so that no reset overtakes its answer.
    EXPECT_TRUE(ReadUntilClosed(fd, got)) << "still open after forty seconds of drip";
    ::close(fd);
    // A 408 must arrive, and a normal request right after must still be served.
    EXPECT_NE(StatusLine(got).find(" 408 "), std::string::npos) << got;
    const auto r = qordex::test::Run({"curl", "-sS", srv.Url("/k.txt")});
    EXPECT_EQ(r.out, std::string(1000, 'k'));
}

TEST_F(HttpServerTest, FifoAndDirectoriesWithoutListingAre404) {
    // A FIFO exists before the server starts; opening one for reading would wait for a writer, and
    // it must be 404 like a folder without listing and a missing file.
    ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    for (const char* path : {"/pipe", "/sub/", "/missing"}) {
        const std::string a = Exchange(srv.Port(), std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
        EXPECT_NE(StatusLine(a).find(" 404 "), std::string::npos) << path << a;
    }
    // Named without its slash, a folder is first sent to its slashed name.
    const std::string moved = Exchange(srv.Port(), "GET /sub HTTP/1.0\r\n\r\n");
    EXPECT_NE(StatusLine(moved).find(" 301 "), std::string::npos) << moved;
    // The path must come back HTML-escaped in the 404 page.
    const std::string a = Exchange(srv.Port(), "GET /<b> HTTP/1.0\r\n\r\n");
    EXPECT_NE(a.find("The requested URL /&lt;b&gt; was not found"), std::string::npos) << a;
}

TEST_F(HttpServerTest, ListingsServeAwkwardNamesToWget) {
    // Names with a space, '&', '%', '#', '<' and a leading dot: listing links must percent-encode
    // them and link text must escape them, so "x&y.txt" links as x%26y.txt and shows as
    // x&amp;y.txt. The listing must also contain "-rw-h".
    const char* names[] = {"a b.txt", "x&y.txt", "50%.txt", "h#1.txt", "lt<.txt", ".hidden"};
    ::mkdir((root_ + "/d e").c_str(), 0755);
    for (const char* n : names)
        WriteFile(root_ + "/d e/" + n, std::string("file ") + n);
    ::unlink((root_ + "/index.htm").c_str());
    ServerProcess srv(root_, {"--dir-list"});
    ASSERT_TRUE(srv.Ok());
    const auto list = qordex::test::Run({"curl", "-sS", srv.Url("/d%20e/")});
    EXPECT_NE(list.out.find("HREF=\"/d%20e/x%26y.txt\">x&amp;y.txt</A>"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("[To Parent Directrory]"), std::string::npos);
    EXPECT_NE(list.out.find("-rw-h"), std::string::npos);
    if (!HasProgram("wget"))
        GTEST_SKIP() << "wget is not installed";
    const std::string into = dir_.path().toStdString() + "/mirror";
    // wget -r -np -nH mirrors the folder under into, making "d e" from the decoded URL; each file
    // must come back with its own content, so every link resolved to the right file.
    const auto r = qordex::test::Run({"wget", "-q", "-r", "-np", "-nH", "-P", into, srv.Url("/d%20e/")}, {}, 60000);
    for (const char* n : names)
        EXPECT_EQ(ReadFile(into + "/d e/" + n), std::string("file ") + n) << n << r.err;
}

TEST_F(HttpServerTest, SparseFiveGigabyteFile) {
    const std::string path = root_ + "/huge.bin";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 5 * 1073741824 = 5368709120 bytes, past 2^32, so sizes and offsets must stay 64-bit;
    // ftruncate leaves the file sparse and only "END" fills bytes 5368709117 to 5368709119.
    const long long size = 5LL * 1024 * 1024 * 1024;
    if (::ftruncate(fd, size) != 0 || ::pwrite(fd, "END", 3, size - 3) != 3) {
        ::close(fd);
        GTEST_SKIP() << "no room for a sparse file";
    }
    ::close(fd);
    ServerProcess srv(root_, {"--dir-list"});
    ASSERT_TRUE(srv.Ok());
    std::string a = Exchange(srv.Port(), "HEAD /huge.bin HTTP/1.0\r\n\r\n");
    EXPECT_NE(a.find("Content-Length: 5368709120\r\n"), std::string::npos) << a;
    a = Exchange(srv.Port(), "GET /huge.bin HTTP/1.0\r\nRange: bytes=-3\r\n\r\n");
    EXPECT_NE(a.find("Content-Range: bytes 5368709117-5368709119/5368709120"), std::string::npos) << a;
    EXPECT_EQ(BodyOf(a), "END");
    ::unlink((root_ + "/index.htm").c_str());
    a = Exchange(srv.Port(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(a.find(">5368709120</TD>"), std::string::npos) << a;
}

TEST_F(HttpServerTest, TooManyClientsGetTheBusyBanner) {
    // With --max-clients 1 only a request being served holds the one place, not a connection.
    ServerProcess srv(root_, {"--max-clients", "1"});
    ASSERT_TRUE(srv.Ok());
    // Idle and silent connections hold no place: many of them, and a kept
    // one that was served, leave room for the next request.
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i)
        idle.push_back(Connect(srv.Port()));
    const std::string kept = Exchange(srv.Port(), "GET /k.txt HTTP/1.0\r\n\r\n");
    EXPECT_NE(StatusLine(kept).find(" 200 "), std::string::npos) << kept;
    // A request whose body is still on its way holds the one place.
    const int first = Connect(srv.Port());
    // "Name=" is 5 of the 100 announced bytes; the other 95 are sent after the busy check and
    // complete the body exactly.
    SendAll(first, "POST /Form HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nName=");
    // Waiting for the server's log line of the POST makes sure it holds the place before the next
    // request arrives.
    ASSERT_TRUE(WaitForOutput(srv.Proc(), "POST: /Form", 20000));
    const std::string busy = Exchange(srv.Port(), "GET /k.txt HTTP/1.0\r\n\r\n");
    // The busy answer is fixed text; its length 33 is that of "Server overloaded. Retry
    // later.\r\n".
    EXPECT_EQ(busy, "HTTP/1.0 503 Service Unavailable\r\nContent-type: text/plain\r\n"
                    "Content-length: 33\r\n\r\nServer overloaded. Retry later.\r\n");
    // Once its answer is out, the place is free again.
    SendAll(first, std::string(95, 'x'));
    EXPECT_NE(ReadToEnd(first).find(" 200 OK"), std::string::npos);
    const std::string after = Exchange(srv.Port(), "GET /k.txt HTTP/1.0\r\n\r\n");
    EXPECT_NE(StatusLine(after).find(" 200 "), std::string::npos) << after;
    ::close(first);
    for (int fd : idle)
        ::close(fd);
}

TEST_F(HttpServerTest, WithoutAClientLimitEachAddressHasItsCap) {
    // --max-clients 0 leaves --max-per-addr 2 the only cap, and every connection here comes from
    // 127.0.0.1. Each POST announces 10 body bytes but sends only the 5 of "Name=".
    ServerProcess srv(root_, {"--max-clients", "0", "--max-per-addr", "2"});
    ASSERT_TRUE(srv.Ok());
    // Two requests of this address wait for their bodies: the third is one too many.
    std::vector<int> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(Connect(srv.Port()));
        SendAll(waiting.back(), "POST /Form HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nName=");
    }
    // "   2 | " starts the log line of the second request, so both POSTs are in before the third
    // request.
    ASSERT_TRUE(WaitForOutput(srv.Proc(), "   2 | ", 20000));
    const std::string busy = Exchange(srv.Port(), "GET /k.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(busy), "HTTP/1.0 503 Service Unavailable") << busy;
    ::close(waiting.back());
    waiting.pop_back();
    // One place came free with the closed connection.
    std::string a;
    // The place frees only once the server notices the close, so the request is retried for up to
    // 10 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (StatusLine(a) != "HTTP/1.0 200 OK" && std::chrono::steady_clock::now() < deadline)
        a = Exchange(srv.Port(), "GET /k.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(a), "HTTP/1.0 200 OK") << a;
    for (int fd : waiting)
        ::close(fd);
}

TEST_F(HttpServerTest, ALowDescriptorLimitIsRaisedToTheHardOne) {
    // Started with a soft limit of 40 descriptors, the server still holds
    // 60 kept connections at once and answers each of them.
    const int port = FreeTcpPort();
    // ulimit -Sn 40 lowers only the soft limit, and exec hands it to the server; 60 kept
    // connections need more descriptors than 40, so all are served only if the server raises its
    // soft limit.
    Background proc({"/bin/sh", "-c",
                     "ulimit -Sn 40 && exec " + BinPath("qordex-cli") + " http-server --root " + root_ +
                         " --addr 127.0.0.1 --port " + std::to_string(port) + " --max-clients 0"});
    ASSERT_TRUE(WaitForOutput(proc, "Server started", 20000));
    std::vector<int> fds;
    for (int i = 0; i < 60; ++i) {
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        SendAll(fd, "GET /k.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
        fds.push_back(fd);
    }
    int answered = 0;
    for (int fd : fds) {
        std::string got;
        char buf[4096];
        // Reads each connection until k.txt's 1000 'k' bytes appear or 20000 pass in silence; a
        // connection counts as answered only with the whole body.
        while (got.size() < 1000 || got.find(std::string(1000, 'k')) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, std::size_t(n));
        }
        answered += got.find(std::string(1000, 'k')) != std::string::npos;
        ::close(fd);
    }
    EXPECT_EQ(answered, 60);
}

TEST_F(HttpServerTest, LoadToolsWithPipeliningAndKeepAlive) {
    // --max-clients 0 removes the total limit for the load tools. Each tool runs only when
    // installed: h2load sends 400 requests over 4 connections with 4 outstanding on each; ab -k
    // sends 400 over 8, and all 400 must be keep-alive requests.
    ServerProcess srv(root_, {"--max-clients", "0", "--backlog", "128"});
    ASSERT_TRUE(srv.Ok());
    if (HasProgram("h2load")) {
        const auto r = qordex::test::Run({"h2load", "--h1", "-n", "400", "-c", "4", "-m", "4", "-H", "Connection: keep-alive",
                                srv.Url("/k.txt")}, {}, 120000);
        EXPECT_NE(r.out.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("400 2xx"), std::string::npos) << r.out;
    }
    if (HasProgram("ab")) {
        const auto r = qordex::test::Run({"ab", "-k", "-n", "400", "-c", "8", srv.Url("/k.txt")}, {}, 120000);
        EXPECT_NE(r.out.find("Failed requests:        0"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Keep-Alive requests:    400"), std::string::npos) << r.out;
    }
}

// Status 2 for usage errors: no root, a missing folder, --auth without --user, an unknown scheme,
// a count that is not a number, an unknown flag; --help exits 0.
TEST(HttpServerCli, UsageAndPortErrors) {
    QTemporaryDir dir;
    const std::string cli = BinPath("qordex-cli");
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"http-server"}, 2},
        {{"http-server", "--root", "/nonexistent-folder"}, 2},
        {{"http-server", "--root", dir.path().toStdString(), "--auth", "basic"}, 2},
        {{"http-server", "--root", dir.path().toStdString(), "--auth", "ntlm", "--user", "a:b"}, 2},
        {{"http-server", "--root", dir.path().toStdString(), "--max-clients", "x"}, 2},
        {{"http-server", "--root", dir.path().toStdString(), "--bogus"}, 2},
        {{"http-server", "--help"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {cli};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(qordex::test::Run(argv).status, c.status) << testing::PrintToString(c.args);
    }
    // A port already taken.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    const auto r = qordex::test::Run({cli, "http-server", "--root", dir.path().toStdString(), "--addr", "127.0.0.1",
                        "--port", std::to_string(ntohs(sin.sin_port))});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error 10048"), std::string::npos) << r.err;
    ::close(fd);
}

TEST_F(HttpServerTest, RequestsThatCouldBeSmuggledAreRefusedAndClosed) {
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    // Each carries a second request in what a lenient reader takes for a
    // body; it must never be answered.
    const std::string smuggled = "GET /k.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    // Whitespace before the colon, by space or tab, a line folded onto the one before, and a line
    // with no colon. Each must get one 400 and a close, so the GET that follows is never answered.
    const std::string cases[] = {
        "POST /nope HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nContent-Length : 32\r\n\r\n",
        "POST /nope HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nContent-Length\t: 32\r\n\r\n",
        "POST /nope HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nX-A: 1\r\n Content-Length: 32\r\n\r\n",
        "GET /n.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nX-Folded: a\r\n\tb\r\n\r\n",
        "GET /n.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nno colon\r\n\r\n",
    };
    for (const std::string& c : cases) {
        const int fd = Connect(srv.Port());
        SendAll(fd, c + smuggled);
        std::string a;
        EXPECT_TRUE(ReadUntilClosed(fd, a)) << c;
        ::close(fd);
        EXPECT_EQ(StatusLine(a), "HTTP/1.1 400 Bad Request") << c;
        EXPECT_EQ(a.find("kkkk"), std::string::npos) << c;
        // The search starts at offset 5, past the "HTTP/" of the first status line.
        EXPECT_EQ(a.find("HTTP/", 5), std::string::npos) << "a second answer: " << a;
    }
}

TEST_F(HttpServerTest, HostLinesTargetFormsAndVersions) {
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    // HTTP/1.1 needs exactly one Host; 1.0 may omit it but not repeat it; an absolute target needs
    // no Host and wins over a differing one; versions above 1.1 are 505, answered in HTTP/1.1; any
    // protocol other than HTTP is 400. A 400 keeps the request's version when it is 1.0 or 1.1.
    struct Case {
        std::string request, status;
    } cases[] = {
        {"GET /k.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /k.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /k.txt HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET /k.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        {"GET /k.txt HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET http://example.org/k.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET http://example.org:81/k.txt HTTP/1.1\r\nHost: other\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /k.txt HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"GET /k.txt HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"GET /k.txt HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"GET /k.txt SPDY/3\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        const std::string a = Exchange(srv.Port(), c.request);
        EXPECT_EQ(StatusLine(a), c.status) << c.request;
        // No answer may claim HTTP/2, whatever the request said.
        EXPECT_EQ(a.find("HTTP/2"), std::string::npos) << a;
        if (c.status.find(" 200 ") != std::string::npos) {
            EXPECT_EQ(BodyOf(a), std::string(1000, 'k')) << c.request;
        }
    }
    // The target's host is the one the server variables name.
    const std::string v =
        Exchange(srv.Port(), "GET http://example.org:81/Variables HTTP/1.1\r\nHost: other\r\n\r\n");
    EXPECT_NE(v.find("REMOTE_HOST: example.org:81<br>"), std::string::npos) << v;
}

TEST_F(HttpServerTest, RefusedBodiesEndTheConnectionRightAfterTheAnswer) {
    // A long timeout: a connection held open would show here as no end at all.
    ServerProcess srv(root_, {"--timeout", "120"});
    ASSERT_TRUE(srv.Ok());
    const std::string body(5000, 'b');
    // A PUT is 501 on an existing file or a new one, a POST to a static file 404. Each answer must
    // close the connection, also when the request asked no close, since the unread 5000-byte body
    // would otherwise be read as the next request.
    struct Case {
        std::string request, status;
    } cases[] = {
        {"PUT /k.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5000\r\n\r\n" + body,
         " 501 "},
        {"PUT /new.txt HTTP/1.0\r\nContent-Length: 5000\r\n\r\n" + body, " 501 "},
        {"POST /k.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + body, " 404 "},
        // Sent before its body, the answer still ends the connection.
        {"POST /k.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5000\r\n\r\n", " 404 "},
    };
    for (const auto& c : cases) {
        const int fd = Connect(srv.Port());
        SendAll(fd, c.request);
        std::string a;
        EXPECT_TRUE(ReadUntilClosed(fd, a)) << c.request.substr(0, 30) << " kept open";
        ::close(fd);
        EXPECT_NE(StatusLine(a).find(c.status), std::string::npos) << a;
        EXPECT_NE(a.find("Connection: Close\r\n"), std::string::npos) << a;
    }
}

TEST_F(HttpServerTest, ConditionalRequestsOfDownloaders) {
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    const std::string file = root_ + "/n.txt";
    // A time well in the past, so that dates are strong validators.
    utimbuf past{1600000000, 1600000000};
    // The file's time is set before the HEAD, so the ETag and Last-Modified read from it are the
    // validators the table uses.
    ASSERT_EQ(::utime(file.c_str(), &past), 0);
    const std::string head = Exchange(srv.Port(), "HEAD /n.txt HTTP/1.0\r\n\r\n");
    const std::string etag = HeaderOf(head, "ETag");
    const std::string date = HeaderOf(head, "Last-Modified");
    ASSERT_FALSE(etag.empty()) << head;
    EXPECT_EQ(date, "Sun, 13 Sep 2020 12:26:40 GMT");
    // If-None-Match with any listed tag, or If-Modified-Since equal to the file's date, gives 304;
    // an older If-Unmodified-Since or a non-matching If-Match gives 412; If-Range grants the range
    // only when its tag or date matches, else the whole file comes with 200.
    struct Case {
        std::string extra, status, body;
    } cases[] = {
        {"If-None-Match: " + etag, "HTTP/1.0 304 Not Modified", ""},
        {"If-None-Match: \"other\", " + etag, "HTTP/1.0 304 Not Modified", ""},
        {"If-None-Match: \"other\"", "HTTP/1.0 200 OK", "0123456789"},
        {"If-Modified-Since: " + date, "HTTP/1.0 304 Not Modified", ""},
        {"If-Modified-Since: Sat, 12 Sep 2020 00:00:00 GMT", "HTTP/1.0 200 OK", "0123456789"},
        {"If-Unmodified-Since: Sat, 12 Sep 2020 00:00:00 GMT", "HTTP/1.0 412 Precondition Failed", ""},
        {"If-Unmodified-Since: " + date, "HTTP/1.0 200 OK", "0123456789"},
        {"If-Match: \"other\"", "HTTP/1.0 412 Precondition Failed", ""},
        {"Range: bytes=10-19\r\nIf-Range: " + etag, "HTTP/1.0 206 Partial Content", "0123456789"},
        {"Range: bytes=10-19\r\nIf-Range: " + date, "HTTP/1.0 206 Partial Content", "0123456789"},
        {"Range: bytes=10-19\r\nIf-Range: \"old\"", "HTTP/1.0 200 OK", "0123456789"},
        {"Range: bytes=10-19\r\nIf-Range: Sat, 12 Sep 2020 00:00:00 GMT", "HTTP/1.0 200 OK", "0123456789"},
    };
    for (const auto& c : cases) {
        const std::string a = Exchange(srv.Port(), "GET /n.txt HTTP/1.0\r\n" + c.extra + "\r\n\r\n");
        EXPECT_EQ(StatusLine(a), c.status) << c.extra;
        // A 304 must carry no body but the same ETag; a 200 is checked by its 1000-byte length
        // alone, since the table's body text is that of the range.
        if (c.status.find(" 304 ") != std::string::npos) {
            EXPECT_EQ(BodyOf(a), "") << c.extra;
            EXPECT_EQ(HeaderOf(a, "ETag"), etag);
        } else if (c.status.find(" 200 ") != std::string::npos) {
            EXPECT_EQ(BodyOf(a).size(), 1000u) << c.extra;
        } else if (!c.body.empty()) {
            EXPECT_EQ(BodyOf(a), c.body) << c.extra;
        }
    }

    // curl -z with the server's own date: nothing to fetch; an older one: the file.
    const std::string out = dir_.path().toStdString() + "/curl.out";
    auto r = qordex::test::Run(
        {"curl", "-sS", "-o", out, "-w", "%{http_code}", "-z", date, srv.Url("/n.txt")});
    EXPECT_EQ(r.out, "304") << r.err;
    r = qordex::test::Run({"curl", "-sS", "-o", out, "-w", "%{http_code}", "-z",
                           "Sat, 12 Sep 2020 00:00:00 GMT", srv.Url("/n.txt")});
    EXPECT_EQ(r.out, "200") << r.err;
    // curl -C - goes on where a cut copy ends.
    WriteFile(out, ReadFile(file).substr(0, 600));
    r = qordex::test::Run({"curl", "-sS", "-C", "-", "-o", out, srv.Url("/n.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(out), ReadFile(file));

    // wget -N: fetched once, not again while unchanged, again once rewritten.
    if (!HasProgram("wget"))
        GTEST_SKIP() << "wget is not installed";
    const std::string into = dir_.path().toStdString() + "/wget";
    ::mkdir(into.c_str(), 0755);
    r = qordex::test::Run({"wget", "-N", "-P", into, srv.Url("/n.txt")}, {}, 30000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(into + "/n.txt"), ReadFile(file));
    r = qordex::test::Run({"wget", "-N", "-P", into, srv.Url("/n.txt")}, {}, 30000);
    EXPECT_EQ(r.status, 0) << r.err;
    // The second wget -N must meet a 304, shown in its stderr, and leave the copy alone.
    EXPECT_NE(r.err.find("304"), std::string::npos) << r.err;
    const std::string rewritten(1000, 'R');
    WriteFile(file, rewritten);
    // The rewritten file's time is later than before, so the third wget -N must fetch it again.
    utimbuf later{1700000000, 1700000000};
    ASSERT_EQ(::utime(file.c_str(), &later), 0);
    r = qordex::test::Run({"wget", "-N", "-P", into, srv.Url("/n.txt")}, {}, 30000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(into + "/n.txt"), rewritten);

    // A range asked with the old file's tag gets the whole new file, never
    // its bytes 600 on spliced onto the old start.
    const std::string a = Exchange(srv.Port(), "GET /n.txt HTTP/1.0\r\nRange: bytes=600-\r\nIf-Range: " +
                                                   etag + "\r\n\r\n");
    EXPECT_EQ(StatusLine(a), "HTTP/1.0 200 OK");
    EXPECT_EQ(BodyOf(a), rewritten);
    // This cut copy is 600 '0' bytes, so a spliced result would be recognisable from its first 600
    // bytes.
    WriteFile(out, std::string(600, '0'));
    r = qordex::test::Run(
        {"curl", "-sS", "-C", "-", "-H", "If-Range: " + etag, "-o", out, srv.Url("/n.txt")});
    EXPECT_NE(ReadFile(out), std::string(600, '0') + rewritten.substr(600)) << "spliced";
}

TEST_F(HttpServerTest, AFolderWithoutItsSlashIsRelocated) {
    WriteFile(root_ + "/sub/index.htm", "<a href=\"page.htm\">page</a>");
    WriteFile(root_ + "/sub/page.htm", "the page");
    ::mkdir((root_ + "/bare").c_str(), 0755);
    ServerProcess srv(root_, {"--dir-list"});
    ASSERT_TRUE(srv.Ok());
    // A relocation keeps the query, so /sub?a=1 moves to /sub/?a=1, and HEAD is relocated too;
    // slashed folders and / are served with 200 and no Location.
    struct Case {
        std::string request, status, location;
    } cases[] = {
        {"GET /sub HTTP/1.0\r\n\r\n", "HTTP/1.0 301 Moved Permanently", "/sub/"},
        {"GET /sub?a=1 HTTP/1.0\r\n\r\n", "HTTP/1.0 301 Moved Permanently", "/sub/?a=1"},
        {"HEAD /bare HTTP/1.0\r\n\r\n", "HTTP/1.0 301 Moved Permanently", "/bare/"},
        {"GET /sub/ HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ""},
        {"GET /bare/ HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ""},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ""},
        {"GET /k.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ""},
    };
    for (const auto& c : cases) {
        const std::string a = Exchange(srv.Port(), c.request);
        EXPECT_EQ(StatusLine(a), c.status) << c.request;
        EXPECT_EQ(HeaderOf(a, "Location"), c.location) << c.request;
        // An answer to HEAD tells its length and carries no body.
        if (c.request.rfind("HEAD", 0) == 0) {
            EXPECT_NE(HeaderOf(a, "Content-Length"), "");
            EXPECT_EQ(BodyOf(a), "") << a;
        }
    }
    // curl follows it, and the page's relative link then works.
    auto r = qordex::test::Run({"curl", "-sSL", srv.Url("/sub")});
    EXPECT_EQ(r.out, "<a href=\"page.htm\">page</a>");
    r = qordex::test::Run({"curl", "-sSL", srv.Url("/sub/page.htm")});
    EXPECT_EQ(r.out, "the page");
}

TEST_F(HttpServerTest, ContentTypesByTheirRegisteredNames) {
    // Each file holds one byte "x", so only the extension decides the type; an unknown one, .qqq,
    // is application/binary.
    const std::pair<const char*, const char*> cases[] = {
        {"m.js", "text/javascript"},  {"m.mjs", "text/javascript"}, {"d.json", "application/json"},
        {"i.svg", "image/svg+xml"},   {"i.png", "image/png"},       {"i.webp", "image/webp"},
        {"v.mp4", "video/mp4"},       {"a.mp3", "audio/mpeg"},      {"f.woff2", "font/woff2"},
        {"z.zip", "application/zip"}, {"x.xml", "application/xml"}, {"w.wasm", "application/wasm"},
        {"p.pdf", "application/pdf"}, {"t.txt", "text/plain"},      {"s.css", "text/css"},
        {"u.qqq", "application/binary"},
    };
    for (const auto& [name, type] : cases)
        WriteFile(root_ + "/" + name, "x");
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    for (const auto& [name, type] : cases) {
        const auto r = qordex::test::Run(
            {"curl", "-sS", "-o", "/dev/null", "-w", "%{content_type}", srv.Url(std::string("/") + name)});
        EXPECT_EQ(r.out, type) << name;
    }
}

TEST_F(HttpServerTest, ListingsOfUtf8NamesForWget2AndChromium) {
    const std::string dirName = "d\xC3\xBC"; // "dü"
    // Names are raw UTF-8 bytes. The listing must declare charset=utf-8, encode each byte of a
    // link as %XX, so \xC3\xA9 becomes %C3%A9 and " & " becomes %20%26%20, escape only '&' in the
    // text, and never contain "&Atilde;", which an entity per byte would produce.
    const std::vector<std::string> names = {"\xC3\xBC" "ber.txt", "caf\xC3\xA9 & co.txt",
                                            "\xE6\x97\xA5\xE6\x9C\xAC.txt", "it's \"q\".txt",
                                            "50% off.txt"};
    ::mkdir((root_ + "/" + dirName).c_str(), 0755);
    for (const auto& n : names)
        WriteFile(root_ + "/" + dirName + "/" + n, "file " + n);
    ::unlink((root_ + "/index.htm").c_str());
    ServerProcess srv(root_, {"--dir-list"});
    ASSERT_TRUE(srv.Ok());
    const std::string page = Exchange(srv.Port(), "GET /d%C3%BC/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(HeaderOf(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.find(">caf\xC3\xA9 &amp; co.txt</A>"), std::string::npos) << page;
    EXPECT_NE(page.find("HREF=\"/d%C3%BC/caf%C3%A9%20%26%20co.txt\""), std::string::npos) << page;
    EXPECT_EQ(page.find("&Atilde;"), std::string::npos);

    if (HasProgram("wget2")) {
        const std::string into = dir_.path().toStdString() + "/w2";
        // --restrict-file-names=nocontrol lets wget2 write the UTF-8 names unchanged, so each file
        // is found under its own name.
        const auto r = qordex::test::Run({"wget2", "-q", "-r", "-np", "-nH", "--restrict-file-names=nocontrol",
                                          "-P", into, srv.Url("/d%C3%BC/")},
                                         {}, 60000);
        for (const auto& n : names)
            EXPECT_EQ(ReadFile(into + "/" + dirName + "/" + n), "file " + n) << n << "\n" << r.err;
        // No name was asked for twice encoded.
        EXPECT_EQ(srv.Proc().Output().find("%25C3"), std::string::npos) << srv.Proc().Output();
    }
    if (HasProgram("chromium")) {
        QTemporaryDir profile;
        const auto r = qordex::test::Run(
            {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--user-data-dir=" + profile.path().toStdString(), "--dump-dom",
             srv.Url("/d%C3%BC/")},
            {}, 120000);
        for (const auto& n : names) {
            std::string shown;
            // Of the characters in these names, the DOM dump escapes only '&', so the expected
            // link text swaps it for "&amp;" and keeps quotes and UTF-8 as they are.
            for (const char ch : n)
                shown += ch == '&' ? std::string("&amp;") : std::string(1, ch);
            EXPECT_NE(r.out.find(">" + shown + "</a>"), std::string::npos) << n << "\n" << r.out;
        }
    }
}

// A browser runs a module script only when it is served with a JavaScript type, so "module ran"
// appears only if app.mjs and its import lib.js were both served with one.
TEST_F(HttpServerTest, ChromiumRunsAModuleScript) {
    if (!HasProgram("chromium"))
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    WriteFile(root_ + "/index.htm",
              "<html><body><p id=\"out\">not run</p><script type=\"module\" src=\"app.mjs\"></script>"
              "</body></html>");
    WriteFile(root_ + "/app.mjs", "import { word } from './lib.js';\n"
                                  "document.getElementById('out').textContent = 'module ' + word;\n");
    WriteFile(root_ + "/lib.js", "export const word = 'ran';\n");
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    QTemporaryDir profile;
    const auto r = qordex::test::Run(
        {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + profile.path().toStdString(), "--dump-dom", srv.Url("/")},
        {}, 120000);
    EXPECT_NE(r.out.find("<p id=\"out\">module ran</p>"), std::string::npos) << r.out << r.err;
}

TEST_F(HttpServerTest, DigestHeadersAreBoundToTheirTargetAndCount) {
    ServerProcess srv(root_, {"--auth", "digest", "--user", "ann:s3cret"});
    // The script computes digest answers itself: HA1 over user, realm and password, HA2 over
    // method and URI, and the response over both with nonce, nc, cnonce and qop, so it can send
    // exact copies or variants.
    ASSERT_TRUE(srv.Ok());
    // A client that keeps what it sends, to send it again as an eavesdropper would.
    const std::string script = R"PY(
import hashlib, http.client, re, sys
port = int(sys.argv[1])
def md5(s): return hashlib.md5(s.encode()).hexdigest()
def ask(path, auth=None):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=30)
    c.request('GET', path, headers={'Authorization': auth} if auth else {})
    r = c.getresponse(); r.read(); c.close()
    return r.status, r.getheader('WWW-Authenticate') or ''
def header(nonce, uri, nc, password='s3cret'):
    ha1 = md5('ann:qordex:' + password); ha2 = md5('GET:' + uri)
    resp = md5(':'.join([ha1, nonce, nc, 'c0ffee', 'auth', ha2]))
    return ('Digest username="ann", realm="qordex", nonce="%s", uri="%s", qop=auth, '
            'nc=%s, cnonce="c0ffee", response="%s"' % (nonce, uri, nc, resp))
status, challenge = ask('/k.txt')
nonce = re.search(r'nonce="([^"]+)"', challenge).group(1)
first = header(nonce, '/k.txt', '00000001')
print('first', ask('/k.txt', first)[0])
print('again', ask('/k.txt', first)[0])
print('elsewhere', ask('/index.htm', header(nonce, '/k.txt', '00000002'))[0])
print('lower', ask('/k.txt', header(nonce, '/k.txt', '00000001'))[0])
print('next', ask('/k.txt', header(nonce, '/k.txt', '00000003'))[0])
print('wrongpw', ask('/k.txt', header(nonce, '/k.txt', '00000004', 'guess'))[0])
print('after', ask('/k.txt', header(nonce, '/k.txt', '00000004'))[0])
status, challenge = ask('/k.txt', header('bm90IG91cnM=', '/k.txt', '00000001'))
print('unknown', status, 'stale="true"' in challenge)
)PY";
    const auto r = qordex::test::Run({"/usr/bin/python3", "-c", script, std::to_string(srv.Port())});
    EXPECT_EQ(r.status, 0) << r.err;
    // A header sent again with the same nc is 401, one made for /k.txt sent to /index.htm is 401,
    // an nc not above the highest accepted is 401, a higher one passes; a wrong password at
    // 00000004 leaves that count usable, and an unknown nonce gets 401 with stale="true".
    EXPECT_EQ(r.out, "first 200\nagain 401\nelsewhere 401\nlower 401\nnext 200\nwrongpw 401\n"
                     "after 200\nunknown 401 True\n");
    // Real clients count on their own.
    const auto c = qordex::test::Run({"curl", "-sS", "--digest", "-u", "ann:s3cret", srv.Url("/k.txt"),
                                      srv.Url("/n.txt"), srv.Url("/k.txt")});
    // k.txt is asked twice, so the second must pass with curl's higher count and not be refused as
    // a copy.
    EXPECT_EQ(c.out, std::string(1000, 'k') + ReadFile(root_ + "/n.txt") + std::string(1000, 'k'))
        << c.err;
}

TEST_F(HttpServerTest, WithAuthenticationTheBuiltInPagesAskForItToo) {
    for (const std::string kind : {"basic", "digest"}) {
        ServerProcess srv(root_, {"--auth", kind, "--user", "ann:s3cret"});
        ASSERT_TRUE(srv.Ok());
        // Each built-in page, Variables in both spellings, the form, a DELETE and a folder
        // relocation, must answer 401 before it acts: no variables shown and no name echoed.
        const std::string cases[] = {
            "GET /Variables HTTP/1.0\r\n\r\n",
            "GET /x/VARIABLES?q=1 HTTP/1.0\r\n\r\n",
            "POST /Form HTTP/1.0\r\nContent-Length: 8\r\n\r\nName=Bob",
            "DELETE /k.txt HTTP/1.0\r\n\r\n",
            "GET /sub HTTP/1.0\r\n\r\n",
        };
        for (const std::string& c : cases) {
            const std::string a = Exchange(srv.Port(), c);
            EXPECT_EQ(StatusLine(a), "HTTP/1.0 401 Unauthorized") << kind << " " << c;
            EXPECT_EQ(a.find("REMOTE_ADDR"), std::string::npos);
            EXPECT_EQ(a.find("Bob from"), std::string::npos);
        }
        const std::string flag = kind == "basic" ? "--basic" : "--digest";
        auto r = qordex::test::Run({"curl", "-sS", flag, "-u", "ann:s3cret", srv.Url("/Variables")});
        EXPECT_NE(r.out.find("REQUEST_METHOD: GET<br>"), std::string::npos) << kind << r.out;
        r = qordex::test::Run({"curl", "-sS", flag, "-u", "ann:s3cret", "-d", "Name=Bob", srv.Url("/Form")});
        EXPECT_NE(r.out.find("Bob from 127.0.0.1"), std::string::npos) << kind << r.out;
    }
}

TEST_F(HttpServerTest, Aria2FetchesInRangesOverSeveralConnections) {
    if (!HasProgram("aria2c"))
        GTEST_SKIP() << "aria2c is not installed (scripts/install-deps.sh installs it)";
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    const std::string into = dir_.path().toStdString() + "/aria";
    // -x 4 -s 4 -k 1M lets aria2c split the 3145735 bytes into pieces of at least 1 MiB, room for
    // three, over up to four connections.
    const auto r = qordex::test::Run({"aria2c", "-q", "-x", "4", "-s", "4", "-k", "1M",
                                      "--file-allocation=none", "--allow-overwrite=true", "-d", into,
                                      "-o", "big.bin", srv.Url("/big.bin")},
                                     {}, 120000);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(into + "/big.bin") == big_);
    // It asked for the file in several parts, over several connections.
    ASSERT_TRUE(WaitForOutput(srv.Proc(), "GET: /big.bin", 10000));
    const std::string log = srv.Proc().Output();
    std::size_t gets = 0;
    // Each search restarts one past the last hit, so every GET line of big.bin is counted once.
    for (std::size_t at = 0; (at = log.find("GET: /big.bin", at)) != std::string::npos; ++at)
        ++gets;
    EXPECT_GE(gets, 2u) << log;
}

// ---- served to everyone, not locked by a few ------------------------------------

namespace {

// Milliseconds of one whole GET of k.txt on a new connection.
double OneRequestMs(int port) {
    const auto start = std::chrono::steady_clock::now();
    const std::string a = Exchange(port, "GET /k.txt HTTP/1.0\r\n\r\n");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // An answer without k.txt's body counts as 1e9 ms, so it sorts last and moves the median only
    // when most runs fail.
    return a.find(std::string(1000, 'k')) == std::string::npos ? 1e9 : ms;
}

// Returns the middle of the sorted times, index n / 2: for 41 runs, index 20, the 21st fastest. n
// must be at least 1.
double MedianRequestMs(int port, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i)
        v.push_back(OneRequestMs(port));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

TEST_F(HttpServerTest, IdleConnectionsLockNobodyOutAtTheDefaults) {
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    // More silent connections than the client limit, and as many kept ones
    // that were served and then went quiet.
    std::vector<int> fds;
    // 60 connections that never send, then 60 kept ones served once and then silent; ten fresh 1.0
    // requests after them must each get 200.
    for (int i = 0; i < 60; ++i)
        fds.push_back(Connect(srv.Port()));
    for (int i = 0; i < 60; ++i) {
        const int fd = Connect(srv.Port());
        SendAll(fd, "GET /k.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
        fds.push_back(fd);
    }
    for (int i = 0; i < 10; ++i) {
        const std::string a = Exchange(srv.Port(), "GET /k.txt HTTP/1.0\r\n\r\n");
        EXPECT_EQ(StatusLine(a), "HTTP/1.0 200 OK") << i;
    }
    for (int fd : fds)
        ::close(fd);
}

TEST_F(HttpServerTest, ABurstOfConnectsAtTheDefaultsIsServed) {
    if (!HasProgram("h2load"))
        GTEST_SKIP() << "h2load is not installed (nghttp2-client)";
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    // h2load sends 2000 requests over 200 connections at once, all of which must succeed.
    Background load({"h2load", "--h1", "-n", "2000", "-c", "200", srv.Url("/k.txt")});
    // The server's line per request is read meanwhile, or its pipe fills.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (load.Running() && std::chrono::steady_clock::now() < deadline) {
        srv.Proc().Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Wait only collects the exit status; the loop above already let h2load run for up to 180
    // seconds.
    EXPECT_EQ(load.Wait(1000), 0);
    const std::string out = load.Output();
    EXPECT_NE(out.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << out;
}

// A slowloris run: 300 connections, each sending its head one byte every
// five seconds.  They hold no place, so a normal client is served about as
// fast as without them: the same requests, timed with and without the
// attack in one run (medians), may differ by less than twice.
TEST_F(HttpServerTest, ASlowlorisRunDoesNotDelayOthers) {
    ServerProcess srv(root_);
    ASSERT_TRUE(srv.Ok());
    // Warm up, then the time without the attack.
    MedianRequestMs(srv.Port(), 10);
    const double quiet = MedianRequestMs(srv.Port(), 41);

    std::vector<int> slow;
    for (int i = 0; i < 300; ++i) {
        const int fd = Connect(srv.Port());
        ASSERT_GE(fd, 0) << i;
        slow.push_back(fd);
    }
    std::atomic<bool> stop{false}, started{false};
    // Each round sends the next byte of the head to all 300 sockets, then sleeps 50 times 100 ms,
    // five seconds in slices so stop is seen within 100 ms; after the 38-byte head it sends 'a',
    // so no head ever ends.
    std::thread drip([&] {
        const std::string head = "GET /k.txt HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        std::size_t at = 0;
        while (!stop) {
            for (int fd : slow) {
                const char c = at < head.size() ? head[at] : 'a';
                ::send(fd, &c, 1, MSG_NOSIGNAL);
            }
            ++at;
            // Set after the first round, so timing starts only once every socket has sent at least
            // one byte.
            started = true;
            for (int i = 0; i < 50 && !stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Every attacker is connected and has started its head.
    while (!started)
        std::this_thread::yield();
    const double attacked = MedianRequestMs(srv.Port(), 41);
    stop = true;
    drip.join();
    for (int fd : slow)
        ::close(fd);
    // Sub-millisecond medians jitter by themselves: a fixed allowance keeps
    // the bound about the attack, not the scheduler.
    EXPECT_LT(attacked, 2 * quiet + 5.0) << "quiet " << quiet << " ms, attacked " << attacked << " ms";
    // RecordProperty writes both medians into the test's XML report, so the numbers are kept even
    // when the bound holds.
    RecordProperty("quiet_ms", std::to_string(quiet));
    RecordProperty("attacked_ms", std::to_string(attacked));
}

} // namespace
