// Reply lines and reply texts: splitting at any byte boundary, long lines,
// the end of a multi-line reply, the 227 numbers, quoted directories.

#include "ftp/FtpReply.h"
#include "base/LineReader.h"
#include "ftp/FtpText.h"
#include "net/ReplyFramer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace qordex::ftp;

namespace {

// The control lines as the client reads them: the session's reader with
// the FTP client's limit, and each line without its trailing CR bytes.
std::vector<std::string> Lines(qordex::TLineReader& r, const std::string& bytes,
                               std::size_t piece) {
    // Each piece is appended and then every complete line is drained until the reader reports
    // NeedMore, so a line split across pieces only comes out once its end arrives; substr clamps
    // the last piece, so 10 bytes in pieces of 3 are fed as 3, 3, 3 and 1.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        r.Append(std::string_view(bytes).substr(i, piece));
        std::string line;
        while (r.Next(line) != qordex::TLineReader::Result::NeedMore)
            out.emplace_back(TrimLineEnd(line));
    }
    return out;
}

qordex::TLineReader ControlReader(bool acceptLF = true) {
    // The cap is the client's reply limit, and with acceptLF left true a bare LF ends a line as
    // well as CRLF.
    qordex::TLineReader r(kMaxReplyLine);
    r.SetAcceptLF(acceptLF);
    return r;
}

TEST(ReplyLineReader, SplitsTheSameWhateverTheReadSizes) {
    // The stream mixes CRLF, a bare LF, an empty CRLF line and a doubled CR before the LF, and the
    // expected "230 ok" has lost both CRs.
    const std::string stream = "220-Welcome\r\n220 ready\r\n331 pass\n\r\n230 ok\r\r\n";
    const std::vector<std::string> want = {"220-Welcome", "220 ready", "331 pass", "", "230 ok"};
    // Every piece size from one byte up to the whole stream is tried, so each byte boundary gets
    // split at least once; Pending of zero afterwards means no byte was left buffered.
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        auto r = ControlReader();
        EXPECT_EQ(Lines(r, stream, piece), want) << piece;
        EXPECT_EQ(r.Pending(), 0u);
    }
}

TEST(ReplyLineReader, WithoutAcceptLFOnlyCRLFEndsALine) {
    auto r = ControlReader(false);
    // Here the LF inside "200 a\nb" stays in the line, and only the CRLF after "b" ends it.
    EXPECT_EQ(Lines(r, "200 a\nb\r\n200 c\r\n", 3),
              (std::vector<std::string>{"200 a\nb", "200 c"}));
}

TEST(ReplyLineReader, ALongLineIsCutAndItsRestDropped) {
    // The rest of an over-long line starts with digits: it must not pass
    // for a reply of its own.
    const std::string longLine = "250-" + std::string(kMaxReplyLine, 'x') + "226 fake\r\n";
    // The long line goes in byte by byte, in small pieces and in one large piece; each time it
    // must come out cut to exactly kMaxReplyLine bytes, its "226 fake" tail must vanish, and the
    // next real line must arrive intact.
    for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(5000)}) {
        auto r = ControlReader();
        const auto lines = Lines(r, longLine + "250 end\r\n", piece);
        ASSERT_EQ(lines.size(), 2u) << piece;
        EXPECT_EQ(lines[0].size(), kMaxReplyLine);
        EXPECT_EQ(lines[1], "250 end");
        // Bounds what the reader holds after skipping the rest of an over-long line.
        EXPECT_LE(r.Pending(), kMaxReplyLine + 1);
    }
}

TEST(ReplyLineReader, ResetDropsThePartialLine) {
    auto r = ControlReader();
    EXPECT_TRUE(Lines(r, "220 par", 100).empty());
    // Without Reset, "220 par" and "tial" would join into one line.
    r.Reset();
    EXPECT_EQ(Lines(r, "tial\r\n", 100), std::vector<std::string>{"tial"});
}

TEST(ReplyTracker, MultiLineEndsOnlyOnTheSameCodeAndASpace) {
    using K = qordex::TReplyFramer::Kind;
    const struct {
        const char* line;
        K kind;
    } script[] = {
        {"230-Welcome", K::Part},       {"  inner text", K::Part},
        {"123 digits inside", K::Part}, // RFC 959 4.2: inner lines may start with digits
        {"230-still going", K::Part},   {"2301 not the end", K::Part},
        {"230 done", K::Last},          {"no code here", K::Part},
        {"200 single", K::Last},        {"200", K::Last},
        {"211-FEAT", K::Part},          {"211", K::Last},
    };
    // Once "230-" opens a block, only a line with the same code followed by a space, or with the
    // bare code, ends it: "2301" fails because its fourth byte is a digit. Lines outside a block
    // with no code come back as Part, and a bare "211" closes the "211-" block.
    qordex::TReplyFramer t(qordex::TReplyForm::Ftp);
    for (const auto& s : script) {
        EXPECT_EQ(t.Add(s.line), s.kind) << s.line;
    }
    EXPECT_FALSE(t.InMultiLine());
}

TEST(ReplyCode, ThreeDigitsOrNothing) {
    // The first three bytes must all be digits: "22" is too short and "2x6" has a letter, so both
    // give -1.
    EXPECT_EQ(qordex::ReplyCode("226 ok"), 226);
    EXPECT_EQ(qordex::ReplyCode("22"), -1);
    EXPECT_EQ(qordex::ReplyCode("2x6"), -1);
    EXPECT_EQ(qordex::ReplyCode("550"), 550);
}

TEST(PasvReply, FindsTheSixNumbersAnywhere) {
    const struct {
        const char* reply;
        bool ok;
        std::uint8_t h0, h3;
        std::uint16_t port;
    } cases[] = {
        {"227 Entering Passive Mode (127,0,0,1,195,80).", true, 127, 1, 195 * 256 + 80},
        {"227 Entering Passive Mode 10,1,2,3,4,5", true, 10, 3, 4 * 256 + 5},
        {"227 =192,168,0,9,0,21", true, 192, 9, 21},
        {"227 ( 1 , 2 , 3 , 4 , 255 , 255 )", true, 1, 4, 65535},
        {"227 (256,0,0,1,10,10)", false, 0, 0, 0},
        {"227 (1,2,3,4,10,300)", false, 0, 0, 0},
        {"227 (1,2,3,4,10)", false, 0, 0, 0},
        {"227 (1,2,3,4,10,0001)", false, 0, 0, 0},
        {"227 no numbers", false, 0, 0, 0},
        {"227 (1,2,,3,4,5,6)", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto a = ParsePasvReply(c.reply);
        ASSERT_EQ(a.has_value(), c.ok) << c.reply;
        if (!a)
            continue;
        EXPECT_EQ(a->host[0], c.h0) << c.reply;
        EXPECT_EQ(a->host[3], c.h3) << c.reply;
        EXPECT_EQ(a->port, c.port) << c.reply;
    }
}

TEST(ReplyTexts, TheSizeADownloadAnnounces) {
    const struct {
        const char* reply;
        std::optional<long long> size;
    } cases[] = {
        {"150 Opening BINARY mode data connection for big.iso (1073741824 bytes).", 1073741824LL},
        {"150 Opening data connection for a (1).txt (12 bytes)", 12LL},
        {"150 Opening data connection for a (1).txt", std::nullopt},
        {"150 File status okay; about to open data connection.", std::nullopt},
        {"150 x (1 byte)", 1LL},
        {"150 x (bytes)", std::nullopt},
        {"150 x (99999999999999999999999 bytes)", std::nullopt},
    };
    // The size comes from a "(N bytes)" or "(1 byte)" group, even when the file name itself holds
    // parentheses. Without a number, or with one too big for long long, the result is nullopt.
    for (const auto& c : cases)
        EXPECT_EQ(TransferSizeFromReply(c.reply), c.size) << c.reply;
}

TEST(ReplyTexts, PortCommandDirectoriesSizesStatistics) {
    // The address is passed in network byte order, and 0xC350 is 50000, which splits into 195 and
    // 80.
    EXPECT_EQ(FormatPortCommand(htonl(0x7F000001), 0xC350), "PORT 127,0,0,1,195,80");
    // A doubled quote inside the quoted path stands for one quote character.
    EXPECT_EQ(QuotedDirectory("257 \"/a \"\"q\"\" b\" created"), "/a \"q\" b");
    EXPECT_EQ(QuotedDirectory("257 \"/home\""), "/home");
    EXPECT_FALSE(QuotedDirectory("250 CWD ok").has_value());
    // Sizes above 32 bits are read, but a missing number or one that overflows gives no value.
    EXPECT_EQ(SizeFromReply("213 5000000000"), 5000000000LL);
    EXPECT_FALSE(SizeFromReply("213 ").has_value());
    EXPECT_FALSE(SizeFromReply("213 99999999999999999999999").has_value());
    // A NUL, a CR or an LF anywhere in the argument counts as a break; a space does not.
    EXPECT_TRUE(HasCommandBreak(std::string("a\0b", 3)));
    EXPECT_TRUE(HasCommandBreak("a\rb"));
    EXPECT_TRUE(HasCommandBreak("a\nb"));
    EXPECT_FALSE(HasCommandBreak("a b"));
    EXPECT_EQ(ProxyUserCommand("u", "h", "2121"), "USER u@h:2121");
    // The port is left out when it is "FTP" or "21".
    EXPECT_EQ(ProxyUserCommand("u", "h", "FTP"), "USER u@h");
    EXPECT_EQ(ProxyUserCommand("u", "h", "21"), "USER u@h");
    // Under a second the time is shown in milliseconds with no rate. Above that, the expected
    // rates match whole bytes per millisecond times 1000: 10000/5000 = 2 gives 2000, and
    // 21474836480/10000 = 2147483 gives 2147483000 instead of the exact 2147483648.
    EXPECT_EQ(TransferStatistics(1000, 20, true), "1000 bytes received in 20 milliseconds");
    EXPECT_EQ(TransferStatistics(10000, 5000, false),
              "10000 bytes sent in 5 seconds (2000 Bytes/sec)");
    EXPECT_EQ(TransferStatistics(std::int64_t(5) << 32, 10000, true),
              "21474836480 bytes received in 10 seconds (2147483000 Bytes/sec)");
}

} // namespace
