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
        if (value > INT_MAX)
            overflow = true, value = INT_MAX;
    }
    if (end)
        *end = i;
    if (i == digits || overflow)
        return std::nullopt;
    return int(negative ? -value : value);
}

TReplyFramer::Kind TReplyFramer::Add(std::string_view line) {
    if (body_) {
        if (line != ".")
            return Kind::Body;
        body_ = false;
        return Kind::BodyEnd;
    }
    if (form_ == TReplyForm::Smtp) {
        std::size_t end = 0;
        if (LeadingReplyNumber(line, &end) && end < line.size() && line[end] == '-')
            return Kind::Part;
    }
    return Kind::Last;
}

} // namespace qordex
