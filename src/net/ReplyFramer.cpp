/*
 * Decides line by line whether a reply goes on or ends. Add first lets an expected dot-terminated
 * body run to its lone ".". Ftp lines go to AddFtp, which keeps the opening code while a
 * multi-line reply is open. Smtp lines are judged by a hyphen after the leading number. Since
 * body_, multi_ and code_ carry from one Add to the next, lines must come in order.
 */
#include "net/ReplyFramer.h"

#include <climits>

namespace qordex {

std::optional<int> LeadingReplyNumber(std::string_view line, std::size_t* end) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ')
        ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '-' || line[i] == '+'))
        negative = line[i++] == '-';
    const std::size_t digits = i;
    long long value = 0;
    bool overflow = false;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = value * 10 + (line[i] - '0');
        // Clamping keeps value from overflowing on long runs of digits. For example, "99999999999"
        // sets overflow and gives nothing, though end still points past every digit.
        if (value > INT_MAX)
            overflow = true, value = INT_MAX;
    }
    if (end)
        *end = i;
    if (i == digits || overflow)
        return std::nullopt;
    return int(negative ? -value : value);
}

int ReplyCode(std::string_view line) {
    if (line.size() < 3)
        return -1;
    int code = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        const char c = line[k];
        if (c < '0' || c > '9')
            return -1;
        code = code * 10 + (c - '0');
    }
    return code;
}

TReplyFramer::Kind TReplyFramer::AddFtp(std::string_view line) {
    const int code = ReplyCode(line);
    const char after = line.size() > 3 ? line[3] : '\0';
    if (multi_) {
        // Only the opening code followed by a space (or nothing) closes it;
        // inner lines may start with digits of their own.
        if (code == code_ && (after == ' ' || line.size() == 3)) {
            multi_ = false;
            return Kind::Last;
        }
        return Kind::Part;
    }
    if (code < 0)
        return Kind::Part; // text outside a reply is never judged
    code_ = code;
    if (after == '-') {
        multi_ = true;
        return Kind::Part;
    }
    return Kind::Last;
}

TReplyFramer::Kind TReplyFramer::Add(std::string_view line) {
    if (body_) {
        if (line != ".")
            return Kind::Body;
        body_ = false;
        return Kind::BodyEnd;
    }
    if (form_ == TReplyForm::Ftp)
        return AddFtp(line);
    if (form_ == TReplyForm::Smtp) {
        std::size_t end = 0;
        // For example, "250-ok" gives end 3 and a hyphen, so Part; "250 ok", a bare "250" or a
        // line without digits ends the reply.
        if (LeadingReplyNumber(line, &end) && end < line.size() && line[end] == '-')
            return Kind::Part;
    }
    return Kind::Last;
}

} // namespace qordex
