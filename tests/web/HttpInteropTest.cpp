// The HTTP client engine and `qordex-cli http` against real servers from
// Debian on loopback: nginx (both versions, HEAD, chunks from SSI, Basic,
// a relocation chain on one connection, large files), Python's http.server
// and tinyproxy asking for proxy credentials.

#include "platform/MessageLoop.h"
#include "support/TestData.h"
#include "web/HttpClientTool.h"
#include "web/HttpProt.h"

#include "web/HttpPeers.h"
#include "web/HttpTestClient.h"
#include <gtest/gtest.h>
#include <regex>

using namespace qordex;
using namespace qordex::web;
using namespace qordex::test;

namespace {

using Client = HttpTestClient;

const std::string kNginxExtra = R"(
    location /ssi/ { ssi on; }
    location /secret/ { auth_basic "t"; auth_basic_user_file @DIR@/htpasswd; }
    location = /r1 { return 302 /r2; }
    location = /r2 { return 302 /www.txt; }
)";

// Fixture that shares one nginx among all its tests. Server and files are made once per suite,
// each test first passes SetUp, which skips it when the server did not start, and both heap
// objects live until TearDownTestSuite.
class NginxPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The configuration names its own folder; it is known once made.
        probe = new QTemporaryDir;
        nginx = nullptr;
        // std::regex_replace swaps each @DIR@ for the probe folder, so the password file lies
        // outside the tree nginx serves and can never be fetched as a document.
        Nginx* n = new Nginx(
            std::regex_replace(kNginxExtra, std::regex("@DIR@"), probe->path().toStdString()));
        nginx = n;
        // A peer that failed to start gets no files, but the static pointer is already set, so
        // SetUp can still ask it for SkipReason().
        if (!n->Ok())
            return;
        // {PLAIN} keeps the password unhashed in nginx's password file format; user and secret are
        // the credentials BasicAuthentication sets and the CLI case passes as -u user:secret.
        WriteFile(probe->path().toStdString() + "/htpasswd", "user:{PLAIN}secret\n");
        const std::string w = n->Www();
        ::mkdir((w + "/ssi").c_str(), 0755);
        ::mkdir((w + "/secret").c_str(), 0755);
        // 11 bytes with its newline: the Content-Length the HEAD checks expect and the text every
        // plain GET compares.
        WriteFile(w + "/www.txt", "plain text\n");
        // With ssi on, nginx replaces the include comment with part.txt, so the page served is
        // "<html>A PART B</html>" and not the file's bytes; its length differs from the file's,
        // which is why the tests expect it chunked under 1.1.
        WriteFile(w + "/ssi/page.html", "<html>A <!--# include file=\"part.txt\" --> B</html>");
        WriteFile(w + "/ssi/part.txt", "PART");
        WriteFile(w + "/secret/s.txt", "secret text");
        // 3 * 1048576 + 17 = 3145745 bytes, an odd size that no power-of-two buffer divides, and
        // large enough to need many reads.
        WriteFile(w + "/big.bin", RandomBytes(3 * 1024 * 1024 + 17, 7));
    }
    // Deleting nginx stops its process, since its Background goes with it, before probe's folder
    // and the htpasswd in it are removed.
    static void TearDownTestSuite() {
        delete nginx;
        delete probe;
    }
    // Runs before each test of the fixture, so no test sends requests to a server that never
    // listened.
    void SetUp() override {
        if (!nginx->Ok())
            GTEST_SKIP() << nginx->SkipReason();
    }
    // Folder of the htpasswd, kept apart from Nginx's own folder because its path must be known
    // while the configuration text is still being built.
    static QTemporaryDir* probe;
    static Nginx* nginx;
};
QTemporaryDir* NginxPeer::probe = nullptr;
Nginx* NginxPeer::nginx = nullptr;

} // namespace

TEST_F(NginxPeer, GetAndHeadInBothVersions) {
    for (const char* ver : {"1.0", "1.1"}) {
        Client c;
        ASSERT_TRUE(c.Run(httpGET, nginx->Url("/www.txt"), ver));
        EXPECT_EQ(c.doneErr, 0) << ver;
        EXPECT_EQ(c.cli.StatusCode(), 200) << ver;
        EXPECT_EQ(c.Doc(), "plain text\n") << ver;
        // DocName is expected to be the last segment of the URL path, and ContentType the type the
        // configuration maps to .txt.
        EXPECT_EQ(c.cli.ContentType(), "text/plain");
        EXPECT_EQ(c.cli.DocName(), "www.txt");

        Client h;
        ASSERT_TRUE(h.Run(httpHEAD, nginx->Url("/www.txt"), ver));
        EXPECT_EQ(h.doneErr, 0) << ver;
        EXPECT_EQ(h.cli.StatusCode(), 200) << ver;
        EXPECT_EQ(h.cli.ContentLength(), 11) << ver;
        EXPECT_EQ(h.docBegins, 0) << ver;
    }
}

// The page after SSI, "<html>A PART B</html>", is compared under both versions, so the chunk
// decoder and the 1.0 reading must yield the same bytes; an empty te means the answer names no
// Transfer-Encoding.
TEST_F(NginxPeer, SsiAnswersAreChunkedUnder11) {
    const struct {
        const char* ver;
        const char* te;
    } cases[] = {{"1.1", "chunked"}, {"1.0", ""}};
    for (const auto& k : cases) {
        Client c;
        ASSERT_TRUE(c.Run(httpGET, nginx->Url("/ssi/page.html"), k.ver));
        EXPECT_EQ(c.cli.StatusCode(), 200);
        EXPECT_EQ(c.cli.TransferEncoding(), k.te) << k.ver;
        EXPECT_EQ(c.Doc(), "<html>A PART B</html>") << k.ver;
        EXPECT_EQ(c.cli.DocName(), "page.html");
        // The kept 1.1 connection serves the next request after the chunks.
        ASSERT_TRUE(c.Run(httpGET, nginx->Url("/www.txt"), k.ver));
        EXPECT_EQ(c.Doc(), "plain text\n") << k.ver;
    }
}

// The first run carries no credentials and must see 401; after the user and password are set on
// the same client, the retry must get the file.
TEST_F(NginxPeer, BasicAuthentication) {
    Client c;
    ASSERT_TRUE(c.Run(httpGET, nginx->Url("/secret/s.txt"), "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 401);
    c.cli.SetUsername("user");
    c.cli.SetPassword("secret");
    ASSERT_TRUE(c.Run(httpGET, nginx->Url("/secret/s.txt"), "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 200);
    EXPECT_EQ(c.Doc(), "secret text");
}

TEST_F(NginxPeer, RelocationChainRunsOnOneConnection) {
    Client c;
    ASSERT_TRUE(c.Run(httpGET, nginx->Url("/r1"), "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 200);
    EXPECT_EQ(c.Doc(), "plain text\n");
    EXPECT_EQ(c.moves, (std::vector<std::string>{nginx->Url("/r2"), nginx->Url("/www.txt")}));
    EXPECT_EQ(c.cli.LocationChangeCurCount(), 2);
    // The access log names each request's connection.
    ASSERT_TRUE(PumpUntil([&] { return SplitLines(nginx->AccessLog()).size() >= 3; }, 5000));
    std::vector<std::string> conns;
    // Lines follow the format conn, "$connection $request $status", so the text before the first
    // space is the connection number; only lines naming one of the three chain paths are kept.
    for (const std::string& l : SplitLines(nginx->AccessLog()))
        if (l.find(" /r1 ") != std::string::npos || l.find(" /r2 ") != std::string::npos ||
            l.find(" /www.txt ") != std::string::npos)
            conns.push_back(l.substr(0, l.find(' ')));
    ASSERT_GE(conns.size(), 3u);
    const std::vector<std::string> last(conns.end() - 3, conns.end());
    EXPECT_EQ(last[0], last[1]);
    EXPECT_EQ(last[1], last[2]);
}

// RcvdCount must equal the 3145745 bytes of the file; the body is compared with == inside
// EXPECT_TRUE, so a mismatch reports false instead of printing both buffers.
TEST_F(NginxPeer, LargeFileArrivesWhole) {
    const std::string want = ReadFile(nginx->Www() + "/big.bin");
    for (const char* ver : {"1.0", "1.1"}) {
        Client c;
        ASSERT_TRUE(c.Run(httpGET, nginx->Url("/big.bin"), ver));
        EXPECT_EQ(c.cli.RcvdCount(), (long long)want.size()) << ver;
        EXPECT_TRUE(c.Doc() == want) << ver;
    }
}

// The output file first holds 5000000 'x' bytes, more than big.bin's 3145745, so any old byte left
// past the new end would make the comparison fail.
TEST_F(NginxPeer, CliWritesTheDocumentByteForByte) {
    const std::string want = ReadFile(nginx->Www() + "/big.bin");
    QTemporaryDir out;
    const std::string file = out.path().toStdString() + "/F";
    WriteFile(file, std::string(5000000, 'x')); // replaced, not merged
    // The two passes run the CLI with --http1.1 and with -v at its default version; both must
    // leave the same bytes in the file.
    for (const char* ver : {"--http1.1", "-v"}) {
        const CommandResult r = qordex::test::Run(
            {BinPath("qordex-cli"), "http", "get", ver, "-o", file, nginx->Url("/big.bin")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(file) == want) << ver;
    }
    // To standard output, through a pipe.
    const CommandResult r =
        qordex::test::Run({BinPath("qordex-cli"), "http", "get", nginx->Url("/big.bin")});
    // Without -o the document goes to standard output; the empty stderr shows that a success
    // without -v prints nothing else.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == want);
    EXPECT_EQ(r.err, "");
}

// With -v, stderr shows the proxy choice, then each request line prefixed "CMD>", then the header
// lines received prefixed "HDR>"; the default request is HTTP/1.0, and the index between From and
// User-Agent is left unchecked.
TEST_F(NginxPeer, CliPrintsTheWindowLinesAndItsStatus) {
    const std::string url = nginx->Url("/www.txt");
    CommandResult r = qordex::test::Run({BinPath("qordex-cli"), "http", "get", "-v", url});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "plain text\n");
    const auto lines = SplitLines(r.err);
    ASSERT_GE(lines.size(), 10u) << r.err;
    EXPECT_EQ(lines[0], "Not using proxy");
    EXPECT_EQ(lines[1], "CMD> GET /www.txt HTTP/1.0");
    EXPECT_EQ(lines[2], "CMD> From: Qordex");
    EXPECT_EQ(lines[4],
              "CMD> User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; Qordex)");
    // The Host line names the port because nginx listens on the free port it was given, not on 80.
    EXPECT_EQ(lines[5], "CMD> Host: 127.0.0.1:" + std::to_string(nginx->Port()));
    EXPECT_EQ(lines[6], "HDR> \"HTTP/1.1 200 OK\"");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "text/plain => www.txt"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Document = www.txt"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "StatusCode = 200"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "RequestDone, no error"), lines.end());

    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"get", nginx->Url("/none")},
         1,
         "GET Failed.\nStatusCode   = 404\nReasonPhrase = Not Found\n"},
        {{"head", nginx->Url("/none")},
         1,
         "HEAD Failed.\nStatusCode   = 404\nReasonPhrase = Not Found\n"},
        {{"get", nginx->Url("/secret/s.txt")}, 1, ""},
        {{"get", "-u", "user:secret", nginx->Url("/secret/s.txt")}, 0, ""},
        {{"head", nginx->Url("/www.txt")}, 0, ""},
        {{"get", "-z", "2001-02-03 04:05:06", nginx->Url("/www.txt")}, 0, ""},
        {{"get", "-z", "yesterday", url}, 2, ""},
        {{"put", url}, 2, ""},
        {{"get"}, 2, ""},
        {{"get", "-d", "x", url}, 2, ""},
        {{"get", "-m", "0", url}, 2, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {BinPath("qordex-cli"), "http"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        r = qordex::test::Run(argv);
        // c.args[0] and c.args.back() name the method and the URL, or the only argument, enough to
        // tell a failing case apart.
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back() << "\n" << r.err;
        // An empty err means stderr is not compared, not that it must be empty.
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// 200000 bytes from Python's http.server under both versions; the listing at / must name data.bin,
// and because that URL ends in a slash the client names the document document.htm.
TEST(HttpServerPeer, BodiesEndingAtTheClose) {
    QTemporaryDir dir;
    const std::string d = dir.path().toStdString();
    const std::string data = RandomBytes(200000, 3);
    WriteFile(d + "/data.bin", data);
    const int port = FreeTcpPort();
    Background server({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                       "--directory", d, std::to_string(port)});
    // The server gets a free port chosen beforehand, and no request is sent until that port
    // accepts.
    ASSERT_TRUE(WaitForTcpPort(port, 10000));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    for (const char* ver : {"1.0", "1.1"}) {
        Client c;
        ASSERT_TRUE(c.Run(httpGET, base + "/data.bin", ver));
        EXPECT_EQ(c.doneErr, 0);
        EXPECT_TRUE(c.Doc() == data) << ver;
        Client l;
        ASSERT_TRUE(l.Run(httpGET, base + "/", ver));
        // Only the first 9 characters, "text/html", are compared, so a charset parameter after
        // them does not matter.
        EXPECT_EQ(l.cli.ContentType().substr(0, 9), "text/html");
        EXPECT_NE(l.Doc().find("data.bin"), std::string::npos);
        EXPECT_EQ(l.cli.DocName(), "document.htm");
    }
}

// Without proxy credentials tinyproxy answers 407 itself; once they are set, the same client must
// get the page through it. The proxy host and port are set separately, the port as text.
TEST_F(NginxPeer, TinyproxyAsksForItsCredentials) {
    Tinyproxy proxy("puser", "ppass");
    if (!proxy.Ok())
        GTEST_SKIP() << proxy.SkipReason();
    Client c;
    c.cli.SetProxy("127.0.0.1");
    c.cli.SetProxyPort(std::to_string(proxy.Port()));
    ASSERT_TRUE(c.Run(httpGET, nginx->Url("/www.txt")));
    EXPECT_EQ(c.cli.StatusCode(), 407);
    c.cli.SetProxyUsername("puser");
    c.cli.SetProxyPassword("ppass");
    ASSERT_TRUE(c.Run(httpGET, nginx->Url("/www.txt")));
    EXPECT_EQ(c.cli.StatusCode(), 200);
    EXPECT_EQ(c.Doc(), "plain text\n");
    // The same through the command line.
    const CommandResult r =
        qordex::test::Run({BinPath("qordex-cli"), "http", "get", "-v", "--proxy",
                           "127.0.0.1:" + std::to_string(proxy.Port()), "--proxy-user",
                           "puser:ppass", nginx->Url("/www.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "plain text\n");
    // With a proxy, the first stderr line names it as host:port in quotes instead of "Not using
    // proxy".
    EXPECT_EQ(SplitLines(r.err)[0], "Using proxy '127.0.0.1:" + std::to_string(proxy.Port()) + "'");
}

// microsocks started with -u and -P accepts only clients that log in, so the client is set to the
// matching socksAuthenticateUsercode.
TEST_F(NginxPeer, ThroughMicrosocks) {
    if (!HasProgram("microsocks"))
        GTEST_SKIP() << "microsocks is not installed (scripts/install-deps.sh installs it)";
    const int port = FreeTcpPort();
    Background socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice",
                      "-P", "s3cret"});
    ASSERT_TRUE(WaitForTcpPort(port, 10000));
    Client c;
    int socksConnected = 0;
    // Counts OnSocksConnected calls with error 0; after two runs on one client it must be 2, one
    // successful SOCKS connection per run.
    c.cli.OnSocksConnected = [&](THttpCli*, std::uint16_t e) { socksConnected += e == 0; };
    c.cli.SetSocksServer("127.0.0.1");
    c.cli.SetSocksPort(std::to_string(port));
    c.cli.SetSocksUsercode("alice");
    c.cli.SetSocksPassword("s3cret");
    c.cli.SetSocksAuthentication(socksAuthenticateUsercode);
    for (const char* ver : {"1.0", "1.1"}) {
        ASSERT_TRUE(c.Run(httpGET, nginx->Url("/ssi/page.html"), ver));
        EXPECT_EQ(c.cli.StatusCode(), 200) << ver;
        EXPECT_EQ(c.Doc(), "<html>A PART B</html>") << ver;
    }
    EXPECT_EQ(socksConnected, 2);

    // A wrong password fails the request, saying why.
    c.cli.SetSocksPassword("guess");
    ASSERT_TRUE(c.Run(httpGET, nginx->Url("/www.txt")));
    // A refused SOCKS login is expected to show as 404, with a nonzero doneErr and an "(Error #"
    // note in ReasonPhrase.
    EXPECT_EQ(c.cli.StatusCode(), 404);
    EXPECT_NE(c.doneErr, 0);
    EXPECT_NE(c.cli.ReasonPhrase().find("(Error #"), std::string::npos) << c.cli.ReasonPhrase();

    // The command line, with its SOCKS options.
    const std::string big = ReadFile(nginx->Www() + "/big.bin");
    // 3145745 bytes through SOCKS from the command line; the second run gives no --socks-user or
    // --socks-pass, so microsocks refuses it and the CLI exits 1 with "GET Failed." first.
    CommandResult r = qordex::test::Run(
        {BinPath("qordex-cli"), "http", "get", "--socks", "127.0.0.1:" + std::to_string(port),
         "--socks-user", "alice", "--socks-pass", "s3cret", nginx->Url("/big.bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == big);
    r = qordex::test::Run({BinPath("qordex-cli"), "http", "get", "--socks",
                           "127.0.0.1:" + std::to_string(port), nginx->Url("/www.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(SplitLines(r.err)[0], "GET Failed.");
}

// mkdir's mode passes through the umask while chmod sets 0755 exactly, so lighttpd can list dir
// whatever umask the test runs under.
TEST(LighttpdPeer, CliFollowsItsFolderRelocationAndKeepsFilesOnFailure) {
    Lighttpd peer;
    if (!peer.Ok())
        GTEST_SKIP() << peer.SkipReason();
    ::mkdir((peer.Www() + "/dir").c_str(), 0755);
    WriteFile(peer.Www() + "/dir/a.txt", "alpha");
    WriteFile(peer.Www() + "/t.txt", "text file\n");
    ::chmod((peer.Www() + "/dir").c_str(), 0755);
    // A folder without its slash: lighttpd relocates, the client follows.
    CommandResult r = qordex::test::Run({BinPath("qordex-cli"), "http", "get", "-v", peer.Url("/dir")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("a.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Location changed to: \"" + peer.Url("/dir/") + "\""), std::string::npos)
        << r.err;
    // head prints the header lines it got.
    r = qordex::test::Run({BinPath("qordex-cli"), "http", "head", peer.Url("/t.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    // head prints the status line as received, CRLF included: "HTTP/1.0 200 OK\r\n" is 17
    // characters, and lighttpd answers the CLI's 1.0 request in 1.0.
    EXPECT_EQ(r.out.substr(0, 17), "HTTP/1.0 200 OK\r\n") << r.out;
    // "text file\n" is 10 bytes.
    EXPECT_NE(r.out.find("Content-Length: 10\r\n"), std::string::npos) << r.out;
    // A 404 and a 304 leave the file as it was; a 200 replaces it.
    QTemporaryDir out;
    const std::string file = out.path().toStdString() + "/F";
    WriteFile(file, "KEEP");
    r = qordex::test::Run({BinPath("qordex-cli"), "http", "get", "-o", file, peer.Url("/none.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(file), "KEEP");
    // A -z date far past the file's time makes lighttpd answer 304; the CLI exits 0 yet leaves the
    // file as it was.
    r = qordex::test::Run({BinPath("qordex-cli"), "http", "get", "-o", file, "-z",
                           "2099-01-01 00:00:00", peer.Url("/t.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(file), "KEEP");
    r = qordex::test::Run({BinPath("qordex-cli"), "http", "get", "-o", file, peer.Url("/t.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(file), "text file\n");
}

// curl is required here; wget is compared only when installed.
TEST_F(NginxPeer, CliFilesMatchCurlAndWgetAndSurviveFailures) {
    QTemporaryDir out;
    const std::string d = out.path().toStdString();
    const std::string url = nginx->Url("/big.bin");
    // The same document as curl and wget write.
    CommandResult r = qordex::test::Run({BinPath("qordex-cli"), "http", "get", "-o", d + "/ours", url});
    EXPECT_EQ(r.status, 0) << r.err;
    r = qordex::test::Run({"curl", "-sS", "-o", d + "/curl", url});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadFile(d + "/ours") == ReadFile(d + "/curl"));
    if (HasProgram("wget")) {
        r = qordex::test::Run({"wget", "-q", "-O", d + "/wget", url});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadFile(d + "/ours") == ReadFile(d + "/wget"));
    }
    // nginx's 404 and its 304 after -z leave the file; '>>' keeps what was there.
    const std::string file = d + "/F";
    WriteFile(file, "KEEP");
    r = qordex::test::Run({BinPath("qordex-cli"), "http", "get", "-o", file, nginx->Url("/none")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(file), "KEEP");
    // nginx answers 304 only to its own date (if_modified_since exact).
    struct stat st {};
    ASSERT_EQ(::stat((nginx->Www() + "/www.txt").c_str(), &st), 0);
    // fromSecsSinceEpoch gives local time, the form -z takes; the CLI must turn it back into the
    // file's own modification second for nginx to match it.
    const std::string since = QDateTime::fromSecsSinceEpoch(st.st_mtime)
                                  .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                  .toStdString();
    r = qordex::test::Run(
        {BinPath("qordex-cli"), "http", "get", "-v", "-o", file, "-z", since, nginx->Url("/www.txt")});
    EXPECT_NE(r.err.find("HDR> \"HTTP/1.1 304 Not Modified\""), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(file), "KEEP");
    // A shell is used so that >> opens the file for appending; the CLI writing to standard output
    // must not truncate it, so KEEP stays before the body.
    r = qordex::test::Shell(BinPath("qordex-cli") + " http get " + nginx->Url("/www.txt") + " >> " + file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(file), "KEEPplain text\n");
}
