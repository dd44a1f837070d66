/*
 * Tests for TReplyFramer and LeadingReplyNumber. The framer labels each line it is given as Part,
 * Last, Body or BodyEnd, keeping state from one line to the next: the Smtp form judges lines by
 * their reply number and the hyphen after it, and the Line form takes each line as a whole reply.
 * ExpectBody switches either form to body lines until a lone ".", and Reset leaves the body.
 */
#include "net/ReplyFramer.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace qordex;
using Kind = TReplyFramer::Kind;

namespace {

// Turns the kinds of a run of lines into one letter each, so a whole exchange can be checked as a
// short string such as "PPL".
std::string Names(TReplyFramer& f, const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        switch (f.Add(line)) {
        case Kind::Part:
            out += "P";
            break;
        case Kind::Last:
            out += "L";
            break;
        case Kind::Body:
            out += "B";
            break;
        case Kind::BodyEnd:
            out += "E";
            break;
        }
    }
    return out;
}

} // namespace

TEST(ReplyFramer, SmtpRepliesEndAtTheFirstLineWithoutAHyphen) {
    struct Case {
        std::vector<std::string> lines;
        std::string kinds;
    } cases[] = {
        {{"250 ok"}, "L"},
        {{"250-mx.example", "250-SIZE 100", "250 HELP"}, "PPL"},
        // The hyphen must follow the number itself (RFC 5321, 4.2.1).
        {{"250 -not a continuation"}, "L"},
        {{"  220-leading spaces are read past", "220 done"}, "PL"},
        // A line with no number is never a continuation: it is judged.
        {{"-hello"}, "L"},
        {{"garbage"}, "L"},
        {{""}, "L"},
        // A code too big to read is judged too, not waited on forever.
        {{"99999999999999-x"}, "L"},
    };
    // A fresh framer for each case, so no body or continuation state carries over from the
    // previous one.
    for (const Case& c : cases) {
        TReplyFramer f(TReplyForm::Smtp);
        EXPECT_EQ(Names(f, c.lines), c.kinds) << c.lines.front();
    }
}

TEST(ReplyFramer, LineFormTakesEachLineAndADotBodyUpToALoneDot) {
    TReplyFramer f(TReplyForm::Line);
    EXPECT_EQ(Names(f, {"+OK 2 messages", "-ERR no"}), "LL");
    f.ExpectBody();
    EXPECT_TRUE(f.InBody());
    // Stuffed and look-alike lines stay body lines; only "." ends it.
    EXPECT_EQ(Names(f, {"1 120", "..", ". ", ".x", "+OK inside", "."}), "BBBBBE");
    EXPECT_FALSE(f.InBody());
    EXPECT_EQ(Names(f, {"+OK next"}), "L");

    // Reset after ExpectBody drops the body, so a lone "." that follows reads as an ordinary
    // reply.
    f.ExpectBody();
    f.Reset();
    EXPECT_EQ(Names(f, {"."}), "L") << "Reset leaves the body";
}

TEST(ReplyFramer, SmtpBodyLinesAreNotReadAsReplies) {
    TReplyFramer f(TReplyForm::Smtp);
    f.ExpectBody();
    EXPECT_EQ(Names(f, {"250-looks like a reply", "."}), "BE");
}

TEST(ReplyFramer, LeadingReplyNumber) {
    struct Case {
        std::string line;
        std::optional<int> value;
        std::size_t end;
    } cases[] = {
        {"250 ok", 250, 3},
        {"  354-go", 354, 5},
        {"+12x", 12, 3},
        {"-5", -5, 2},
        {"abc", std::nullopt, 0},
        {"", std::nullopt, 0},
        {"- 1", std::nullopt, 1},
        {"2147483647", 2147483647, 10},
        {"2147483648", std::nullopt, 10},
    };
    for (const Case& c : cases) {
        // Starts at 99 so each case shows that end is always written, even with no number. "- 1"
        // gives 1 (past the sign), and an overflowing number still gives the end of its digits.
        std::size_t end = 99;
        EXPECT_EQ(LeadingReplyNumber(c.line, &end), c.value) << c.line;
        EXPECT_EQ(end, c.end) << c.line;
    }
}
