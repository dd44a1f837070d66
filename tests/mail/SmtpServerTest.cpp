// The SMTP server and its tool logic on loopback: the dialogue's replies,
// the stored files whatever way the input is split, and clients that
// misbehave (vanish mid-DATA, send overlong lines, pipeline without
// reading).  Handlers close or free what called them from every event.

#include "mail/SmtpServerTool.h"
#include "net/ServerTestUtil.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <set>

using namespace qordex;
using namespace qordex::mail;
using namespace qordex::test;

namespace {

// Counts LF bytes only, so a reply counts once its LF has arrived and a half-received last line is
// not counted yet; Say depends on this to tell when a new reply line is complete.
std::size_t CountLines(const std::string& s) {
    return std::size_t(std::count(s.begin(), s.end(), '\n'));
}

// The reply lines received, without their CR LF.
std::vector<std::string> Replies(const std::string& got) {
    std::vector<std::string> lines;
    // Splits on CR LF and drops any trailing piece without one: "220 a\r\n250 b" gives just {"220
    // a"}, so a partial reply is never compared.
    for (std::size_t start = 0, end; (end = got.find("\r\n", start)) != got.npos; start = end + 2)
        lines.push_back(got.substr(start, end - start));
    return lines;
}

// Each test gets a fresh temporary folder and a tool already listening on loopback; log and stored
// collect the tool's callbacks in the order they fire, and tests clear them when they run several
// rounds.
struct ToolFixture : ::testing::Test {
    QTemporaryDir dir;
    TSmtpServerTool tool;
    std::vector<std::string> log;
    std::vector<std::pair<std::string, bool>> stored;

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The "mail/" subfolder is not made here; the tests expect the tool to create it when a
        // message is stored.
        tool.Folder = dir.path().toStdString() + "/mail/";
        tool.OnLog = [this](const std::string& l) { log.push_back(l); };
        tool.OnStored = [this](const std::string& p, bool complete) {
            stored.emplace_back(p, complete);
        };
        // Port "0" lets the system pick a free port; Port() reads the bound one back from the
        // server.
        tool.Start("127.0.0.1", "0", "Test ready.");
    }
    std::string Port() { return tool.Server.BoundPort(); }

    // The files of the mail folder, by name.
    std::map<std::string, std::string> Files() {
        std::map<std::string, std::string> files;
        // QDir::Files without QDir::Hidden leaves hidden entries out, so a hidden partial piece
        // only shows up through Everything.
        const QDir d(QString::fromStdString(tool.Folder));
        for (const QString& n : d.entryList(QDir::Files))
            files[n.toStdString()] = ReadFile(d.filePath(n).toStdString());
        return files;
    }
    bool Logged(const std::string& text) {
        // A substring match in any log line, so tests can ignore the rest of a line such as a
        // trailing address.
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& l) { return l.find(text) != l.npos; });
    }
    // Every entry of the mail folder, hidden ones too.
    std::vector<std::string> Everything() {
        std::vector<std::string> names;
        const QDir d(QString::fromStdString(tool.Folder));
        for (const QString& n : d.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            names.push_back(n.toStdString());
        return names;
    }
    bool WaitLogged(const std::string& text) {
        // Polls the log through Pump with a limit of 20000, for entries the tool writes after the
        // client side has already finished.
        return Pump([&] { return Logged(text); }, 20000);
    }
    // Sends `line` + CR LF and waits for the next reply line; returns it.
    std::string Say(RawClient& c, const std::string& line) {
        // Complete lines seen before sending give the index of the reply to this line. The wait
        // also stops on eof or error, so a closed connection ends it early. Only the first new
        // line is returned, and "<nothing>" when none came, so a comparison then fails visibly.
        const std::size_t before = CountLines(c.got);
        c.Send(line + "\r\n");
        Pump(
            [&] {
                c.Poll();
                return CountLines(c.got) > before || c.eof || c.error;
            },
            20000);
        const auto lines = Replies(c.got);
        return lines.size() > before ? lines[before] : std::string("<nothing>");
    }
};

// A line of one dot goes as two; "RSET" and "QUIT" in a message are text.
const std::string kBody1 = "Subject: first\r\n\r\n..one dot\r\nRSET\r\n..\r\nx.\r\n\r\n";
// kBody1 after dot-unstuffing: "..one dot" becomes ".one dot" and ".." becomes "."; "x." is
// unchanged because only a leading dot is doubled.
const std::string kMeant1 = "Subject: first\r\n\r\n.one dot\r\nRSET\r\n.\r\nx.\r\n\r\n";
// "QUIT" inside DATA must be stored as body text, not end the session.
const std::string kBody2 = "Subject: second\r\n\r\nQUIT\r\n";

// The envelope lines a stored message begins with.
std::string Envelope(const std::string& from, const std::vector<std::string>& to) {
    // One From line and then one To line per recipient, in the order given.
    std::string e = "X-Qordex-Envelope-From: <" + from + ">\r\n";
    for (const std::string& t : to)
        e += "X-Qordex-Envelope-To: <" + t + ">\r\n";
    return e;
}

// Two messages and a reset between them, as one stream of bytes.
std::string Dialogue() {
    // Gives exactly 12 reply lines: the greeting, then HELO, MAIL, RCPT, DATA (354), the first
    // final dot, RSET, MAIL, RCPT, DATA (354), the second dot and QUIT (221).
    return "HELO me\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<r1@x.y>\r\nDATA\r\n" + kBody1 +
           ".\r\nRSET\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<r2@x.y>\r\nDATA\r\n" + kBody2 +
           ".\r\nQUIT\r\n";
}

} // namespace

using SmtpServerTool = ToolFixture;

TEST_F(SmtpServerTool, RepliesOfTheDialogue) {
    RawClient c(Port());
    // Waits for the full greeting line first, so the CountLines baseline in Say starts after it.
    ASSERT_TRUE(c.WaitFor("\r\n"));
    EXPECT_EQ(c.got, "220 Test ready.\r\n");
    // The steps cover these rules: NOOP before HELO gets 500 and after HELO gets 250. EHLO is not
    // recognized. A line of 100000 bytes gets 500 and the session goes on. MAIL accepts a space
    // after the colon and a SIZE parameter.
    const struct {
        std::string line, reply;
    } steps[] = {
        {"NOOP", "500 command not recognized"},
        {"HELO client.test", "250 OK User client.test from IP 127.0.0.1 is welcome"},
        {"NOOP", "250 OK "},
        {"VRFY bob", "250 OK "},
        {"HELP DATA", "211 DATA HELO MAIL NOOP QUIT RCPT RSET VRFY"},
        {"EXPN list", "502 Command not implemented"},
        {"EHLO again", "500 command not recognized"},
        {"BOGUS", "500 command not recognized"},
        {std::string(100000, 'N'), "500 Line too long"},
        {"MAIL FROM: <a@b.c> SIZE=10", "250 OK"},
        {"RCPT TO:<c+d@e.f>", "250 OK Send to <c+d@e.f> is allowed"},
        {"RSET", "250 OK"},
        {"QUIT", "221 Goodbye."},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.line.substr(0, 40));
        EXPECT_EQ(Say(c, s.line), s.reply);
    }
    EXPECT_TRUE(c.WaitEnd());
    // Client ids are eight hex digits; the first connection to this fixture's tool is 00000001,
    // and log lines about a client start with its id.
    EXPECT_TRUE(WaitLogged("Disconnected: 00000001"));
    for (const char* l : {"00000001 USER client.test", "00000001 VERIFY bob, ",
                          "00000001 HELP DATA", "00000001 Unknown command BOGUS",
                          "00000001 FROM a@b.c", "00000001 TO c+d@e.f", "00000001 RESET",
                          "00000001 QUIT"})
        EXPECT_TRUE(Logged(l)) << l;
    // Once the client has disconnected, its row is gone from the tool's list.
    EXPECT_TRUE(tool.Rows().empty());
}

TEST_F(SmtpServerTool, StoresWhatTheClientMeantWhateverTheReadsSplit) {
    // Round 0 has no cuts: the whole dialogue goes in one Send. Round 1 cuts at every offset from
    // 1, one byte per Send. Each later round cuts once, at 3, 14, 25 and so on.
    const std::string d = Dialogue();
    // The whole dialogue in one write, one byte per read, and cut at a
    // spread of offsets.
    std::vector<std::vector<std::size_t>> splits = {{}, {}};
    for (std::size_t i = 1; i < d.size(); ++i)
        splits[1].push_back(i);
    for (std::size_t cut = 3; cut < d.size(); cut += 11)
        splits.push_back({cut});
    for (std::size_t round = 0; round < splits.size(); ++round) {
        SCOPED_TRACE("split " + std::to_string(round));
        // Each round starts with no folder and no callbacks recorded, so the tool must make the
        // folder again and the counts belong to this round only.
        QDir(QString::fromStdString(tool.Folder)).removeRecursively();
        stored.clear();
        RawClient c(Port());
        std::size_t from = 0;
        for (std::size_t cut : splits[round]) {
            c.Send(d.substr(from, cut - from));
            from = cut;
            // The server reads each piece on its own.
            PumpMessages();
        }
        c.Send(d.substr(from));
        ASSERT_TRUE(c.WaitEnd(30000));
        // The last 14 bytes are "221 Goodbye." (12) plus CR LF.
        EXPECT_EQ(c.got.substr(c.got.size() - 14), "221 Goodbye.\r\n");
        EXPECT_EQ(CountLines(c.got), 12u) << c.got;
        // Waits for both OnStored calls, because the files may still be in progress when the
        // client sees the QUIT reply.
        ASSERT_TRUE(Pump([&] { return stored.size() == 2; }, 20000));
        std::multiset<std::string> contents;
        for (const auto& [name, bytes] : Files())
            contents.insert(name.substr(0, 3) + bytes);
        EXPECT_EQ(contents, (std::multiset<std::string>{"r1@" + Envelope("a@b.c", {"r1@x.y"}) +
                                                            kMeant1,
                                                        "r2@" + Envelope("a@b.c", {"r2@x.y"}) +
                                                            kBody2}));
        // Both messages must be reported as complete.
        EXPECT_TRUE(stored[0].second && stored[1].second);
    }
}

TEST_F(SmtpServerTool, MessagesNeverOverwriteEachOther) {
    RawClient c(Port());
    // Six messages are sent in one write, all to the same recipient, so their file names share the
    // "same@x-" prefix and must differ after it.
    std::string d = "HELO me\r\n";
    // All go to one recipient within a second or two.
    for (int i = 0; i < 6; ++i)
        d += "MAIL FROM:<a@b>\r\nRCPT TO:<same@x>\r\nDATA\r\nmessage " + std::to_string(i) +
             "\r\n.\r\n";
    c.Send(d + "QUIT\r\n");
    ASSERT_TRUE(c.WaitEnd(30000));
    ASSERT_TRUE(Pump([&] { return stored.size() == 6; }, 20000));
    const auto files = Files();
    ASSERT_EQ(files.size(), 6u);
    std::set<std::string> bodies;
    for (const auto& [name, bytes] : files) {
        bodies.insert(bytes);
        // rfind(prefix, 0) == 0 means the name starts with the prefix.
        EXPECT_EQ(name.rfind("same@x-", 0), 0u) << name;
    }
    // Six distinct bodies show that no file replaced another one.
    EXPECT_EQ(bodies.size(), 6u);
}

TEST_F(SmtpServerTool, ClientVanishingMidDataLeavesNoFile) {
    // One round closes the socket normally when the client goes out of scope; the other calls
    // Reset on the client first.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        QDir(QString::fromStdString(tool.Folder)).removeRecursively();
        stored.clear();
        log.clear();
        {
            RawClient c(Port());
            c.Send("HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<v@x>\r\nDATA\r\nline 1\r\nline 2\r\n");
            ASSERT_TRUE(c.WaitFor("354"));
            // "receiving body" shows the server has taken in body lines, so there was a partial
            // message to throw away.
            ASSERT_TRUE(Pump([&] { return Logged("receiving body"); }, 20000));
            if (reset)
                c.Reset();
        }
        ASSERT_TRUE(WaitLogged("Disconnected: "));
        EXPECT_TRUE(stored.empty());
        // Everything includes hidden entries, so no partial piece may remain either.
        EXPECT_TRUE(Everything().empty()) << Everything().front();
        EXPECT_TRUE(Logged("Message dropped: the connection ended before the final dot"));
    }
    // The server goes on serving.
    RawClient next(Port());
    EXPECT_TRUE(next.WaitFor("220 "));
}

TEST_F(SmtpServerTool, OverlongMessageLineFailsTheMessageNotTheSession) {
    RawClient c(Port());
    c.Send("HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<l@x>\r\nDATA\r\nshort\r\n" +
           std::string(200000, 'L') + "\r\nend\r\n.\r\nNOOP\r\nQUIT\r\n");
    ASSERT_TRUE(c.WaitEnd(30000));
    const auto lines = Replies(c.got);
    // Expected replies: 220, HELO, MAIL, RCPT, 354 and then index 5, the 500 that takes the place
    // of the end-of-data reply (the following "end" and "." get no other reply), index 6 for NOOP
    // and index 7 for QUIT.
    ASSERT_EQ(lines.size(), 8u) << c.got;
    EXPECT_EQ(lines[5], "500 Line too long");
    EXPECT_EQ(lines[6], "250 OK ");
    // The refused message leaves nothing, not even its hidden piece.
    EXPECT_TRUE(stored.empty());
    EXPECT_TRUE(Everything().empty());
    EXPECT_TRUE(Logged("Message dropped: a line over the limit"));
}

TEST_F(SmtpServerTool, FolderIsMadeWhenMissingAndAFailureIsReported) {
    // A folder that cannot be made (a file stands in its way) refuses DATA
    // with 451, and the session goes on; once the folder can be made, the
    // next message is stored, and again after it was removed.
    const std::string blocker = dir.path().toStdString() + "/file";
    // A plain file at this path means no folder can be made beneath it.
    ASSERT_TRUE(QFile(QString::fromStdString(blocker)).open(QIODevice::WriteOnly));
    // Folder is changed while the tool runs; the cases show it is read again for each DATA.
    tool.Folder = blocker + "/mail/";
    const std::string envelope = "MAIL FROM:<a@b>\r\nRCPT TO:<f@x>\r\nDATA\r\n";
    RawClient c(Port());
    ASSERT_TRUE(c.WaitFor("\r\n"));
    EXPECT_EQ(Say(c, "HELO me"), "250 OK User me from IP 127.0.0.1 is welcome");
    const struct {
        std::string folder;
        bool removeFirst;
        std::string reply;
    } cases[] = {
        {blocker + "/mail/", false, "451 Requested action aborted: local error in processing"},
        {dir.path().toStdString() + "/deep/er/mail", false, "250 OK "},
        {dir.path().toStdString() + "/deep/er/mail", true, "250 OK "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.folder + (k.removeFirst ? " removed" : ""));
        tool.Folder = k.folder;
        if (k.removeFirst) {
            ASSERT_TRUE(QDir(QString::fromStdString(k.folder)).removeRecursively());
        }
        auto waitReplies = [&](std::size_t n) {
            // Waits until at least n complete reply lines have arrived in total, or until the
            // connection ends.
            return Pump(
                [&] {
                    c.Poll();
                    return Replies(c.got).size() >= n || c.eof || c.error;
                },
                20000);
        };
        const std::size_t before = Replies(c.got).size();
        c.Send(envelope);
        // Three replies: to MAIL, RCPT and DATA.
        ASSERT_TRUE(waitReplies(before + 3));
        // The body is sent only after a 354; after a 451 the DATA was refused and the session must
        // stay in command mode.
        if (Replies(c.got).back().rfind("354", 0) == 0) {
            c.Send("body\r\n.\r\n");
            ASSERT_TRUE(waitReplies(before + 4));
        }
        EXPECT_EQ(Replies(c.got).back(), k.reply);
    }
    EXPECT_TRUE(Logged("00000001 Cannot make the folder " + blocker + "/mail/"));
    const QDir made(QString::fromStdString(dir.path().toStdString() + "/deep/er/mail"));
    // Exactly one file, because case three removed the folder holding case two's message before
    // storing its own.
    EXPECT_EQ(made.entryList(QDir::Files).size(), 1);
    EXPECT_EQ(Say(c, "QUIT"), "221 Goodbye.");
}

TEST_F(SmtpServerTool, RefusedHelloCutsTheClientOff) {
    // Setting shouldClose refuses the HELO.
    tool.Server.OnUsername = [](TSmtpServer*, TSmtpClient*, const std::string&, std::string&,
                                bool& shouldClose) { shouldClose = true; };
    RawClient c(Port());
    ASSERT_TRUE(c.WaitFor("\r\n"));
    EXPECT_EQ(Say(c, "HELO stranger"), "550 User stranger from IP 127.0.0.1 is unknown");
    // The next command still gets a 550 before the connection ends.
    EXPECT_EQ(Say(c, "MAIL FROM:<a@b>"), "550 mailbox unavailable or not logged in");
    EXPECT_TRUE(c.WaitEnd());
}

TEST_F(SmtpServerTool, HeavyPipeliningLosesNoCommand) {
    // Far more replies than a socket buffer holds, while the client reads
    // slowly: the server stops reading instead of piling up replies.
    constexpr int kCommands = 30000;
    RawClient c(Port());
    std::string d = "HELO me\r\n";
    for (int i = 0; i < kCommands; ++i)
        d += "NOOP\r\n";
    d += "QUIT\r\n";
    std::size_t off = 0;
    while (off < d.size()) {
        // At most 4096 bytes per write; when a write makes no progress, the event loop runs so the
        // server can read and reply.
        const ssize_t n = ::write(c.fd, d.data() + off, std::min<std::size_t>(d.size() - off, 4096));
        if (n > 0)
            off += std::size_t(n);
        else
            PumpMessages();
        // True only just after the total written has passed a multiple of 65536 (or after some
        // short writes), so the client reads replies rarely and they pile up.
        if (off % 65536 < 4096) {
            c.Poll();
            PumpMessages();
        }
    }
    ASSERT_TRUE(c.WaitEnd(60000));
    // The 220 greeting, the HELO reply, one reply per NOOP and the QUIT reply.
    EXPECT_EQ(CountLines(c.got), std::size_t(kCommands) + 3);
}

TEST_F(SmtpServerTool, DisconnectAllDropsEveryListedClient) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(Port()));
        ASSERT_TRUE(clients.back()->WaitFor("220 "));
    }
    // Waits until all three connections are listed before disconnecting.
    ASSERT_TRUE(Pump([&] { return tool.Rows().size() == 3; }));
    tool.Disconnect("FFFFFFFF"); // nobody: ignored
    tool.DisconnectAll();
    for (auto& c : clients)
        EXPECT_TRUE(c->WaitEnd());
    for (const char* id : {"00000001", "00000002", "00000003"})
        EXPECT_TRUE(Logged(std::string(id) + " Disconnecting")) << id;
    EXPECT_TRUE(tool.Rows().empty());
}

// RFC 5321 order: RCPT needs a MAIL, DATA an accepted RCPT; RSET and the
// end of a message clear the envelope.  Every accepted recipient is kept.
TEST_F(SmtpServerTool, CommandsOutOfOrderGet503AndTheEnvelopeIsKept) {
    // Any address starting with "no@" is refused; other addresses keep the default answer and are
    // accepted.
    tool.Server.OnMailTo = [](TSmtpServer*, TSmtpClient*, const std::string& address,
                              std::string& answer) {
        if (address.rfind("no@", 0) == 0)
            answer = "550 no such user";
    };
    RawClient c(Port());
    ASSERT_TRUE(c.WaitFor("\r\n"));
    const struct {
        std::string line, reply;
    } steps[] = {
        {"HELO me", "250 OK User me from IP 127.0.0.1 is welcome"},
        {"RCPT TO:<a@x>", "503 5.5.1 MAIL first"},
        {"DATA", "503 5.5.1 No valid recipients"},
        {"MAIL FROM:<s@y>", "250 OK"},
        {"DATA", "503 5.5.1 No valid recipients"},
        {"RCPT TO:<no@x>", "550 no such user"},
        {"DATA", "503 5.5.1 No valid recipients"},
        {"RCPT TO:<a@x>", "250 OK Send to <a@x> is allowed"},
        {"RSET", "250 OK"},
        {"RCPT TO:<a@x>", "503 5.5.1 MAIL first"},
        {"MAIL FROM:<s@y>", "250 OK"},
        {"RCPT TO:<a@x>", "250 OK Send to <a@x> is allowed"},
        {"RCPT TO:<no@x>", "550 no such user"},
        {"RCPT TO:<b@x>", "250 OK Send to <b@x> is allowed"},
        {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"},
        {"Subject: kept\r\n\r\nbody\r\n.", "250 OK "},
        {"DATA", "503 5.5.1 No valid recipients"},
        {"QUIT", "221 Goodbye."},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.line);
        EXPECT_EQ(Say(c, s.line), s.reply);
    }
    ASSERT_TRUE(Pump([&] { return stored.size() == 1; }, 20000));
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    // The rejected no@x is left out of both the envelope and the file name.
    EXPECT_EQ(files.begin()->first.rfind("b@x-", 0), 0u); // the last recipient names it
    EXPECT_EQ(files.begin()->second,
              Envelope("s@y", {"a@x", "b@x"}) + "Subject: kept\r\n\r\nbody\r\n");
}

// A client silent for the timeout is told so with 421 and closed, also in
// the middle of a message, which then leaves no file.
TEST_F(SmtpServerTool, SilentClientsGet421AndAreClosed) {
    // The idle timeout is 1 second.
    tool.Server.SetTimeout(1);
    RawClient quiet(Port());
    ASSERT_TRUE(quiet.WaitFor("220 "));
    // This client stops partway through a message body, so the timeout hits during DATA.
    RawClient midData(Port());
    midData.Send("HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<t@x>\r\nDATA\r\nhalf a message\r\n");
    ASSERT_TRUE(midData.WaitFor("354 "));
    for (RawClient* c : {&quiet, &midData}) {
        ASSERT_TRUE(c->WaitEnd(20000));
        // The 421 follows earlier replies on both clients, which is why it is searched for with a
        // CR LF in front of it.
        EXPECT_NE(c->got.find("\r\n421 4.4.2 Idle for 1 s, closing transmission channel\r\n"),
                  std::string::npos)
            << c->got;
    }
    // quiet connected first, so it has id 00000001.
    EXPECT_TRUE(WaitLogged("00000001 Silent for 1 s: closing"));
    EXPECT_TRUE(WaitLogged("Message dropped: the client went silent before the final dot"));
    EXPECT_TRUE(stored.empty());
    EXPECT_TRUE(Everything().empty());
}

TEST_F(SmtpServerTool, OneAddressMayNotTakeEveryConnection) {
    // At most two connections at a time from one address.
    tool.Server.SetMaxPerAddress(2);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<RawClient>(Port()));
    ASSERT_TRUE(clients[0]->WaitFor("\r\n") && clients[1]->WaitFor("\r\n"));
    // The third client gets only the 421 line, with no greeting, and is then closed.
    ASSERT_TRUE(clients[2]->WaitEnd(20000));
    EXPECT_EQ(clients[0]->got.substr(0, 4), "220 ");
    EXPECT_EQ(clients[1]->got.substr(0, 4), "220 ");
    EXPECT_EQ(clients[2]->got,
              "421 4.7.0 Too many connections from 127.0.0.1, closing transmission channel\r\n");
    EXPECT_TRUE(Logged("Refused 127.0.0.1: more than 2 connections from 127.0.0.1"));
    EXPECT_EQ(tool.Rows().size(), 2u);
    // Once one leaves, the address may connect again.
    clients[0].reset();
    ASSERT_TRUE(Pump([&] { return tool.Rows().size() == 1; }, 20000));
    RawClient again(Port());
    EXPECT_TRUE(again.WaitFor("220 "));
}

// Every handler may close its client or free the whole server; the server
// must neither crash nor go on with a freed client.
TEST(SmtpServer, HandlersCloseOrFreeFromEveryEvent) {
    enum What { CloseClient, AbortClient, FreeServer };
    // Each event is tried with each of the three actions, each time on a new server. The single
    // command stream below has one command for each listed event: HELO, VRFY, HELP, XYZZY, MAIL,
    // RCPT, RSET, DATA, the body and QUIT.
    const char* events[] = {"Username", "MailFrom", "MailTo", "SendDataInit", "SendData",
                            "Reset", "Help", "UnknownCmd", "Quit", "VerifyUser"};
    for (What what : {CloseClient, AbortClient, FreeServer}) {
        for (const std::string event : events) {
            SCOPED_TRACE(event + " " + std::to_string(int(what)));
            auto server = std::make_unique<TSmtpServer>();
            server->SetSrvAddr("127.0.0.1");
            server->SetSrvPort("0");
            server->SetActive(true);
            bool fired = false;
            // With FreeServer the server is destroyed inside its own handler; the server.reset()
            // at the end of the loop is then a reset of a null pointer.
            auto act = [&](TSmtpClient* client) {
                fired = true;
                if (what == CloseClient)
                    client->Close();
                else if (what == AbortClient)
                    client->Abort();
                else
                    server.reset();
            };
            // Both factories make handlers that act only when their name matches the event under
            // test. name is captured by value because the factory's parameter is gone once the
            // factory returns.
            auto answer = [&](const std::string& name) {
                return [&, name](TSmtpServer*, TSmtpClient* c, std::string&) {
                    if (name == event)
                        act(c);
                };
            };
            auto text = [&](const std::string& name) {
                return [&, name](TSmtpServer*, TSmtpClient* c, const std::string&, std::string&) {
                    if (name == event)
                        act(c);
                };
            };
            server->OnUsername = [&](TSmtpServer*, TSmtpClient* c, const std::string&,
                                     std::string&, bool&) {
                if (event == "Username")
                    act(c);
            };
            server->OnVerifyUser = [&](TSmtpServer*, TSmtpClient* c, const std::string&, bool&,
                                       std::string&) {
                if (event == "VerifyUser")
                    act(c);
            };
            server->OnMailFrom = text("MailFrom");
            server->OnMailTo = text("MailTo");
            server->OnHelp = text("Help");
            server->OnUnknownCmd = text("UnknownCmd");
            server->OnReset = answer("Reset");
            server->OnQuit = answer("Quit");
            server->OnSendDataInit = [&](TSmtpServer*, TSmtpClient* c) {
                if (event == "SendDataInit")
                    act(c);
            };
            server->OnSendData = [&](TSmtpServer*, TSmtpClient* c, bool, const std::string&) {
                if (event == "SendData")
                    act(c);
            };
            // The port is read while the server still exists; later reads go through the client
            // alone.
            RawClient c(server->BoundPort());
            c.Send("HELO me\r\nVRFY x\r\nHELP\r\nXYZZY\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n"
                   "RSET\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nbody\r\n.\r\nQUIT\r\n");
            EXPECT_TRUE(c.WaitEnd(20000));
            // fired shows the stream really reached the chosen event before the connection ended.
            EXPECT_TRUE(fired);
            server.reset();
        }
    }
}

// Our own SMTP client (qordex-cli smtp) against our server.
TEST_F(SmtpServerTool, OurClientDeliversToOurServer) {
    // LF line ends and lines starting with dots: the stored text below holds only if the client
    // turns LF into CR LF and doubles leading dots, and the server undoes the doubling.
    const std::string body = ".starts with a dot\n..two dots\nplain\n";
    const std::string bodyPath = dir.filePath(QStringLiteral("body.txt")).toStdString();
    ASSERT_TRUE(WriteFile(bodyPath, body));
    Background cli({BinPath("qordex-cli"), "smtp", "--server", "127.0.0.1", "--port", Port(),
                    "--from", "me@here.test", "--to", "you@there.test", "--subject", "Ours",
                    "--body", bodyPath, "--helo", "ours.test"});
    // Waits up to 60000 for the process to exit, then requires exit status 0 and prints its output
    // on failure.
    ASSERT_TRUE(Pump([&] { return !cli.Running(); }, 60000));
    EXPECT_EQ(cli.Wait(1000), 0) << cli.Output();
    ASSERT_TRUE(Pump([&] { return stored.size() == 1; }, 20000));
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first.rfind("you@there.test-", 0), 0u);
    const std::string& mail = files.begin()->second;
    EXPECT_NE(mail.find("Subject: Ours\r\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("\r\n\r\n.starts with a dot\r\n..two dots\r\nplain\r\n"),
              std::string::npos)
        << mail;
    // The --helo name reaches the server as the HELO argument, which is logged as USER.
    EXPECT_TRUE(Logged("USER ours.test"));
}
