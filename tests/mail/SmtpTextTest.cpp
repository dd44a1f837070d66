/*
 * Checks the text-level SMTP helpers one at a time against fixed tables: reply parsing, AUTH
 * mechanism gathering, address splitting and list parsing, login tokens, dot-stuffing and line
 * checks, header blocks with encoding and folding, dates and message identifiers, multipart
 * boundaries, body encoding choice and line iteration, and MIME header rewriting. Each test feeds
 * literal inputs to one free function and compares its result case by case, naming the input in
 * the failure message. The helpers in the anonymous namespace build a minimal header field set,
 * pull header names out of built lines, collect body lines by driving the NextTextBodyLine cursor,
 * and assemble a TMailTime by hand. Only the time-zone test changes process state, through the TZ
 * variable, and it puts the old value back at its end.
 */
#include "mail/SmtpText.h"
#include "crypto/Digest.h"
#include "mail/MimeUtil.h"
#include "mail/AddressList.h"
#include "mail/EmailSend.h"
#include "mail/SmtpHeaders.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <set>
#include <regex>

using namespace qordex::mail;

namespace {

// Sets only From, To and Subject; every other field keeps its default, so the first header test
// can show what the defaults produce (a Sender copy of From, the iso-8859-1 charset).
TSmtpHeaderFields ToolFields() {
    TSmtpHeaderFields f;
    f.hdrFrom = "Ann <ann@example.org>";
    f.hdrTo = "bob@example.org";
    f.hdrSubject = "Hello";
    return f;
}

// The header names of the lines, in order ("" for a continuation line).
std::vector<std::string> Names(const std::vector<std::string>& lines) {
    // A line starting with a tab or a space is a folded continuation and is recorded as "". Any
    // other line gives the text before its first colon; with no colon, find returns npos and
    // substr takes the whole line.
    std::vector<std::string> names;
    for (const std::string& l : lines)
        names.push_back(l.empty() || l[0] == '\t' || l[0] == ' ' ? "" : l.substr(0, l.find(':')));
    return names;
}

std::vector<std::string> TextLines(std::string_view text, TSmtpDefaultEncoding enc,
                                   bool wrap = false) {
    // NextTextBodyLine works as a cursor: the loop reads until it sets pos to 0, and starting at 1
    // for non-empty text means an empty text yields no lines at all.
    std::vector<std::string> lines;
    std::size_t pos = text.empty() ? 0 : 1;
    while (pos > 0) {
        lines.push_back(NextTextBodyLine(text, pos, enc, wrap));
        // Caps the count so a cursor that never reaches 0 fails the comparison instead of hanging
        // the test.
        if (lines.size() > 10000)
            break;
    }
    return lines;
}

TMailTime At(int year, int mon, int mday, int wday, int h, int m, int s, long offset,
             bool known = true) {
    TMailTime t;
    // struct tm counts years from 1900 and months from 0, so At(2024, 2, ...) stores 124 and 1.
    t.local.tm_year = year - 1900;
    t.local.tm_mon = mon - 1;
    t.local.tm_mday = mday;
    // The weekday is taken from the caller, not computed, so each case must pass the weekday that
    // matches its date.
    t.local.tm_wday = wday;
    t.local.tm_hour = h;
    t.local.tm_min = m;
    t.local.tm_sec = s;
    // utc is a plain copy of local, so a case's offset never shows in utc; only offsetMinutes
    // carries it, and zoneKnown false asks for the unknown-zone form.
    t.utc = t.local;
    t.zoneKnown = known;
    t.offsetMinutes = offset;
    return t;
}

} // namespace

// The table shows what the parser accepts: leading blanks are skipped, a leading '+' or '-' is
// read as a sign ("-5 odd" gives -5), more than three digits are still read ("2501x" gives 2501),
// and empty text, text without digits, a bare '-' or an overflowing number give kSmtpNoStatus.
// Only a '-' right after the digits marks a continuation line.
TEST(SmtpReply, StatusAndContinuation) {
    const struct {
        const char* line;
        int status;
        bool continuation;
    } cases[] = {
        {"250 OK", 250, false},      {"250-first", 250, true},
        {"250", 250, false},         {"   220 spaces first", 220, false},
        {"+354 go", 354, false},     {"-5 odd", -5, false},
        {"", kSmtpNoStatus, false},  {"no digits", kSmtpNoStatus, false},
        {"-", kSmtpNoStatus, false}, {"99999999999999999999 huge", kSmtpNoStatus, false},
        {"2501x", 2501, false},
    };
    for (const auto& c : cases) {
        // cont starts at the opposite of the expected value, so the check proves the call writes
        // the flag and does not just leave it as it was.
        bool cont = !c.continuation;
        EXPECT_EQ(SmtpReplyStatus(c.line, cont), c.status) << c.line;
        EXPECT_EQ(cont, c.continuation) << c.line;
    }
}

TEST(SmtpReply, AuthMechanismsOfBothFormsWithoutDuplicates) {
    // The list accumulates across calls: both the "AUTH=" and "AUTH " forms count, keywords are
    // matched without regard to case and stored upper case, the second "login" is dropped as a
    // duplicate, and non-AUTH lines and an AUTH with nothing after it add nothing.
    std::vector<std::string> list;
    for (const char* line : {"250-mail.example.org greets you", "250-AUTH=LOGIN PLAIN",
                             "250-auth login cram-md5", "250-SIZE 1000", "250 AUTH", "250-AUTH "})
        AddAuthMechanisms(line, list);
    EXPECT_EQ(list, (std::vector<std::string>{"LOGIN", "PLAIN", "CRAM-MD5"}));
}

TEST(SmtpAddress, SplitsDisplayNameAndAddress) {
    // Quotes of either kind are stripped from the name, an angle address is taken even without its
    // closing '>', and text without an address becomes the name. A comment after a bare address is
    // not recognised: the address lands in name and "(Ann)" in address.
    const struct {
        const char* text;
        const char* name;
        const char* address;
    } cases[] = {
        {"", "", ""},
        {"   ", "", ""},
        {"ann@example.org", "", "ann@example.org"},
        {"Ann <ann@example.org>", "Ann", "ann@example.org"},
        {"  <ann@example.org>", "", "ann@example.org"},
        {"\"Doe, Ann\" <ann@example.org>", "Doe, Ann", "ann@example.org"},
        {"'Ann' ann@example.org", "Ann", "ann@example.org"},
        {"\"Ann <x>\" <ann@example.org>", "Ann <x>", "ann@example.org"},
        {"Ann <ann@example.org", "Ann", "ann@example.org"},
        {"ann@example.org (Ann)", "ann@example.org", "(Ann)"},
        {"Ann", "Ann", ""},
        {"\"unclosed", "unclosed", ""},
    };
    for (const auto& c : cases) {
        std::string name, address;
        SplitAddress(c.text, name, address);
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(address, c.address) << c.text;
    }
}

TEST(SmtpAuth, PlainTokenHasAnEmptyAuthorizationIdentity) {
    // RFC 4616: authzid NUL authcid NUL passwd; the sender address is no part of it.
    EXPECT_EQ(DecodeBase64(AuthPlainToken("user", "pa ss")), std::string("\0user\0pa ss", 11));
}

TEST(SmtpAuth, CramAnswersTheRfcExampleAndHashesLongPasswords) {
    // RFC 2195, section 2.
    EXPECT_EQ(CramResponse("tim", "tanstaaftanstaaf",
                           "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+", false),
              "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
    // A key longer than the 64-byte block stands for its digest (RFC 2104),
    // so two long passwords with the same first 64 bytes answer differently.
    const std::string longA(100, 'a'), longB = std::string(64, 'a') + std::string(36, 'b');
    // The challenge reaches CramResponse as a full reply line, "334 " plus the base64 of the
    // challenge, just as a server sends it.
    const std::string line = "334 " + EncodeBase64("<1.2@x>");
    // false selects the MD5 variant and true the SHA-1 one; each expected answer is computed
    // independently by hashing the long password first and keying the HMAC with that digest.
    for (bool sha1 : {false, true}) {
        const std::string a = DecodeBase64(CramResponse("u", longA, line, sha1));
        const std::string keyed =
            sha1 ? qordex::crypto::HmacSha1(qordex::crypto::Sha1(longA), "<1.2@x>")
                 : qordex::crypto::HmacMd5(qordex::crypto::Md5(longA), "<1.2@x>");
        // The decoded answer is the user name, a space, and the hex of the keyed digest.
        EXPECT_EQ(a, "u " + qordex::crypto::ToHex(keyed));
        EXPECT_NE(a, DecodeBase64(CramResponse("u", longB, line, sha1)));
    }
}

TEST(SmtpLines, StuffingAndWhatMayNotGoOut) {
    // StuffDot doubles a dot only in column 0, and CheckMessageLine judges the stuffed line: 998
    // characters pass and 999 are too long, so a 998-character line that starts with a dot fails
    // once stuffing makes it 999. CR, LF or NUL anywhere is reported as LineBreak.
    const struct {
        std::string line, sent;
        TSmtpLineFault fault;
    } cases[] = {
        {"", "", TSmtpLineFault::None},
        {".", "..", TSmtpLineFault::None},
        {".x", "..x", TSmtpLineFault::None},
        {" .x", " .x", TSmtpLineFault::None},
        {std::string(998, 'a'), std::string(998, 'a'), TSmtpLineFault::None},
        {std::string(999, 'a'), std::string(999, 'a'), TSmtpLineFault::TooLong},
        {"." + std::string(997, 'a'), ".." + std::string(997, 'a'), TSmtpLineFault::TooLong},
        {"a\rb", "a\rb", TSmtpLineFault::LineBreak},
        {"a\nb", "a\nb", TSmtpLineFault::LineBreak},
        {std::string("a\0b", 3), std::string("a\0b", 3), TSmtpLineFault::LineBreak},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StuffDot(c.line), c.sent);
        EXPECT_EQ(CheckMessageLine(StuffDot(c.line)), c.fault) << c.line.substr(0, 10);
    }
    // Text that could end the data and start a second command is caught, while a tab passes.
    EXPECT_TRUE(HasLineBreakOrNul("x\r\n.\r\nMAIL FROM:<a@b>"));
    EXPECT_FALSE(HasLineBreakOrNul("plain \t text"));
    // A trailing CR LF yields a final empty piece, and the tab of a continuation line is kept.
    EXPECT_EQ(SplitAtCrLf("a\r\n\tb\r\n"), (std::vector<std::string>{"a", "\tb", ""}));
}

TEST(SmtpHeaders, ToolSettingsGiveTheStandardBlock) {
    TSmtpHeaderFields f = ToolFields();
    // The date and identifier are passed in, so the block is fully fixed; the identifier comes
    // back wrapped in angle brackets.
    const auto lines = BuildHeaderLines(f, "Sun, 1 Jan 2023 00:00:00 +0000", "id@host");
    EXPECT_EQ(Names(lines),
              (std::vector<std::string>{"From", "To", "Subject", "Sender", "Mime-Version",
                                        "Content-Type", "Date", "Message-ID", "X-Mailer"}));
    EXPECT_EQ(lines[0], "From: Ann <ann@example.org>");
    EXPECT_EQ(lines[3], "Sender: Ann <ann@example.org>");
    EXPECT_EQ(lines[5], "Content-Type: text/plain; charset=\"iso-8859-1\"");
    EXPECT_EQ(lines[7], "Message-ID: <id@host>");
    EXPECT_EQ(lines[8], "X-Mailer: Qordex SMTP Component V2.50");

    // A fresh field set with every optional field filled: Reply-To and Return-Path come before
    // From, no To line appears because hdrTo is empty, and Subject is written even when empty. The
    // lowest priority shows as 5, non-urgent and Low in its three headers, and confirmReceipt adds
    // Disposition-Notification-To.
    f = TSmtpHeaderFields();
    f.priority = smtpPriorityLowest;
    f.confirmReceipt = true;
    f.hdrFrom = "a@b";
    f.hdrReplyTo = "r@b";
    f.hdrReturnPath = "p@b";
    f.hdrCc = "c@b";
    const auto all = BuildHeaderLines(f, "D", "I");
    EXPECT_EQ(Names(all),
              (std::vector<std::string>{"Reply-To", "Return-Path", "From", "Cc", "Subject",
                                        "Sender", "Mime-Version", "Content-Type", "Date",
                                        "X-Priority", "Priority", "X-MSMail-Priority", "Message-ID",
                                        "Disposition-Notification-To", "X-Mailer"}));
    EXPECT_EQ(all[4], "Subject: ") << "an empty subject still has its line";
    EXPECT_EQ(all[9], "X-Priority: 5");
    EXPECT_EQ(all[10], "Priority: non-urgent");
    EXPECT_EQ(all[11], "X-MSMail-Priority: Low");
}

TEST(SmtpHeaders, EncodedWordsWhenEightBitTextIsNotAllowed) {
    TSmtpHeaderFields f = ToolFields();
    // With 8-bit text refused, each non-ASCII display name becomes a Q encoded word in the given
    // charset with '_' for space, while addresses and the quoted ASCII name stay as typed.
    f.allow8bitChars = false;
    f.charSet = "utf-8";
    f.hdrTo = "J\xc3\xbcrgen M\xc3\xbcller <jm@example.org>, \"Doe, Ann\" <ann@example.org>";
    // The literal is split in two because a hex escape takes every hex digit that follows; written
    // together, the 'e' would join the preceding escape.
    f.hdrSubject = "Gr\xc3\xbc\xc3\x9f"
                   "e";
    const auto lines = BuildHeaderLines(f, "D", "I");
    EXPECT_EQ(lines[1], "To: =?utf-8?Q?J=C3=BCrgen_M=C3=BCller?= <jm@example.org>, "
                        "\"Doe, Ann\" <ann@example.org>");
    EXPECT_EQ(lines[2], "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=");
    // An ASCII subject is folded into the list, not encoded.
    f.hdrSubject = "plain";
    EXPECT_EQ(BuildHeaderLines(f, "D", "I")[2], "Subject: plain");
}

TEST(SmtpHeaders, NamesAreQuotedWithTheirQuotesEscaped) {
    std::vector<std::string> list;
    // The input separates with ';' and the result joins with ", ", so the separator is rewritten
    // as well.
    FormatAddressHeader(list, "To:", "\"Ann \\\"A\\\" Doe\" <a@b>; c@d", false, true, "utf-8", 'Q');
    // SplitAddress ends the name at the first inner quote; what it keeps is escaped.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], "To: \"Ann \\\\\" <a@b>, c@d");
    // QuoteString wraps in double quotes and puts a backslash before each quote and each
    // backslash.
    EXPECT_EQ(QuoteString("say \"hi\" \\ bye"), "\"say \\\"hi\\\" \\\\ bye\"");
}

TEST(SmtpHeaders, LinesTooLongForSmtpAreFoldedWhateverTheSetting) {
    TSmtpHeaderFields f = ToolFields();
    std::string to;
    // A hundred addresses of 17 or 18 characters plus ", " give about 2000 characters, twice the
    // SMTP line limit, though ToolFields leaves folding at its default.
    for (int i = 0; i < 100; ++i)
        to += (i ? ", " : "") + std::string("user") + std::to_string(i) + "@example.org";
    f.hdrTo = to;
    const auto lines = BuildHeaderLines(f, "D", "I");
    std::string joined;
    for (const std::string& l : lines) {
        EXPECT_LE(l.size(), kMaxSmtpTextLine) << l.substr(0, 40);
        // Collects the To line and the tab-started lines that follow it; the 2000-character bound
        // stops the collection once the To value is complete, so later headers are not mixed in.
        if (l.rfind("To:", 0) == 0 || (!l.empty() && l[0] == '\t' && joined.size() < 2000))
            joined += l;
    }
    // The last address must survive folding whole, which shows nothing was cut off.
    EXPECT_NE(joined.find("user99@example.org"), std::string::npos);

    // A long non-ASCII subject becomes several encoded words.
    f.allow8bitChars = false;
    f.charSet = "utf-8";
    f.hdrSubject.clear();
    // 300 two-byte characters are 600 bytes, about 1800 characters once Q-encoded, so the subject
    // needs several encoded words.
    for (int i = 0; i < 300; ++i)
        f.hdrSubject += "\xc3\xa9";
    for (const std::string& l : BuildHeaderLines(f, "D", "I"))
        for (const std::string& piece : SplitAtCrLf(l))
            EXPECT_LE(piece.size(), kMaxSmtpTextLine);
}

TEST(SmtpHeaders, MailDateAndZone) {
    // Offsets in minutes become a signed HHMM: 330 gives +0530 and -210 gives -0330, and an
    // unknown zone prints -0000. The day of the month has no leading zero; the time fields always
    // have two digits.
    const struct {
        TMailTime t;
        const char* text;
    } cases[] = {
        {At(2023, 1, 1, 0, 0, 0, 0, 0), "Sun, 1 Jan 2023 00:00:00 +0000"},
        {At(2024, 2, 29, 4, 13, 5, 9, 60), "Thu, 29 Feb 2024 13:05:09 +0100"},
        {At(2024, 12, 31, 2, 23, 59, 59, -300), "Tue, 31 Dec 2024 23:59:59 -0500"},
        {At(2024, 7, 4, 4, 8, 0, 0, 330), "Thu, 4 Jul 2024 08:00:00 +0530"},
        {At(2024, 7, 4, 4, 8, 0, 0, -210), "Thu, 4 Jul 2024 08:00:00 -0330"},
        {At(2024, 7, 4, 4, 8, 0, 0, 0, false), "Thu, 4 Jul 2024 08:00:00 -0000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MailDate(c.t), c.text);
}

TEST(SmtpHeaders, MailDateFollowsTheZoneOfTheMachine) {
    // Copied into a std::string because the pointer from getenv may not stay valid once setenv
    // changes the variable.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    const struct {
        const char* tz;
        const char* zone;
    } cases[] = {{"UTC0", "+0000"}, {"IST-5:30", "+0530"}, {"EST5", "-0500"}};
    const std::regex date(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d{1,2} )"
                          R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
                          R"(\d\d:\d\d:\d\d [+-]\d{4})");
    for (const auto& c : cases) {
        // Under the POSIX TZ rules the offset sign is inverted, so "IST-5:30" is five and a half
        // hours east and must print +0530; tzset makes the C library reread the variable.
        setenv("TZ", c.tz, 1);
        tzset();
        const TMailTime now = MailTimeNow();
        const std::string text = MailDate(now);
        EXPECT_TRUE(std::regex_match(text, date)) << text;
        EXPECT_EQ(text.substr(text.size() - 5), c.zone) << c.tz;
        // The identifier is made of UTC, whatever the zone.
        char utc[16];
        // The first ten characters of a message identifier are the UTC year, month, day and hour,
        // which this prints from now.utc for comparison.
        std::strftime(utc, sizeof utc, "%Y%m%d%H", &now.utc);
        EXPECT_EQ(MessageIdText(now, {0, 1, 32766, 255}, "host").substr(0, 10), utc);
    }
    // Restores the variable, or removes it if it was unset, so later tests run in the machine's
    // own zone again.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(SmtpHeaders, MessageIdAndBoundary) {
    TMailTime t = At(2024, 3, 7, 4, 9, 5, 2, 0);
    t.millis = 42;
    // The identifier is the 14-digit time, the 3-digit milliseconds and a dot, then the four
    // numbers as four-digit upper-case hex groups (32766 gives 7FFE, 0xABC gives 0ABC), then '@'
    // and the host. That puts '@' at index 34, and an empty host becomes localhost.
    EXPECT_EQ(MessageIdText(t, {0, 1, 32766, 0xABC}, "pc"),
              "20240307090502042.000000017FFE0ABC@pc");
    EXPECT_EQ(MessageIdText(t, {0, 0, 0, 0}, "").substr(34), "@localhost");
    // The boundary is a fixed prefix plus two lower-case hex digits for each byte given.
    EXPECT_EQ(MultipartBoundary(std::string("\x01\xab\xff", 3)), "= Multipart Boundary 01abff");
}

// A boundary is drawn at random for each message: never the same twice in
// a thousand, 128 bits long, and a text is checked for it line by line.
TEST(SmtpHeaders, BoundaryIsRandomAndTextIsCheckedForIt) {
    // A thousand boundaries must all differ, and each is the prefix plus two hex digits for each
    // of the kBoundaryRandomBytes random bytes.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string b = NewMultipartBoundary();
        ASSERT_EQ(b.size(), std::string("= Multipart Boundary ").size() + 2 * kBoundaryRandomBytes);
        EXPECT_TRUE(seen.insert(b).second) << b;
    }
    const std::string b = "= Multipart Boundary 00ff";
    // A boundary counts only when "--" and the whole boundary start the text or follow a LF, which
    // covers CR LF and bare LF; a closing "--" after it still matches, while a leading blank,
    // other text or a shortened boundary does not.
    const struct {
        std::string text;
        bool holds;
    } cases[] = {
        {"--= Multipart Boundary 00ff", true},
        {"line\r\n--= Multipart Boundary 00ff--\r\nmore", true},
        {"line\n--= Multipart Boundary 00ff", true},
        {" --= Multipart Boundary 00ff", false},
        {"x--= Multipart Boundary 00ff", false},
        {"--= Multipart Boundary 00f", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextHoldsBoundary(c.text, b), c.holds) << c.text;
}

TEST(SmtpBody, WhenATextBodyGoesQuotedPrintable) {
    // Bytes above 127 force quoted-printable only when 8-bit text is refused, and so do control
    // characters such as \x01. Lines over 998 characters, including those that only grow to 999 by
    // stuffing, NUL, and a CR or LF without its partner force it whatever the setting.
    const struct {
        std::string text;
        bool allow8bit, qp;
    } cases[] = {
        {"plain\r\ntext", false, false},
        {"caf\xc3\xa9", false, true},
        {"caf\xc3\xa9", true, false},
        {"tab\tand\x01", true, false},
        {"tab\tand\x01", false, true},
        {std::string(998, 'a'), true, false},
        {std::string(999, 'a'), true, true},
        {"." + std::string(997, 'a'), true, true},
        {std::string("nul\0", 4), true, true},
        {"lone\rcr", true, true},
        {"lone\nlf", true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BodyNeedsQuotedPrintable(c.text, c.allow8bit), c.qp) << c.text.substr(0, 12);
}

TEST(SmtpBody, TextLinesByEncoding) {
    // 7bit lines keep their blanks; only the line end is cut.
    EXPECT_EQ(TextLines("  indented\r\n\ttab \r\n\r\nlast", smtpEnc7bit),
              (std::vector<std::string>{"  indented", "\ttab ", "", "last"}));
    // A text ending in CR LF yields a final empty line.
    EXPECT_EQ(TextLines("a\r\n", smtpEnc8bit), (std::vector<std::string>{"a", ""}));
    // With wrapping on, the 101-character line breaks at its only space, and the space is dropped.
    const auto wrapped =
        TextLines(std::string(50, 'x') + " " + std::string(50, 'y') + "\r\nz", smtpEnc7bit, true);
    EXPECT_EQ(wrapped, (std::vector<std::string>{std::string(50, 'x'), std::string(50, 'y'), "z"}));

    const std::string text = std::string(100, 'q') + "\r\n\xe9";
    std::string decoded;
    for (const std::string& l : TextLines(text, smtpEncQuotedPrintable)) {
        EXPECT_LE(l.size(), 75u);
        // A quoted-printable line ending in '=' is a soft break, so the '=' is removed before
        // joining; the CR LF and the high byte must then appear encoded as =0D=0A=E9.
        decoded += l.back() == '=' ? l.substr(0, l.size() - 1) : l;
    }
    EXPECT_NE(decoded.find("=0D=0A=E9"), std::string::npos);
    // 100 bytes encode to 136 base64 characters: one full line of 76 and a second of 60.
    const auto b64 = TextLines(std::string(100, 'b'), smtpEncBase64);
    ASSERT_EQ(b64.size(), 2u);
    EXPECT_EQ(b64[0].size(), 76u);
    EXPECT_EQ(DecodeBase64(b64[0] + b64[1]), std::string(100, 'b'));
}

TEST(SmtpMime, ContentTypeRewrite) {
    const struct {
        const char* line;
        const char* boundary;
        TSmtpDefaultEncoding enc;
        const char* out;
    } cases[] = {
        {"Content-Type: text/plain; charset=\"x\"", "B", smtpEnc7bit,
         "Content-Type: multipart/mixed;\r\n\tboundary=\"B\""},
        {"content-type: text/html", "", smtpEncQuotedPrintable,
         "content-type: text/html\r\nContent-Transfer-Encoding: quoted-printable"},
        {"Content-Type: text/plain", "", smtpEnc7bit, "Content-Type: text/plain"},
        {"Content-Type: image/gif", "", smtpEncBase64, "Content-Type: image/gif"},
        {"Subject: x", "B", smtpEnc8bit, "Subject: x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RewriteContentTypeLine(c.line, c.boundary, c.enc), c.out);
}

TEST(SmtpMime, AttachmentNamesAreQuotedSafely) {
    // The part header opens with "--" and the boundary; the name is quoted and escaped the way
    // QuoteString does it, in both name and filename, and folded onto tab-started lines.
    const auto lines = AttachmentPartHeader("B", "a \"q\" \\ b.txt", "text/plain", true, false,
                                            smtpEnc7bit, "utf-8");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "--B", "Content-Type: text/plain;", "\tname=\"a \\\"q\\\" \\\\ b.txt\"",
                         "Content-Transfer-Encoding: base64", "Content-Disposition: attachment;",
                         "\tfilename=\"a \\\"q\\\" \\\\ b.txt\""}));
    // A long name folded, and a non-ASCII one encoded: never a line with CR LF.
    for (const auto& l :
         AttachmentPartHeader("B", std::string(90, 'n') + " " + "x.bin", "application/octet-stream",
                              true, true, smtpEnc7bit, "utf-8"))
        EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos);
    // Here the non-ASCII name is Q-encoded, the dot included as =2E, and the encoded word is kept
    // inside the quotes.
    const auto encoded = AttachmentPartHeader("B", "\xc3\xa9t\xc3\xa9.txt", "text/plain", false,
                                              false, smtpEnc7bit, "utf-8");
    EXPECT_EQ(encoded[2], "\tname=\"=?utf-8?Q?=C3=A9t=C3=A9=2Etxt?=\"");
    // FileNameOnly keeps what follows the last '/'.
    EXPECT_EQ(FileNameOnly("/tmp/dir/file.bin"), "file.bin");
}

// Address lists as users type them into To, Cc and Bcc.
TEST(AddressList, ReadsMailboxesNamesAndGroups) {
    using List = std::vector<std::pair<std::string, std::string>>;
    // Commas and semicolons both separate, and an unquoted "Smith, John" before an angle address
    // stays one name. Escaped quotes are undone, a trailing comment becomes the name, group names
    // are dropped while their members are kept, and an empty group adds nothing. A source route is
    // dropped, a quoted local part and a bracketed domain are kept, stray separators and empty
    // text give nothing, and UTF-8 passes through as bytes.
    const struct {
        std::string text;
        List addresses; // name, address
    } cases[] = {
        {"a@x.org", {{"", "a@x.org"}}},
        {"a@x.org, b@x.org", {{"", "a@x.org"}, {"", "b@x.org"}}},
        {"a@x.org; b@x.org;", {{"", "a@x.org"}, {"", "b@x.org"}}},
        {"Smith, John <js@x.org>", {{"Smith, John", "js@x.org"}}},
        {"\"Doe, Jane\" <jd@y.org>, Ann Lee <al@z.org>",
         {{"Doe, Jane", "jd@y.org"}, {"Ann Lee", "al@z.org"}}},
        {"\"a \\\"quoted\\\" name\" <q@x.org>", {{"a \"quoted\" name", "q@x.org"}}},
        {"js@x.org (John Smith)", {{"John Smith", "js@x.org"}}},
        {"team: t1@x.org, T Two <t2@x.org>; c@x.org",
         {{"", "t1@x.org"}, {"T Two", "t2@x.org"}, {"", "c@x.org"}}},
        {"undisclosed-recipients:;", {}},
        {"<@relay.x:bob@y.org>", {{"", "bob@y.org"}}},
        {"\"odd local\"@x.org, u@[127.0.0.1]", {{"", "\"odd local\"@x.org"}, {"", "u@[127.0.0.1]"}}},
        {"  ,  ; ", {}},
        {"", {}},
        {"J\xc3\xbcrgen <j@x.de>, \xe6\x97\xa5@\xe6\x9c\xac.jp",
         {{"J\xc3\xbcrgen", "j@x.de"}, {"", "\xe6\x97\xa5@\xe6\x9c\xac.jp"}}},
    };
    for (const auto& c : cases) {
        std::vector<TMailAddress> got;
        std::string bad;
        ASSERT_TRUE(ParseAddressList(c.text, got, bad)) << c.text << ": " << bad;
        List pairs;
        for (const auto& a : got)
            pairs.emplace_back(a.name, a.address);
        EXPECT_EQ(pairs, c.addresses) << c.text;
        // The header value built from them reads back the same.
        std::vector<TMailAddress> back;
        // Round trip: the text FormatAddressList writes must parse back to the same names and
        // addresses.
        ASSERT_TRUE(ParseAddressList(FormatAddressList(got), back, bad)) << FormatAddressList(got);
        ASSERT_EQ(back.size(), got.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(back[i].name, got[i].name);
            EXPECT_EQ(back[i].address, got[i].address);
        }
    }
    // A name holding a comma is quoted, and an address without a name is written bare.
    EXPECT_EQ(FormatAddressList({{"Smith, John", "js@x.org"}, {"", "a@x.org"}}),
              "\"Smith, John\" <js@x.org>, a@x.org");
}

TEST(AddressList, NamesThePieceThatIsNoAddress) {
    // On failure the call returns false and bad holds the first offending piece, trimmed. "Smith,
    // Jones" reports Smith because no angle address follows to join the two, and a group opened
    // inside an unclosed group reports "g2:".
    const struct {
        std::string text, bad;
    } cases[] = {
        {"Smith", "Smith"},
        {"a@x.org, Smith", "Smith"},
        {"Smith, Jones", "Smith"},
        {"a@x.org, <broken", "<broken"},
        {"<>", "<>"},
        {"two words@x.org", "two words@x.org"},
        {"a@@x.org", "a@@x.org"},
        {"a@x.org, .dot@x.org", ".dot@x.org"},
        {"Name <a@x.org> trailing", "Name <a@x.org> trailing"},
        {"\"unclosed <a@x.org>", "\"unclosed <a@x.org>"},
        {"g1: a@x.org, g2: b@x.org;", "g2:"},
    };
    for (const auto& c : cases) {
        std::vector<TMailAddress> got;
        std::string bad;
        EXPECT_FALSE(ParseAddressList(c.text, got, bad)) << c.text;
        EXPECT_EQ(bad, c.bad) << c.text;
    }
}

// The window and the command line share this: every address of To, Cc and
// Bcc is a recipient; a piece that is none is refused with its name.
TEST(AddressList, RecipientsOfTheThreeFields) {
    // Addresses of To, Cc and Bcc come out in that order, names dropped, with either separator
    // allowed in each field.
    EXPECT_EQ(RecipientList("Smith, John <js@x.org>; b@x.org", "c@x.org, d@x.org", "e@x.org"),
              (std::vector<std::string>{"js@x.org", "b@x.org", "c@x.org", "d@x.org", "e@x.org"}));
    // All-blank fields give a list holding one empty string, not an empty list.
    EXPECT_EQ(RecipientList("", " ", ""), (std::vector<std::string>{""}));
    // A piece that is no address throws SmtpException naming the piece and its field; reaching
    // ADD_FAILURE means nothing was thrown.
    try {
        RecipientList("a@x.org", "nobody", "");
        ADD_FAILURE() << "no error";
    } catch (const SmtpException& e) {
        EXPECT_STREQ(e.what(), "'nobody' in Cc is no mail address");
    }
    // A list that parses is rewritten in the standard form; text that does not parse is only
    // trimmed.
    EXPECT_EQ(AddressHeaderValue(" Smith, John <js@x.org>,b@x.org "),
              "\"Smith, John\" <js@x.org>, b@x.org");
    EXPECT_EQ(AddressHeaderValue(" not parsed "), "not parsed");
    // A From name with a comma stays one name.
    EXPECT_EQ(FromHeader("Zo\xc3\xab", "z@x.org"), "Zo\xc3\xab <z@x.org>");
    // A name with a comma is quoted and its own quotes escaped; a plain non-ASCII name is left
    // unquoted.
    EXPECT_EQ(FromHeader("Smith, \"JJ\"", "js@x.org"), "\"Smith, \\\"JJ\\\"\" <js@x.org>");
}
