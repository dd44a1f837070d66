/*
 * Builds the text that goes between DATA and the final dot: header lines from TSmtpHeaderFields,
 * the date and message identifier from one TMailTime, MIME boundaries and part headers, and a text
 * body cut into wire lines. BuildHeaderLines drives the anonymous helpers: each address header
 * passes through AddAddressHeader to FormatAddressHeader, and address lines and plain subjects end
 * in AddLine, which folds a line when asked or when it is longer than kMaxSmtpTextLine.
 * MailTimeNow takes one moment that both MailDate and MessageIdText read, so Date and Message-ID
 * agree. NextTextBodyLine is called again and again with the same pos until it sets pos to 0.
 */
#include "mail/SmtpHeaders.h"

#include "base/Text.h"
#include "mail/SmtpText.h"

#include <cstdio>
#include <random>
#include <sys/time.h>

namespace qordex::mail {
namespace {

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January); the names are fixed English, so the
// Date header never depends on the locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Output must fit in 127 characters, as every caller's short fixed-width fields do; a negative
// snprintf result (an encoding error) gives an empty string.
std::string Format(const char* fmt, auto... args) {
    char buf[128];
    const int n = std::snprintf(buf, sizeof buf, fmt, args...);
    return std::string(buf, std::size_t(n > 0 ? n : 0));
}

// Encoded words are needed only when 8-bit text is refused and the text holds a byte outside
// ASCII; with allow8bit any text goes as it is.
bool NeedsEncodedWords(std::string_view text, bool allow8bit) {
    return !allow8bit && HasNonAsciiChars(text);
}

// Adds a generated line; one that would not fit an SMTP line is folded
// whatever the folding setting says.
void AddLine(std::vector<std::string>& list, std::string line, bool fold) {
    if (fold || line.size() > kMaxSmtpTextLine)
        FoldHeaderIntoList(list, line);
    else
        list.push_back(std::move(line));
}

void AddAddressHeader(std::vector<std::string>& list, const TSmtpHeaderFields& f,
                      std::string_view name, std::string_view value, char encType) {
    // A blank or empty value produces no header line at all, so unset fields such as Cc are simply
    // left out.
    const std::string v = Trim(value);
    if (v.empty())
        return;
    // With 8-bit text allowed and no folding the value goes out verbatim, display names not
    // quoted; in every other case it is parsed address by address.
    if (f.allow8bitChars && !f.foldHeaders)
        AddLine(list, std::string(name) + " " + v, false);
    else
        FormatAddressHeader(list, name, v, f.foldHeaders, f.allow8bitChars, f.charSet, encType);
}

void AddSubject(std::vector<std::string>& list, const TSmtpHeaderFields& f, char encType) {
    // The subject is trimmed; an empty one still yields a "Subject: " line through AddLine, since
    // empty text never needs encoded words.
    const std::string subject = Trim(f.hdrSubject);
    if (NeedsEncodedWords(subject, f.allow8bitChars)) {
        // Encoded words hold only ASCII, so this line is pushed directly rather than through
        // AddLine.
        std::string line = "Subject: " + HdrEncodeInLine(subject, Rfc822Specials(), encType,
                                                         f.foldHeaders, 66, f.charSet);
        // One unfolded encoded word can outgrow an SMTP line: fold it then.
        if (!f.foldHeaders && line.size() > kMaxSmtpTextLine)
            line = "Subject: " +
                   HdrEncodeInLine(subject, Rfc822Specials(), encType, true, 66, f.charSet);
        list.push_back(std::move(line));
        return;
    }
    // Folded when 8-bit text is refused or folding is on; with allow8bitChars true and foldHeaders
    // false, AddLine still folds a subject longer than kMaxSmtpTextLine.
    const bool fold = !f.allow8bitChars || f.foldHeaders;
    AddLine(list, "Subject: " + subject, fold);
}

} // namespace

const char* EncodingName(TSmtpDefaultEncoding e) {
    switch (e) {
    case smtpEnc8bit:
        return "8bit";
    case smtpEncQuotedPrintable:
        return "quoted-printable";
    case smtpEncBase64:
        return "base64";
    case smtpEnc7bit:
        break;
    }
    return "7bit";
}

const char* ContentTypeText(TSmtpContentType t) {
    return t == smtpHtml ? "text/html" : "text/plain";
}

std::string QuoteString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

void FormatAddressHeader(std::vector<std::string>& list, std::string_view name,
                         std::string_view value, bool fold, bool allow8bit,
                         std::string_view charset, char encType) {
    // Static, so built once and shared by every call; commas and semicolons both separate
    // addresses.
    static const TCharSet separators = MakeCharSet(",;");
    static const TCharSet quotes = MakeCharSet("\"'");
    std::string joined;
    // pos is 1-based; each WrapLine call moves it past the piece it returns, and the loop ends
    // once pos passes the value's end.
    for (std::size_t pos = 1; pos <= value.size();) {
        std::string piece = WrapLine(value, "\r\n", separators, 1, quotes, pos);
        // Leading blanks and trailing separators are stripped so each piece is one bare entry; a
        // piece left empty, as between the two commas of "a@b,,c@d", is skipped.
        std::size_t first = piece.find_first_not_of(" \t");
        piece.erase(0, first == std::string::npos ? piece.size() : first);
        while (!piece.empty() && (piece.back() == ',' || piece.back() == ';'))
            piece.pop_back();
        if (piece.empty())
            continue;
        std::string displayName, address;
        // Splits the entry into its display name and its address; a bare address leaves the name
        // empty.
        SplitAddress(piece, displayName, address);
        if (!joined.empty())
            joined += ' ';
        // A bare address goes in as it is, followed by a comma that the next entry's added space
        // turns into ", ".
        if (displayName.empty()) {
            joined += address + ",";
            continue;
        }
        // The limit passed to HdrEncodeInLine is 76 minus the header name's length, so 73 for
        // "To:".
        if (NeedsEncodedWords(displayName, allow8bit))
            joined += HdrEncodeInLine(displayName, Rfc822Specials(), encType, fold,
                                      76 - int(name.size()), charset);
        else
            joined += QuoteString(displayName);
        // Trace for "a@b; Bob <c@d>": the pieces "a@b" and "Bob <c@d>" build joined as "a@b,
        // \"Bob\" <c@d>,", and the last comma is removed below.
        joined += " <" + address + ">,";
    }
    // Only the trailing comma of the last entry is dropped; the ones between entries stay.
    while (!joined.empty() && joined.back() == ',')
        joined.pop_back();
    std::string line = Trim(name) + " " + Trim(joined);
    // Folding is requested only for lines of 77 characters or more; AddLine still folds any line
    // longer than kMaxSmtpTextLine whatever fold says.
    const bool long77 = line.size() >= 77;
    AddLine(list, std::move(line), fold && long77);
}

std::vector<std::string> BuildHeaderLines(const TSmtpHeaderFields& f, std::string_view date,
                                          std::string_view messageId) {
    // B (Base64) encoded words only when the default body encoding is Base64; every other default,
    // 7bit and 8bit included, uses Q.
    const char encType = f.defaultEncoding == smtpEncBase64 ? 'B' : 'Q';
    std::vector<std::string> list;
    AddAddressHeader(list, f, "Reply-To:", f.hdrReplyTo, encType);
    AddAddressHeader(list, f, "Return-Path:", f.hdrReturnPath, encType);
    AddAddressHeader(list, f, "From:", f.hdrFrom, encType);
    AddAddressHeader(list, f, "To:", f.hdrTo, encType);
    AddAddressHeader(list, f, "Cc:", f.hdrCc, encType);
    AddSubject(list, f, encType);
    // Sender falls back to From when blank, so a Sender line appears whenever either of them is
    // set.
    AddAddressHeader(list, f, "Sender:", Trim(f.hdrSender).empty() ? f.hdrFrom : f.hdrSender,
                     encType);
    list.push_back("Mime-Version: 1.0");
    list.push_back(std::string("Content-Type: ") + ContentTypeText(f.contentType) + "; charset=\"" +
                   f.charSet + "\"");
    list.push_back("Date: " + std::string(date));
    // X-Priority carries the enum value, 1 for Highest to 5 for Lowest; Highest and High map to
    // urgent/High, Normal to Normal, Low and Lowest to non-urgent/Low.
    if (f.priority != smtpPriorityNone) {
        list.push_back("X-Priority: " + std::to_string(int(f.priority)));
        if (f.priority <= smtpPriorityHigh) {
            list.push_back("Priority: urgent");
            list.push_back("X-MSMail-Priority: High");
        } else if (f.priority == smtpPriorityNormal) {
            list.push_back("Priority: Normal");
            list.push_back("X-MSMail-Priority: Normal");
        } else {
            list.push_back("Priority: non-urgent");
            list.push_back("X-MSMail-Priority: Low");
        }
    }
    // messageId comes without angle brackets; they are added here.
    list.push_back("Message-ID: <" + std::string(messageId) + ">");
    // The read receipt is asked for at the From address, and left out when From is empty.
    if (f.confirmReceipt && !f.hdrFrom.empty())
        AddAddressHeader(list, f, "Disposition-Notification-To:", f.hdrFrom, encType);
    list.push_back("X-Mailer: Qordex SMTP Component V2.50");
    return list;
}

TMailTime MailTimeNow() {
    TMailTime t;
    // One gettimeofday reading gives the seconds for both conversions and the milliseconds for the
    // message identifier.
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    const std::time_t now = tv.tv_sec;
    t.millis = int(tv.tv_usec / 1000);
    // When localtime_r fails the zone is unknown: the local fields fall back to UTC and MailDate
    // writes "-0000".
    const bool local = ::localtime_r(&now, &t.local) != nullptr;
    ::gmtime_r(&now, &t.utc);
    t.zoneKnown = local;
    // tm_gmtoff is seconds east of UTC, so +3600 becomes +60 minutes and -19800 becomes -330.
    t.offsetMinutes = local ? t.local.tm_gmtoff / 60 : 0;
    if (!local)
        t.local = t.utc;
    return t;
}

std::string MailDate(const TMailTime& t) {
    const std::tm& l = t.local;
    std::string zone = "-0000";
    if (t.zoneKnown) {
        // Trace: offsetMinutes -330 gives m = 330 and zone "-0530"; 60 gives "+0100"; a known zone
        // of 0 gives "+0000".
        const long m = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
        zone = Format("%c%02ld%02ld", t.offsetMinutes < 0 ? '-' : '+', m / 60, m % 60);
    }
    // The double modulo keeps both array indexes in range even for out-of-range tm fields; the day
    // of month has no leading zero while the time fields have two digits each.
    return Format("%s, %d %s %04d %02d:%02d:%02d ", kDays[(l.tm_wday % 7 + 7) % 7], l.tm_mday,
                  kMonths[(l.tm_mon % 12 + 12) % 12], l.tm_year + 1900, l.tm_hour, l.tm_min,
                  l.tm_sec) +
           zone;
}

std::string MessageIdText(const TMailTime& t, const std::array<int, 4>& randoms,
                          std::string_view host) {
    const std::tm& u = t.utc;
    // Fourteen digits of UTC date and time, then three digits of milliseconds and a dot, all
    // zero-padded.
    std::string id = Format("%04d%02d%02d%02d%02d%02d%03d.", u.tm_year + 1900, u.tm_mon + 1,
                            u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec, t.millis);
    // Only the low 16 bits of each number are used, so each adds exactly four digits; 255 gives
    // "00FF".
    for (int r : randoms)
        id += Format("%04X", unsigned(r) & 0xFFFFu);
    // An empty host name becomes "localhost" so the identifier always has a right-hand side.
    return id + "@" + (host.empty() ? std::string("localhost") : std::string(host));
}

std::string MultipartBoundary(std::string_view randomBytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string b = "= Multipart Boundary ";
    for (const char c : randomBytes) {
        // Each byte becomes two lower-case hex digits, high half first, so 0xA5 gives "a5" and 16
        // bytes give 32 digits after the fixed prefix.
        b += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
        b += kHex[static_cast<unsigned char>(c) & 0xF];
    }
    return b;
}

std::string NewMultipartBoundary() {
    // Unguessable, so that no text can be written to hold it (RFC 2046, 5.1.1).
    static std::random_device device;
    std::string bytes(kBoundaryRandomBytes, '\0');
    // Each random_device value fills four bytes, lowest byte first; the inner bound stops at the
    // end when the count is not a multiple of 4.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const unsigned r = device();
        for (std::size_t j = 0; j < 4 && i + j < bytes.size(); ++j)
            bytes[i + j] = char((r >> (8 * j)) & 0xFF);
    }
    return MultipartBoundary(bytes);
}

bool TextHoldsBoundary(std::string_view text, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    // Only line starts are tested: 0 and every position just after an LF, so CR LF text works too;
    // near the end substr returns a shorter view that cannot match.
    for (std::size_t at = 0; at <= text.size();) {
        if (text.substr(at, delimiter.size()) == delimiter)
            return true;
        const std::size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos)
            break;
        at = lf + 1;
    }
    return false;
}

bool BodyNeedsQuotedPrintable(std::string_view text, bool allow8bit) {
    if (!allow8bit)
        for (char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            // Allowed are tab (9), LF (10), CR (13) and 32 to 126; any other byte, DEL and every
            // byte from 128 up included, forces quoted-printable when 8-bit text is refused.
            if (c < 9 || c == 11 || c == 12 || (c >= 14 && c <= 31) || c >= 127)
                return true;
        }
    // Each line is dot-stuffed before the check, as SendNextMessageLine does, so a line at the
    // length limit that starts with a dot is caught too.
    for (const std::string& line : SplitAtCrLf(text))
        if (CheckMessageLine(StuffDot(line)) != TSmtpLineFault::None)
            return true;
    return false;
}

std::string NextTextBodyLine(std::string_view text, std::size_t& pos, TSmtpDefaultEncoding encoding,
                             bool wrap) {
    // pos 0 means the part is finished; the call returns an empty line and changes nothing.
    if (pos == 0)
        return {};
    std::string line;
    switch (encoding) {
    case smtpEncQuotedPrintable:
        // The quoted-printable and Base64 encoders move pos themselves; the check after the switch
        // marks the part finished once pos passes the text's end.
        line = EncodeQPLine(text, 75, TCharSet(), false, pos, true);
        break;
    case smtpEncBase64:
        line = EncodeBase64TextLine(text, 76, pos);
        break;
    case smtpEnc7bit:
    case smtpEnc8bit:
        if (pos > text.size()) {
            // The text ended with a line end: its last line is empty.
            pos = 0;
            return {};
        }
        if (wrap) {
            static const TCharSet breaks = MakeCharSet("\t ,-.");
            line = WrapLine(text, "\r\n", breaks, 76, TCharSet(), pos);
            // A soft break leaves the blank it broke at; the reader never sees it.
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
                line.pop_back();
        } else {
            // pos - 1 is the 0-based index where the line starts.
            const std::size_t end = text.find("\r\n", pos - 1);
            if (end == std::string_view::npos) {
                line = text.substr(pos - 1);
                pos = 0;
            } else {
                line = text.substr(pos - 1, end - pos + 1);
                // end is the 0-based index of the CR, so end + 3 is the 1-based position after CR
                // LF. Trace for "ab\r\ncd" from pos 1: end 2, line "ab", pos 5 (the 'c'); the next
                // call finds no CR LF, returns "cd" and sets pos to 0.
                pos = end + 3;
            }
        }
        // WrapLine reports the end of the text as kWrapLineEnd, which becomes the caller's
        // finished marker 0.
        if (pos == kWrapLineEnd)
            pos = 0;
        return line;
    }
    if (pos > text.size())
        pos = 0;
    return line;
}

std::string RewriteContentTypeLine(std::string_view line, std::string_view boundary,
                                   TSmtpDefaultEncoding bodyEncoding) {
    // With a boundary any Content-Type line, whatever its type, becomes multipart/mixed with the
    // boundary on a tab-led second line; without one only lines starting "Content-Type: text" (any
    // case, one blank after the colon) gain a Content-Transfer-Encoding line.
    if (!boundary.empty()) {
        if (StartsWithIgnoreCase(line, "CONTENT-TYPE:"))
            return "Content-Type: multipart/mixed;\r\n\tboundary=\"" + std::string(boundary) + "\"";
    } else if (StartsWithIgnoreCase(line, "CONTENT-TYPE: TEXT") && bodyEncoding != smtpEnc7bit) {
        return std::string(line) + "\r\nContent-Transfer-Encoding: " + EncodingName(bodyEncoding);
    }
    return std::string(line);
}

std::vector<std::string> MultipartPreamble(std::string_view boundary, TSmtpContentType type,
                                           std::string_view charset,
                                           TSmtpDefaultEncoding bodyEncoding) {
    // The empty entries are the blank line after the preamble text and the one that ends the text
    // part's header.
    return {"This is a multipart MIME message.",
            "",
            "--" + std::string(boundary),
            std::string("Content-Type: ") + ContentTypeText(type) + "; charset=\"" +
                std::string(charset) + "\"",
            std::string("Content-Transfer-Encoding: ") + EncodingName(bodyEncoding),
            ""};
}

std::vector<std::string> AttachmentPartHeader(std::string_view boundary, std::string_view fileName,
                                              std::string_view contentType, bool allow8bit,
                                              bool fold, TSmtpDefaultEncoding bodyEncoding,
                                              std::string_view charset) {
    std::string name(fileName);
    // Encoded words use B when the body encoding is Base64 and Q otherwise, as BuildHeaderLines
    // does.
    if (NeedsEncodedWords(fileName, allow8bit)) {
        name = HdrEncodeInLine(fileName, Rfc822Specials(),
                               bodyEncoding == smtpEncBase64 ? 'B' : 'Q', fold, 63, charset);
    } else if (fileName.size() + 12 > 76 && fold) {
        // Built once: the blank, the digits and the ASCII letters of both cases.
        static const TCharSet breaks = [] {
            TCharSet set = MakeCharSet(" ");
            for (int c = '0'; c <= '9'; ++c)
                set.set(std::size_t(c));
            for (int c = 'a'; c <= 'z'; ++c)
                set.set(std::size_t(c)).set(std::size_t(c - 'a' + 'A'));
            return set;
        }();
        name = FoldText(fileName, breaks, 63);
    }
    // Quoted after encoding or folding, so a folded name's CR LF sits inside the quotes, and
    // SplitAtCrLf below turns it into separate lines.
    const std::string quoted = QuoteString(name);
    std::vector<std::string> lines;
    // Every attachment part is declared base64 whatever the body encoding.
    for (const std::string& text :
         {"--" + std::string(boundary), "Content-Type: " + std::string(contentType) + ";",
          "\tname=" + quoted, std::string("Content-Transfer-Encoding: base64"),
          std::string("Content-Disposition: attachment;"), "\tfilename=" + quoted})
        // A folded name goes out as several lines.
        for (std::string& piece : SplitAtCrLf(text))
            lines.push_back(std::move(piece));
    return lines;
}

std::string FileNameOnly(std::string_view path) {
    // Only '/' separates folders; a path without one comes back whole, one ending in '/' gives an
    // empty name.
    const std::size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace qordex::mail
