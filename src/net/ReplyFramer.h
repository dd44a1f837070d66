#pragma once
// Which line ends a reply, in the command/reply protocols the session runs:
// plain code over complete lines (a TLineReader cuts them), no socket, so
// that the rule can be fuzzed and tested alone.
//
//     TReplyFramer framer(TReplyForm::Smtp);
//     if (framer.Add(line) == TReplyFramer::Kind::Last)
//         Judge(line);

#include <cstddef>
#include <optional>
#include <string_view>

namespace qordex {

// How the lines of one reply are told apart.
enum class TReplyForm {
    Line, // every line is a reply of its own, as POP3's "+OK" and "-ERR" (RFC 1939, 3)
    Smtp, // "250-text" goes on, the first line without the hyphen ends it (RFC 5321, 4.2.1)
    Ftp,  // "230-" opens, "230 " (the same code) closes, inner lines are free (RFC 959, 4.2)
};

// The decimal number a reply line starts with, read leniently: leading
// spaces skipped, one optional sign.  Nothing when there is no digit or the
// number does not fit an int; `end` (when given) is set to the index of the
// byte after the digits.
std::optional<int> LeadingReplyNumber(std::string_view line, std::size_t* end = nullptr);

// The three-digit code a reply line starts with, or -1 when it does not
// start with three digits (RFC 959, 4.2).
int ReplyCode(std::string_view line);

class TReplyFramer {
public:
    enum class Kind {
        Part,    // a line of a reply that goes on
        Last,    // the line that completes a reply
        Body,    // a line of a dot-terminated body, still dot-stuffed
        BodyEnd, // the lone "." that ends the body
    };

    explicit TReplyFramer(TReplyForm form) : form_(form) {}

    // The lines that follow, up to a line of a single ".", are a body
    // (RFC 1939, 3: the multi-line answers of LIST, UIDL, RETR and TOP).
    void ExpectBody() { body_ = true; }
    bool InBody() const { return body_; }

    Kind Add(std::string_view line);
    void Reset() {
        body_ = false;
        multi_ = false;
    }
    // Ftp: between the first line of a multi-line reply and its last.
    bool InMultiLine() const { return multi_; }

private:
    Kind AddFtp(std::string_view line);

    TReplyForm form_;
    bool body_ = false;
    bool multi_ = false; // Ftp: a multi-line reply is open
    int code_ = -1;      // Ftp: the code that opened it
};

} // namespace qordex
