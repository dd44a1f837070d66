/*
 * Turns the SMTP window's fields into what the SMTP client takes. Envelope recipients come from
 * To, Cc and Bcc, and header values from To and Cc. A From header is quoted when needed, and the
 * body is split into lines. The code also decides whether the body must go as a whole message,
 * hands out body lines for the line-by-line data callback and passes on SOCKS settings.
 * ApplyRecipients, ApplyHeaders and ApplyBody each set one group of these on a TSmtpCli.
 */
#include "mail/EmailSend.h"

#include "base/Text.h"
#include "mail/AddressList.h"
#include "mail/SmtpHeaders.h"
#include "mail/SmtpText.h"

namespace qordex::mail {

// A bad piece throws an SmtpException naming it and its field, e.g. 'bob' in Cc is no mail
// address.
std::vector<TMailAddress> ParseRecipients(std::string_view field, std::string_view caption) {
    std::vector<TMailAddress> list;
    std::string bad;
    if (!ParseAddressList(field, list, bad))
        throw SmtpException("'" + bad + "' in " + std::string(caption) + " is no mail address");
    return list;
}

// Only bare addresses go into the envelope; Bcc is included here, while ApplyHeaders writes only
// To and Cc headers.
std::vector<std::string> RecipientList(std::string_view to, std::string_view cc,
                                       std::string_view bcc) {
    std::vector<std::string> list;
    const std::pair<std::string_view, const char*> fields[] = {{to, "To"}, {cc, "Cc"}, {bcc, "Bcc"}};
    for (const auto& [field, caption] : fields)
        for (const TMailAddress& a : ParseRecipients(field, caption))
            list.push_back(a.address);
    // With no recipient at all, the list holds one empty string, so it is never empty.
    if (list.empty())
        list.emplace_back();
    return list;
}

std::string AddressHeaderValue(std::string_view field) {
    std::vector<TMailAddress> list;
    std::string bad;
    // Text that does not parse goes into the header trimmed, as typed; RecipientList raises the
    // error for the same field.
    if (!ParseAddressList(field, list, bad))
        return Trim(field);
    return FormatAddressList(list);
}

std::vector<std::string> RefusedRecipientLines(const TCustomSmtpClient& smtp) {
    std::vector<std::string> lines;
    for (const auto& r : smtp.RcptRefused())
        lines.push_back("recipient <" + r.address + "> refused: " + r.reply);
    return lines;
}

bool LinesHoldBoundary(const std::vector<std::string>& lines, std::string_view boundary) {
    for (const std::string& line : lines)
        if (TextHoldsBoundary(line, boundary))
            return true;
    return false;
}

std::string FromHeader(std::string_view name, std::string_view address) {
    // A name holding a comma or another separator would read as several
    // addresses: it goes as a quoted string (RFC 5322, 3.2.4).
    if (name.find_first_of(",;<>@:\"()[]\\") == std::string_view::npos)
        return std::string(name) + " <" + std::string(address) + ">";
    std::string quoted = "\"";
    for (const char c : name) {
        // Quotes and backslashes inside the quoted string are escaped with a backslash.
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\" <" + std::string(address) + ">";
}

std::string RequestDoneLine(TSmtpRequest rq, std::uint16_t error) {
    return "RequestDone Rq=" + std::to_string(int(rq)) + " Error=" + std::to_string(error);
}

std::vector<std::string> SplitBodyText(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Splits on LF and drops a CR before it: "a\r\n\nb\n" gives "a", "" and "b"; a final newline
    // adds no empty line, and empty text gives no lines.
    while (at < text.size()) {
        std::size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos)
            lf = text.size();
        std::size_t end = lf;
        if (end > at && text[end - 1] == '\r')
            --end;
        lines.emplace_back(text.substr(at, end - at));
        at = lf + 1;
    }
    return lines;
}

bool BodyNeedsMailMessage(const std::vector<std::string>& lines, bool allow8bit) {
    for (const std::string& line : lines) {
        // The line is checked in its dot-stuffed form, as it would be sent.
        if (CheckMessageLine(StuffDot(line)) != TSmtpLineFault::None)
            return true;
        if (!allow8bit && HasNonAsciiChars(line))
            return true;
    }
    return false;
}

void ApplyRecipients(TSmtpCli& smtp, const TSmtpMessageFields& f) {
    smtp.SetRcptName(RecipientList(f.to, f.cc, f.bcc));
}

void ApplyHeaders(TSmtpCli& smtp, const TSmtpMessageFields& f) {
    smtp.SetHdrFrom(FromHeader(f.fromName, f.fromAddr));
    smtp.SetHdrReturnPath(f.returnPath);
    smtp.SetHdrReplyTo(f.replyTo);
    smtp.SetHdrTo(AddressHeaderValue(f.to));
    smtp.SetHdrCc(AddressHeaderValue(f.cc));
    smtp.SetHdrSubject(f.subject);
    smtp.SetEmailFiles(f.files);
}

bool ApplyBody(TSmtpCli& smtp, const std::vector<std::string>& lines) {
    // The client gets the lines only when they are needed, and an empty list otherwise.
    const bool whole = BodyNeedsMailMessage(lines, smtp.Allow8bitChars());
    smtp.SetMailMessage(whole ? lines : std::vector<std::string>{});
    return whole;
}

void BodyLineForGetData(const std::vector<std::string>& lines, int lineNum, std::string& line,
                        int maxLen, bool& more) {
    // lineNum counts from 1; a number outside the lines sets more to false and leaves line
    // unchanged.
    if (lineNum < 1 || std::size_t(lineNum) > lines.size()) {
        more = false;
        return;
    }
    line = lines[std::size_t(lineNum - 1)];
    // A line of maxLen characters or more is cut to maxLen - 1, so maxLen 80 leaves at most 79; a
    // maxLen of zero or less sets no limit.
    if (maxLen > 0 && line.size() >= std::size_t(maxLen))
        line.resize(std::size_t(maxLen - 1));
}

void ApplySocks(TSmtpCli& smtp, const TSmtpSocksSettings& s) {
    ApplyMailSocks(smtp.ConnectionSocket(), s);
}

} // namespace qordex::mail
