// The HTTP client engine against the scripted Python server on loopback:
// interim answers, headerless answers, chunks and trailers one byte at a
// time, broken lengths, relocations, Basic and NTLM, and the engine's own
// rules (busy, refused texts, abort, posted completions).

#include "platform/MessageLoop.h"
#include "web/HttpProt.h"

#include "web/HttpPeers.h"
#include "web/HttpTestClient.h"
#include <QTemporaryDir>
#include <QTimeZone>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace qordex;
using namespace qordex::web;
using qordex::test::LoggedHeader;
using qordex::test::LoggedLines;
using qordex::test::ScriptServer;

namespace {

using Client = qordex::test::HttpTestClient;

class HttpCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new ScriptServer(2); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server->Ok()) << "the scripted server did not start";
        server->Log(); // forget what earlier tests left
    }
    static ScriptServer* server;
};
ScriptServer* HttpCli::server = nullptr;

} // namespace

TEST_F(HttpCli, InterimContinueLeavesOnlyTheRealAnswer) {
    Client c;
    ASSERT_TRUE(c.Get(server->Url("/continue"), "1.1"));
    EXPECT_EQ(c.doneErr, 0);
    EXPECT_EQ(c.doneType, httpGET);
    EXPECT_EQ(c.cli.StatusCode(), 200);
    EXPECT_EQ(c.cli.RcvdHeader(),
              (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Length: 5", "X-Real: yes"}));
    EXPECT_EQ(c.Doc(), "hello");
    EXPECT_EQ(c.cli.State(), httpReady);
}

TEST_F(HttpCli, HeaderlessHtmlAnswerIsTheDocument) {
    Client c;
    ASSERT_TRUE(c.Get(server->Url("/html")));
    EXPECT_EQ(c.doneErr, 0);
    EXPECT_EQ(c.cli.ContentType(), "text/html");
    EXPECT_TRUE(c.cli.RcvdHeader().empty());
    EXPECT_EQ(c.Doc(), "<html><body>no header</body></html>\r\nsecond line\r\n");
}

TEST_F(HttpCli, ChunksAndTrailersByteByByteThenTheConnectionServesAgain) {
    Client c;
    ASSERT_TRUE(c.Get(server->Url("/chunked-slow"), "1.1"));
    EXPECT_EQ(c.doneErr, 0);
    EXPECT_EQ(c.cli.StatusCode(), 200);
    EXPECT_EQ(c.Doc(), "Wikipedia in\r\n\r\nchunks.");
    EXPECT_EQ(c.cli.RcvdCount(), 23);
    EXPECT_TRUE(c.Traced("ChunkLength = 14"));
    // The trailer was read to its end: the next answer on the same
    // connection is read as an answer.
    ASSERT_TRUE(c.Get(server->Url("/continue"), "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 200);
    EXPECT_EQ(c.Doc(), "hello");
    const QJsonArray log = server->Log();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[0].toObject()["conn"], log[1].toObject()["conn"]);
}

TEST_F(HttpCli, BrokenAnswersFailAndClose) {
    const struct {
        const char* path;
        const char* reason;
    } cases[] = {
        {"/bigchunk", "Invalid chunk size in answer"},
        {"/nodigits", "Invalid chunk size in answer"},
        {"/hugeheader", "Answer header too long"},
        {"/short", "Connection closed before the end of the document"},
        {"/noanswer", "Connection closed without an answer"},
    };
    for (const auto& c : cases) {
        Client cl;
        ASSERT_TRUE(cl.Get(server->Url(c.path), "1.1")) << c.path;
        EXPECT_EQ(cl.cli.StatusCode(), kHttpStatusBadAnswer) << c.path;
        EXPECT_EQ(cl.cli.ReasonPhrase(), c.reason) << c.path;
        EXPECT_EQ(cl.doneErr, httperrBadAnswer) << c.path;
        EXPECT_EQ(cl.cli.State(), httpReady);
        EXPECT_NE(cl.cli.CtrlSocket().State(), wsConnected) << c.path;
    }
    // The blocking form reports them as failures.
    Client b;
    b.cli.SetURL(server->Url("/short"));
    try {
        b.cli.Get();
        FAIL() << "no exception";
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.ErrorCode(), kHttpStatusBadAnswer);
    }
}

TEST_F(HttpCli, NegativeLengthCountsAsUnknownAndReadsToTheClose) {
    Client c;
    ASSERT_TRUE(c.Get(server->Url("/negative"), "1.1"));
    EXPECT_EQ(c.doneErr, 0);
    EXPECT_EQ(c.cli.ContentLength(), -1);
    EXPECT_EQ(c.Doc(), "all of it");
}

TEST_F(HttpCli, ChunkedWinsOverContentLength) {
    Client c;
    ASSERT_TRUE(c.Get(server->Url("/bothlengths"), "1.1"));
    EXPECT_EQ(c.doneErr, 0);
    EXPECT_EQ(c.Doc(), "chunks");
    // Such an answer is not trusted to have left the connection clean.
    ASSERT_TRUE(c.Get(server->Url("/continue"), "1.1"));
    const QJsonArray log = server->Log();
    ASSERT_EQ(log.size(), 2);
    EXPECT_NE(log[0].toObject()["conn"], log[1].toObject()["conn"]);
}

TEST_F(HttpCli, OverlongHeaderLineIsCut) {
    Client c;
    ASSERT_TRUE(c.Get(server->Url("/longline"), "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 200);
    EXPECT_EQ(c.Doc(), "ok");
    ASSERT_EQ(c.cli.RcvdHeader().size(), 3u);
    EXPECT_LE(c.cli.RcvdHeader()[1].size(), kHttpLineBufferSize);
    EXPECT_EQ(c.cli.RcvdHeader()[2], "Content-Length: 2");
}

TEST_F(HttpCli, UnknownContentCodingIsStoredAsReceived) {
    Client c;
    c.cli.SetOptions(httpoEnableContentCoding | httpoUseQuality);
    ASSERT_TRUE(c.Get(server->Url("/gzip"), "1.1"));
    EXPECT_EQ(c.Doc(), std::string("\x1f\x8b\x08\x00raw gzip bytes", 18));
    EXPECT_EQ(c.cli.ContentEncoding(), "gzip");
    const QJsonArray log = server->Log();
    EXPECT_EQ(LoggedHeader(log[0], "Accept-Encoding"), "identity;q=0, *;q=0");
    // With only the first option nothing is announced.
    c.cli.SetOptions(httpoEnableContentCoding);
    ASSERT_TRUE(c.Get(server->Url("/gzip"), "1.1"));
    EXPECT_EQ(LoggedHeader(server->Log()[0], "Accept-Encoding"), "");
}

TEST_F(HttpCli, RequestHeaderLinesInOrder) {
    Client c;
    c.cli.SetSender("Qordex");
    c.cli.SetReference("http://ref/");
    c.cli.SetConnection("Keep-Alive");
    c.cli.SetAcceptLanguage("en");
    c.cli.SetAgent("Agent/1");
    c.cli.SetNoCache(true);
    c.cli.SetCookie("k=v");
    c.cli.SetContentRangeBegin("10");
    c.cli.SetContentRangeEnd("20");
    // 05:30 east of UTC: the line carries the UTC time.
    c.cli.SetModifiedSince(
        QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), QTimeZone(QByteArrayLiteral("Asia/Kolkata"))));
    std::vector<std::string> commands;
    c.cli.OnCommand = [&](THttpCli*, std::string& s) { commands.push_back(s); };
    ASSERT_TRUE(c.Get(server->Url("/echo", 1)));
    const std::string host = "127.0.0.1:" + std::to_string(server->Port(1));
    const std::vector<std::string> want = {
        "GET /echo HTTP/1.0",
        "From: Qordex",
        "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*",
        "Referer: http://ref/",
        "Connection: Keep-Alive",
        "Accept-Language: en",
        "User-Agent: Agent/1",
        "Host: " + host,
        "Pragma: no-cache",
        "If-Modified-Since: Mon, 01 Jan 2024 21:34:05 GMT",
        "Cookie: k=v",
        "Range: bytes=10-20",
    };
    EXPECT_EQ(commands, want);
    EXPECT_EQ(LoggedLines(server->Log()[0]), want);
    EXPECT_EQ(c.cli.ContentRangeBegin(), ""); // sent once
}

TEST_F(HttpCli, HostLineCarriesOnlyAPortOtherThan80) {
    // Through a "proxy" (our server) the request line carries the whole URL.
    Client c;
    c.cli.SetProxy("127.0.0.1:" + std::to_string(server->Port()));
    c.cli.SetProxyPort("1");
    for (const char* url : {"http://example.test/echo", "http://example.test:8080/echo"}) {
        ASSERT_TRUE(c.Get(url));
        EXPECT_EQ(c.cli.StatusCode(), 200) << url;
    }
    const QJsonArray log = server->Log();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(LoggedLines(log[0])[0], "GET http://example.test/echo HTTP/1.0");
    EXPECT_EQ(LoggedHeader(log[0], "Host"), "example.test");
    EXPECT_EQ(LoggedLines(log[1])[0], "GET http://example.test:8080/echo HTTP/1.0");
    EXPECT_EQ(LoggedHeader(log[1], "Host"), "example.test:8080");
}

TEST_F(HttpCli, PostSendsTheStreamAndARelocationBecomesGet) {
    Client c;
    TMemoryStream body("a=1&b=2");
    c.cli.SetSendStream(&body);
    c.cli.SetURL(server->Url("/echo"));
    c.cli.Post();
    EXPECT_EQ(c.cli.StatusCode(), 200);
    EXPECT_EQ(c.cli.SentCount(), 7);
    QJsonArray log = server->Log();
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0].toObject()["body"].toString(), "a=1&b=2");
    EXPECT_EQ(LoggedHeader(log[0], "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(LoggedHeader(log[0], "Content-Length"), "7");
    PumpUntil([&] { return c.done > 0; }, 5000);
    EXPECT_EQ(c.Doc(), "POST\na=1&b=2");

    body.Seek(0);
    c.cli.SetURL(server->Url("/postredirect"));
    c.cli.Post();
    EXPECT_EQ(c.Doc(), "GET\n");
    log = server->Log();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(LoggedLines(log[1])[0], "GET /echo HTTP/1.0");
}

TEST_F(HttpCli, RelativeRelocationAndItsLimit) {
    Client c;
    std::vector<std::string> moves;
    c.cli.OnLocationChange = [&](THttpCli* s) { moves.push_back(s->Location()); };
    ASSERT_TRUE(c.Get(server->Url("/relative"), "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 200);
    EXPECT_EQ(moves, (std::vector<std::string>{server->Url("/echo")}));
    EXPECT_EQ(c.Doc(), "GET\n");
    server->Log();

    // A loop: five relocations are followed, the sixth answer stands.
    moves.clear();
    int exceeded = 0;
    c.cli.OnLocationChangeExceeded = [&](THttpCli*, int count, bool& allow) {
        EXPECT_EQ(count, 6);
        ++exceeded;
        allow = false;
    };
    ASSERT_TRUE(c.Get(server->Url("/loop"), "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 302);
    EXPECT_EQ(exceeded, 1);
    EXPECT_EQ(moves.size(), 5u);
    EXPECT_EQ(server->Log().size(), 6);
}

TEST_F(HttpCli, LocationWithALineBreakIsNotFollowed) {
    Client c;
    ASSERT_TRUE(c.Get(server->Url("/badlocation"), "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 302);
    EXPECT_EQ(server->Log().size(), 1);
}

TEST_F(HttpCli, BasicAnswersA401OnceWithTheGivenCredentials) {
    Client c;
    c.cli.SetUsername("user");
    c.cli.SetPassword("secret");
    ASSERT_TRUE(c.Get(server->Url("/basic"), "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 200);
    EXPECT_EQ(c.Doc(), "basic ok");
    QJsonArray log = server->Log();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(LoggedHeader(log[0], "Authorization"), "");
    EXPECT_EQ(LoggedHeader(log[1], "Authorization"), "Basic dXNlcjpzZWNyZXQ=");

    // Wrong credentials: one retry, then the 401 stands.
    c.cli.SetPassword("wrong");
    ASSERT_TRUE(c.Get(server->Url("/basic"), "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 401);
    EXPECT_EQ(c.doneErr, 0);
    EXPECT_EQ(server->Log().size(), 2);

    // No credentials: no retry.
    c.cli.SetUsername("");
    ASSERT_TRUE(c.Get(server->Url("/basic"), "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 401);
    EXPECT_EQ(server->Log().size(), 1);

    // In the URL, and in the blocking form that does not raise for 401.
    c.cli.SetURL("http://user:secret@127.0.0.1:" + std::to_string(server->Port()) + "/basic");
    c.cli.Get();
    EXPECT_EQ(c.cli.StatusCode(), 200);
}

TEST_F(HttpCli, CredentialsStayWithTheirOrigin) {
    // A relocation to another port that asks 401 gets no credentials.
    Client c;
    c.cli.SetUsername("user");
    c.cli.SetPassword("secret");
    c.cli.SetServerAuth(httpAuthBasic); // even offered before any challenge
    ASSERT_TRUE(c.Get(server->Url("/elsewhere?to=" + std::to_string(server->Port(1))), "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 401);
    const QJsonArray log = server->Log();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[0].toObject()["port"].toInt(), server->Port(0));
    EXPECT_EQ(LoggedHeader(log[0], "Authorization"), "Basic dXNlcjpzZWNyZXQ=");
    EXPECT_EQ(log[1].toObject()["port"].toInt(), server->Port(1));
    EXPECT_EQ(LoggedHeader(log[1], "Authorization"), "");
}

TEST_F(HttpCli, NtlmRunsItsThreeMessagesOnOneConnection) {
    for (const char* ver : {"1.0", "1.1"}) {
        Client c;
        c.cli.SetUsername("User");
        c.cli.SetPassword("Password");
        ASSERT_TRUE(c.Get(server->Url("/ntlm"), ver)) << ver;
        EXPECT_EQ(c.cli.StatusCode(), 200) << ver;
        EXPECT_EQ(c.Doc(), "ntlm ok") << ver;
        EXPECT_EQ(c.cli.AuthNTLMState(), 4);
        const QJsonArray log = server->Log();
        ASSERT_EQ(log.size(), 3) << ver;
        EXPECT_EQ(LoggedHeader(log[1], "Authorization"),
                  "NTLM TlRMTVNTUAABAAAAB4IAAAAAAAAAAAAAAAAAAAAAAAA=");
        EXPECT_EQ(log[1].toObject()["conn"], log[2].toObject()["conn"]) << ver;
        if (std::string(ver) == "1.0") {
            EXPECT_EQ(LoggedHeader(log[1], "Connection"), "Keep-alive");
        }
    }
}

TEST_F(HttpCli, NtlmIsPreferredAndCanBeRefused) {
    Client c;
    c.cli.SetUsername("User");
    c.cli.SetPassword("Password");
    ASSERT_TRUE(c.Get(server->Url("/both"), "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 200);
    EXPECT_EQ(server->Log().size(), 3);

    c.cli.SetOptions(httpoNoNTLMAuth);
    ASSERT_TRUE(c.Get(server->Url("/ntlm"), "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 401);
    EXPECT_EQ(server->Log().size(), 1);
}

// The proxy (our server, reached in absolute form) asks 407 with NTLM: the
// three messages go in Proxy-Authorization, on one connection.
TEST_F(HttpCli, ProxyNtlmAnswersA407OnOneConnection) {
    for (const char* ver : {"1.0", "1.1"}) {
        SCOPED_TRACE(ver);
        Client c;
        c.cli.SetProxy("127.0.0.1:" + std::to_string(server->Port()));
        c.cli.SetProxyUsername("User");
        c.cli.SetProxyPassword("Password");
        ASSERT_TRUE(c.Get("http://example.test/proxy-ntlm", ver));
        EXPECT_EQ(c.cli.StatusCode(), 200);
        EXPECT_EQ(c.Doc(), "ntlm ok");
        EXPECT_EQ(c.cli.ProxyAuthNTLMState(), 4);
        const QJsonArray log = server->Log();
        ASSERT_EQ(log.size(), 3);
        EXPECT_EQ(LoggedLines(log[0])[0], std::string("GET http://example.test/proxy-ntlm HTTP/") + ver);
        EXPECT_EQ(LoggedHeader(log[0], "Proxy-Authorization"), "");
        EXPECT_EQ(LoggedHeader(log[1], "Proxy-Authorization"),
                  "NTLM TlRMTVNTUAABAAAAB4IAAAAAAAAAAAAAAAAAAAAAAAA=");
        EXPECT_EQ(LoggedHeader(log[2], "Proxy-Authorization").rfind("NTLM ", 0), 0u);
        EXPECT_EQ(log[1].toObject()["conn"], log[2].toObject()["conn"]);
        for (const auto& entry : log) {
            EXPECT_EQ(LoggedHeader(entry, "Authorization"), ""); // for the server, not the proxy
        }
    }
}

TEST_F(HttpCli, ProxyBasicIsSentAfterA407OrBeforehandWhenSet) {
    const std::string want = "Basic cHVzZXI6cHNlY3JldA==";
    const struct {
        THttpAuthType offered;
        int requests;
    } cases[] = {{httpAuthNone, 2}, {httpAuthBasic, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.requests);
        Client c;
        c.cli.SetProxy("127.0.0.1:" + std::to_string(server->Port()));
        c.cli.SetProxyUsername("puser");
        c.cli.SetProxyPassword("psecret");
        c.cli.SetProxyAuth(k.offered);
        ASSERT_TRUE(c.Get("http://example.test/proxy-basic", "1.1"));
        EXPECT_EQ(c.cli.StatusCode(), 200);
        EXPECT_EQ(c.Doc(), "proxy ok");
        const QJsonArray log = server->Log();
        ASSERT_EQ(log.size(), k.requests);
        EXPECT_EQ(LoggedHeader(log[k.requests - 1], "Proxy-Authorization"), want);
    }
    // Without proxy credentials the 407 is the answer.
    Client c;
    c.cli.SetProxy("127.0.0.1:" + std::to_string(server->Port()));
    ASSERT_TRUE(c.Get("http://example.test/proxy-basic", "1.1"));
    EXPECT_EQ(c.cli.StatusCode(), 407);
    EXPECT_EQ(server->Log().size(), 1);
}

TEST_F(HttpCli, CookiesAreReported) {
    Client c;
    std::vector<std::string> cookies;
    c.cli.OnCookie = [&](THttpCli*, const std::string& v, bool& accept) {
        EXPECT_TRUE(accept);
        cookies.push_back(v);
    };
    ASSERT_TRUE(c.Get(server->Url("/cookie"), "1.1"));
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; Path=/"}));
    EXPECT_EQ(c.docBegins, 0); // Content-Length 0: no document
}

TEST_F(HttpCli, MisuseRaisesBeforeAnythingIsSent) {
    Client c;
    const struct {
        std::function<void(THttpCli&)> set;
        int code;
    } cases[] = {
        {[&](THttpCli& h) { h.SetURL(server->Url("/echo\r\nX: 1")); }, httperrLineBreak},
        {[&](THttpCli& h) { h.SetAgent("a\nb"); }, httperrLineBreak},
        {[&](THttpCli& h) { h.SetCookie(std::string("a\0b", 3)); }, httperrLineBreak},
        {[&](THttpCli& h) { h.SetReference("r\r"); }, httperrLineBreak},
    };
    for (const auto& m : cases) {
        THttpCli h;
        h.SetURL(server->Url("/echo"));
        m.set(h);
        try {
            h.GetAsync();
            FAIL() << "no exception";
        } catch (const EHttpException& e) {
            EXPECT_EQ(e.ErrorCode(), m.code) << e.what();
        }
        EXPECT_EQ(h.State(), httpReady);
    }
    THttpCli post;
    post.SetURL(server->Url("/echo"));
    try {
        post.Post();
        FAIL();
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.ErrorCode(), httperrNothingToSend);
        EXPECT_STREQ(e.what(), "HTTP component has nothing to post or put");
    }
    try {
        c.cli.SetRequestVer("2.0");
        FAIL();
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.ErrorCode(), httperrVersion);
        EXPECT_STREQ(e.what(), "Insupported HTTP version");
    }
    // Busy.
    c.cli.SetURL(server->Url("/hang"));
    c.cli.GetAsync();
    ASSERT_TRUE(PumpUntil([&] { return c.cli.State() == httpWaitingHeader; }, 10000));
    try {
        c.cli.GetAsync();
        FAIL();
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.ErrorCode(), httperrBusy);
    }
    c.cli.Abort();
    PumpUntil([&] { return c.done > 0; }, 5000);
    // None of the refused requests reached the server.
    for (const QJsonValue& e : server->Log())
        EXPECT_EQ(e.toObject()["head"].toString().indexOf("/echo"), -1);
}

TEST_F(HttpCli, AbortEndsARequestOnceAndIdleAbortIsPosted) {
    Client c;
    c.cli.SetURL(server->Url("/hang"));
    c.cli.GetAsync();
    ASSERT_TRUE(PumpUntil([&] { return c.cli.State() == httpWaitingHeader; }, 10000));
    c.cli.Abort();
    EXPECT_EQ(c.cli.State(), httpReady);
    EXPECT_EQ(c.cli.StatusCode(), 404);
    EXPECT_EQ(c.cli.ReasonPhrase(), "Connection aborted on request");
    EXPECT_EQ(c.done, 0); // posted, not raised inside Abort
    ASSERT_TRUE(PumpUntil([&] { return c.done == 1; }, 5000));
    EXPECT_EQ(c.doneErr, httperrAborted);
    // A new request may start at once; the aborted one reports nothing more.
    ASSERT_TRUE(c.Get(server->Url("/continue"), "1.1"));
    EXPECT_EQ(c.done, 2);
    EXPECT_EQ(c.cli.StatusCode(), 200);

    c.cli.Abort(); // idle
    EXPECT_EQ(c.done, 2);
    EXPECT_EQ(c.cli.StatusCode(), 200);
    EXPECT_EQ(c.cli.ReasonPhrase(), "OK");
    ASSERT_TRUE(PumpUntil([&] { return c.done == 3; }, 5000));
    EXPECT_EQ(c.doneErr, 0);
    PumpUntil([] { return false; }, 50);
    EXPECT_EQ(c.done, 3);
}

TEST_F(HttpCli, RefusedConnectionFailsTheBlockingGet) {
    const int port = qordex::test::FreeTcpPort();
    Client c;
    c.cli.SetURL("http://127.0.0.1:" + std::to_string(port) + "/");
    try {
        c.cli.Get();
        FAIL() << "no exception";
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.ErrorCode(), 404);
        EXPECT_NE(std::string(e.what()).find("(Error #10061)"), std::string::npos) << e.what();
    }
    ASSERT_TRUE(PumpUntil([&] { return c.done == 1; }, 5000));
    EXPECT_EQ(c.doneErr, 10061);
}

TEST_F(HttpCli, OtherSchemesAreNotImplemented) {
    Client c;
    ASSERT_TRUE(c.Get("ftp://127.0.0.1:" + std::to_string(server->Port()) + "/x"));
    EXPECT_EQ(c.cli.StatusCode(), 501);
    EXPECT_EQ(c.cli.ReasonPhrase(), "Protocol \"ftp\" not implemented");
}

TEST_F(HttpCli, AHandlerMayFreeTheEngine) {
    // From inside every kind of event, and inside the blocking wait.
    const char* const events[] = {"header", "docdata", "docbegin", "state", "command"};
    for (const char* ev : events) {
        auto* cli = new THttpCli;
        bool freed = false;
        auto kill = [&](THttpCli* s) {
            if (!freed) {
                freed = true;
                delete s;
            }
        };
        const std::string e = ev;
        if (e == "header")
            cli->OnHeaderData = kill;
        else if (e == "docdata")
            cli->OnDocData = [&](THttpCli* s, const char*, int) { kill(s); };
        else if (e == "docbegin")
            cli->OnDocBegin = kill;
        else if (e == "state")
            cli->OnStateChange = [&](THttpCli* s) {
                if (s->State() == httpWaitingBody)
                    kill(s);
            };
        else
            cli->OnCommand = [&](THttpCli* s, std::string&) { kill(s); };
        cli->SetURL(server->Url("/chunked-slow"));
        cli->SetRequestVer("1.1");
        cli->Get(); // returns once the engine is gone
        EXPECT_TRUE(freed) << ev;
        PumpUntil([] { return false; }, 20);
    }
}

TEST_F(HttpCli, BandwidthControlStillDeliversEverything) {
    Client c;
    c.cli.SetOptions(httpoBandwidthControl);
    c.cli.SetBandwidthLimit(1000000);
    c.cli.SetBandwidthSampling(50);
    ASSERT_TRUE(c.Get(server->Url("/chunked-slow"), "1.1"));
    EXPECT_EQ(c.Doc(), "Wikipedia in\r\n\r\nchunks.");
}

TEST(HttpDate, IsUtcWithEnglishNames) {
    EXPECT_EQ(HttpDate(QDateTime(QDate(1994, 11, 6), QTime(8, 49, 37), QTimeZone::utc())),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HttpDate(QDateTime(QDate(2023, 12, 31), QTime(23, 30, 0),
                                 QTimeZone(QByteArrayLiteral("America/New_York")))),
              "Mon, 01 Jan 2024 04:30:00 GMT");
}

TEST(HttpStateName, NamesEveryStateAndOutOfRange) {
    EXPECT_STREQ(HttpStateName(httpReady), "httpReady");
    EXPECT_STREQ(HttpStateName(httpAborting), "httpAborting");
    EXPECT_STREQ(HttpStateName(11), "INVALID STATE");
    EXPECT_STREQ(HttpStateName(-1), "INVALID STATE");
}

TEST_F(HttpCli, CommandLineKeepsOnlyTheLastDocument) {
    using qordex::test::BinPath;
    using qordex::test::Run;
    // Through a pipe, the body of the 401 that was answered again stays out.
    auto r = Run({BinPath("qordex-cli"), "http", "get", "--http1.1", "-u", "user:secret",
                  server->Url("/basic")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "basic ok");
    // The 401 that stands is shown, and counts as a failure.
    r = Run({BinPath("qordex-cli"), "http", "get", server->Url("/basic")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "denied");
    // Into a file, across a relocation.
    QTemporaryDir dir;
    const std::string file = dir.path().toStdString() + "/out";
    r = Run({BinPath("qordex-cli"), "http", "get", "-o", file, server->Url("/relative")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qordex::test::ReadFile(file), "GET\n");
    // A body from a file.
    qordex::test::WriteFile(dir.path().toStdString() + "/body", "x=1&y=2");
    r = Run({BinPath("qordex-cli"), "http", "post", "-d", "@" + dir.path().toStdString() + "/body",
             server->Url("/echo")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "POST\nx=1&y=2");
}

TEST_F(HttpCli, CommandLineGivesUpAfterItsLimit) {
    const auto r = qordex::test::Run(
        {qordex::test::BinPath("qordex-cli"), "http", "get", "-m", "1", server->Url("/hang")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qordex-cli http: timed out after 1 s\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(HttpCli, AnswersThatAreNotHttpFail) {
    const struct {
        const char* path;
        const char* reason;
    } cases[] = {
        {"/ssh", "Answer is not HTTP: \"SSH-2.0-OpenSSH_9.2p1 Debian-2\""},
        {"/http09", "Answer is not HTTP: \"plain text, no status line\""},
        {"/random", "Answer is not HTTP: "},
        {"/cut", "Connection closed inside the answer header"},
        {"/badstatus", "Answer has no status code: \"HTTP/1.1 abc\""},
    };
    for (const auto& c : cases) {
        Client cl;
        ASSERT_TRUE(cl.Get(server->Url(c.path), "1.1")) << c.path;
        EXPECT_EQ(cl.cli.StatusCode(), kHttpStatusBadAnswer) << c.path;
        EXPECT_EQ(cl.cli.ReasonPhrase().substr(0, std::strlen(c.reason)), c.reason) << c.path;
        EXPECT_EQ(cl.doneErr, httperrBadAnswer) << c.path;
        EXPECT_EQ(cl.Doc(), "") << c.path;
    }
    // A line end left before a status line is no answer yet.
    Client ok;
    ASSERT_TRUE(ok.Get(server->Url("/leadingcrlf"), "1.1"));
    EXPECT_EQ(ok.cli.StatusCode(), 200);
    EXPECT_EQ(ok.Doc(), "ok");
}

TEST_F(HttpCli, RelocationsResolveEveryFormOfReferenceAndNeverSendAFragment) {
    const struct {
        const char* from;
        const char* sent; // the request line of the relocation
    } cases[] = {
        {"/frag", "GET /echo HTTP/1.1"},
        {"/schemeless", "GET /echo?via=authority HTTP/1.1"},
        {"/up/down/dots", "GET /echo HTTP/1.1"},
        {"/queryonly", "GET /queryonly?x=1 HTTP/1.1"},
    };
    for (const auto& c : cases) {
        Client cl;
        ASSERT_TRUE(cl.Get(server->Url(c.from), "1.1")) << c.from;
        EXPECT_EQ(cl.cli.StatusCode(), 200) << c.from;
        const QJsonArray log = server->Log();
        ASSERT_EQ(log.size(), 2) << c.from;
        EXPECT_EQ(LoggedLines(log[1])[0], c.sent) << c.from;
        EXPECT_EQ(LoggedHeader(log[1], "Host"), "127.0.0.1:" + std::to_string(server->Port()));
    }
    // A URL with a query and no path asks for "/?query".
    Client q;
    ASSERT_TRUE(q.Get("http://127.0.0.1:" + std::to_string(server->Port()) + "?x=1#top", "1.1"));
    const QJsonArray log = server->Log();
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(LoggedLines(log[0])[0], "GET /?x=1 HTTP/1.1");
}

TEST_F(HttpCli, A307Or308KeepsTheMethodAndTheBody) {
    const struct {
        const char* path;
        const char* method; // of the second request
        const char* doc;
    } cases[] = {
        {"/r301", "GET", "GET\n"},   {"/r302", "GET", "GET\n"},
        {"/r303", "GET", "GET\n"},   {"/r307", "POST", "POST\nname=value"},
        {"/r308", "POST", "POST\nname=value"},
    };
    for (const auto& c : cases) {
        Client cl;
        TMemoryStream body("name=value");
        cl.cli.SetSendStream(&body);
        cl.cli.SetURL(server->Url(c.path));
        cl.cli.SetRequestVer("1.1");
        cl.cli.Post();
        PumpUntil([&] { return cl.done > 0; }, 5000);
        EXPECT_EQ(cl.cli.StatusCode(), 200) << c.path;
        EXPECT_EQ(cl.Doc(), c.doc) << c.path;
        const QJsonArray log = server->Log();
        ASSERT_EQ(log.size(), 2) << c.path;
        EXPECT_EQ(LoggedLines(log[1])[0], std::string(c.method) + " /echo HTTP/1.1") << c.path;
        EXPECT_EQ(log[1].toObject()["body"].toString().toStdString(),
                  std::string(c.method) == "POST" ? "name=value" : "")
            << c.path;
    }
}

// The limit is a rate over a few seconds: 150,000 bytes at 50,000 B/s take
// three seconds give or take a fifth, whichever way the loop schedules.
TEST_F(HttpCli, TheBandwidthLimitHoldsTheRate) {
    Client c;
    c.cli.SetOptions(httpoBandwidthControl);
    c.cli.SetBandwidthLimit(50000);
    c.cli.SetBandwidthSampling(1000);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Get(server->Url("/bytes?n=150000"), "1.1"));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(c.Doc().size(), 150000u);
    EXPECT_EQ(c.doneErr, 0);
    const double rate = 150000.0 / seconds;
    EXPECT_GT(rate, 50000 * 0.8) << seconds << " s";
    EXPECT_LT(rate, 50000 * 1.2) << seconds << " s";
}

// ---- the command line's output: never the user's data lost ----------------

namespace {

std::string Cli() {
    return qordex::test::BinPath("qordex-cli");
}

// The names in a folder, to see that no temporary file stayed behind.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                out.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A port nobody listens on.
int ClosedPort() {
    return qordex::test::FreeTcpPort();
}

} // namespace

TEST_F(HttpCli, CommandLineAppendsToWhatStandardOutputHolds) {
    QTemporaryDir dir;
    const std::string log = dir.path().toStdString() + "/log";
    const std::string url = server->Url("/files/a.txt");
    // Written by the shell first, then the document after it.
    auto r = qordex::test::Shell("{ echo header; " + Cli() + " http get '" + url + "'; } > " + log);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qordex::test::ReadFile(log), "header\nfile body /files/a.txt");
    // ">>" keeps the file and goes on at its end, however often.
    r = qordex::test::Shell(Cli() + " http get '" + url + "' >> " + log + " && " + Cli() +
                            " http get --http1.1 '" + server->Url("/basic") + "' -u user:secret >> " +
                            log);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qordex::test::ReadFile(log),
              "header\nfile body /files/a.txtfile body /files/a.txtbasic ok");
    // Standard output that cannot take the document is a failure.
    r = qordex::test::Shell(Cli() + " http get '" + url + "' > /dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ReasonPhrase = Cannot write the document"), std::string::npos) << r.err;
}

TEST_F(HttpCli, CommandLineReplacesAFileOnlyWithAWholeDocument) {
    QTemporaryDir dir;
    const std::string d = dir.path().toStdString();
    const std::string file = d + "/F";
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    const struct {
        std::vector<std::string> args;
        int status;
        bool replaced;
    } cases[] = {
        {{"get", "-o", file, refused}, 1, false},
        {{"get", "-o", file, server->Url("/nothing-here")}, 1, false},
        {{"get", "-o", file, server->Url("/short")}, 1, false},
        {{"get", "-o", file, server->Url("/ssh")}, 1, false},
        {{"get", "-o", file, server->Url("/loop")}, 1, false},
        {{"get", "-o", file, "-z", "2001-02-03 04:05:06", server->Url("/since")}, 0, false},
        {{"get", "-o", file, server->Url("/files/new.txt")}, 0, true},
    };
    for (const auto& c : cases) {
        qordex::test::WriteFile(file, "KEEP");
        ::chmod(file.c_str(), 0640);
        std::vector<std::string> argv = {Cli(), "http"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = qordex::test::Run(argv);
        EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
        EXPECT_EQ(qordex::test::ReadFile(file), c.replaced ? "file body /files/new.txt" : "KEEP")
            << c.args.back();
        struct stat st {};
        ::stat(file.c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << c.args.back();
        EXPECT_EQ(Names(d), std::vector<std::string>{"F"}) << c.args.back();
    }
    // A file that does not exist yet appears only with its whole document.
    const std::string fresh = d + "/fresh";
    auto r = qordex::test::Run({Cli(), "http", "get", "-o", fresh, server->Url("/short")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(::access(fresh.c_str(), F_OK), -1);
    // A device is written in place, never replaced.
    r = qordex::test::Run({Cli(), "http", "get", "-o", "/dev/null", server->Url("/files/n")});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    r = qordex::test::Run({Cli(), "http", "get", "-o", "/dev/full", server->Url("/files/n")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ReasonPhrase = Cannot write the document"), std::string::npos) << r.err;
    // Through a link the file it names is replaced, and the link stays.
    qordex::test::WriteFile(file, "KEEP");
    ASSERT_EQ(::symlink("F", (d + "/link").c_str()), 0);
    r = qordex::test::Run({Cli(), "http", "get", "-o", d + "/link", server->Url("/files/l")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qordex::test::ReadFile(file), "file body /files/l");
    struct stat lst {};
    ASSERT_EQ(::lstat((d + "/link").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
}

TEST_F(HttpCli, CommandLineOnAFullDiskKeepsTheOldFile) {
    QTemporaryDir dir;
    const std::string mnt = dir.path().toStdString();
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    const std::string file = mnt + "/F";
    qordex::test::WriteFile(file, "KEEP");
    const auto r = qordex::test::Run({Cli(), "http", "get", "-o", file, server->Url("/bytes?n=200000")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("GET Failed."), std::string::npos) << r.err;
    EXPECT_EQ(qordex::test::ReadFile(file), "KEEP");
    EXPECT_EQ(Names(mnt), std::vector<std::string>{"F"});
    ::umount2(mnt.c_str(), MNT_DETACH);
}

TEST_F(HttpCli, CommandLineSaysWhatWentWrong) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err; // a part of standard error
        std::string out;
    } cases[] = {
        {{"get", server->Url("/ssh")}, 1, "ReasonPhrase = Answer is not HTTP: \"SSH-2.0", ""},
        {{"get", server->Url("/http09")}, 1, "Answer is not HTTP", ""},
        {{"get", server->Url("/random")}, 1, "Answer is not HTTP", ""},
        {{"get", server->Url("/cut")}, 1, "Connection closed inside the answer header", ""},
        {{"get", server->Url("/loop")}, 1, "more than 5 relocations", ""},
        {{"get", "-m", "1", server->Url("/hang")}, 1, "qordex-cli http: timed out after 1 s\n", ""},
        {{"get", "http://127.0.0.1:99999/"}, 2, "port in the URL is not a number from 1 to 65535", ""},
        {{"get", "http://127.0.0.1:0/"}, 2, "port in the URL", ""},
        {{"get", "http://127.0.0.1:8x/"}, 2, "port in the URL", ""},
        {{"get", "http://127.0.0.1/a\r\nX-Injected: 1"}, 2, "CR, LF or NUL", ""},
        {{"get", "http://127.0.0.1/a b"}, 2, "space", ""},
        {{"get", "http:///nohost"}, 2, "no host", ""},
        {{"get", "--proxy", "127.0.0.1:70000", server->Url("/echo")}, 2, "--proxy wants", ""},
        {{"get", server->Url("/basic")}, 1, "qordex-cli http: HTTP/1.1 401 Unauthorized\n", "denied"},
        {{"get", "--proxy", "127.0.0.1:" + std::to_string(server->Port()), "http://example.test/proxy-basic"},
         1, "qordex-cli http: HTTP/1.1 407 Proxy Authentication Required\n", ""},
        {{"head", server->Url("/files/h.txt")}, 0, "",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n\r\n"},
        {{"get", "--limit-rate", "fast", server->Url("/echo")}, 2, "--limit-rate wants", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {Cli(), "http"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = qordex::test::Run(argv);
        EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args.back() << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.args.back();
    }
}

TEST_F(HttpCli, CommandLineLimitsTheRate) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = qordex::test::Run(
        {Cli(), "http", "get", "--limit-rate", "100K", server->Url("/bytes?n=307200")});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 307200u);
    // Three seconds at 100 KiB/s, give or take a fifth (the process start included).
    EXPECT_GT(seconds, 3.0 / 1.2);
    EXPECT_LT(seconds, 3.0 / 0.8);
}
