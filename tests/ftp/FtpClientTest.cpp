// The FTP client engine against a scripted server: every byte it sends is
// compared, and the server answers in the awkward ways real servers (and
// hostile ones) do.

#include "ftp/FtpCli.h"
#include "ftp/FtpTestSupport.h"
#include "support/TestData.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qordex::ftp;
using qordex::test::FtpClientProbe;
using qordex::test::FtpScript;
using qordex::test::ScriptedFtpServer;

namespace {

// Tests TCustomFtpCli through FtpClientProbe against a ScriptedFtpServer that plays an FtpScript.
// Expect and Reply name the exact command line the client must send, and Send can cut a reply into
// chunks of given sizes. Other steps act on the data connection. After a run, Transcript lists
// what the server saw: "C: " lines for commands, "D: " lines for data streams, and a closing "EOF"
// or "OPEN" entry. Run starts one asynchronous operation and returns its final code, with 0 for
// success. kEmptySha is the digest DataLine gives for zero bytes.
const char* const kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Reads the whole file as bytes. A missing file gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream truncates the file, writes, and is flushed and closed at the end of the
// statement.
void Spit(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind from position 0 only matches at the start, so this is a starts-with test.
bool HasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The transcript line the scripted server prints for a whole data stream.
std::string DataLine(const std::string& bytes) {
    // fromRawData wraps the bytes without copying, so they must outlive the hash call. The result
    // is "D: " followed by the size and 64 hex digits, for example "D: 3 " and a digest for three
    // bytes.
    const QByteArray h = QCryptographicHash::hash(
        QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha256);
    return "D: " + std::to_string(bytes.size()) + " " + h.toHex().toStdString();
}

// The descriptor this process holds open on a path, or -1.
int OpenDescriptorOf(const std::string& path) {
    // Scans the symbolic links in /proc/self/fd, which only exist on Linux. readlink does not
    // terminate its output, hence the explicit length n. If several descriptors point at the path,
    // the last one listed wins.
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return -1;
    int found = -1;
    while (dirent* e = ::readdir(d)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, std::size_t(n)) == path)
            found = std::atoi(e->d_name);
    }
    ::closedir(d);
    return found;
}

class FtpClientTest : public ::testing::Test {
protected:
    // Each test gets a fresh directory, which is removed when the fixture goes away.
    QTemporaryDir dir;
    std::string Local(const char* name) { return dir.filePath(name).toStdString(); }
};

// The greeting arrives in 1, 2 and 3 byte reads, and some of its inner lines start with digits or
// with "220-". Only the line beginning "220 " with a space may end it. Inner lines still reach the
// display.
TEST_F(FtpClientTest, RepliesSplitIntoTinyReadsAndDigitLedInnerLines) {
    FtpScript s;
    // Inner lines start with digits, even with the code and a hyphen: only
    // "220 " closes the greeting.
    s.Send("220-Welcome\r\n123 inner line\r\n220-still the greeting\r\n220 ready\r\n", {1, 2, 3});
    s.Expect("USER anonymous").Send("331 password please\r\n", {2, 1});
    s.Expect("PASS guest").Send("230-Hello\r\n230 logged in\r\n", {3, 1, 2});
    s.Reply("QUIT", "221 bye").WaitEof();
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    EXPECT_EQ(p.Run(&TCustomFtpCli::ConnectAsync), 0);
    EXPECT_EQ(p.client.StatusCode(), 230);
    EXPECT_EQ(p.client.State(), ftpReady);
    EXPECT_TRUE(p.client.Connected());
    EXPECT_TRUE(p.Shown("123 inner line"));
    EXPECT_EQ(p.Run(&TCustomFtpCli::QuitAsync), 0);
    EXPECT_FALSE(p.client.Connected());
    EXPECT_EQ(srv.Transcript(),
              (std::vector<std::string>{"C: USER anonymous", "C: PASS guest", "C: QUIT", "EOF"}));
}

// The first greeting line is 5000 x's with "220 not the end" after them on the same line, sent in
// 4096-byte reads. The 230 answer to USER is cut to kMaxReplyLine characters and still ends the
// login.
TEST_F(FtpClientTest, AnOverlongReplyLineIsCutWithoutHanging) {
    FtpScript s;
    s.Send("220-" + std::string(5000, 'x') + "220 not the end\r\n220 ready\r\n", {4096});
    s.Reply("USER anonymous", "230 " + std::string(5000, 'y'));
    s.Reply("QUIT", "221 bye").WaitEof();
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    EXPECT_EQ(p.Run(&TCustomFtpCli::ConnectAsync), 0);
    EXPECT_EQ(p.client.LastResponse().size(), kMaxReplyLine);
    EXPECT_EQ(p.Run(&TCustomFtpCli::QuitAsync), 0);
    EXPECT_EQ(srv.Transcript(), (std::vector<std::string>{"C: USER anonymous", "C: QUIT", "EOF"}));
}

// A 230 to USER ends the login, so no PASS follows.
TEST_F(FtpClientTest, UserAnswered230SkipsPassAndAccount) {
    FtpScript s;
    s.Send("220 ready\r\n").Reply("USER anonymous", "230 no password needed");
    s.Reply("QUIT", "221 bye").WaitEof();
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    EXPECT_EQ(p.Run(&TCustomFtpCli::ConnectAsync), 0);
    EXPECT_EQ(p.Run(&TCustomFtpCli::QuitAsync), 0);
    EXPECT_EQ(srv.Transcript(), (std::vector<std::string>{"C: USER anonymous", "C: QUIT", "EOF"}));
}

// ReceiveAsync logs in by itself. A 530 to PASS ends the request with that code and text. The
// control connection stays open and no QUIT is sent, so the transcript ends "OPEN".
TEST_F(FtpClientTest, WrongPasswordEnds530AndSendsNoQuit) {
    FtpScript s;
    s.Send("220 ready\r\n")
        .Reply("USER anonymous", "331 password")
        .Reply("PASS guest", "530 Login incorrect.");
    s.WaitEof(1);
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    p.client.SetHostFileName("a.bin");
    p.client.SetLocalFileName(Local("a.bin"));
    EXPECT_EQ(p.Run(&TCustomFtpCli::ReceiveAsync), 530);
    EXPECT_EQ(p.client.ErrorMessage(), "530 Login incorrect.");
    EXPECT_TRUE(p.client.Connected());
    EXPECT_EQ(srv.Transcript(),
              (std::vector<std::string>{"C: USER anonymous", "C: PASS guest", "OPEN"}));
}

// A greeting with any code but 220 ends the request with that code. No USER is sent and the client
// is left disconnected.
TEST_F(FtpClientTest, GreetingOtherThan220EndsWithItsCode) {
    FtpScript s;
    s.Send("421-Too many users\r\n421 try later\r\n").Close();
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    EXPECT_EQ(p.Run(&TCustomFtpCli::ConnectAsync), 421);
    EXPECT_EQ(p.client.ErrorMessage(), "421 try later");
    EXPECT_FALSE(p.client.Connected());
}

// A download, with the 227 in the forms servers send.  The data connection
// always goes to the control connection's peer, whatever the 227 names.
TEST_F(FtpClientTest, ReceiveReportsTheTransferReplyAndUsesTheControlPeer) {
    // The third argument to Files is the passive flag; the active-mode test passes false. Each
    // case differs only in the form of the 227 reply.
    const std::string payload = qordex::test::RandomBytes(300000, 7);
    const struct {
        const char* what;
        std::function<void(FtpScript&)> pasv;
        const char* note;
    } cases[] = {
        {"parentheses", [](FtpScript& s) { s.Pasv(); }, nullptr},
        {"another host", [](FtpScript& s) { s.Pasv("10,9,8,7"); },
         "! Passive address 10.9.8.7 ignored, using 127.0.0.1"},
        {"no parentheses",
         [](FtpScript& s) { s.PasvRaw("227 Entering Passive Mode 127,0,0,1,P1,P2\r\n"); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FtpScript s;
        s.Login().Reply("TYPE I", "200 binary");
        c.pasv(s);
        s.Expect("RETR a.bin").Accept().Send("150 opening\r\n");
        s.DataSend(payload).DataClose().Send("226 Transfer complete.\r\n");
        s.Reply("QUIT", "221 bye").WaitEof();
        ScriptedFtpServer srv(s);
        FtpClientProbe p(srv.Port());
        p.Files("a.bin", Local("a.bin"), true);
        EXPECT_EQ(p.Run(&TCustomFtpCli::ReceiveAsync), 0);
        EXPECT_EQ(p.client.StatusCode(), 226);
        EXPECT_EQ(p.client.LastResponse(), "226 Transfer complete.");
        EXPECT_EQ(p.done.back().first, ftpReceiveAsync);
        EXPECT_EQ(Slurp(Local("a.bin")), payload);
        if (c.note) {
            EXPECT_TRUE(p.Shown(c.note));
        }
        EXPECT_TRUE(p.Shown("! 300000 bytes received in "));
        // An empty HostDirName sends no CWD, and a successful receive ends with QUIT.
        const auto t = srv.Transcript();
        EXPECT_FALSE(Has(t, "C: CWD ")); // an empty HostDirName sends no CWD
        EXPECT_TRUE(Has(t, "C: QUIT"));
    }
}

// The local file is opened (and emptied) only at the server's 150: data
// that comes before it waits, a refusal leaves the file as it was, and an
// ASCII transfer gets this system's line ends.
TEST_F(FtpClientTest, TheLocalFileWaitsForThePreliminaryReply) {
    // Each case writes "keep me\n" first. When RETR is refused after data was already sent, that
    // text must survive. The ASCII case turns CR LF into LF and keeps the lone CR.
    const std::string payload = qordex::test::RandomBytes(200000, 9);
    struct Case {
        const char* what;
        bool ascii;
        std::string sent;      // on the data connection, before any reply
        const char* first;     // the reply to RETR
        bool ok;
        std::string want;      // the local file afterwards
    } cases[] = {
        {"data before the 150", false, payload, "150 here it comes", true, payload},
        {"nothing before the 150", false, "", "150 empty", true, ""},
        {"refused after data", false, payload, "550 No such file", false, "keep me\n"},
        {"ascii", true, "one\r\ntwo\r\nbare\rcr\r\n", "150 ascii", true, "one\ntwo\nbare\rcr\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Spit(Local("k.txt"), "keep me\n");
        FtpScript s;
        s.Login().Reply(c.ascii ? "TYPE A" : "TYPE I", "200 ok");
        s.Pasv();
        s.Expect("RETR k.txt").Accept();
        if (!c.sent.empty())
            s.DataSend(c.sent);
        s.DataClose().Send(std::string(c.first) + "\r\n");
        if (c.ok) {
            s.Send("226 done\r\n").Reply("QUIT", "221 bye");
            s.WaitEof();
        } else {
            s.WaitEof(1);
        }
        ScriptedFtpServer srv(s);
        FtpClientProbe p(srv.Port());
        p.Files("k.txt", Local("k.txt"));
        p.client.SetBinary(!c.ascii);
        // A refusal ends with the server's 550, and every other case with 0.
        EXPECT_EQ(p.Run(&TCustomFtpCli::ReceiveAsync), c.ok ? 0 : 550);
        EXPECT_EQ(Slurp(Local("k.txt")), c.want);
    }
}

// 999 does not fit a byte, so the 227 is rejected with 550. Neither RETR nor QUIT is sent.
TEST_F(FtpClientTest, APasvReplyWithNumbersOutOfRangeFails) {
    FtpScript s;
    s.Login().Reply("TYPE I", "200 binary").PasvRaw("227 Entering (127,0,0,1,999,1)\r\n");
    s.WaitEof(1);
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    p.Files("a.bin", Local("a.bin"), true);
    EXPECT_EQ(p.Run(&TCustomFtpCli::ReceiveAsync), 550);
    EXPECT_EQ(srv.Transcript().back(), "OPEN"); // no RETR, no QUIT
}

TEST_F(FtpClientTest, ActiveModeTakesDataOnlyFromTheServer) {
    const std::string payload = qordex::test::RandomBytes(100000, 8);
    FtpScript s;
    s.Login().Reply("TYPE I", "200 binary").Reply("PORT *", "200 PORT ok");
    s.Expect("RETR a.bin").Send("150 opening\r\n");
    s.Connect("127.0.0.2").DataSend(payload).DataClose().Send("226 done\r\n");
    s.Reply("QUIT", "221 bye").WaitEof();
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    p.Files("a.bin", Local("a.bin"), false);
    EXPECT_EQ(p.Run(&TCustomFtpCli::ReceiveAsync), 0);
    EXPECT_TRUE(p.Shown("! Data connection from 127.0.0.2 refused"));
    EXPECT_EQ(Slurp(Local("a.bin")), payload);
    const auto t = srv.Transcript();
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t[3].rfind("C: PORT 127,0,0,1,", 0), 0u) << t[3];
}

// The server closes the connection after DELE without replying. The client must end with a made-up
// 500 whose text starts "500 Control connection closed.".
TEST_F(FtpClientTest, ServerClosingBeforeTheReplyEndsWith500) {
    FtpScript s;
    s.Login().Expect("DELE f").Close();
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    p.client.SetHostFileName("f");
    EXPECT_EQ(p.Run(&TCustomFtpCli::DeleteAsync), 500);
    EXPECT_EQ(p.client.LastResponse().rfind("500 Control connection closed.", 0), 0u)
        << p.client.LastResponse();
    EXPECT_EQ(p.client.StatusCode(), 500);
}

// The server goes silent after USER. With Timeout set to 1, ConnectSync must give up well inside 8
// seconds, report 426 and return to ftpReady.
TEST_F(FtpClientTest, ABlockingTwinGivesUpOnASilentServer) {
    FtpScript s;
    s.Send("220 ready\r\n").Expect("USER anonymous").Silence();
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    p.client.SetTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.client.ConnectSync());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(p.client.ErrorMessage(), "426 Timeout");
    EXPECT_EQ(p.client.StatusCode(), 426);
    EXPECT_EQ(p.client.State(), ftpReady);
}

// Both asynchronous opens against a server that never greets. Run waits at most 20000 ms, and done
// must hold exactly one end.
TEST_F(FtpClientTest, AnAsynchronousOpenGivesUpOnAServerThatNeverGreets) {
    for (auto op : {&TCustomFtpCli::OpenAsync, &TCustomFtpCli::ConnectAsync}) {
        FtpScript s;
        s.Silence();
        ScriptedFtpServer srv(s);
        FtpClientProbe p(srv.Port());
        p.client.SetTimeout(1);
        // The wait is bounded by the Timeout, as the blocking twin's is.
        EXPECT_EQ(p.Run(op, 20000), 426);
        EXPECT_EQ(p.client.ErrorMessage(), "426 Timeout");
        EXPECT_EQ(p.client.StatusCode(), 426);
        EXPECT_EQ(p.client.State(), ftpReady);
        EXPECT_EQ(p.done.size(), 1u) << "one end, not a second one from the timer";
    }
}

// The greeting arrives, then nothing more. Pumping for 1500 ms, past the 1-second Timeout, must
// bring no second end and no state change.
TEST_F(FtpClientTest, AGreetedOpenIsNotTimedOutLater) {
    FtpScript s;
    s.Send("220 ready\r\n").Silence();
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    p.client.SetTimeout(1);
    EXPECT_EQ(p.Run(&TCustomFtpCli::OpenAsync), 0);
    // Past the Timeout the session is still there: the timer ended with the greeting.
    qordex::PumpUntil([] { return false; }, 1500);
    EXPECT_EQ(p.done.size(), 1u);
    EXPECT_EQ(p.client.State(), ftpReady);
}

// Quote sends LocalFileName as the command line. 200 counts as success and gives 0, while 502 is
// returned as is, being 500 or more.
TEST_F(FtpClientTest, QuoteSucceedsBelow500) {
    FtpScript s;
    s.Login().Reply("NOOP", "200 ok").Reply("XYZ", "502 not implemented");
    s.Reply("QUIT", "221 bye").WaitEof();
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    ASSERT_EQ(p.Run(&TCustomFtpCli::ConnectAsync), 0);
    p.client.SetLocalFileName("NOOP");
    EXPECT_EQ(p.Run(&TCustomFtpCli::QuoteAsync), 0);
    p.client.SetLocalFileName("XYZ");
    EXPECT_EQ(p.Run(&TCustomFtpCli::QuoteAsync), 502);
    EXPECT_EQ(p.Run(&TCustomFtpCli::QuitAsync), 0);
    EXPECT_EQ(srv.Transcript().back(), "EOF");
}

// Each field is tried with three values, embedding CR LF, LF or NUL, before an operation that
// would send it. The operation must throw FtpException naming the field, before any connection,
// and leave the client ready and disconnected.
TEST(FtpClientRefusals, LineBreaksInAnythingSentAreRefused) {
    const std::string bad[] = {"x\r\nDELE y", "x\ny", std::string("x\0y", 3)};
    const struct {
        const char* field;
        void (TCustomFtpCli::*set)(const std::string&);
        void (TCustomFtpCli::*op)();
    } cases[] = {
        {"UserName", &TCustomFtpCli::SetUserName, &TCustomFtpCli::ConnectAsync},
        {"PassWord", &TCustomFtpCli::SetPassWord, &TCustomFtpCli::ConnectAsync},
        {"HostDirName", &TCustomFtpCli::SetHostDirName, &TCustomFtpCli::ReceiveAsync},
        {"HostFileName", &TCustomFtpCli::SetHostFileName, &TCustomFtpCli::ReceiveAsync},
        {"HostFileName", &TCustomFtpCli::SetHostFileName, &TCustomFtpCli::DeleteAsync},
        {"LocalFileName", &TCustomFtpCli::SetLocalFileName, &TCustomFtpCli::DoQuoteAsync},
        {"LocalFileName", &TCustomFtpCli::SetLocalFileName, &TCustomFtpCli::QuoteAsync},
        {"LocalFileName", &TCustomFtpCli::SetLocalFileName, &TCustomFtpCli::RenameAsync},
    };
    for (const auto& c : cases) {
        for (const std::string& value : bad) {
            TFtpClient client;
            client.SetHostName("127.0.0.1");
            client.SetUserName("u");
            client.SetPassWord("p");
            client.SetHostFileName("f");
            client.SetLocalFileName("l");
            (client.*c.set)(value);
            try {
                (client.*c.op)();
                ADD_FAILURE() << c.field << " was accepted";
            } catch (const FtpException& e) {
                EXPECT_EQ(std::string(e.what()), std::string(c.field) + " contains CR, LF or NUL");
            }
            EXPECT_EQ(client.State(), ftpReady) << c.field;
            EXPECT_FALSE(client.Connected());
        }
    }
}

// With OnError set, the sync call returns false and the handler gets the message instead of an
// exception. An empty HostDirName is reported before the missing connection. A port of 70000 is
// refused and DataPortRangeStart stays 0.
TEST(FtpClientRefusals, OnErrorReplacesTheExceptionAndTheTwinFails) {
    TFtpClient client;
    std::string said;
    client.OnError = [&](TCustomFtpCli*, std::string& m) { said = m; };
    EXPECT_FALSE(client.CwdSync()); // not connected: refused, not a success
    EXPECT_EQ(said, "HostDirName empty");
    client.SetHostDirName("d");
    EXPECT_FALSE(client.CwdSync());
    EXPECT_EQ(said, "FTP component not connected");
    client.SetDataPortRangeStart(70000);
    EXPECT_EQ(said, "DataPortRangeStart must be in the range 0..65535");
    EXPECT_EQ(client.DataPortRangeStart(), 0u);
}

// The local file holds 6 bytes, so REST 6 is sent. After a 350, "world" is appended to "hello ".
// After any other reply, the whole stream replaces the old content.
TEST_F(FtpClientTest, RestartGetAppendsAfterA350AndStartsOverOtherwise) {
    const struct {
        const char* restReply;
        const char* local;
        const char* sent;
        const char* result;
    } cases[] = {
        {"350 Restarting at 6", "hello ", "world", "hello world"},
        {"200 REST ignored", "XXXXXX", "hello world", "hello world"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.restReply);
        Spit(Local("r.txt"), c.local);
        FtpScript s;
        s.Login().Reply("TYPE I", "200 binary").Pasv();
        s.Reply("REST 6", c.restReply).Expect("RETR r.txt").Accept().Send("150 go\r\n");
        s.DataSend(c.sent).DataClose().Send("226 done\r\n").Reply("QUIT", "221 bye").WaitEof();
        ScriptedFtpServer srv(s);
        FtpClientProbe p(srv.Port());
        p.Files("r.txt", Local("r.txt"), true);
        EXPECT_EQ(p.Run(&TCustomFtpCli::RestartGetAsync), 0);
        EXPECT_EQ(Slurp(Local("r.txt")), c.result);
        EXPECT_EQ(p.done.back().first, ftpRestartGetAsync);
    }
}

// A zero-byte upload must still open the data connection and close it cleanly. The server's "D: 0
// " line with the empty digest shows it received nothing, and no reset.
TEST_F(FtpClientTest, AnEmptyUploadSendsNothingAndEndsOn226) {
    Spit(Local("e"), "");
    FtpScript s;
    s.Login().Reply("TYPE I", "200 binary").Pasv().Accept().Expect("STOR e");
    s.Send("150 go\r\n").DataRecv().Send("226 stored\r\n").Reply("QUIT", "221 bye").WaitEof();
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    p.Files("e", Local("e"), true);
    EXPECT_EQ(p.Run(&TCustomFtpCli::TransmitAsync), 0);
    EXPECT_TRUE(p.Shown("! Upload Size 0"));
    EXPECT_TRUE(Has(srv.Transcript(), std::string("D: 0 ") + kEmptySha));
}

// Abort from OnProgress: an upload is reset, so the server cannot take a cut
// file for a whole one; a download ends with 426 even when the server had
// sent everything and says 226.
TEST_F(FtpClientTest, AbortInProgressBreaksTheTransfer) {
    // 4 MiB, so the transfer is still under way when OnProgress first reports a count above zero
    // and asks for the abort.
    const std::string big = qordex::test::RandomBytes(4 << 20, 9);
    Spit(Local("big"), big);
    {
        FtpScript s;
        s.Login().Reply("TYPE I", "200 binary").Pasv().Accept().Expect("STOR big");
        s.Send("150 go\r\n").DataRecv().Send("426 Connection reset\r\n").WaitEof(1);
        ScriptedFtpServer srv(s);
        FtpClientProbe p(srv.Port());
        p.Files("big", Local("big"), true);
        p.client.OnProgress = [](TCustomFtpCli*, std::int64_t count, bool& abort) {
            abort = count > 0;
        };
        EXPECT_EQ(p.Run(&TCustomFtpCli::TransmitAsync), 426);
        EXPECT_TRUE(p.Shown("! Abort requested"));
        const auto t = srv.Transcript();
        // A "D: RESET" line means the server saw the data connection reset, not closed cleanly.
        EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](const std::string& l) {
            return l.rfind("D: RESET", 0) == 0;
        })) << ::testing::PrintToString(t);
    }
    {
        FtpScript s;
        s.Login().Reply("TYPE I", "200 binary").Pasv().Expect("RETR big").Accept();
        s.Send("150 go\r\n").DataSend("0123456789", 1000).DataClose();
        s.Send("226 all sent\r\n").WaitEof(1);
        ScriptedFtpServer srv(s);
        FtpClientProbe p(srv.Port());
        p.Files("big", Local("down"), true);
        p.client.OnProgress = [](TCustomFtpCli*, std::int64_t count, bool& abort) {
            abort = count > 0;
        };
        // The server sent the data and a 226, yet the abort makes the result 426, and no QUIT
        // follows.
        EXPECT_EQ(p.Run(&TCustomFtpCli::ReceiveAsync), 426);
        EXPECT_EQ(srv.Transcript().back(), "OPEN"); // a failed operation sends no QUIT
    }
}

// Writes to /dev/full always fail. Both sizes must end with 550 and an "Error writing local file"
// message even though the server reports 226.
TEST_F(FtpClientTest, AFullDiskEndsTheDownloadWith550EvenAfter226) {
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "/dev/full is not there";
    for (int size : {1024, 1 << 20}) {
        SCOPED_TRACE(size);
        FtpScript s;
        s.Login().Reply("TYPE I", "200 binary").Pasv().Expect("RETR f").Accept();
        s.Send("150 go\r\n").DataSend(std::string(size, 'z')).DataClose();
        s.Send("226 all sent\r\n").WaitEof(1);
        ScriptedFtpServer srv(s);
        FtpClientProbe p(srv.Port());
        p.Files("f", "/dev/full", true);
        EXPECT_EQ(p.Run(&TCustomFtpCli::ReceiveAsync), 550);
        EXPECT_NE(p.client.ErrorMessage().find("Error writing local file"), std::string::npos)
            << p.client.ErrorMessage();
    }
}

TEST_F(FtpClientTest, APortRangeWhosePortsAreTakenIsRefused) {
    // Hold a port on the loopback address the data listener would use.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // sa is zeroed, so sin_port is 0 and bind takes a free loopback port, which getsockname then
    // reads back.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::uint32_t port = ntohs(sa.sin_port);

    FtpScript s;
    s.Login().Reply("QUIT", "221 bye").WaitEof();
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    ASSERT_EQ(p.Run(&TCustomFtpCli::ConnectAsync), 0);
    p.client.SetPassive(false);
    // A range of one port, held by the listener above, leaves the data listener no port.
    p.client.SetDataPortRangeStart(port);
    p.client.SetDataPortRangeEnd(port);
    p.client.SetHostFileName("f");
    p.client.SetLocalFileName(Local("f"));
    try {
        // GetAsync throws before the port step goes on. QUIT then still works, so the session
        // stays usable.
        p.client.GetAsync();
        ADD_FAILURE() << "the port step went on";
    } catch (const FtpException& e) {
        EXPECT_STREQ(e.what(), "All ports in DataPortRange are in use");
    }
    EXPECT_EQ(p.Run(&TCustomFtpCli::QuitAsync), 0);
    ::close(holder);
}

// The local file stops being readable in mid-upload (its descriptor is made
// a directory's): the server must see a reset, never a clean end, and the
// request fails even when the server then says the file was stored.
TEST_F(FtpClientTest, AnUploadWhoseFileCannotBeReadIsResetAndEnds426) {
    const std::string big = qordex::test::RandomBytes(4 << 20, 11);
    Spit(Local("big"), big);
    for (const char* final : {"226 stored", "426 Connection reset"}) {
        SCOPED_TRACE(final);
        FtpScript s;
        s.Login().Reply("TYPE I", "200 binary").Pasv().Accept().Expect("STOR big");
        s.Send("150 go\r\n").DataRecv().Send(std::string(final) + "\r\n").WaitEof(1);
        ScriptedFtpServer srv(s);
        FtpClientProbe p(srv.Port());
        p.Files("big", Local("big"), true);
        // dup2 puts this directory descriptor in place of the upload file's, so the next read of
        // it fails. swapped makes this happen only once, on the first report with a non-zero
        // count.
        const int dirFd = ::open(dir.path().toStdString().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dirFd, 0);
        bool swapped = false;
        p.client.OnProgress = [&](TCustomFtpCli*, std::int64_t count, bool&) {
            if (swapped || count == 0)
                return;
            const int fd = OpenDescriptorOf(Local("big"));
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::dup2(dirFd, fd), fd);
            swapped = true;
        };
        // Whether the server answers 226 or 426, the upload must end 426 with the read error. The
        // server must see a reset, and no QUIT follows.
        EXPECT_EQ(p.Run(&TCustomFtpCli::TransmitAsync), 426);
        EXPECT_TRUE(swapped);
        EXPECT_TRUE(p.Shown("! Error reading file ")) << ::testing::PrintToString(p.display);
        EXPECT_EQ(p.client.ErrorMessage().rfind("426 Error reading file ", 0), 0u)
            << p.client.ErrorMessage();
        EXPECT_EQ(p.client.State(), ftpReady);
        const auto t = srv.Transcript();
        EXPECT_TRUE(HasPrefix(t, "D: RESET")) << ::testing::PrintToString(t);
        EXPECT_EQ(t.back(), "OPEN"); // a failed upload sends no QUIT
        ::close(dirFd);
    }
}

// A download resumed past 4 GiB (a sparse local file) reports its progress
// from the resume point on, without wrapping at 32 bits.
TEST_F(FtpClientTest, ProgressPastFourGibibytesIsNotWrapped) {
    // 5 GiB plus 3 bytes is 5368709123, beyond 32 bits. truncate makes a sparse file of that size,
    // and the test is skipped where that fails.
    const std::int64_t at = (std::int64_t(5) << 30) + 3;
    Spit(Local("huge"), "");
    if (::truncate(Local("huge").c_str(), at) != 0)
        GTEST_SKIP() << "no sparse file of 5 GiB here: " << std::strerror(errno);
    FtpScript s;
    s.Login().Reply("TYPE I", "200 binary").Pasv();
    s.Reply("REST " + std::to_string(at), "350 Restarting").Expect("RETR huge").Accept();
    s.Send("150 go\r\n").DataSend("tail").DataClose().Send("226 done\r\n");
    s.Reply("QUIT", "221 bye").WaitEof();
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    p.Files("huge", Local("huge"), true);
    std::int64_t least = -1, most = -1;
    p.client.OnProgress = [&](TCustomFtpCli*, std::int64_t count, bool&) {
        least = least < 0 ? count : std::min(least, count);
        most = std::max(most, count);
    };
    EXPECT_EQ(p.Run(&TCustomFtpCli::RestartGetAsync), 0);
    // Every progress value must be at least the resume point. The last must be the resume point
    // plus the 4 bytes of "tail", with the file the same size.
    EXPECT_GE(least, at);
    EXPECT_GT(least, std::int64_t(UINT32_MAX));
    EXPECT_EQ(most, at + 4);
    struct stat st {};
    ASSERT_EQ(::stat(Local("huge").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, at + 4);
    EXPECT_TRUE(Has(srv.Transcript(), "C: QUIT"));
}

// Through an FTP proxy the control connection goes to the proxy's FTP port,
// the target rides in USER, and data goes passive to the proxy.  The proxy
// is a scripted server on another loopback address, port 21.
TEST_F(FtpClientTest, AnFtpProxyGetsTheTargetInUserAndCarriesTheTransfer) {
    const std::string payload = qordex::test::RandomBytes(200000, 12);
    const struct {
        const char* port;
        const char* user;
    } cases[] = {
        {"2121", "USER anonymous@127.0.0.1:2121"},
        {"FTP", "USER anonymous@127.0.0.1"},
        {"21", "USER anonymous@127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        FtpScript s;
        s.Send("220 proxy ready\r\n").Reply(c.user, "331 password");
        s.Reply("PASS guest", "230 logged in").Reply("TYPE I", "200 binary");
        s.Pasv("127,0,0,5").Expect("RETR a.bin").Accept().Send("150 opening\r\n");
        s.DataSend(payload).DataClose().Send("226 done\r\n");
        s.Reply("QUIT", "221 bye").WaitEof();
        // The scripted proxy listens on port 21 of 127.0.0.5. The test is skipped if that bind
        // fails.
        ScriptedFtpServer srv(s, "127.0.0.5", "21");
        if (!srv.BindFailed().empty())
            GTEST_SKIP() << "port 21 on 127.0.0.5 cannot be had: " << srv.BindFailed();
        FtpClientProbe p("2121");
        p.client.SetPort(c.port);
        p.client.SetConnectionType(ftpProxy);
        p.client.SetProxyServer("127.0.0.5");
        p.Files("a.bin", Local("a.bin"), false); // a proxy forces passive mode
        EXPECT_EQ(p.Run(&TCustomFtpCli::ReceiveAsync), 0) << p.client.ErrorMessage();
        EXPECT_EQ(Slurp(Local("a.bin")), payload);
        EXPECT_FALSE(p.Shown("! Passive address"));
        const auto t = srv.Transcript();
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t[0], std::string("C: ") + c.user);
        EXPECT_TRUE(Has(t, "C: PASV"));
        EXPECT_TRUE(Has(t, "C: QUIT"));
    }
}

// With bandwidth control both directions still carry every byte, at the
// rate: 300,000 bytes at 100,000 B/s take three seconds, give or take a fifth.
TEST_F(FtpClientTest, TheBandwidthLimitSlowsBothDirectionsAndLosesNothing) {
    const std::string payload = qordex::test::RandomBytes(300000, 13);
    Spit(Local("up"), payload);
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        FtpScript s;
        s.Login().Reply("TYPE I", "200 binary").Pasv();
        if (upload) {
            s.Accept().Expect("STOR up").Send("150 go\r\n").DataRecv();
        } else {
            s.Expect("RETR down").Accept().Send("150 go\r\n").DataSend(payload).DataClose();
        }
        s.Send("226 done\r\n").Reply("QUIT", "221 bye").WaitEof();
        ScriptedFtpServer srv(s);
        FtpClientProbe p(srv.Port());
        // With a limit of 100000 bytes per second, 300000 bytes must take between 2.5 and 3.75
        // seconds, keeping the measured rate between 80000 and 120000.
        p.client.SetOptions(TFtpOptions(ftpBandwidthControl));
        p.client.SetBandwidthLimit(100000);
        p.client.SetBandwidthSampling(100);
        const auto start = std::chrono::steady_clock::now();
        if (upload) {
            p.Files("up", Local("up"), true);
            EXPECT_EQ(p.Run(&TCustomFtpCli::TransmitAsync, 60000), 0) << p.client.ErrorMessage();
        } else {
            p.Files("down", Local("down"), true);
            EXPECT_EQ(p.Run(&TCustomFtpCli::ReceiveAsync, 60000), 0) << p.client.ErrorMessage();
            EXPECT_EQ(Slurp(Local("down")), payload);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GT(300000 / seconds, 100000 * 0.8) << seconds << " s";
        EXPECT_LT(300000 / seconds, 100000 * 1.2) << seconds << " s";
        const auto t = srv.Transcript();
        if (upload) {
            // For uploads, the server's data line must match the payload's size and hash, so no
            // byte was lost.
            EXPECT_TRUE(Has(t, DataLine(payload))) << ::testing::PrintToString(t);
        }
        EXPECT_TRUE(Has(t, "C: QUIT"));
    }
}

TEST_F(FtpClientTest, MlsdStoresTheMachineListing) {
    const std::string listing = "type=dir;modify=20240101000000; pub\r\n"
                                "type=file;size=5;modify=20240101000000; a b.txt\r\n";
    FtpScript s;
    s.Login().Pasv().Expect("MLSD").Accept().Send("150 listing\r\n");
    s.DataSend(listing).DataClose().Send("226 done\r\n").Reply("QUIT", "221 bye").WaitEof();
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    ASSERT_EQ(p.Run(&TCustomFtpCli::ConnectAsync), 0);
    // An empty host file name sends a bare MLSD. The listing is stored byte for byte, CR LF
    // included, and no TYPE command is sent.
    p.Files("", Local("list"), true);
    EXPECT_EQ(p.Run(&TCustomFtpCli::MlsdAsync), 0) << p.client.ErrorMessage();
    EXPECT_EQ(p.done.back().first, ftpMlsdAsync);
    EXPECT_EQ(Slurp(Local("list")), listing);
    EXPECT_EQ(p.Run(&TCustomFtpCli::QuitAsync), 0);
    EXPECT_EQ(srv.Transcript(), (std::vector<std::string>{"C: USER anonymous", "C: PASS guest",
                                                          "C: PASV", "C: MLSD", "C: QUIT", "EOF"}));
}

TEST_F(FtpClientTest, AppendFileSendsTheWholeFileWithAppe) {
    const std::string payload = qordex::test::RandomBytes(600000, 14);
    Spit(Local("more"), payload);
    FtpScript s;
    s.Login().Reply("TYPE I", "200 binary").Pasv().Accept().Expect("APPE log.bin");
    s.Send("150 appending\r\n").DataRecv().Send("226 appended\r\n");
    s.Reply("QUIT", "221 bye").WaitEof();
    ScriptedFtpServer srv(s);
    FtpClientProbe p(srv.Port());
    p.Files("log.bin", Local("more"), true);
    // APPE is sent instead of STOR, yet the finished request is reported as ftpTransmitAsync.
    EXPECT_EQ(p.Run(&TCustomFtpCli::AppendFileAsync), 0) << p.client.ErrorMessage();
    EXPECT_EQ(p.done.back().first, ftpTransmitAsync);
    EXPECT_EQ(p.client.LastResponse(), "226 appended");
    const auto t = srv.Transcript();
    EXPECT_TRUE(Has(t, DataLine(payload))) << ::testing::PrintToString(t);
    EXPECT_FALSE(HasPrefix(t, "C: STOR"));
    EXPECT_EQ(t.back(), "EOF");
}

} // namespace
