// The HTTP client engine against the scripted Python server on loopback:
// interim answers, headerless answers, chunks and trailers one byte at a
// time, broken lengths, relocations, Basic and NTLM, and the engine's own
// rules (busy, refused texts, abort, posted completions).

#include "platform/MessageLoop.h"
#include "web/HttpProt.h"

#include "web/HttpPeers.h"
#include "web/HttpTestClient.h"
#include <QTimeZone>
#include <gtest/gtest.h>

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
    EXPECT_EQ(r.err,
              "GET Failed.\nStatusCode   = 404\nReasonPhrase = Connection aborted on request\n");
    EXPECT_EQ(r.out, "");
}
