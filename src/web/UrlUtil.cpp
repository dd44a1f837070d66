/*
 * Parses and resolves URL text for the HTTP client along two separate routes. ParseUrl works by
 * prefix cases: the relative "./" and "../" forms are joined to a base directory, and otherwise a
 * scheme, a bare path or a host part is recognised, with the text before the first "/" or "?"
 * handed to SplitAuthority. ResolveReference instead splits both base and reference into RFC 3986
 * parts with SplitUri, combines them by section 5.2 and cleans the path with RemoveDotSegments.
 * UrlDecode, DocNameFromPath and HasLineBreak are standalone helpers over the same byte strings.
 */
#include "web/UrlUtil.h"

#include "base/Text.h"

namespace qordex::web {
namespace {

// Callers test lower-cased text, so upper-case letters pass too; a leading digit is accepted here,
// and SplitUri checks for the leading letter itself.
bool IsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The directory part of a base path: up to and including its last "/".
std::string BaseDirectory(std::string_view base) {
    // With no "/" the base is taken to lie in the root, so "page.htm" gives "/", while
    // "/docs/page.htm" gives "/docs/".
    const std::size_t slash = base.rfind('/');
    if (slash == std::string_view::npos)
        return "/";
    return std::string(base.substr(0, slash + 1));
}

// Splits "user:pass@host:port" (the text before the path).
void SplitAuthority(std::string_view authority, std::string& user, std::string& pass,
                    std::string& host, std::string& port) {
    // The last "@" ends the user information, and the last ":" counts as the port separator only
    // when it lies after that "@". For "user:pw@host:8080", at is 7 and colon is 12, giving user
    // "user", pass "pw", host "host" and port "8080". In "user:pw@host" the only colon is before
    // the "@", so there is no port.
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.rfind(':');
    const std::size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
    if (colon != std::string_view::npos && (at == std::string_view::npos || colon > at)) {
        port = authority.substr(colon + 1);
        host = authority.substr(hostStart, colon - hostStart);
    } else {
        host = authority.substr(hostStart);
    }
    if (at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        // Only the first ":" of the user part separates the password, so a password may itself
        // hold colons; without a ":" the whole part is the user and pass stays empty.
        const std::size_t sep = info.find(':');
        user = info.substr(0, sep);
        if (sep != std::string_view::npos)
            pass = info.substr(sep + 1);
    }
}

} // namespace

void ParseUrl(std::string_view url, std::string& proto, std::string& user, std::string& pass,
              std::string& host, std::string& port, std::string& path) {
    // path is both the incoming base and an output, so its value is copied before the clearing
    // below wipes it.
    const std::string base = path;
    proto.clear();
    user.clear();
    pass.clear();
    host.clear();
    port.clear();
    path.clear();
    // An empty URL leaves every output empty, including the base that came in through path.
    if (url.empty())
        return;

    if (url.substr(0, 2) == "./") {
        path = BaseDirectory(base) + std::string(url.substr(2));
        return;
    }
    if (url.substr(0, 3) == "../") {
        // RFC 3986 section 5.2: the base's file name goes, then one directory
        // per leading "../", never above the root.
        std::string dir = BaseDirectory(base);
        // Each "../" strips one trailing directory: "/a/b/" becomes "/a/" by searching for the "/"
        // before the final one. A dir of just "/" is left alone, so surplus "../" are swallowed.
        while (url.substr(0, 3) == "../") {
            url.remove_prefix(3);
            if (dir.size() > 1) {
                const std::size_t prev = dir.rfind('/', dir.size() - 2);
                dir.resize(prev == std::string::npos ? 1 : prev + 1);
            }
        }
        // Guarantees that the joined path starts with "/", even when the base had none.
        if (dir.empty() || dir[0] != '/')
            dir.insert(0, "/");
        path = dir + std::string(url);
        return;
    }

    // A URL that matches none of the cases below keeps an empty proto and is read from its start
    // as host and path, so "host:81/p" gives host "host", port "81" and path "/p".
    std::string_view rest = url;
    const std::size_t sep = url.find("://");
    if (sep != std::string_view::npos) {
        const std::string scheme = AsciiLower(url.substr(0, sep));
        bool valid = !scheme.empty();
        for (char c : scheme)
            valid = valid && IsSchemeChar(c);
        // An empty or invalid scheme still sets proto to "http", and rest then keeps the whole
        // URL.
        if (valid) {
            proto = scheme;
            rest = url.substr(sep + 3);
        } else {
            proto = "http";
        }
    } else if (url[0] == '/') {
        proto = "http";
        // A single leading "/" is a path on the current host: host and port stay empty and any
        // query stays inside path.
        if (url.size() < 2 || url[1] != '/') {
            path = url;
            return;
        }
        rest = url.substr(2); // "//host/path": a reference without its scheme
    } else if (StartsWithIgnoreCase(url, "http:")) {
        proto = "http";
        // After "http:" the rest is taken as a path unless the text is long enough and has "/" at
        // index 6; for example, "http:/x" yields path "/x".
        if (url.size() < 7 || url[6] != '/') {
            path = url.substr(5);
            return;
        }
        rest = url.substr(5);
    } else if (StartsWithIgnoreCase(url, "mailto:")) {
        // The address after "mailto:" goes through the authority split, so "me@h" gives user "me"
        // and host "h".
        proto = "mailto";
        rest = url.substr(7);
    }

    // The authority ends at whichever of "/" or "?" comes first, so "host?q=1" yields host "host"
    // and path "?q=1". When neither is present, npos makes the whole rest the authority and path
    // stays empty.
    std::size_t pathStart = rest.find('/');
    const std::size_t query = rest.find('?');
    if (query < pathStart)
        pathStart = query;
    if (pathStart != std::string_view::npos)
        path = rest.substr(pathStart);
    SplitAuthority(rest.substr(0, pathStart), user, pass, host, port);
}

TUrlParts ParseUrl(std::string_view url, std::string_view base) {
    TUrlParts p;
    // The base travels in through path, which is the in-out parameter of the other overload.
    p.path = base;
    ParseUrl(url, p.proto, p.user, p.pass, p.host, p.port, p.path);
    return p;
}

namespace {

// The five parts of a URI reference (RFC 3986 appendix B); the flags tell a
// part that is there but empty from one that is missing.
struct TUriParts {
    std::string scheme, authority, path, query;
    bool hasScheme = false, hasAuthority = false, hasQuery = false;
};

TUriParts SplitUri(std::string_view ref) {
    TUriParts u;
    // The fragment is cut first, so a "?" or ":" inside it cannot affect the split.
    ref = ref.substr(0, ref.find('#'));
    // A scheme is letters, digits, "+", "-" and "." before the first ":",
    // starting with a letter, and the ":" comes before any "/", "?".
    const std::size_t colon = ref.find(':');
    const std::size_t stop = ref.find_first_of("/?");
    // colon > 0 keeps the scheme non-empty, so scheme[0] below is in range. A ":" after "/" or
    // "?", as in "/a:b", leaves the text without a scheme.
    if (colon != std::string_view::npos && colon > 0 && (stop == std::string_view::npos || colon < stop)) {
        const std::string scheme = AsciiLower(ref.substr(0, colon));
        bool valid = scheme[0] >= 'a' && scheme[0] <= 'z';
        for (char c : scheme)
            valid = valid && IsSchemeChar(c);
        if (valid) {
            u.scheme = scheme;
            u.hasScheme = true;
            ref.remove_prefix(colon + 1);
        }
    }
    if (ref.substr(0, 2) == "//") {
        ref.remove_prefix(2);
        const std::size_t end = ref.find_first_of("/?");
        u.authority = std::string(ref.substr(0, end));
        u.hasAuthority = true;
        ref = end == std::string_view::npos ? std::string_view() : ref.substr(end);
    }
    const std::size_t q = ref.find('?');
    u.path = std::string(ref.substr(0, q));
    if (q != std::string_view::npos) {
        u.hasQuery = true;
        u.query = std::string(ref.substr(q + 1));
    }
    return u;
}

} // namespace

// Moves whole segments from in to out. For "/a/b/../c", "/a" and "/b" are copied; then "/../c"
// becomes "/c" and trims out back to "/a"; then "/c" is copied, giving "/a/c".
std::string RemoveDotSegments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./") {
            in.remove_prefix(2);
        } else if (in.substr(0, 3) == "/./") {
            // Dropping two of the three characters leaves the "/" to start the next segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.substr(0, 4) == "/../" || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            // Removes the last copied segment together with its leading "/"; when nothing has been
            // copied, out simply stays empty.
            const std::size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // A segment is copied with its leading "/", up to but not including the next "/".
            const std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    return out;
}

std::string ResolveReference(std::string_view baseText, std::string_view refText) {
    const TUriParts base = SplitUri(baseText);
    // Without both a scheme and a "//" authority in the base there is nothing to resolve against,
    // so the result is empty.
    if (!base.hasScheme || !base.hasAuthority)
        return {};
    const TUriParts r = SplitUri(refText);
    TUriParts t;
    // A reference with its own scheme replaces the base entirely and keeps its own authority and
    // query; only its path is cleaned.
    if (r.hasScheme) {
        t = r;
        t.path = RemoveDotSegments(r.path);
    } else {
        t.scheme = base.scheme;
        t.hasScheme = true;
        if (r.hasAuthority) {
            t.authority = r.authority;
            t.hasAuthority = true;
            t.path = RemoveDotSegments(r.path);
            t.query = r.query;
            t.hasQuery = r.hasQuery;
        } else {
            t.authority = base.authority;
            t.hasAuthority = true;
            // An empty reference path, as in "?x" or "", keeps the base path; the base query
            // survives only when the reference has none.
            if (r.path.empty()) {
                t.path = base.path;
                t.query = r.hasQuery ? r.query : base.query;
                t.hasQuery = r.hasQuery || base.hasQuery;
            } else {
                if (r.path[0] == '/') {
                    t.path = RemoveDotSegments(r.path);
                } else {
                    // Section 5.2.3: merged with the base path's directory.
                    const std::size_t slash = base.path.rfind('/');
                    // A base path "/a/b" with reference "c" merges to "/a/c"; a base with an empty
                    // path has no "/" and gives "/c".
                    const std::string merged =
                        slash == std::string::npos ? "/" + r.path
                                                   : base.path.substr(0, slash + 1) + r.path;
                    t.path = RemoveDotSegments(merged);
                }
                t.query = r.query;
                t.hasQuery = r.hasQuery;
            }
        }
    }
    std::string out = t.scheme + ":";
    if (t.hasAuthority) {
        out += "//" + t.authority;
        if (t.path.empty() || t.path[0] != '/')
            out += '/';
    }
    out += t.path;
    if (t.hasQuery)
        out += "?" + t.query;
    return out;
}

std::string UrlDecode(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    // Decoding stops at the first "&", so only the first field of form data is returned.
    while (i < s.size() && s[i] != '&') {
        const char c = s[i];
        if (c == '+') {
            out += ' ';
            ++i;
        } else if (c == '%') {
            // pair holds at most the two characters after "%", fewer at the end of the text.
            // Leading blanks in it are skipped and at most two hex digits are read, so value stays
            // within 0..255; "%41" gives 4*16+1 = 65.
            const std::string_view pair = s.substr(i + 1, 2);
            std::size_t j = 0;
            while (j < pair.size() && pair[j] == ' ')
                ++j;
            int value = 0, digits = 0;
            for (; j < pair.size() && HexDigitValue(pair[j]) >= 0; ++j, ++digits)
                value = value * 16 + HexDigitValue(pair[j]);
            // A "%" with no digit after it is copied as is and only that character is consumed.
            if (digits == 0) {
                out += '%';
                ++i;
            } else {
                out += char(value);
                // Once any digit was read, the "%" and every character of pair are consumed,
                // whatever the second one was.
                i += 1 + pair.size();
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string DocNameFromPath(std::string_view path) {
    // The query is removed before the "/" tests, so "/dir/?a=1" still counts as a directory.
    path = path.substr(0, path.find('?'));
    if (path.empty() || path.back() == '/')
        return "document.htm";
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    // "/docs/page.htm?x=1" yields "page.htm"; longer names are cut to 255 bytes.
    return std::string(path.substr(0, 255));
}

bool HasLineBreak(std::string_view text) {
    // The view is built with an explicit length of 3 so the NUL belongs to the set; a plain
    // literal would end at it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace qordex::web
