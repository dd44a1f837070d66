/*
 * Parses and formats the text side of HTTP/1.x for the server: request heads and header fields,
 * request paths, byte ranges, dates, entity tags and conditional headers, error pages, directory
 * listings and Digest credentials. ParseRequestHead splits a buffered head into a request line and
 * raw header lines, and ApplyHeaderLine folds each raw line into THttpRequestFields, the record
 * EvaluatePreconditions reads. ParseRangeHeader reads a Range value into a list that PlanRanges
 * resolves against a document size. The functions keep no state between calls; besides their
 * arguments they read only constant tables and, in ParseHttpDate, the current time.
 */
#include "web/HttpSrvText.h"

#include "base/Text.h"
#include "crypto/Digest.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

namespace qordex::web {

namespace {

// Upper bound handed to ParseDecimal for Content-Length values and range bounds: the largest
// number those fields may name.
constexpr long long kMaxLength = std::numeric_limits<long long>::max();

// Upper-cases ASCII letters one byte at a time, whatever the locale, and copies every other byte
// unchanged, so "get" becomes "GET" and "http/1.1" becomes "HTTP/1.1".
std::string AsciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return out;
}

// The next word of `s` from `pos` (up to a space), skipping spaces before it.
std::string_view NextWord(std::string_view s, std::size_t& pos) {
    // Leading spaces are skipped, so several spaces between words count as one; at the end of `s`
    // an empty view comes back, which callers use to tell that a word is missing.
    while (pos < s.size() && s[pos] == ' ')
        ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && s[pos] != ' ')
        ++pos;
    return s.substr(start, pos - start);
}

// The token characters of a field name: ASCII letters, digits and the listed punctuation; space,
// tab, colon and every byte from 128 up are not among them.
bool IsTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 9112 section 5: field-name is a token right before the colon.
bool ValidHeaderLine(std::string_view line) {
    // The first colon ends the name; a line with no colon, or one starting with it, is refused. As
    // a space is not a token character, "Host : x" and a continuation line starting with
    // whitespace are refused too.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    return std::all_of(line.begin(), line.begin() + std::ptrdiff_t(colon), IsTokenChar);
}

// Splits the request line into method, target and optional version, and fills method, target,
// version, path, params and, for an absolute target, targetHost. Returns Bad for a missing method
// or target, a fourth word or a malformed version, and BadVersion for a well-formed version other
// than 1.0 or 1.1.
THttpHeadStatus ParseRequestLine(std::string_view line, THttpRequestHead& head) {
    std::size_t pos = 0;
    const std::string_view method = NextWord(line, pos);
    std::string_view target = NextWord(line, pos);
    const std::string_view version = NextWord(line, pos);
    // A fourth word, as in "GET /a b HTTP/1.1" with an unescaped space in the target, makes the
    // line Bad rather than guessing which words belong to the target.
    if (method.empty() || target.empty() || !NextWord(line, pos).empty())
        return THttpHeadStatus::Bad;
    head.method = AsciiUpper(method);
    head.target = std::string(target);
    // A line with only a method and a target is taken as HTTP/1.0.
    head.version = version.empty() ? std::string("HTTP/1.0") : AsciiUpper(Trim(version));
    if (head.version != "HTTP/1.0" && head.version != "HTTP/1.1") {
        const std::string& v = head.version;
        // Tells a version the server does not speak, like "HTTP/2.0", from text that is no version
        // at all, like "HTTP/1.10" or "FOO": the first gets BadVersion, the second Bad.
        const bool wellFormed = v.size() == 8 && v.compare(0, 5, "HTTP/") == 0 && v[5] >= '0' &&
                                v[5] <= '9' && v[6] == '.' && v[7] >= '0' && v[7] <= '9';
        return wellFormed ? THttpHeadStatus::BadVersion : THttpHeadStatus::Bad;
    }
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (!StartsWithIgnoreCase(target, scheme))
            continue;
        // The host comes from the target, the path is what follows it.
        target.remove_prefix(scheme.size());
        const std::size_t end = target.find_first_of("/?");
        head.targetHost = std::string(target.substr(0, end));
        head.absoluteForm = true;
        // With no "/" or "?" after the host, nothing of the target remains.
        target = end == std::string_view::npos ? std::string_view() : target.substr(end);
        if (head.targetHost.empty())
            return THttpHeadStatus::Bad;
        break;
    }
    const std::size_t q = target.find('?');
    head.path = std::string(target.substr(0, q));
    if (head.absoluteForm && head.path.empty())
        head.path = "/";
    // Params are the raw text after the first "?", not decoded; a target without "?" gives empty
    // params.
    head.params = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    return THttpHeadStatus::Done;
}

} // namespace

// Parses one request head from the front of `data`, which may hold only part of it; NeedMore means
// wait for more bytes. On Done, consumed counts the bytes up to and including the blank line, plus
// any empty lines skipped before the request line, so the caller can drop exactly that much and
// keep pipelined bytes that follow.
THttpHeadResult ParseRequestHead(std::string_view data, THttpRequestHead& head,
                                 const THttpHeadLimits& limits) {
    THttpHeadResult r;
    std::size_t pos = 0;
    // Empty lines before the request line are not part of any request.
    for (;;) {
        // Both a bare LF and CRLF count as empty lines here; a lone CR does not and ends the
        // skipping.
        if (pos < data.size() && data[pos] == '\n') {
            ++pos;
        } else if (pos + 1 < data.size() && data[pos] == '\r' && data[pos + 1] == '\n') {
            pos += 2;
        } else {
            break;
        }
    }
    // Sizes are measured from the request line, so the empty lines skipped above do not count
    // against maxHead.
    const std::size_t start = pos;
    bool first = true;
    // The head is reset first and `data` is always parsed from its start, so after NeedMore the
    // caller passes the whole buffer again and nothing of an earlier attempt lingers in `head`.
    head = THttpRequestHead{};
    for (;;) {
        const std::size_t lf = data.find('\n', pos);
        const std::size_t lineEnd = lf == std::string_view::npos ? data.size() : lf;
        // Checked before looking for the line end, so a line already longer than maxLine, or a
        // head past maxHead, is TooLarge without waiting for its LF. Example: with a maxLine of
        // 8192, 9000 bytes without an LF give TooLarge rather than NeedMore.
        if (lineEnd - pos > limits.maxLine || lineEnd - start > limits.maxHead) {
            r.status = THttpHeadStatus::TooLarge;
            return r;
        }
        if (lf == std::string_view::npos) {
            r.status = THttpHeadStatus::NeedMore;
            return r;
        }
        std::string_view line = data.substr(pos, lf - pos);
        // Lines may end in CRLF or a bare LF; only one trailing CR is removed.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos = lf + 1;
        if (first) {
            const THttpHeadStatus line1 = ParseRequestLine(line, head);
            if (line1 != THttpHeadStatus::Done) {
                r.status = line1;
                return r;
            }
            first = false;
            continue;
        }
        // The first empty line after the request line ends the head; pos already points past it,
        // so consumed stops right where a body would begin.
        if (line.empty()) {
            r.status = THttpHeadStatus::Done;
            r.consumed = pos;
            return r;
        }
        // maxFields counts header lines and is checked before one is added, so a head with exactly
        // maxFields lines is accepted.
        if (head.headers.size() >= limits.maxFields) {
            r.status = THttpHeadStatus::TooLarge;
            return r;
        }
        if (!ValidHeaderLine(line)) {
            r.status = THttpHeadStatus::Bad;
            return r;
        }
        // Lines are kept raw, name and value together; ApplyHeaderLine interprets them.
        head.headers.emplace_back(line);
    }
}

// Folds one raw header line into `f`, matching the name ignoring case; names it does not know
// leave `f` unchanged. `version` is the request's version, used for Connection, and `serverPort`
// is the port taken when Host carries none.
void ApplyHeaderLine(THttpRequestFields& f, std::string_view line, std::string_view version,
                     std::string_view serverPort) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    const std::string name = AsciiLower(TrimView(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    // Only leading spaces and tabs are dropped; trailing whitespace stays in the copied value
    // except where a field is trimmed again below.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    const std::string v(value);
    if (name == "content-type") {
        f.contentType = v;
    } else if (name == "content-length") {
        const std::string_view t = TrimView(value);
        // Only plain digits are accepted, so "+5", "-1", "5 5" or an empty value mark the length
        // bad. A repeated Content-Length must carry the same number: "10" then "10" keeps 10, "10"
        // then "12" sets badContentLength. hasContentLength is set even for a bad value, so a sent
        // length is never mistaken for none.
        const bool digits =
            !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        const auto n = digits ? ParseDecimal(t, 0, kMaxLength) : std::nullopt;
        if (!n || (f.hasContentLength && *n != f.contentLength))
            f.badContentLength = true;
        else
            f.contentLength = *n;
        f.hasContentLength = true;
    } else if (name == "transfer-encoding") {
        // Only the presence of Transfer-Encoding is recorded; its value is not kept.
        f.hasTransferEncoding = true;
    } else if (name == "accept") {
        f.accept = v;
    } else if (name == "referer") {
        f.referer = v;
    } else if (name == "accept-language") {
        f.acceptLanguage = v;
    } else if (name == "accept-encoding") {
        f.acceptEncoding = v;
    } else if (name == "user-agent") {
        f.userAgent = v;
    } else if (name == "authorization") {
        f.auth = v;
    } else if (name == "cookie") {
        f.cookie = v;
    } else if (name == "host") {
        // hostLines counts Host lines so that more than one can be detected; the last line's value
        // is the one kept.
        ++f.hostLines;
        f.host = v;
        // Split at the first colon: "example.com:8080" gives name "example.com" and port "8080",
        // while "example.com" gets the server's own port. At most 100 characters of port text are
        // kept.
        const std::size_t c = v.find(':');
        if (c != std::string::npos) {
            f.hostName = v.substr(0, c);
            f.hostPort = v.substr(c + 1, 100);
        } else {
            f.hostName = v;
            f.hostPort = std::string(serverPort);
        }
    } else if (name == "connection") {
        f.connection = v;
        // For HTTP/1.0 the connection is kept only with "keep-alive"; for HTTP/1.1 it is kept
        // unless the value is "close". Both compare the whole trimmed value ignoring case, and for
        // any other version keepAlive is left as it was.
        if (version == "HTTP/1.0")
            f.keepAlive = EqualsIgnoreCase(TrimView(value), "keep-alive");
        else if (version == "HTTP/1.1")
            f.keepAlive = !EqualsIgnoreCase(TrimView(value), "close");
    } else if (name == "range") {
        f.range = v;
    } else if (name == "if-modified-since") {
        f.ifModifiedSince = v;
        f.hasIfModifiedSince = true;
    } else if (name == "if-unmodified-since") {
        f.ifUnmodifiedSince = v;
        f.hasIfUnmodifiedSince = true;
    } else if (name == "if-none-match") {
        // A list may come in several lines (RFC 9110 section 5.3).
        f.ifNoneMatch += (f.hasIfNoneMatch ? ", " : "") + v;
        f.hasIfNoneMatch = true;
    } else if (name == "if-match") {
        // If-Match lines are joined the same way: "a" on one line and "b" on another give one list
        // of both.
        f.ifMatch += (f.hasIfMatch ? ", " : "") + v;
        f.hasIfMatch = true;
    } else if (name == "if-range") {
        f.ifRange = v;
        f.hasIfRange = true;
    }
}

// ---- paths ---------------------------------------------------------------------

std::string UrlDecodePath(std::string_view s) {
    // Turns each valid %XX into its byte and copies a "%" not followed by two hex digits as is:
    // "%41b" gives "Ab", "%zz" stays "%zz". A "+" stays a "+"; it is not read as a space.
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Escapes every byte except letters, digits and ".-_~", "/" included, so a file name always stays
// one path segment in a link: "a b/c" becomes "a%20b%2Fc", with upper-case hex digits.
std::string UrlEncodeName(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // RFC 3986 section 2.3: unreserved characters are never escaped.
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            u == '.' || u == '-' || u == '_' || u == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// Escapes text for the body of an HTML page: markup characters become entities, a newline gets a
// <BR> after it, a tab becomes one &nbsp;, and in a run of spaces each space after the first
// becomes &nbsp; so the run keeps its width. Bytes 160 to 255 are read as Latin-1 and written as
// their named entity.
std::string HtmlEscape(std::string_view s) {
    static const char* const latin1[96] = {
        "nbsp",   "iexcl", "cent",   "pound",  "curren", "yen",    "brvbar", "sect",
        "uml",    "copy",  "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",
        "deg",    "plusmn", "sup2",  "sup3",   "acute",  "micro",  "para",   "middot",
        "cedil",  "sup1",  "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest",
        "Agrave", "Aacute", "Acirc", "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
        "Egrave", "Eacute", "Ecirc", "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",
        "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc", "Otilde", "Ouml",   "times",
        "Oslash", "Ugrave", "Uacute", "Ucirc", "Uuml",   "Yacute", "THORN",  "szlig",
        "agrave", "aacute", "acirc", "atilde", "auml",   "aring",  "aelig",  "ccedil",
        "egrave", "eacute", "ecirc", "euml",   "igrave", "iacute", "icirc",  "iuml",
        "eth",    "ntilde", "ograve", "oacute", "ocirc", "otilde", "ouml",   "divide",
        "oslash", "ugrave", "uacute", "ucirc", "uuml",   "yacute", "thorn",  "yuml"};
    std::string out;
    char prev = 0;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\t': out += "&nbsp;"; break;
        case '\n': out += "\n<BR>"; break;
        case '"': out += "&#34;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case ' ': out += prev == ' ' ? "&nbsp;" : " "; break;
        default:
            if (u >= 160) {
                out += '&';
                // The table starts at byte 160: 0xE9 (233) is index 73, row 9 column 1, "eacute",
                // giving "&eacute;". Bytes 128 to 159 go through the else branch unchanged.
                out += latin1[u - 160];
                out += ';';
            } else {
                out += c;
            }
        }
        prev = c;
    }
    return out;
}

// Escapes only the five characters that matter in element text and quoted attribute values,
// keeping whitespace and all other bytes; the listings use it for names and links.
std::string HtmlEscapeText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// Resolves "." and ".." and collapses repeated slashes, always giving an absolute path; ".." at
// the root is dropped, so no result climbs above "/". Examples: "/a/./b/../c/" gives "/a/c/",
// "/../x" gives "/x", and both "" and "//" give "/".
std::string NormalisePosixPath(std::string_view path) {
    std::vector<std::string_view> segs;
    std::size_t pos = 0;
    // The `<=` lets the segment after the last slash be read; at pos equal to the size that
    // segment is empty and ignored.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos)
            slash = path.size();
        const std::string_view seg = path.substr(pos, slash - pos);
        if (seg == "..") {
            if (!segs.empty())
                segs.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segs.push_back(seg);
        }
        pos = slash + 1;
    }
    std::string out;
    for (const auto& seg : segs) {
        out += '/';
        out += seg;
    }
    // A trailing slash is kept only when segments remain, so "/a/" stays "/a/" while "/./" becomes
    // "/" rather than "//".
    const bool trailing = !path.empty() && path.back() == '/' && !segs.empty();
    if (out.empty() || trailing)
        out += '/';
    return out;
}

// Maps a request path to a path relative to the root: it must start with "/", carry no escaped "/"
// or "\" and not decode to a NUL byte. Decoding comes before normalising, so escaped dots are
// resolved too: "/docs/%2e%2e/x" gives relative "x", and "/" gives "". On Bad, `relative` stays
// empty.
TPathCheck MapRequestPath(std::string_view path, std::string& relative) {
    relative.clear();
    if (path.empty() || path.front() != '/')
        return TPathCheck::Bad;
    // An escaped separator would let a name hide a step out of its folder.
    for (std::size_t i = 0; i + 2 < path.size(); ++i) {
        if (path[i] != '%')
            continue;
        // Checked on the raw text before decoding, ignoring case, so "%2F" and "%2f" are both
        // refused; "%252f" passes and decodes to the literal text "%2f", not to a separator.
        const std::string code = AsciiLower(path.substr(i + 1, 2));
        if (code == "2f" || code == "5c")
            return TPathCheck::Bad;
    }
    const std::string decoded = UrlDecodePath(path);
    if (decoded.find('\0') != std::string::npos)
        return TPathCheck::Bad;
    const std::string norm = NormalisePosixPath(decoded);
    // norm always starts with "/", so dropping its first byte leaves the root-relative form.
    relative = norm.substr(1);
    return TPathCheck::Ok;
}

// ---- ranges ----------------------------------------------------------------------

void ParseRangeHeader(std::string_view value, THttpRangeList& list) {
    // Reads "bytes=a-b, c-, -n" into `list` as from/to pairs, with -1 for a missing bound; a unit
    // other than "bytes" (any case) leaves the list empty. Bad pieces are skipped one by one and
    // the rest kept: "bytes=0-9, x, 5-2, -20" gives {0,9} and {-1,20}.
    list.clear();
    value = TrimView(value);
    const std::size_t eq = value.find('=');
    if (eq == std::string_view::npos || !EqualsIgnoreCase(TrimView(value.substr(0, eq)), "bytes"))
        return;
    std::string_view rest = value.substr(eq + 1);
    auto number = [](std::string_view t) -> std::optional<long long> {
        if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        return ParseDecimal(t, 0, kMaxLength);
    };
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = TrimView(rest.substr(0, comma));
        const std::size_t dash = piece.find('-');
        if (dash != std::string_view::npos) {
            const std::string_view a = TrimView(piece.substr(0, dash));
            const std::string_view b = TrimView(piece.substr(dash + 1));
            const auto from = number(a), to = number(b);
            // One side may be empty but not both, and a non-empty side must be all digits within
            // kMaxLength; a piece without "-" is never added.
            const bool okA = a.empty() || from, okB = b.empty() || to;
            if (okA && okB && !(a.empty() && b.empty()) && !(from && to && *to < *from))
                list.push_back({from ? *from : -1, to ? *to : -1});
        }
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }
}

// Turns the requested ranges into [start, end) spans of a document of `size` bytes, in the order
// asked, neither merged nor sorted. Whole means serve the whole document: no usable range, more
// than kMaxRanges, or spans adding up to more than the document. Unsatisfiable means a range
// starts at or past the end or asks for nothing.
TRangePlan PlanRanges(const THttpRangeList& list, long long size,
                      std::vector<TResolvedRange>& parts) {
    parts.clear();
    if (list.empty() || list.size() > kMaxRanges)
        return TRangePlan::Whole;
    long long total = 0;
    for (const THttpRange& r : list) {
        TResolvedRange p;
        if (r.RangeFrom < 0) {
            // "-0" asks for no bytes at all.
            if (r.RangeTo <= 0)
                return TRangePlan::Unsatisfiable;
            // A suffix longer than the document covers all of it: for size 1000, "-200" gives
            // [800, 1000) and "-5000" gives [0, 1000).
            p.start = r.RangeTo >= size ? 0 : size - r.RangeTo;
            p.end = size;
        } else {
            p.start = r.RangeFrom;
            // An open or too large end is cut at the document's end: "500-" and "500-9999" both
            // give [500, 1000) for size 1000.
            p.end = r.RangeTo < 0 || r.RangeTo >= size ? size : r.RangeTo + 1;
        }
        // This also refuses every range of an empty document, as start 0 is not below size 0.
        if (p.start >= size || p.start >= p.end)
            return TRangePlan::Unsatisfiable;
        // Compared before adding: on the largest sizes the sum itself would overflow.
        if (p.end - p.start > size - total)
            return TRangePlan::Whole;
        total += p.end - p.start;
        parts.push_back(p);
    }
    return TRangePlan::Partial;
}

// Formats a span for Content-Range with an inclusive last byte: [800, 1000) of 1000 gives
// "800-999/1000".
std::string ContentRangeText(const TResolvedRange& range, long long size) {
    return std::to_string(range.start) + "-" + std::to_string(range.end - 1) + "/" +
           std::to_string(size);
}

// ---- answers ---------------------------------------------------------------------

std::string DocumentContentType(std::string_view fileName) {
    // Takes the extension from the last path segment only, after its last dot and lower-cased:
    // "/a.d/README" has none, "X.HTML" is "text/html" and "a.tar.gz" is "application/gzip". An
    // unknown or missing extension gives "application/binary".
    const std::size_t slash = fileName.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    const std::size_t dot = base.find_last_of('.');
    const std::string ext = dot == std::string_view::npos ? std::string() : AsciiLower(base.substr(dot + 1));
    static const std::pair<const char*, const char*> table[] = {
        {"htm", "text/html"},
        {"html", "text/html"},
        {"gif", "image/gif"},
        {"bmp", "image/bmp"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"txt", "text/plain"},
        {"css", "text/css"},
        {"wav", "audio/x-wav"},
        {"ico", "image/x-icon"},
        {"wml", "text/vnd.wap.wml"},
        {"wbmp", "image/vnd.wap.wbmp"},
        {"wmlc", "application/vnd.wap.wmlc"},
        {"wmlscript", "text/vnd.wap.wmlscript"},
        {"wmlscriptc", "application/vnd.wap.wmlscriptc"},
        {"pdf", "application/pdf"},
        // The common types of the web today, by their registered names: a
        // browser refuses a module script or a style sheet of another type.
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"cjs", "text/javascript"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"jsonld", "application/ld+json"},
        {"webmanifest", "application/manifest+json"},
        {"xml", "application/xml"},
        {"xsl", "application/xml"},
        {"xhtml", "application/xhtml+xml"},
        {"rss", "application/rss+xml"},
        {"atom", "application/atom+xml"},
        {"svg", "image/svg+xml"},
        {"svgz", "image/svg+xml"},
        {"png", "image/png"},
        {"apng", "image/apng"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"heic", "image/heic"},
        {"jxl", "image/jxl"},
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"webm", "video/webm"},
        {"ogv", "video/ogg"},
        {"mov", "video/quicktime"},
        {"mpeg", "video/mpeg"},
        {"mpg", "video/mpeg"},
        {"avi", "video/x-msvideo"},
        {"mkv", "video/x-matroska"},
        {"ts", "video/mp2t"},
        {"m3u8", "application/vnd.apple.mpegurl"},
        {"mpd", "application/dash+xml"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},
        {"aac", "audio/aac"},
        {"oga", "audio/ogg"},
        {"ogg", "audio/ogg"},
        {"opus", "audio/ogg"},
        {"flac", "audio/flac"},
        {"weba", "audio/webm"},
        {"mid", "audio/midi"},
        {"midi", "audio/midi"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"eot", "application/vnd.ms-fontobject"},
        {"wasm", "application/wasm"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"tgz", "application/gzip"},
        {"bz2", "application/x-bzip2"},
        {"xz", "application/x-xz"},
        {"zst", "application/zstd"},
        {"7z", "application/x-7z-compressed"},
        {"rar", "application/vnd.rar"},
        {"tar", "application/x-tar"},
        {"jar", "application/java-archive"},
        {"apk", "application/vnd.android.package-archive"},
        {"deb", "application/vnd.debian.binary-package"},
        {"rpm", "application/x-rpm"},
        {"iso", "application/x-iso9660-image"},
        {"epub", "application/epub+zip"},
        {"rtf", "application/rtf"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {"odp", "application/vnd.oasis.opendocument.presentation"},
        {"csv", "text/csv"},
        {"tsv", "text/tab-separated-values"},
        {"md", "text/markdown"},
        {"ics", "text/calendar"},
        {"vtt", "text/vtt"},
        {"srt", "application/x-subrip"},
        {"sh", "application/x-sh"},
        {"ps", "application/postscript"},
        {"eps", "application/postscript"},
    };
    // A linear scan in table order; the first equal extension wins.
    for (const auto& [e, type] : table)
        if (ext == e)
            return type;
    return "application/binary";
}

// Formats `t` in UTC as an IMF-fixdate, the form of Date and Last-Modified, each number
// zero-padded to its fixed width, so day 6 is "06" and hour 8 is "08".
std::string HttpDate(std::time_t t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    // The modulo keeps both table indexes in range whatever gmtime_r left in tm.
    std::snprintf(buf, sizeof buf, "%s, %2.2d %s %4.4d %2.2d:%2.2d:%2.2d GMT", days[tm.tm_wday % 7],
                  tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

namespace {

// Case-sensitive: only "Jan" to "Dec" as written are months, giving 0 to 11; anything else gives
// -1.
int MonthNumber(std::string_view name) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (name == months[i])
            return i;
    return -1;
}

// Digits of exactly `n` characters at `pos`, moving past them.
bool ReadDigits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
    // Fails when fewer than n characters remain or one is not a digit; pos moves only on success.
    if (pos + n > s.size())
        return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
}

bool Expect(std::string_view s, std::size_t& pos, std::string_view what) {
    if (s.substr(pos, what.size()) != what)
        return false;
    pos += what.size();
    return true;
}

bool ReadTime(std::string_view s, std::size_t& pos, std::tm& tm) {
    // Reads "hh:mm:ss" and checks each range; a second of 60 is let through for a leap second.
    return ReadDigits(s, pos, 2, tm.tm_hour) && Expect(s, pos, ":") &&
           ReadDigits(s, pos, 2, tm.tm_min) && Expect(s, pos, ":") &&
           ReadDigits(s, pos, 2, tm.tm_sec) && tm.tm_hour < 24 && tm.tm_min < 60 &&
           tm.tm_sec <= 60;
}

bool ReadMonth(std::string_view s, std::size_t& pos, std::tm& tm) {
    // pos moves by 3 even when no month matched; the callers stop at the false result and never
    // use that position.
    tm.tm_mon = MonthNumber(s.substr(pos, 3));
    pos += 3;
    return tm.tm_mon >= 0;
}

} // namespace

// Parses the three date forms of HTTP into a UTC time_t. The first space decides the form: a comma
// before it at index 3 means IMF-fixdate, a comma further on RFC 850, and a space at index 3
// without comma asctime. The weekday name is never checked. Each form must fill the whole trimmed
// text, and years before 1900 or days outside 1 to 31 are refused.
bool ParseHttpDate(std::string_view text, std::time_t& t) {
    const std::string_view s = TrimView(text);
    std::tm tm{};
    std::size_t pos = s.find(' ');
    if (pos == std::string_view::npos || pos < 3)
        return false;
    int year = 0;
    bool ok = false;
    if (s[pos - 1] == ',' && pos == 4) {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
        ++pos;
        ok = ReadDigits(s, pos, 2, tm.tm_mday) && Expect(s, pos, " ") && ReadMonth(s, pos, tm) &&
             Expect(s, pos, " ") && ReadDigits(s, pos, 4, year) && Expect(s, pos, " ") &&
             ReadTime(s, pos, tm) && Expect(s, pos, " GMT") && pos == s.size();
    } else if (s[pos - 1] == ',') {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years that
        // look more than 50 years ahead are in the past (RFC 9110 5.6.7).
        ++pos;
        ok = ReadDigits(s, pos, 2, tm.tm_mday) && Expect(s, pos, "-") && ReadMonth(s, pos, tm) &&
             Expect(s, pos, "-") && ReadDigits(s, pos, 2, year) && Expect(s, pos, " ") &&
             ReadTime(s, pos, tm) && Expect(s, pos, " GMT") && pos == s.size();
        if (ok) {
            std::time_t now = std::time(nullptr);
            std::tm cur{};
            gmtime_r(&now, &cur);
            // The century is the current UTC year rounded down to a multiple of 100; the check
            // below may move the year back one century.
            const int century = (cur.tm_year + 1900) / 100 * 100;
            year += century;
            if (year > cur.tm_year + 1900 + 50)
                year -= 100;
        }
    } else if (pos == 3) {
        // asctime: "Sun Nov  6 08:49:37 1994"
        ++pos;
        ok = ReadMonth(s, pos, tm) && Expect(s, pos, " ");
        // asctime pads a one-digit day with a space, as in "Nov  6"; a second space here means one
        // digit follows, otherwise two are read.
        if (ok && pos < s.size() && s[pos] == ' ') {
            ++pos;
            ok = ReadDigits(s, pos, 1, tm.tm_mday);
        } else if (ok) {
            ok = ReadDigits(s, pos, 2, tm.tm_mday);
        }
        ok = ok && Expect(s, pos, " ") && ReadTime(s, pos, tm) && Expect(s, pos, " ") &&
             ReadDigits(s, pos, 4, year) && pos == s.size();
    }
    if (!ok || tm.tm_mday < 1 || tm.tm_mday > 31 || year < 1900)
        return false;
    tm.tm_year = year - 1900;
    // timegm reads tm as UTC, so the result does not depend on the local time zone; a -1 from it
    // counts as failure.
    t = timegm(&tm);
    return t != std::time_t(-1);
}

// ---- conditional requests -------------------------------------------------------

std::string FileETag(std::time_t mtime, long nsec, long long size) {
    // Quoted hex of the modification seconds, nanoseconds and size: mtime 0x10, nsec 0 and 255
    // bytes give "10.0-ff" in quotes. Without a W/ prefix the tag is strong, so If-Match and
    // If-Range can use it.
    char buf[64];
    // The nanoseconds tell apart two versions written within one second.
    std::snprintf(buf, sizeof buf, "\"%llx.%lx-%llx\"", static_cast<unsigned long long>(mtime),
                  static_cast<unsigned long>(nsec), static_cast<unsigned long long>(size));
    return buf;
}

// True when `etag` equals an entry of `list`, or the list holds "*"; `weak` selects weak
// comparison. With the list W/"a", "b": etag "a" matches weakly but not strongly, "b" matches both
// ways. An item that is not a quoted tag makes the call false even when a later item would match.
bool ETagListMatches(std::string_view list, std::string_view etag, bool weak) {
    auto opaque = [](std::string_view tag, bool& isWeak) {
        isWeak = tag.substr(0, 2) == "W/";
        if (isWeak)
            tag.remove_prefix(2);
        return tag;
    };
    bool etagWeak = false;
    const std::string_view want = opaque(etag, etagWeak);
    std::size_t pos = 0;
    while (pos < list.size()) {
        while (pos < list.size() && (list[pos] == ' ' || list[pos] == '\t' || list[pos] == ','))
            ++pos;
        if (pos >= list.size())
            break;
        // "*" matches wherever it stands in the list, whatever follows it.
        if (list[pos] == '*')
            return true;
        std::size_t start = pos;
        if (list.substr(pos, 2) == "W/")
            pos += 2;
        if (pos >= list.size() || list[pos] != '"')
            return false; // not a list of entity tags: nothing matches
        const std::size_t close = list.find('"', pos + 1);
        if (close == std::string_view::npos)
            return false;
        pos = close + 1;
        bool tagWeak = false;
        // The tag keeps its quotes, so `etag` must carry quotes too for the two to be equal.
        const std::string_view tag = opaque(list.substr(start, pos - start), tagWeak);
        // Section 8.8.3.2: weak comparison ignores W/, strong needs neither weak.
        if (tag == want && (weak || (!tagWeak && !etagWeak)))
            return true;
    }
    return false;
}

// Applies the conditional headers in the order of RFC 9110 section 13.2.2. Failed means a failed
// precondition, NotModified an answer without body, IgnoreRange the whole document despite a
// Range, Proceed the normal answer. `safe` marks a method that only reads; If-Modified-Since and
// If-Range are looked at only then.
TPrecondition EvaluatePreconditions(const THttpRequestFields& f, bool safe, std::string_view etag,
                                    std::time_t mtime, std::time_t now) {
    std::time_t date = 0;
    if (f.hasIfMatch) {
        if (!ETagListMatches(f.ifMatch, etag, false))
            return TPrecondition::Failed;
    } else if (f.hasIfUnmodifiedSince && ParseHttpDate(f.ifUnmodifiedSince, date)) {
        // Example: mtime 1000 against a date of 999 fails; equal times pass.
        if (mtime > date)
            return TPrecondition::Failed;
    }
    if (f.hasIfNoneMatch) {
        // If-None-Match compares weakly; a match on a method that is not safe fails the request
        // instead of giving NotModified.
        if (ETagListMatches(f.ifNoneMatch, etag, true))
            return safe ? TPrecondition::NotModified : TPrecondition::Failed;
    } else if (safe && f.hasIfModifiedSince && ParseHttpDate(f.ifModifiedSince, date)) {
        // Dates carry whole seconds, so a file changed within the given second, or before it,
        // counts as not modified.
        if (mtime <= date)
            return TPrecondition::NotModified;
    }
    // If-Range matters only when a Range was sent; without a match the range is dropped and the
    // whole document sent, not an error.
    if (safe && f.hasIfRange && !f.range.empty()) {
        const std::string_view v = TrimView(f.ifRange);
        bool match = false;
        if (!v.empty() && (v.front() == '"' || v.substr(0, 2) == "W/")) {
            // Only a strong tag can stand for the bytes of a range.
            match = v.front() == '"' && ETagListMatches(v, etag, false) &&
                    v.find(',') == std::string_view::npos;
        } else if (ParseHttpDate(v, date)) {
            // A date is a strong validator only when the file was not
            // changed within its last second (section 8.8.2.2).
            match = date == mtime && mtime < now;
        }
        if (!match)
            return TPrecondition::IgnoreRange;
    }
    return TPrecondition::Proceed;
}

namespace {
// A small fixed HTML error page with the status in title and heading; the path goes through
// HtmlEscape, so text from the request cannot add markup.
std::string FixedBody(const char* status, std::string_view path, const char* verdict) {
    return std::string("<HTML><HEAD><TITLE>") + status + "</TITLE></HEAD><BODY><H1>" + status +
           "</H1>The requested URL " + HtmlEscape(path) + verdict + "<P></BODY></HTML>\r\n";
}
} // namespace

std::string Answer404Body(std::string_view path) {
    return FixedBody("404 Not Found", path, " was not found on this server.");
}
std::string Answer403Body(std::string_view path) {
    return FixedBody("403 Forbidden", path, " is Forbidden on this server.");
}
std::string Answer401Body(std::string_view path) {
    return FixedBody("401 Unauthorized", path, " is Unauthorized on this server.");
}

// ---- listings --------------------------------------------------------------------

std::string FormatDirEntry(std::string_view path, const THttpDirEntry& e) {
    // Volume labels and the "." and ".." entries give an empty string instead of a row.
    if (e.VolumeID || e.Name == "." || e.Name == "..")
        return {};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Five columns: 0 is "d" for a folder, 1 is always "r", 2 "w" unless read-only, 3 "s" for a
    // system file and 4 "h" for a hidden one, so a hidden read-only file gives "-r--h".
    std::string attr = "-rw--";
    if (e.Directory)
        attr[0] = 'd';
    if (e.ReadOnly)
        attr[2] = '-';
    if (e.SysFile)
        attr[3] = 's';
    if (e.Hidden)
        attr[4] = 'h';
    const std::string size = e.Directory ? std::string() : std::to_string(e.Size());
    char date[32], time[32];
    // e.Month counts from 1: (1 + 11) % 12 is 0, "Jan", and (12 + 11) % 12 is 11, "Dec".
    std::snprintf(date, sizeof date, "%s %2.2d, %4.4d", months[(e.Month + 11) % 12], e.Day, e.Year);
    std::snprintf(time, sizeof time, "%2.2d:%2.2d:%2.2d", e.Hour, e.Min, e.Sec);
    std::string link;
    // Joins path and encoded name with exactly one "/": "/" with "a b" gives "/a%20b", and "/d/"
    // or "/d" give "/d/a%20b".
    if (path == "/")
        link = "/" + UrlEncodeName(e.Name);
    else if (!path.empty() && path.back() == '/')
        link = std::string(path) + UrlEncodeName(e.Name);
    else
        link = std::string(path) + "/" + UrlEncodeName(e.Name);
    // Link and name are HTML-escaped after URL encoding, so a name holding quotes or "<" cannot
    // leave the attribute or add markup.
    return "<TD>" + attr + "</TD><TD ALIGN=\"right\">" + size +
           "</TD><TD WIDTH=\"10\"></TD><TD>" + date + "</TD><TD WIDTH=\"10\"></TD><TD>" + time +
           "</TD><TD WIDTH=\"10\"></TD><TD><A HREF=\"" + HtmlEscapeText(link) + "\">" +
           HtmlEscapeText(e.Name) + "</A></TD>\r\n";
}

// Percent-encodes a path for links while keeping "/" and every valid %XX already present, so the
// path is not escaped twice: "/a b/%20x" gives "/a%20b/%20x", while "/50%" gives "/50%25".
std::string EscapeLinkPath(std::string_view path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        const auto u = static_cast<unsigned char>(c);
        const bool escape = c == '%' && i + 2 < path.size() && HexDigitValue(path[i + 1]) >= 0 &&
                            HexDigitValue(path[i + 2]) >= 0;
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            std::string_view("/._-~").find(c) != std::string_view::npos || escape) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// Builds the HTML listing of `rawPath`: a heading, a parent link unless at the root, a row per
// folder and then per file, and a total line. Links use the escaped path, while the heading shows
// the decoded, normalised path escaped for HTML.
std::string BuildDirListText(std::string_view rawPath, const std::vector<THttpDirEntry>& dirs,
                             const std::vector<THttpDirEntry>& files) {
    const std::string path = EscapeLinkPath(rawPath);
    std::string out =
        "<HTML>\r\n<HEAD>\r\n<STYLE TYPE=\"text/css\">\r\n.dirline { font-family: arial; "
        "font-size: normal; color: black }\r\n</STYLE>\r\n<TITLE>Directory List</TITLE>\r\n"
        "</HEAD>\r\n<BODY><P>Directory of " +
        HtmlEscapeText(UrlDecodePath(NormalisePosixPath(rawPath))) +
        ":</P><P CLASS=dirline>\r\n<TABLE>\r\n";
    // The parent is the path without its last segment and without a trailing slash except at the
    // root: "/a/b/" gives "/a", and "/a/" or "/a" give "/".
    if (path != "/") {
        std::string p = path;
        if (!p.empty() && p.back() == '/')
            p.pop_back();
        const std::size_t slash = p.rfind('/');
        std::string parent = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
        if (parent != "/" && !parent.empty())
            parent.pop_back();
        // A path with no "/" at all gets no parent link.
        if (!parent.empty())
            out += "<TR><TD><A HREF=\"" + parent + "\">[To Parent Directrory]</A></TD></TR>";
    }
    if (dirs.empty() && files.empty()) {
        out += "<TR><TD>No file</TD></TR>";
    } else {
        long long total = 0;
        for (const auto& d : dirs)
            out += "<TR>" + FormatDirEntry(path, d) + "</TR>\r\n";
        for (const auto& f : files) {
            out += "<TR>" + FormatDirEntry(path, f) + "</TR>\r\n";
            total += f.Size();
        }
        // The count includes folders as well as files; the byte total sums file sizes only.
        out += "<TR><TD COLSPAN=\"8\">Total: " + std::to_string(dirs.size() + files.size()) +
               " file(s), " + std::to_string(total) + " byte(s)</TD></TR>";
    }
    out += "</TABLE></P></BODY></HTML>\r\n";
    return out;
}

// ---- Digest ------------------------------------------------------------------------

TDigestFields ParseDigestAuthorization(std::string_view value) {
    // Reads the parameters of a Digest Authorization value. Quoted values may hold backslash
    // escapes and commas, unquoted ones end at the next comma; names match ignoring case, unknown
    // ones are ignored and a repeated one keeps its last value. A pair without "=" or an unclosed
    // quote returns at once, before ok is worked out.
    TDigestFields f;
    value = TrimView(value);
    if (!StartsWithIgnoreCase(value, "digest "))
        return f;
    // The check above needs the space after the scheme name, so these 7 bytes are "digest" and
    // that space.
    std::string_view rest = value.substr(7);
    while (true) {
        rest = TrimView(rest);
        if (rest.empty())
            break;
        const std::size_t eq = rest.find('=');
        if (eq == std::string_view::npos)
            return f;
        const std::string name = AsciiLower(TrimView(rest.substr(0, eq)));
        rest = TrimView(rest.substr(eq + 1));
        std::string v;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                // A backslash takes the next character literally, so a quoted a\"b gives a"b.
                if (rest[i] == '\\' && i + 1 < rest.size())
                    ++i;
                v += rest[i];
            }
            if (i >= rest.size())
                return f;
            rest = rest.substr(i + 1);
        } else {
            const std::size_t comma = rest.find(',');
            v = std::string(TrimView(rest.substr(0, comma)));
            // rest keeps the comma, which is removed below just as after a quoted value.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma);
        }
        rest = TrimView(rest);
        if (!rest.empty() && rest.front() == ',')
            rest.remove_prefix(1);
        if (name == "username") f.username = v;
        else if (name == "realm") f.realm = v;
        else if (name == "qop") f.qop = v;
        else if (name == "algorithm") f.algorithm = v;
        else if (name == "nonce") f.nonce = v;
        else if (name == "nc") f.nc = v;
        else if (name == "uri") f.uri = v;
        else if (name == "cnonce") f.cnonce = v;
        else if (name == "opaque") f.opaque = v;
        else if (name == "response") f.response = v;
    }
    if (f.algorithm.empty())
        f.algorithm = "MD5";
    // ok needs a username, nonce and response and an MD5 or MD5-sess algorithm; realm, uri, qop,
    // nc and cnonce are not required here.
    f.ok = !f.username.empty() && !f.nonce.empty() && !f.response.empty() &&
           (EqualsIgnoreCase(f.algorithm, "MD5") || EqualsIgnoreCase(f.algorithm, "MD5-sess"));
    return f;
}

// Computes the expected Digest response in hex: HA1 from username, realm and password, HA2 from
// method and uri, then both joined with the nonce and, when qop is present, with nc, cnonce and
// qop. Every field but the password comes from the client's own header.
std::string DigestResponse(const TDigestFields& f, std::string_view password,
                           std::string_view method, std::string_view entityBody) {
    using crypto::Md5;
    using crypto::ToHex;
    std::string ha1 = ToHex(Md5(f.username + ":" + f.realm + ":" + std::string(password)));
    if (EqualsIgnoreCase(f.algorithm, "MD5-sess"))
        ha1 = ToHex(Md5(ha1 + ":" + f.nonce + ":" + f.cnonce));
    std::string a2 = std::string(method) + ":" + f.uri;
    if (EqualsIgnoreCase(f.qop, "auth-int"))
        a2 += ":" + ToHex(Md5(entityBody));
    const std::string ha2 = ToHex(Md5(a2));
    // Without qop the older form hashes only HA1, nonce and HA2; nc and cnonce play no part.
    if (f.qop.empty())
        return ToHex(Md5(ha1 + ":" + f.nonce + ":" + ha2));
    return ToHex(Md5(ha1 + ":" + f.nonce + ":" + f.nc + ":" + f.cnonce + ":" + f.qop + ":" + ha2));
}

} // namespace qordex::web
