/*
 * Parses and builds the text of an SMTP client session: reply status lines, the AUTH mechanisms an
 * EHLO reply lists, name and address splits, PLAIN and CRAM tokens, and the dot stuffing and
 * checks for message lines. The functions share no state and work only on the strings they are
 * given. CheckMessageLine measures exactly the line it gets, so a line passed through StuffDot
 * first has its added dot counted against the limit.
 */
#include "mail/SmtpText.h"

#include "base/Text.h"
#include "crypto/Digest.h"
#include "mail/MimeUtil.h"
#include "net/ReplyFramer.h"

#include <algorithm>
#include <optional>

namespace qordex::mail {

// "250-PIPELINING" gives 250 with continuation true and "250 OK" gives 250 with false. A line with
// no leading number gives kSmtpNoStatus with continuation false.
int SmtpReplyStatus(std::string_view line, bool& continuation) {
    std::size_t end = 0;
    const std::optional<int> status = LeadingReplyNumber(line, &end);
    continuation = status && end < line.size() && line[end] == '-';
    return status ? *status : kSmtpNoStatus;
}

void AddAuthMechanisms(std::string_view line, std::vector<std::string>& list) {
    // Lines up to 9 bytes are ignored, so the shortest line that can add a mechanism is like
    // "250-auth x". substr(4) skips the status and its separator.
    const std::string text = AsciiLower(Trim(line));
    if (text.size() <= 9)
        return;
    const std::string_view rest = std::string_view(text).substr(4);
    if (rest.substr(0, 5) != "auth " && rest.substr(0, 5) != "auth=")
        return;
    // "250-AUTH=LOGIN PLAIN" becomes "login plain" once the '=' is a space, and adds LOGIN and
    // then PLAIN unless the list already has them.
    std::string words(rest.substr(5));
    std::replace(words.begin(), words.end(), '=', ' ');
    std::size_t at = 0;
    while (at < words.size()) {
        std::size_t end = words.find(' ', at);
        if (end == std::string::npos)
            end = words.size();
        std::string word = Trim(std::string_view(words).substr(at, end - at));
        // Only ASCII letters are upper-cased; other bytes pass unchanged.
        for (char& c : word)
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
        if (!word.empty() && std::find(list.begin(), list.end(), word) == list.end())
            list.push_back(std::move(word));
        at = end + 1;
    }
}

void SplitAddress(std::string_view text, std::string& displayName, std::string& address) {
    displayName.clear();
    address.clear();
    const bool hasAngle = text.find('<') != std::string_view::npos;
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    const std::string_view rest = text.substr(i);
    if (rest.empty())
        return;
    // The text between the first "<" at or after `from` and the next ">".
    auto angled = [&](std::size_t from) {
        const std::size_t open = rest.find('<', from);
        if (open == std::string_view::npos)
            return std::string();
        const std::size_t close = rest.find('>', open + 1);
        return std::string(rest.substr(
            open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
    };
    // "\"Ann Lee\" <a@x>" gives the name Ann Lee and the address a@x. With no closing quote,
    // everything after the opening quote becomes the name.
    if (rest[0] == '"' || rest[0] == '\'') {
        const std::size_t close = rest.find(rest[0], 1);
        const std::size_t after = close == std::string_view::npos ? rest.size() : close + 1;
        displayName = std::string(rest.substr(1, after - 1 - (close != std::string_view::npos)));
        address = hasAngle ? angled(after) : Trim(rest.substr(after));
    } else if (hasAngle) {
        const std::size_t open = rest.find('<');
        displayName = Trim(rest.substr(0, open));
        address = angled(open);
    } else {
        const std::size_t space = rest.find(' ');
        displayName = Trim(rest.substr(0, space));
        if (space != std::string_view::npos)
            address = Trim(rest.substr(space + 1));
    }
    // A bare "a@x" has no angle and no space, so it first lands in displayName and is moved here
    // into address.
    if (address.empty() && displayName.find('@') != std::string::npos)
        std::swap(address, displayName);
}

std::string AddressPart(std::string_view text) {
    std::string name, address;
    SplitAddress(text, name, address);
    return address;
}

bool HasLineBreakOrNul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string AuthPlainToken(std::string_view username, std::string_view password) {
    std::string token;
    // The authorization identity is left empty: NUL, user, NUL, password, all Base64-encoded.
    token += '\0';
    token += username;
    token += '\0';
    token += password;
    return EncodeBase64(token);
}

std::string CramResponse(std::string_view username, std::string_view password,
                         std::string_view replyLine, bool sha1) {
    // Skips the 4-byte "334 " prefix; the min keeps a shorter reply from making substr throw.
    const std::string challenge =
        DecodeBase64(replyLine.substr(std::min<std::size_t>(4, replyLine.size())));
    // The keyed hash follows RFC 2104 whatever the key's length: a key longer
    // than the block is hashed first, never cut.
    const std::string digest =
        sha1 ? crypto::HmacSha1(password, challenge) : crypto::HmacMd5(password, challenge);
    // The answer is the user, a space and the hex digest, Base64-encoded.
    return EncodeBase64(std::string(username) + " " + crypto::ToHex(digest));
}

std::string StuffDot(std::string_view line) {
    // Doubling a leading dot keeps a lone "." in the text from reading as the end of the message.
    if (!line.empty() && line[0] == '.')
        return "." + std::string(line);
    return std::string(line);
}

TSmtpLineFault CheckMessageLine(std::string_view stuffedLine) {
    if (HasLineBreakOrNul(stuffedLine))
        return TSmtpLineFault::LineBreak;
    if (stuffedLine.size() > kMaxSmtpTextLine)
        return TSmtpLineFault::TooLong;
    return TSmtpLineFault::None;
}

std::string MessageLineFaultText(TSmtpLineFault fault) {
    switch (fault) {
    case TSmtpLineFault::LineBreak:
        return "Message line holds a lone CR, LF or a NUL byte";
    case TSmtpLineFault::TooLong:
        return "Message line longer than " + std::to_string(kMaxSmtpTextLine) + " bytes";
    case TSmtpLineFault::None:
        break;
    }
    return {};
}

std::vector<std::string> SplitAtCrLf(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Only CR LF splits. A lone CR or LF stays inside a line for CheckMessageLine to reject.
    // "a\r\nb\r\n" gives "a", "b" and a final empty line, and empty text gives one empty line.
    for (std::size_t p; (p = text.find("\r\n", at)) != std::string_view::npos; at = p + 2)
        lines.emplace_back(text.substr(at, p - at));
    lines.emplace_back(text.substr(at));
    return lines;
}

} // namespace qordex::mail
