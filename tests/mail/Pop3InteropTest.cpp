// The POP3 client and qordex-cli pop3 against dovecot, compared byte for
// byte with what Python's poplib receives from the same server.

#include "Pop3Peers.h"
#include "mail/Pop3Prot.h"
#include "platform/MessageLoop.h"

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace qordex;
using namespace qordex::mail;
using namespace qordex::test;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// kLongLine is a single body line of 200,000 'L' bytes. The RETR check expects it back whole as
// c.lines[13], and the poplib comparison expects it byte for byte.
const std::string kLongLine(200000, 'L');

// Dot lines, a lone ".", a folded Subject, two Cc, 8-bit bytes and a
// 200,000-byte line.
const std::vector<std::string> kMessages = {
    "From: Ann <ann@example.org>\r\n"
    "To: bob@example.org\r\n"
    "Cc: one@example.org\r\n"
    "Cc: two@example.org\r\n"
    "Subject: folded\r\n"
    " subject line\r\n"
    "Message-ID: <m1@example.org>\r\n"
    "\r\n"
    ".leading dot\r\n"
    "..two dots\r\n"
    ".\r\n"
    "after a lone dot\r\n"
    "caf\xe9 \xff\x80 8-bit\r\n" +
        kLongLine +
        "\r\n"
        "last\r\n",
    "From: c@example.org\r\nSubject: two\r\n\r\nsecond\r\n",
    "From: d@example.org\r\nSubject: three\r\n\r\nthird, to be deleted\r\n",
};

// Client wraps one TPop3Cli that points at the dovecot test account. Each finished request appends
// its error code to errors, and each retrieved message line is appended to lines, so a test can
// read both after Run returns.
struct Client {
    explicit Client(const Dovecot& d) {
        pop3.SetHost("127.0.0.1");
        pop3.SetPort(d.PortText());
        pop3.SetUserName("alice");
        pop3.SetPassWord("secret pw");
        // Run depends on this callback: a new entry in errors is the only sign it uses that a
        // request has ended.
        pop3.OnRequestDone = [this](TCustomPop3Cli*, TPop3Request, std::uint16_t e) {
            errors.push_back(e);
        };
        pop3.OnMessageLine = [this](TCustomPop3Cli* p) { lines.push_back(p->LastResponse()); };
    }
    // Run notes how many completions it has already seen and starts op. It then pumps the message
    // loop for up to 30 s until one more code arrives. For example, with two codes recorded, a
    // request ending with 0 makes errors.size() 3, and Run returns 0. A timeout returns -1, which
    // is never a real code.
    int Run(const std::function<void()>& op) {
        const std::size_t n = errors.size();
        op();
        if (!PumpUntil([&] { return errors.size() > n; }, 30000))
            return -1;
        return errors.back();
    }
    TPop3Cli pop3;
    std::vector<int> errors;
    Lines lines;
};

// START_DOVECOT starts dovecot with kMessages and skips the test with dovecot's reason whenever
// Skip() is non-empty. The macro has no trailing semicolon, so each use supplies it.
#define START_DOVECOT(d)                                                                           \
    Dovecot d(kMessages);                                                                          \
    if (!d.Skip().empty())                                                                         \
    GTEST_SKIP() << d.Skip()

} // namespace

// Each of four login methods is tried with the right password and with a wrong one. Every attempt
// uses a fresh Client, so no session state carries over.
TEST(Pop3Interop, EveryLoginAgainstDovecot) {
    START_DOVECOT(dovecot);
    struct Case {
        const char* name;
        std::function<void(TPop3Cli&)> login;
    } cases[] = {
        {"USER and PASS", [](TPop3Cli& p) { p.Open(); }},
        {"APOP", [](TPop3Cli& p) { p.APop(); }},
        {"AUTH LOGIN",
         [](TPop3Cli& p) {
             p.SetAuthType(popAuthLogin);
             p.Auth();
         }},
        {"AUTH CRAM-MD5",
         [](TPop3Cli& p) {
             p.SetAuthType(popAuthCramMD5);
             p.Auth();
         }},
    };
    for (const Case& k : cases) {
        for (const char* password : {"secret pw", "wrong"}) {
            SCOPED_TRACE(std::string(k.name) + " with " + password);
            Client c(dovecot);
            c.pop3.SetPassWord(password);
            // Only the USER and PASS case runs without a prior Connect, because its login step is
            // Open. The other three log in on a session already connected here.
            if (std::string(k.name) != "USER and PASS") {
                ASSERT_EQ(c.Run([&] { c.pop3.Connect(); }), 0) << c.pop3.ErrorMessage();
            }
            const int e = c.Run([&] { k.login(c.pop3); });
            // A wrong password must fail with code 500, and ErrorMessage must begin with the
            // server's "-ERR" (rfind at position 0 tests for the prefix). Abort then drops the
            // connection, and the success checks are skipped.
            if (std::string(password) == "wrong") {
                EXPECT_EQ(e, 500);
                EXPECT_EQ(c.pop3.ErrorMessage().rfind("-ERR", 0), 0u) << c.pop3.ErrorMessage();
                c.pop3.Abort();
                continue;
            }
            ASSERT_EQ(e, 0) << c.pop3.ErrorMessage() << "\n" << dovecot.Log();
            // After a good login the client is in the transaction state. STAT must count the three
            // stored messages.
            EXPECT_EQ(c.pop3.ProtocolState(), pop3Transaction);
            EXPECT_EQ(c.Run([&] { c.pop3.Stat(); }), 0);
            EXPECT_EQ(c.pop3.MsgCount(), 3);
            EXPECT_EQ(c.Run([&] { c.pop3.Quit(); }), 0);
        }
    }
}

TEST(Pop3Interop, EveryCommandAgainstDovecot) {
    START_DOVECOT(dovecot);
    Client c(dovecot);
    ASSERT_EQ(c.Run([&] { c.pop3.Open(); }), 0) << c.pop3.ErrorMessage();
    Lines list, uidl;
    c.pop3.OnListLine = [&](TCustomPop3Cli* p) { list.push_back(p->LastResponse()); };
    c.pop3.OnUidlLine = [&](TCustomPop3Cli* p) { uidl.push_back(p->MsgUidl()); };
    EXPECT_EQ(c.Run([&] { c.pop3.Stat(); }), 0);
    EXPECT_EQ(c.pop3.MsgCount(), 3);
    // MsgNum 0 makes List and Uidl cover every message, so one line per message is expected: three
    // each.
    c.pop3.SetMsgNum(0);
    EXPECT_EQ(c.Run([&] { c.pop3.List(); }), 0);
    EXPECT_EQ(list.size(), 3u);
    c.pop3.SetMsgNum(0);
    EXPECT_EQ(c.Run([&] { c.pop3.Uidl(); }), 0);
    ASSERT_EQ(uidl.size(), 3u);
    // For one message, UIDL must answer with the same id that the full listing gave as its second
    // line. LIST must report MsgSize equal to the stored byte count of kMessages[1].
    c.pop3.SetMsgNum(2);
    EXPECT_EQ(c.Run([&] { c.pop3.Uidl(); }), 0);
    EXPECT_EQ(c.pop3.MsgUidl(), uidl[1]);
    EXPECT_EQ(c.Run([&] { c.pop3.List(); }), 0);
    EXPECT_EQ(c.pop3.MsgNum(), 2);
    EXPECT_EQ(c.pop3.MsgSize(), int(kMessages[1].size()));

    // The folded Subject comes back joined with the fold's CRLF dropped: "folded" followed by "
    // subject line" gives "foldedsubject line". The two Cc headers are joined with ", ".
    c.pop3.SetMsgNum(1);
    EXPECT_EQ(c.Run([&] { c.pop3.Retr(); }), 0);
    EXPECT_EQ(c.pop3.MsgSubject(), "foldedsubject line");
    EXPECT_EQ(c.pop3.MsgCc(), "one@example.org, two@example.org");
    EXPECT_EQ(c.pop3.MsgFrom(), "Ann <ann@example.org>");
    EXPECT_EQ(c.pop3.MsgId(), "<m1@example.org>");
    // The 15 lines are 7 header lines (index 0-6), the blank line (7), and 7 body lines (8-14).
    // The checks show that dot-stuffing is undone: each line matches the stored text, including
    // the lone "." at index 10.
    ASSERT_EQ(c.lines.size(), 15u);
    EXPECT_EQ(c.lines[8], ".leading dot");
    EXPECT_EQ(c.lines[9], "..two dots");
    EXPECT_EQ(c.lines[10], ".");
    EXPECT_EQ(c.lines[12], "caf\xe9 \xff\x80 8-bit");
    EXPECT_EQ(c.lines[13], kLongLine);

    c.lines.clear();
    // TOP with one line returns the 7 header lines, the blank line and one body line: 9 in all.
    c.pop3.SetMsgLines(1);
    EXPECT_EQ(c.Run([&] { c.pop3.Top(); }), 0);
    EXPECT_EQ(c.lines.size(), 9u);
    EXPECT_EQ(c.Run([&] { c.pop3.Noop(); }), 0);
    // dovecot knows no LAST: a refusal like any other.
    EXPECT_EQ(c.Run([&] { c.pop3.Last(); }), 500);
    EXPECT_EQ(c.pop3.ErrorMessage().rfind("-ERR", 0), 0u);
    // Message 3 is marked, RSET unmarks it, and it is marked again. So only the second DELE is
    // still pending at QUIT.
    c.pop3.SetMsgNum(3);
    EXPECT_EQ(c.Run([&] { c.pop3.Dele(); }), 0);
    EXPECT_EQ(c.Run([&] { c.pop3.RSet(); }), 0);
    EXPECT_EQ(c.Run([&] { c.pop3.Dele(); }), 0);
    EXPECT_EQ(c.Run([&] { c.pop3.Quit(); }), 0);
    // QUIT committed the deletion.
    EXPECT_TRUE(PumpUntil([&] { return dovecot.MessageCount() == 2; }, 10000));
}

TEST(Pop3Interop, TheCommandLineReceivesWhatPoplibReceives) {
    START_DOVECOT(dovecot);
    QTemporaryDir dir;
    const fs::path root = dir.path().toStdString();
    fs::create_directories(root / "poplib");
    // poplib reads the same mailbox first. Its messages land in poplib/<n>.txt, and its standard
    // output is parsed below as lines starting with stat, list or uidl.
    const CommandResult ref = qordex::test::Run(
        {"/usr/bin/python3", QORDEX_SOURCE_DIR "/tests/mail/pop_read.py", "127.0.0.1",
         dovecot.PortText(), "alice", "secret pw", (root / "poplib").string()});
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::vector<std::string> base = {
        BinPath("qordex-cli"), "pop3",   "--server", "127.0.0.1",  "--port",
        dovecot.PortText(),    "--user", "alice",    "--password", "secret pw"};
    // Each message is fetched with its own qordex-cli run, using -o to write it to oursN.txt.
    // Because the message goes to the file, standard output must stay empty.
    for (std::size_t n = 1; n <= kMessages.size(); ++n) {
        SCOPED_TRACE(n);
        const std::string out = (root / ("ours" + std::to_string(n) + ".txt")).string();
        auto argv = base;
        for (const std::string& a :
             {std::string("-o"), out, std::string("retr"), std::to_string(n)})
            argv.push_back(a);
        const CommandResult r = qordex::test::Run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        const std::string theirs = ReadFile(root / "poplib" / (std::to_string(n) + ".txt"));
        // The non-empty check keeps two empty files from passing as equal.
        ASSERT_FALSE(theirs.empty());
        // The comparison uses == instead of EXPECT_EQ, so a mismatch prints only "the files
        // differ" rather than both message contents, one of which holds the 200,000-byte line.
        EXPECT_TRUE(ReadFile(out) == theirs) << "the files differ";
    }
    // The message as poplib got it is the message as stored.
    EXPECT_TRUE(ReadFile(root / "poplib" / "1.txt") == kMessages[0]);

    // stat, list and uidl say what poplib saw.
    auto argv = base;
    // One run executes stat, list and uidl in that order. The expected lines below are built in
    // the same order.
    for (const char* a : {"stat", "list", "uidl"})
        argv.push_back(a);
    const CommandResult r = qordex::test::Run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    const Lines ours = SplitLines(r.out);
    Lines want;
    Lines refLines = SplitLines(ref.out);
    // The expected stat line is rebuilt from poplib's output. For example, "stat 3 1234" becomes
    // "Stat ok, 3 messages 1234 bytes".
    for (const std::string& l : refLines) {
        std::istringstream in(l);
        std::string kind, a, b;
        in >> kind >> a >> b;
        if (kind == "stat")
            want.push_back("Stat ok, " + a + " messages " + b + " bytes");
    }
    want.push_back("*** List begin ***");
    for (const std::string& l : refLines)
        if (l.rfind("list ", 0) == 0) {
            std::istringstream in(l.substr(5));
            std::string a, b;
            in >> a >> b;
            // For example, poplib's "list 2 55" becomes "MsgNum = 2 MsgSize = 55 Line = '2 55'".
            want.push_back("MsgNum = " + a + " MsgSize = " + b + " Line = '" + a + " " + b + "'");
        }
    want.push_back("*** List End ***");
    want.push_back("*** Uidl begin ***");
    for (const std::string& l : refLines)
        if (l.rfind("uidl ", 0) == 0) {
            std::istringstream in(l.substr(5));
            std::string a, b;
            in >> a >> b;
            // The expected uidl text keeps the single closing apostrophe that qordex-cli prints,
            // as in "MsgNum = 2 MsgUidl = abc'".
            want.push_back("MsgNum = " + a + " MsgUidl = " + b + "'");
        }
    want.push_back("*** Uidl end ***");
    EXPECT_EQ(ours, want);
}

// A message that could not be saved whole must stay on the server: with
// standard output unwritable, or a disk that fills, qordex-cli stops before
// DELE and exits 1.  dovecot still holds every message afterwards.
TEST(Pop3Interop, NothingIsDeletedAfterAFailedSave) {
    // The fourth message is 40,000 lines of 69 bytes, about 2,760,000 bytes in total. That exceeds
    // the 2 MiB (2,097,152-byte) tmpfs mounted below, so saving it must fail partway.
    std::vector<std::string> messages = kMessages;
    std::string big = "From: a@example.org\r\nSubject: big\r\n\r\n";
    for (int i = 0; i < 40000; ++i)
        big += "a line of the big message, long enough to fill a small disk quickly\r\n";
    messages.push_back(big); // message 4, about 2.8 MB
    Dovecot dovecot(messages);
    if (!dovecot.Skip().empty())
        GTEST_SKIP() << dovecot.Skip();
    const std::size_t count = dovecot.MessageCount();
    const std::vector<std::string> login = {BinPath("qordex-cli"), "pop3",  "--server",
                                            "127.0.0.1",           "--port", dovecot.PortText(),
                                            "--user",              "alice", "--password",
                                            "secret pw"};
    // run starts the client through /bin/sh -c 'exec "$@"' plus an optional redirection. "sh"
    // fills $0, and the login and args become "$@". Because exec replaces the shell, the exit
    // status is qordex-cli's own. Each run may take up to 120 s.
    auto run = [&](const std::vector<std::string>& args, const std::string& redirect = {}) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\"" + redirect, "sh"};
        argv.insert(argv.end(), login.begin(), login.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return qordex::test::Run(argv, {}, 120000);
    };
    {
        // Without -o, retr writes the message to standard output. /dev/full makes that write fail
        // with "No space left on device", so the following dele must not happen.
        const CommandResult r = run({"retr", "1", "dele", "1"}, " >/dev/full");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(dovecot.MessageCount(), count);
    }
    QTemporaryDir tmp;
    const std::string mnt = tmp.path().toStdString() + "/small";
    std::filesystem::create_directories(mnt);
    // Mounting a tmpfs needs privileges. Where the mount fails, the rest of the test is skipped
    // rather than failed.
    const CommandResult m =
        qordex::test::Run({"mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mnt});
    if (m.status != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << m.err;
    // Unmount's destructor runs the umount even when a fatal assertion returns early from the
    // test.
    struct Unmount {
        std::string path;
        ~Unmount() { qordex::test::Run({"umount", path}); }
    } unmount{mnt};
    {
        // The big message does not fit on the small disk. Neither the partial file nor any other
        // file may be left in mnt.
        const CommandResult r = run({"-o", mnt + "/big.txt", "retr", "4", "dele", "4"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(dovecot.MessageCount(), count);
        EXPECT_TRUE(std::filesystem::is_empty(mnt)); // no piece under any name
    }
    {
        // getall runs into the same small disk. The first three messages fit but the fourth does
        // not, so neither dele 1 nor dele 4 may take effect.
        const CommandResult r = run({"getall", mnt, "dele", "1", "dele", "4"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(dovecot.MessageCount(), count);
    }
    // Once there is room, the same command line saves and deletes.
    for (const auto& e : std::filesystem::directory_iterator(mnt))
        std::filesystem::remove(e.path());
    // With enough space the same retr and dele succeed, and the server keeps one message fewer.
    const CommandResult ok = run({"-o", mnt + "/one.txt", "retr", "1", "dele", "1"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(dovecot.MessageCount(), count - 1);
}
