// qordex-cli smtp against a real SMTP server (Python's aiosmtpd), with what
// arrived read back by Python's email package: attachments byte for byte,
// headers decoded, the body as written, the BCC in no header.

#include "crypto/Digest.h"
#include "mail/SmtpSink.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

using namespace qordex;
using namespace qordex::test;

namespace {

// Writes the bytes in binary mode, so nothing is translated, to a file called name inside dir and
// returns its path. The stream is a temporary, so it is flushed and closed before the path is
// returned and the CLI can read it at once. Write errors are not checked.
std::string Write(const QTemporaryDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Puts the qordex-cli binary and its smtp subcommand in front of the test's options and passes
// input as standard input. The value 120000 is Run's limit, on the same scale as the other waits
// in these tests.
CommandResult Cli(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv = {BinPath("qordex-cli"), "smtp"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, input, 120000);
}

} // namespace

// Skips every test in this fixture when HaveAiosmtpd reports the Python server missing, so such
// machines report skips, not failures.
class SmtpInterop : public ::testing::Test {
protected:
    // Runs before each test; GTEST_SKIP here ends the test before its body starts.
    void SetUp() override {
        if (!HaveAiosmtpd())
            GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/install-deps.sh)";
    }
};

TEST_F(SmtpInterop, CliDeliversAWholeMessage) {
    QTemporaryDir dir;
    const std::string body = ".x\n.\n   three leading spaces\n" + std::string(2000, 'L') +
                             "\n\xc3\x9cnicode: Gr\xc3\xbc\xc3\x9f"
                             "e, \xe6\x97\xa5\xe6\x9c\xac\n"
                             "last line\n";
    const std::string bodyFile = Write(dir, "body.txt", body);
    // The attachments cover edge cases: an empty file, sizes 54 and 55 (one a multiple of three,
    // the other not), one megabyte with a space in its name, and a non-ASCII file name.
    struct File {
        std::string name, bytes;
    } files[] = {{"empty.bin", ""},
                 {"exact54.dat", std::string(54, 'x')},
                 {"odd55.txt", RandomBytes(55, 5)},
                 {"big file.bin", RandomBytes(1 << 20, 7)},
                 {"r\xc3\xa9sum\xc3\xa9.pdf", "%PDF-1.4\n"}};
    // Each case is one authentication mode. nullptr means no --auth options are passed, and the
    // sink gets an empty user name.
    const struct { const char* auth; } cases[] = {{nullptr}, {"plain"}, {"login"}, {"auto"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.auth ? k.auth : "no auth");
        // The password holds a space, so it must reach the server unchanged under PLAIN and LOGIN
        // alike.
        Sink sink(k.auth ? "mailer" : "", "s3cret pass");
        ASSERT_TRUE(sink.Ready());
        // Sets every header-producing option once. The second --to is in display-name form, so the
        // envelope check at 90 must see only its bare address.
        std::vector<std::string> args = {"--server",    "127.0.0.1",
                                         "--port",      sink.Port(),
                                         "--from",      "sender@example.org",
                                         "--from-name", "J\xc3\xbcrgen M\xc3\xbcller",
                                         "--to",        "to1@example.org",
                                         "--to",        "Second <to2@example.org>",
                                         "--cc",        "cc@example.org",
                                         "--bcc",       "hidden@example.org",
                                         "--subject",   "Caf\xc3\xa9 \xe2\x82\xac report",
                                         "--body",      bodyFile,
                                         "--helo",      "client.test"};
        // The credentials are appended only when a mechanism is named. In the no-auth run the CLI
        // gets no user or password at all.
        if (k.auth)
            for (const char* a :
                 {"--auth", k.auth, "--user", "mailer", "--password", "s3cret pass"})
                args.push_back(a);
        // The same file paths are rewritten in each case. The order of --attach options is kept,
        // so att[i] must match files[i] at 104.
        for (const File& f : files)
            args.insert(args.end(), {"--attach", Write(dir, f.name, f.bytes)});
        const CommandResult r = Cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Without -v, a successful send writes nothing to standard output.
        EXPECT_EQ(r.out, "") << "nothing printed without -v";
        ASSERT_EQ(sink.Count(), 1);

        const QJsonObject env = sink.Envelope(1);
        EXPECT_EQ(Str(env["mail_from"]), "sender@example.org");
        // RCPT order is To, then Cc, then Bcc, each in the order given. The Bcc address must reach
        // the envelope even though no header names it.
        EXPECT_EQ(Strings(env["rcpt_tos"]),
                  (std::vector<std::string>{"to1@example.org", "to2@example.org", "cc@example.org",
                                            "hidden@example.org"}));
        const QJsonObject mail = sink.Read(1);
        const QJsonObject h = mail["headers"].toObject();
        EXPECT_EQ(Str(h["From"]), "J\xc3\xbcrgen M\xc3\xbcller <sender@example.org>");
        EXPECT_EQ(Str(h["To"]), "to1@example.org, Second <to2@example.org>");
        EXPECT_EQ(Str(h["Cc"]), "cc@example.org");
        EXPECT_EQ(Str(h["Subject"]), "Caf\xc3\xa9 \xe2\x82\xac report");
        // No option sets Reply-To, yet the header must equal the --from address.
        EXPECT_EQ(Str(h["Reply-To"]), "sender@example.org");
        EXPECT_FALSE(h.contains("Bcc"));
        EXPECT_EQ(Str(mail["body"]), body);
        const QJsonArray att = mail["attachments"].toArray();
        ASSERT_EQ(att.size(), qsizetype(std::size(files)));
        for (std::size_t i = 0; i < std::size(files); ++i) {
            const QJsonObject a = att[qsizetype(i)].toObject();
            EXPECT_EQ(Str(a["name"]), files[i].name);
            EXPECT_EQ(a["size"].toInt(), int(files[i].bytes.size()));
            // A SHA-256 match on top of the size proves each attachment arrived byte for byte.
            EXPECT_EQ(Str(a["sha256"]), crypto::ToHex(crypto::Sha256(files[i].bytes)));
        }
        EXPECT_EQ(Strings(mail["defects"]), std::vector<std::string>{});
        const std::string raw = sink.Raw(1);
        // The hidden address must appear nowhere in the raw message, not only outside the parsed
        // headers.
        EXPECT_EQ(raw.find("hidden@example.org"), std::string::npos);
        // Walks the raw message one line at a time. next is the index of the '\n', or the end of
        // the message for a last line without one. next - at counts a trailing '\r' but not the
        // '\n', so 999 allows 998 characters plus CR. For example, "ab\r\ncd" gives lengths 3 and
        // 2, and the loop stops once at passes raw.size().
        for (std::size_t at = 0, next; at < raw.size(); at = next + 1) {
            next = raw.find('\n', at);
            if (next == std::string::npos)
                next = raw.size();
            EXPECT_LE(next - at, 999u) << "a line longer than SMTP allows";
        }
    }
}

// "-" makes the CLI read the body from standard input, and -v sends the protocol log to standard
// output.
TEST_F(SmtpInterop, CliVerboseLogAndBodyFromStandardInput) {
    Sink sink;
    ASSERT_TRUE(sink.Ready());
    const CommandResult r =
        Cli({"--server", "127.0.0.1", "--port", sink.Port(), "--from", "a@example.org", "--to",
             "b@example.org", "--subject", "s", "--body", "-", "-v"},
            "hello\r\nworld\r\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = SplitLines(r.out);
    ASSERT_GE(lines.size(), 4u);
    // rfind with position 0 is a starts-with test: the first log line must be the server's 220
    // greeting, marked "< ".
    EXPECT_EQ(lines[0].rfind("< 220 ", 0), 0u);
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "> MAIL FROM:<a@example.org>") !=
                lines.end());
    // Body lines appear in the log with the "> " client prefix.
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "> world") != lines.end());
    std::vector<std::string> done;
    for (const std::string& l : lines)
        if (l.rfind("RequestDone", 0) == 0)
            done.push_back(l);
    // Exactly three RequestDone lines must appear, in this order, each with Error=0.
    EXPECT_EQ(done,
              (std::vector<std::string>{"RequestDone Rq=8 Error=0", "RequestDone Rq=9 Error=0",
                                        "RequestDone Rq=6 Error=0"}));
    ASSERT_EQ(sink.Count(), 1);
    EXPECT_EQ(Str(sink.Read(1)["body"]), "hello\nworld\n");
}

// Status 1 is expected where a server or connection failed, and 2 for usage errors caught before
// any mail is sent. Each stderr must start with the expected text.
TEST_F(SmtpInterop, CliFailuresAndBadUsage) {
    QTemporaryDir dir;
    Sink sink("mailer", "right");
    ASSERT_TRUE(sink.Ready());
    const std::vector<std::string> base = {"--server", "127.0.0.1",     "--port", sink.Port(),
                                           "--from",   "a@example.org", "--to",   "b@example.org"};
    // Appends case-specific options to the shared connection and address options.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        // Compared as a prefix at 188, so the rest of the message may vary.
        const char* err; // how stderr starts
    } cases[] = {
        {"wrong password", with({"--auth", "plain", "--user", "mailer", "--password", "wrong"}), 1,
         "qordex-cli smtp: 535 "},
        {"refused port",
         {"--server", "127.0.0.1", "--port", std::to_string(FreeTcpPort()), "--from", "a@x", "--to",
          "b@x"},
         1,
         "qordex-cli smtp: 500 "},
        {"no server", {"--from", "a@x", "--to", "b@x"}, 2, "qordex-cli smtp: --server is missing"},
        {"no recipient",
         {"--server", "127.0.0.1", "--from", "a@x"},
         2,
         "qordex-cli smtp: no recipient"},
        {"missing attachment", with({"--attach", dir.filePath("none").toStdString()}), 2,
         "qordex-cli smtp: File not found"},
        {"injected subject", with({"--subject", "x\r\n.\r\nRSET"}), 2,
         "qordex-cli smtp: --subject holds"},
        {"auth without user", with({"--auth", "login"}), 2, "qordex-cli smtp: --auth needs"},
        {"bad auth type", with({"--auth", "ntlm", "--user", "u", "--password", "p"}), 2,
         "qordex-cli smtp: unknown --auth type"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const CommandResult r = Cli(k.args);
        EXPECT_EQ(r.status, k.status) << r.err;
        EXPECT_EQ(r.err.rfind(k.err, 0), 0u) << r.err;
    }
    // The wrong-password run reached this sink, yet none of the cases may leave a stored message.
    EXPECT_EQ(sink.Count(), 0) << "no failed run delivered anything";
}

// Address lists as a mail header holds them: every address gets its RCPT,
// display names with commas stay whole, groups give their members.
TEST_F(SmtpInterop, CliSendsToEveryAddressOfEachList) {
    // Names with commas, quoted names, a group of Bcc addresses and a comment in parentheses must
    // yield only the bare addresses. The RCPT order follows the order the options were given.
    Sink sink;
    ASSERT_TRUE(sink.Ready());
    const CommandResult r =
        Cli({"--server", "127.0.0.1", "--port", sink.Port(), "--from", "me@example.org", "--to",
             "Smith, John <js@x.org>, \"Doe, Jane\" <jd@y.org>", "--cc", "a@x.org, b@x.org",
             "--bcc", "team: t1@x.org, t2@x.org;", "--bcc", "c@x.org (Carl)", "--subject", "lists"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(sink.Count(), 1);
    EXPECT_EQ(Strings(sink.Envelope(1)["rcpt_tos"]),
              (std::vector<std::string>{"js@x.org", "jd@y.org", "a@x.org", "b@x.org", "t1@x.org",
                                        "t2@x.org", "c@x.org"}));
    const QJsonObject headers = sink.Read(1)["headers"].toObject();
    // The unquoted display name with a comma comes out quoted in the header but still belongs to
    // one address.
    EXPECT_EQ(Str(headers["To"]), "\"Smith, John\" <js@x.org>, \"Doe, Jane\" <jd@y.org>");
    EXPECT_EQ(Str(headers["Cc"]), "a@x.org, b@x.org");
    EXPECT_FALSE(headers.contains("Bcc"));
    const std::string raw = sink.Raw(1);
    // Group members given with --bcc must not leak into the raw message, the group syntax
    // included.
    EXPECT_EQ(raw.find("t1@x.org"), std::string::npos) << "Bcc in a header";

    // Each invalid list must give status 2 and a message naming the offending item and its option.
    const struct {
        std::vector<std::string> args;
        const char* err;
    } bad[] = {
        {{"--to", "Smith"}, "qordex-cli smtp: 'Smith' in --to is no mail address\n"},
        {{"--to", "a@x.org", "--cc", "a@x.org, <broken"},
         "qordex-cli smtp: '<broken' in --cc is no mail address\n"},
        {{"--bcc", "two words@x.org"}, "qordex-cli smtp: 'two words@x.org' in --bcc is no mail "
                                       "address\n"},
        {{"--to", " , ;"}, "qordex-cli smtp: --to ' , ;' holds no address\n"},
    };
    for (const auto& b : bad) {
        std::vector<std::string> args = {"--server", "127.0.0.1", "--port", sink.Port(),
                                         "--from", "me@example.org"};
        args.insert(args.end(), b.args.begin(), b.args.end());
        const CommandResult e = Cli(args);
        EXPECT_EQ(e.status, 2) << e.err;
        // Compares stderr up to and including its first newline. If stderr has no newline, find
        // gives npos, npos + 1 wraps to 0, and the empty prefix fails the match.
        EXPECT_EQ(e.err.substr(0, e.err.find('\n') + 1), b.err);
    }
    // Only the good send above was stored; none of the bad lists delivered anything.
    EXPECT_EQ(sink.Count(), 1);
}

// A server that refuses one recipient: the failure names it with the
// server's line; --skip-refused sends to the others and still exits 1.
TEST_F(SmtpInterop, CliNamesARefusedRecipientAndCanSkipIt) {
    // No credentials. The extra server options refuse two addresses, and the 550 reply text in the
    // expected messages comes from that server.
    Sink sink({}, {}, {"--refuse=no@x.org", "--refuse=gone@x.org"});
    ASSERT_TRUE(sink.Ready());
    auto send = [&](const std::string& to, bool skip) {
        std::vector<std::string> args = {"--server", "127.0.0.1", "--port", sink.Port(),
                                         "--from", "me@example.org", "--to", to};
        if (skip)
            args.push_back("--skip-refused");
        return Cli(args);
    };
    const std::string refused = "qordex-cli smtp: recipient <no@x.org> refused: 550 5.1.1 "
                                "<no@x.org>: no such user\n";
    // Without --skip-refused, one refused address aborts the whole send. Nothing is stored, and
    // stderr holds only the refusal line.
    const CommandResult plain = send("a@x.org, no@x.org, c@x.org", false);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, refused);
    EXPECT_EQ(sink.Count(), 0);

    // With --skip-refused, the refusal is still reported, then a count of the recipients that were
    // accepted. The exit status stays 1 even though the message was delivered.
    const CommandResult skip = send("a@x.org, no@x.org, c@x.org", true);
    EXPECT_EQ(skip.status, 1);
    EXPECT_EQ(skip.err, refused + "qordex-cli smtp: sent to 2 of 3 recipients\n");
    ASSERT_EQ(sink.Count(), 1);
    EXPECT_EQ(Strings(sink.Envelope(1)["rcpt_tos"]), (std::vector<std::string>{"a@x.org", "c@x.org"}));

    // The last one refused, then every one.
    const CommandResult last = send("a@x.org, no@x.org", true);
    EXPECT_EQ(last.status, 1) << last.err;
    ASSERT_EQ(sink.Count(), 2);
    EXPECT_EQ(Strings(sink.Envelope(2)["rcpt_tos"]), (std::vector<std::string>{"a@x.org"}));
    // When every address is refused, both refusals are named and nothing is stored, so the count
    // stays at 2.
    const CommandResult all = send("no@x.org, gone@x.org", true);
    EXPECT_EQ(all.status, 1);
    EXPECT_NE(all.err.find("recipient <gone@x.org> refused: 550"), std::string::npos) << all.err;
    EXPECT_NE(all.err.find("every recipient was refused: nothing sent"), std::string::npos);
    EXPECT_EQ(sink.Count(), 2);
}

// The answer to the final dot may be slow (RFC 5321 allows 10 minutes):
// a one-second command timeout does not fail, nor repeat, the delivery.
TEST_F(SmtpInterop, CliWaitsForASlowAnswerToTheFinalDot) {
    // The server delays its reply to the final dot by 3 while --timeout is 1. The count of exactly
    // 1 proves the wait used no command timeout and the delivery was not sent twice.
    Sink sink({}, {}, {"--slow-dot=3"});
    ASSERT_TRUE(sink.Ready());
    const CommandResult r = Cli({"--server", "127.0.0.1", "--port", sink.Port(), "--from",
                                 "me@example.org", "--to", "you@example.org", "--timeout", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sink.Count(), 1);
}

// Failures say what happened, in the server's own words where it had some.
TEST_F(SmtpInterop, CliFailuresSayWhatHappened) {
    {
        // The server drops the connection after the data. The message must state plainly that the
        // mail was not delivered.
        Sink sink({}, {}, {"--close-at-dot"});
        ASSERT_TRUE(sink.Ready());
        const CommandResult r = Cli({"--server", "127.0.0.1", "--port", sink.Port(), "--from",
                                     "me@example.org", "--to", "you@example.org"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qordex-cli smtp: the server closed the connection during the message: "
                         "it was not delivered\n");
    }
    {
        // The server demands STARTTLS before auth. With --auth auto, the CLI must fail and quote
        // the server's 530 line.
        Sink sink({}, {}, {"--starttls-first"});
        ASSERT_TRUE(sink.Ready());
        const CommandResult r =
            Cli({"--server", "127.0.0.1", "--port", sink.Port(), "--from", "me@example.org",
                 "--to", "you@example.org", "--auth", "auto", "--user", "u", "--password", "p"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("530 5.7.0 Must issue a STARTTLS command first"), std::string::npos)
            << r.err;
        EXPECT_EQ(sink.Count(), 0);
    }
}

// A long non-ASCII subject and display name: every encoded word within 75
// characters (RFC 2047), and Python's email reads the texts back.
TEST_F(SmtpInterop, CliEncodedWordsStayWithinTheirLimit) {
    Sink sink;
    ASSERT_TRUE(sink.Ready());
    // Each round adds 16 bytes, so the loop stops after eleven rounds at 176 bytes; with "end" the
    // subject is 179 bytes.
    std::string subject;
    while (subject.size() < 167)
        subject += "R\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac ";
    subject += "end";
    const std::string name = "J\xc3\xbcrgen \xc3\x96zt\xc3\xbcrk, f\xc3\xbcr die Abteilung";
    const CommandResult r =
        Cli({"--server", "127.0.0.1", "--port", sink.Port(), "--from", "me@example.org",
             "--from-name", name, "--to", "you@example.org", "--subject", subject});
    ASSERT_EQ(r.status, 0) << r.err;
    const QJsonObject mail = sink.Read(1);
    const QJsonObject headers = mail["headers"].toObject();
    EXPECT_EQ(Str(headers["Subject"]), subject);
    EXPECT_EQ(Str(headers["From"]), "\"" + name + "\" <me@example.org>");
    EXPECT_TRUE(mail["defects"].toArray().isEmpty());
    const std::string raw = sink.Raw(1);
    // Headers only: everything before the first empty line.
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    int words = 0;
    // For each "=?", the two inner find calls skip the charset and encoding fields, and the next
    // "?=" ends the encoded word. Each word, delimiters included, must be at most 75 characters.
    // More than three words shows that the subject and the name were each split.
    for (std::size_t at = 0; (at = head.find("=?", at)) != std::string::npos; ++words) {
        const std::size_t end = head.find("?=", head.find('?', head.find('?', at + 2) + 1) + 1);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end + 2 - at, 75u) << head.substr(at, end + 2 - at);
        at = end + 2;
    }
    EXPECT_GT(words, 3);
}

// A body holding lines like the old, predictable boundary and a delimiter
// of its own does not cut the message: each boundary is random (at least
// 96 bits) and new for each message, and the attachment arrives whole.
TEST_F(SmtpInterop, CliBoundaryIsRandomAndTheAttachmentArrivesWhole) {
    // The body holds lines shaped like a fixed boundary, and the same file is sent twice so two
    // boundaries can be compared.
    Sink sink;
    ASSERT_TRUE(sink.Ready());
    QTemporaryDir dir;
    const std::string data = RandomBytes(5000, 51);
    const std::string file = Write(dir, "data.bin", data);
    const std::string body = "text\n--= Multipart Boundary 1211261430\n"
                             "--= Multipart Boundary 1211261430--\nend\n";
    const std::string bodyFile = Write(dir, "body.txt", body);
    for (int i = 0; i < 2; ++i) {
        const CommandResult r =
            Cli({"--server", "127.0.0.1", "--port", sink.Port(), "--from", "me@example.org", "--to",
                 "you@example.org", "--body", bodyFile, "--attach", file});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::vector<std::string> boundaries;
    for (int n = 1; n <= 2; ++n) {
        const QJsonObject mail = sink.Read(n);
        EXPECT_EQ(Str(mail["body"]), body);
        const QJsonArray files = mail["attachments"].toArray();
        ASSERT_EQ(files.size(), 1);
        EXPECT_EQ(files[0].toObject()["size"].toInt(), 5000);
        EXPECT_EQ(Str(files[0].toObject()["sha256"]), crypto::ToHex(crypto::Sha256(data)));
        const std::string raw = sink.Raw(n);
        const std::size_t at = raw.find("boundary=\"");
        ASSERT_NE(at, std::string::npos);
        // Takes the text between 'boundary="' (10 characters) and the next quote.
        boundaries.push_back(raw.substr(at + 10, raw.find('"', at + 10) - at - 10));
    }
    EXPECT_NE(boundaries[0], boundaries[1]);
    for (const std::string& b : boundaries) {
        // The part after the last space is counted at 4 bits a character, so 96 bits needs at
        // least 24 characters. With no space, find_last_of gives npos and the unsigned arithmetic
        // counts the whole boundary.
        const std::size_t hex = b.find_last_of(' ');
        EXPECT_GE((b.size() - hex - 1) * 4, 96u) << b;
    }
}

// The helper binds port 0 and prints the port it got, then accepts one connection and sleeps
// without a greeting. With --timeout 1, the CLI must give up and name the server.
TEST_F(SmtpInterop, CliGivesUpOnASilentServer) {
    // A listener that accepts and never speaks.
    Background silent({kPython, "-c",
                       "import socket,sys,time\n"
                       "s=socket.socket();s.bind(('127.0.0.1',0));s.listen(1)\n"
                       "print(s.getsockname()[1],flush=True)\n"
                       "c,_=s.accept();time.sleep(60)\n"});
    ASSERT_TRUE(WaitForOutput(silent, "\n"));
    // The first line of the helper's output is its port.
    const std::string port = SplitLines(silent.Output())[0];
    const CommandResult r = Cli({"--server", "127.0.0.1", "--port", port, "--from", "a@x", "--to",
                                 "b@x", "--timeout", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qordex-cli smtp: no answer from 127.0.0.1 within 1 s\n");
}

// The proxy requires user alice with password s3cret. The right password delivers one message; a
// wrong one gives status 1 with a qordex-cli error, and nothing more is stored.
TEST_F(SmtpInterop, CliThroughSocks5) {
    if (!HasProgram("microsocks"))
        GTEST_SKIP() << "microsocks is not installed";
    Sink sink;
    ASSERT_TRUE(sink.Ready());
    const int proxyPort = FreeTcpPort();
    Background proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort), "-u",
                      "alice", "-P", "s3cret"});
    ASSERT_TRUE(WaitForTcpPort(proxyPort, 10000));
    const std::vector<std::string> base = {"--server",     "127.0.0.1",
                                           "--port",       sink.Port(),
                                           "--from",       "a@example.org",
                                           "--to",         "b@example.org",
                                           "--socks",      "127.0.0.1:" + std::to_string(proxyPort),
                                           "--socks-user", "alice"};
    auto with = [&](const char* pass) {
        std::vector<std::string> args = base;
        args.insert(args.end(), {"--socks-pass", pass});
        return Cli(args);
    };
    const CommandResult good = with("s3cret");
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(sink.Count(), 1);
    const CommandResult bad = with("guess");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("qordex-cli smtp: "), std::string::npos) << bad.err;
    EXPECT_EQ(sink.Count(), 1);
}
