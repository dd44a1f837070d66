// The HTTP server's texts: request heads (split anywhere), header fields,
// path mapping, byte ranges, listings, escaping and Digest answers.

#include "web/HttpSrvText.h"

#include <gtest/gtest.h>

#include <limits>

using namespace qordex::web;

namespace {

// Feeds every prefix of one request, so the parser must answer NeedMore until the blank line is
// whole. The leading empty line, the lowercase method and version, and the bare LF before the
// final CRLF are all accepted.
TEST(HttpRequestHead, ParsesWholeAndEverySplit) {
    const std::string req = "\r\nget /a/b.txt?x=1&y=2 http/1.1\r\nHost: h:81\r\nX: y\n\r\nBODY";
    for (std::size_t cut = 0; cut < req.size(); ++cut) {
        THttpRequestHead head;
        const auto r = ParseRequestHead(std::string_view(req).substr(0, cut), head);
        // Only the trailing four bytes, BODY, lie past the head, so a cut that keeps all but at
        // most those four bytes already holds the whole terminating blank line and must give Done.
        const bool whole = cut >= req.size() - 4;
        EXPECT_EQ(r.status, whole ? THttpHeadStatus::Done : THttpHeadStatus::NeedMore) << cut;
    }
    THttpRequestHead head;
    const auto r = ParseRequestHead(req, head);
    ASSERT_EQ(r.status, THttpHeadStatus::Done);
    // consumed counts the bytes up to and including the blank line, so exactly the body is left.
    EXPECT_EQ(req.substr(r.consumed), "BODY");
    // The method and version come back uppercased, and the target is split at the first '?' into
    // path and params.
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.path, "/a/b.txt");
    EXPECT_EQ(head.params, "x=1&y=2");
    EXPECT_EQ(head.version, "HTTP/1.1");
    EXPECT_EQ(head.headers, (std::vector<std::string>{"Host: h:81", "X: y"}));
}

// A head with no blank line yet is still judged: an overlong request line or field line, too many
// field lines, or too many bytes in all give TooLarge rather than NeedMore.
TEST(HttpRequestHead, MalformedAndOversized) {
    struct Case {
        std::string data;
        THttpHeadStatus status;
    } cases[] = {
        {"GET\r\n\r\n", THttpHeadStatus::Bad},
        {"GET / HTTP/1.0 extra\r\n\r\n", THttpHeadStatus::Bad},
        {"GET /\r\n\r\n", THttpHeadStatus::Done}, // version defaults to 1.0
        {"GET /" + std::string(9000, 'a'), THttpHeadStatus::TooLarge},
        {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'), THttpHeadStatus::TooLarge},
        {"GET / HTTP/1.1\r\n" + [] {
             // Two hundred 6-byte lines, 1200 bytes in all, must still give TooLarge.
             std::string s;
             for (int i = 0; i < 200; ++i)
                 s += "A: b\r\n";
             return s;
         }(),
         THttpHeadStatus::TooLarge},
        {"GET / HTTP/1.1\r\n" + [] {
             // Twenty lines of about 4000 bytes each, some 80000 bytes together, must give
             // TooLarge.
             std::string s;
             for (int i = 0; i < 20; ++i)
                 s += "A: " + std::string(4000, 'b') + "\r\n";
             return s;
         }(),
         THttpHeadStatus::TooLarge},
    };
    // Only the first 40 bytes are printed on failure, since several cases run to thousands of
    // bytes.
    for (const auto& c : cases) {
        THttpRequestHead head;
        EXPECT_EQ(ParseRequestHead(c.data, head).status, c.status) << c.data.substr(0, 40);
    }
    // The versionless request is parsed again to check the field that was filled in, not just the
    // status.
    THttpRequestHead head;
    ParseRequestHead("GET /\r\n\r\n", head);
    EXPECT_EQ(head.version, "HTTP/1.0");
}

// ApplyHeaderLine folds one field line into THttpRequestFields, and the version and default port
// decide keep-alive and the host port. As the table expects, keep-alive is true only when a
// Connection field says keep-alive in any letter case, for 1.1 as well as for 1.0.
TEST(HttpRequestFields, KeepAliveAndLengths) {
    struct Case {
        std::string version;
        std::vector<std::string> lines;
        bool keepAlive;
        long long length;
        bool bad;
    } cases[] = {
        {"HTTP/1.1", {}, false, 0, false},
        {"HTTP/1.1", {"Connection: keep-alive"}, true, 0, false},
        {"HTTP/1.1", {"connection: CLOSE"}, false, 0, false},
        {"HTTP/1.0", {"Connection: Keep-Alive"}, true, 0, false},
        {"HTTP/1.0", {"Connection: upgrade"}, false, 0, false},
        {"HTTP/1.1", {"Content-Length: 12"}, false, 12, false},
        {"HTTP/1.1", {"Content-Length: -1"}, false, 0, true},
        {"HTTP/1.1", {"Content-Length: 1x"}, false, 0, true},
        {"HTTP/1.1", {"Content-Length: +5"}, false, 0, true},
        {"HTTP/1.1", {"Content-Length: 5", "Content-Length: 6"}, false, 5, true},
        {"HTTP/1.1", {"Content-Length: 5", "content-length: 5"}, false, 5, false},
        {"HTTP/1.1", {"Content-Length: 99999999999999999999"}, false, 0, true},
    };
    // Content-Length must be plain decimal digits that fit in a long long. A sign, junk or
    // overflow sets badContentLength and leaves the length 0, and a second, different value sets
    // it while the first value, 5, stays; a repeat of the same value is accepted.
    for (const auto& c : cases) {
        THttpRequestFields f;
        for (const auto& l : c.lines)
            ApplyHeaderLine(f, l, c.version, "80");
        EXPECT_EQ(f.keepAlive, c.keepAlive) << c.version << " " << testing::PrintToString(c.lines);
        EXPECT_EQ(f.contentLength, c.length) << testing::PrintToString(c.lines);
        EXPECT_EQ(f.badContentLength, c.bad) << testing::PrintToString(c.lines);
    }
    // A Host value with a port is split at the colon. Without one, the fourth argument, 8081
    // below, becomes the port, and spaces after the colon are skipped.
    THttpRequestFields f;
    ApplyHeaderLine(f, "Host: example:8080", "HTTP/1.1", "80");
    ApplyHeaderLine(f, "Transfer-Encoding: chunked", "HTTP/1.1", "80");
    EXPECT_EQ(f.hostName, "example");
    EXPECT_EQ(f.hostPort, "8080");
    EXPECT_TRUE(f.hasTransferEncoding);
    THttpRequestFields g;
    ApplyHeaderLine(g, "HOST:   plain", "HTTP/1.1", "8081");
    EXPECT_EQ(g.hostName, "plain");
    EXPECT_EQ(g.hostPort, "8081");
}

// MapRequestPath decodes the path once and resolves dot segments against the root. A dot-dot at
// the root is dropped, so /../x becomes x. An encoded slash or backslash after a dot-dot, an
// encoded NUL, or a path without a leading slash gives Bad.
TEST(HttpPaths, TraversalNeverLeavesTheRoot) {
    struct Case {
        const char* path;
        TPathCheck check;
        const char* relative;
    } cases[] = {
        {"/", TPathCheck::Ok, ""},
        {"/a/b.txt", TPathCheck::Ok, "a/b.txt"},
        {"/a/", TPathCheck::Ok, "a/"},
        {"/../x", TPathCheck::Ok, "x"},
        {"/%2e%2e/x", TPathCheck::Ok, "x"},
        {"/a/./b/../c", TPathCheck::Ok, "a/c"},
        {"/..%2fx", TPathCheck::Bad, ""},
        {"/..%2Fx", TPathCheck::Bad, ""},
        {"/..%5cx", TPathCheck::Bad, ""},
        {"/%252e%252e%252fx", TPathCheck::Ok, "%2e%2e%2fx"},
        {"/x%00.html", TPathCheck::Bad, ""},
        {"x", TPathCheck::Bad, ""},
        {"", TPathCheck::Bad, ""},
        {"//etc/passwd", TPathCheck::Ok, "etc/passwd"},
        {"/a%20b", TPathCheck::Ok, "a b"},
        {"/a%2", TPathCheck::Ok, "a%2"},
    };
    // The relative path is compared only for Ok results; these cases do not fix its content for
    // Bad.
    for (const auto& c : cases) {
        std::string rel;
        // Double encoding is undone one level only, so /%252e%252e%252fx keeps the literal
        // %2e%2e%2fx as a name instead of climbing out.
        EXPECT_EQ(MapRequestPath(c.path, rel), c.check) << c.path;
        if (c.check == TPathCheck::Ok) {
            EXPECT_EQ(rel, c.relative) << c.path;
        }
    }
}

// Path decoding leaves '+' alone and keeps a '%' that lacks two hex digits as it is. Name encoding
// escapes space, &, #, % and < but keeps the dot. HTML escaping turns a second space of a run into
// &nbsp;, a tab into &nbsp;, and a newline into a newline plus <BR>.
TEST(HttpPaths, DecodeEncodeEscape) {
    EXPECT_EQ(UrlDecodePath("a%41%4a+%"), "aAJ+%");
    EXPECT_EQ(UrlDecodePath("%4"), "%4");
    EXPECT_EQ(UrlDecodePath("x%4"), "x%4");
    EXPECT_EQ(UrlEncodeName("a b&c#%<.txt"), "a%20b%26c%23%25%3C.txt");
    EXPECT_EQ(HtmlEscape("a  b\t<\"&'>\xA0\xFF"), "a &nbsp;b&nbsp;&lt;&#34;&amp;&#39;&gt;&nbsp;&yuml;");
    EXPECT_EQ(HtmlEscape("x\ny"), "x\n<BR>y");
}

// Each range comes back as a (from, to) pair with -1 on the missing side: bytes=-100 is a 100-byte
// suffix stored as (-1, 100), and bytes=500- is open-ended as (500, -1). Spaces around the unit,
// '=' and commas are skipped, and the unit matches in any case. A malformed or backwards item is
// dropped while valid ones in the same list stay.
TEST(HttpRanges, ParseTable) {
    struct Case {
        const char* value;
        std::vector<std::pair<long long, long long>> ranges;
    } cases[] = {
        {"bytes=0-99", {{0, 99}}},
        {"bytes=-100", {{-1, 100}}},
        {"bytes=500-", {{500, -1}}},
        {" bytes = 0-0 , -1 ", {{0, 0}, {-1, 1}}},
        {"bytes=abc", {}},
        {"bytes=x-1,2-3", {{2, 3}}},
        {"bytes=-", {}},
        {"bytes=5-3", {}},
        {"bytes=1--3", {}},
        {"items=0-5", {}},
        {"bytes", {}},
        {"Bytes=1-2", {{1, 2}}},
    };
    for (const auto& c : cases) {
        THttpRangeList list;
        ParseRangeHeader(c.value, list);
        std::vector<std::pair<long long, long long>> got;
        for (const auto& r : list)
            got.emplace_back(r.RangeFrom, r.RangeTo);
        EXPECT_EQ(got, c.ranges) << c.value;
    }
}

// PlanRanges clamps each parsed range to the size. It answers Partial with the resolved parts,
// Unsatisfiable when none overlaps the file, or Whole when the header is unusable or asks for too
// much. For 1000 bytes, -100 becomes 900-999 and 0-99999 is cut to 0-999, while 1000- starts past
// the last byte, 999. A -0 range asks for nothing, and any range on an empty file is
// unsatisfiable.
TEST(HttpRanges, PlanTable) {
    struct Case {
        const char* value;
        long long size;
        TRangePlan plan;
        std::vector<std::string> texts;
    } cases[] = {
        {"bytes=0-99", 1000, TRangePlan::Partial, {"0-99/1000"}},
        {"bytes=-100", 1000, TRangePlan::Partial, {"900-999/1000"}},
        {"bytes=500-", 1000, TRangePlan::Partial, {"500-999/1000"}},
        {"bytes=0-99999", 1000, TRangePlan::Partial, {"0-999/1000"}},
        {"bytes=-5000", 1000, TRangePlan::Partial, {"0-999/1000"}},
        {"bytes=0-0,-1", 1000, TRangePlan::Partial, {"0-0/1000", "999-999/1000"}},
        {"bytes=2000-3000", 1000, TRangePlan::Unsatisfiable, {}},
        {"bytes=1000-", 1000, TRangePlan::Unsatisfiable, {}},
        {"bytes=-0", 1000, TRangePlan::Unsatisfiable, {}},
        {"bytes=0-", 0, TRangePlan::Unsatisfiable, {}},
        {"bytes=abc", 1000, TRangePlan::Whole, {}},
        {"items=0-1", 1000, TRangePlan::Whole, {}},
        {"bytes=0-1,2-3,4-5,6-7,8-9,10-11,12-13,14-15,16-17,18-19,20-21,22-23,24-25,26-27,28-29,"
         "30-31,32-33",
         1000, TRangePlan::Whole, {}},
        {"bytes=0-999,0-999", 1000, TRangePlan::Whole, {}},
        {"bytes=5368709000-", 5368709120LL, TRangePlan::Partial, {"5368709000-5368709119/5368709120"}},
        // Overlapping parts of the largest size a file may have add up past it.
        {"bytes=0-,0-", std::numeric_limits<long long>::max(), TRangePlan::Whole, {}},
        {"bytes=1-,1-", std::numeric_limits<long long>::max(), TRangePlan::Whole, {}},
    };
    // Seventeen small ranges, two full copies of the file, and overlapping parts whose sum would
    // overflow long long all fall back to Whole. The 5368709120-byte case needs sizes beyond 32
    // bits; its last byte is 5368709119.
    for (const auto& c : cases) {
        THttpRangeList list;
        ParseRangeHeader(c.value, list);
        std::vector<TResolvedRange> parts;
        EXPECT_EQ(PlanRanges(list, c.size, parts), c.plan) << c.value;
        std::vector<std::string> texts;
        for (const auto& p : parts)
            texts.push_back(ContentRangeText(p, c.size));
        // Content-Range texts, written as from-to/size, are compared only for Partial plans.
        if (c.plan == TRangePlan::Partial) {
            EXPECT_EQ(texts, c.texts) << c.value;
        }
    }
}

// The type comes from the extension after the last dot of the last path segment, in any letter
// case. So a.tar.txt is text/plain, and a dot in a directory name gives the fallback.
TEST(HttpAnswers, ContentTypesDatesAndBodies) {
    EXPECT_EQ(DocumentContentType("/x/A.HTM"), "text/html");
    EXPECT_EQ(DocumentContentType("a.tar.txt"), "text/plain");
    EXPECT_EQ(DocumentContentType("a.wmlscriptc"), "application/vnd.wap.wmlscriptc");
    EXPECT_EQ(DocumentContentType("noext"), "application/binary");
    EXPECT_EQ(DocumentContentType("dir.html/file"), "application/binary");
    EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The 404 page escapes the requested path before showing it.
    EXPECT_NE(Answer404Body("/a<b").find("The requested URL /a&lt;b was not found"), std::string::npos);
}

// The size is SizeHigh times 2^32 plus SizeLow: 1 * 4294967296 + 5 = 4294967301. The attribute
// cell is a five-character string built from the flags: -rw-- for a plain file, and dr--h with an
// empty size cell for a read-only, hidden directory.
TEST(HttpListing, RowsLinksAndParents) {
    THttpDirEntry f;
    f.Name = "a b&<c>.txt";
    f.SizeLow = 5;
    f.SizeHigh = 1;
    f.Year = 2020;
    f.Month = 2;
    f.Day = 3;
    f.Hour = 4;
    f.Min = 5;
    f.Sec = 6;
    const std::string row = FormatDirEntry("/dir/", f);
    EXPECT_NE(row.find("<TD>-rw--</TD><TD ALIGN=\"right\">4294967301</TD>"), std::string::npos) << row;
    EXPECT_NE(row.find("<TD>Feb 03, 2020</TD>"), std::string::npos);
    EXPECT_NE(row.find("<TD>04:05:06</TD>"), std::string::npos);
    // The link escapes the name as URL text, while the visible name is HTML-escaped.
    EXPECT_NE(row.find("HREF=\"/dir/a%20b%26%3Cc%3E.txt\">a b&amp;&lt;c&gt;.txt</A>"), std::string::npos)
        << row;
    THttpDirEntry d;
    d.Name = "sub";
    d.Directory = true;
    d.ReadOnly = true;
    d.Hidden = true;
    EXPECT_NE(FormatDirEntry("/", d).find("<TD>dr--h</TD><TD ALIGN=\"right\"></TD>"), std::string::npos);
    // The link joins folder and name with exactly one slash, whether or not the folder ends in
    // one.
    EXPECT_NE(FormatDirEntry("/", d).find("HREF=\"/sub\""), std::string::npos);
    EXPECT_NE(FormatDirEntry("/x", d).find("HREF=\"/x/sub\""), std::string::npos);

    // An empty root listing shows a single No file row, with no totals line and no parent link.
    const std::string empty = BuildDirListText("/", {}, {});
    EXPECT_NE(empty.find("<TR><TD>No file</TD></TR>"), std::string::npos);
    EXPECT_EQ(empty.find("Total:"), std::string::npos);
    EXPECT_EQ(empty.find("To Parent"), std::string::npos);

    // The parent of /a/b/ is /a: the trailing slash goes, then the last segment. The total counts
    // the directory and the file together, 2 entries, but adds up only the file's 4294967301
    // bytes.
    const std::string deep = BuildDirListText("/a/b/", {d}, {f});
    EXPECT_NE(deep.find("<A HREF=\"/a\">[To Parent Directrory]</A>"), std::string::npos) << deep;
    EXPECT_NE(deep.find("Total: 2 file(s), 4294967301 byte(s)"), std::string::npos);

    // A request path that would close the attribute is escaped in every link.
    const std::string evil = BuildDirListText("/a\"><script>/", {}, {f});
    // No raw tag may remain anywhere on the page; in links the quote and angle brackets appear as
    // %22, %3E and %3C.
    EXPECT_EQ(evil.find("<script>"), std::string::npos) << evil;
    EXPECT_NE(evil.find("HREF=\"/a%22%3E%3Cscript%3E/a%20b"), std::string::npos) << evil;
}

// Each line is put between a valid Host field and the blank line of a POST with a six-byte body.
// Whitespace before the colon, a line starting with whitespace, a missing colon, an empty name, or
// a name with a character outside the token set gives Bad. The last case lists the token
// punctuation that must pass.
TEST(HttpRequestHead, FramingThatTwoReadersCouldReadTwoWaysIsBad) {
    // RFC 9112 sections 5.1 and 5.2: no blank before a field's colon, no
    // folded lines, and a field is "name: value" or nothing.
    struct Case {
        std::string line;
        THttpHeadStatus status;
    } cases[] = {
        {"Content-Length: 6", THttpHeadStatus::Done},
        {"Content-Length:6", THttpHeadStatus::Done},
        {"Content-Length : 6", THttpHeadStatus::Bad},
        {"Content-Length\t: 6", THttpHeadStatus::Bad},
        {" Content-Length: 6", THttpHeadStatus::Bad},
        {"X-A: 1\r\n  folded", THttpHeadStatus::Bad},
        {"X-A: 1\r\n\tfolded", THttpHeadStatus::Bad},
        {"no colon here", THttpHeadStatus::Bad},
        {": empty name", THttpHeadStatus::Bad},
        {"X(y): 1", THttpHeadStatus::Bad},
        {"X_y.z~!#$%&'*+^`|: 1", THttpHeadStatus::Done},
    };
    for (const auto& c : cases) {
        THttpRequestHead head;
        const std::string req = "POST /x HTTP/1.1\r\nHost: h\r\n" + c.line + "\r\n\r\nbody!!";
        EXPECT_EQ(ParseRequestHead(req, head).status, c.status) << c.line;
    }
}

// Only HTTP/1.0 and 1.1 are accepted: a well-formed HTTP/major.minor with another number gives
// BadVersion, while a version without the dot or with another scheme is plain Bad. An absolute
// target is split into targetHost, path and params, with the scheme matched in any case. A missing
// path becomes /, a query right after the host is kept, and an empty host is refused.
TEST(HttpRequestHead, VersionsAndTargetForms) {
    struct Case {
        std::string line;
        THttpHeadStatus status;
        std::string path, params, targetHost;
    } cases[] = {
        {"GET /a?b HTTP/1.1", THttpHeadStatus::Done, "/a", "b", ""},
        {"GET /a HTTP/1.0", THttpHeadStatus::Done, "/a", "", ""},
        {"GET /a HTTP/2.0", THttpHeadStatus::BadVersion, "", "", ""},
        {"GET /a HTTP/1.2", THttpHeadStatus::BadVersion, "", "", ""},
        {"GET /a HTTP/0.9", THttpHeadStatus::BadVersion, "", "", ""},
        {"GET /a HTTP/11", THttpHeadStatus::Bad, "", "", ""},
        {"GET /a FTP/1.0", THttpHeadStatus::Bad, "", "", ""},
        {"GET http://example.org:8080/x/y?q=1 HTTP/1.1", THttpHeadStatus::Done, "/x/y", "q=1",
         "example.org:8080"},
        {"GET HTTP://example.org HTTP/1.1", THttpHeadStatus::Done, "/", "", "example.org"},
        {"GET http://example.org?q HTTP/1.1", THttpHeadStatus::Done, "/", "q", "example.org"},
        {"GET http:///x HTTP/1.1", THttpHeadStatus::Bad, "", "", ""},
    };
    for (const auto& c : cases) {
        THttpRequestHead head;
        const auto r = ParseRequestHead(c.line + "\r\n\r\n", head);
        EXPECT_EQ(r.status, c.status) << c.line;
        // Fields are compared only when parsing succeeded.
        if (r.status != THttpHeadStatus::Done)
            continue;
        EXPECT_EQ(head.path, c.path) << c.line;
        EXPECT_EQ(head.params, c.params) << c.line;
        EXPECT_EQ(head.targetHost, c.targetHost) << c.line;
        EXPECT_EQ(head.absoluteForm, !c.targetHost.empty()) << c.line;
    }
    // hostLines counts every Host line whatever its case, so the caller can see a repeated Host.
    THttpRequestFields f;
    for (const char* l : {"Host: a", "host: b"})
        ApplyHeaderLine(f, l, "HTTP/1.1", "80");
    EXPECT_EQ(f.hostLines, 2);
}

// Three forms are accepted for the same instant: the fixed GMT form, the dashed form with a full
// weekday and two-digit year, and the asctime form with a space-padded day. Surrounding spaces are
// trimmed. Another zone name, a single-digit day in the fixed form, an unknown month, hour 25 or
// trailing words fail.
TEST(HttpDates, TheThreeFormsAndNothingElse) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun Nov  6 08:49:37 1994", true},
        {"  Sun, 06 Nov 1994 08:49:37 GMT ", true},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Foo 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 25:49:37 GMT", false},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", false},
        {"yesterday", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::time_t t = 0;
        EXPECT_EQ(ParseHttpDate(c.text, t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, 784111777) << c.text;
        }
    }
    // HttpDate and ParseHttpDate round-trip another second, 1700000000.
    std::time_t t = 0;
    ASSERT_TRUE(ParseHttpDate(HttpDate(1700000000), t));
    EXPECT_EQ(t, 1700000000);
}

TEST(HttpConditionals, EntityTagsCompareStrongOrWeak) {
    // The tag is a quoted string and changes with each of its three inputs.
    const std::string tag = FileETag(1700000000, 5, 1000);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_NE(tag, FileETag(1700000000, 6, 1000)); // rewritten within the second
    EXPECT_NE(tag, FileETag(1700000000, 5, 1001));
    // The list holds comma-separated tags or a lone *. With false, a W/ tag does not match; with
    // true it does. Any text in the list that is not a tag makes it match nothing.
    struct Case {
        std::string list;
        bool strong, weak;
    } cases[] = {
        {tag, true, true},
        {"W/" + tag, false, true},
        {"\"other\", " + tag, true, true},
        {"*", true, true},
        {"\"other\"", false, false},
        {"", false, false},
        {"garbage " + tag, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ETagListMatches(c.list, tag, false), c.strong) << c.list;
        EXPECT_EQ(ETagListMatches(c.list, tag, true), c.weak) << c.list;
    }
}

// EvaluatePreconditions takes the fields, whether the method is safe, the file's tag, its time and
// the current time. As the table expects, If-None-Match is checked before If-Modified-Since and
// replaces it when present. A match gives NotModified for a safe request and Failed otherwise.
// If-Modified-Since counts only for safe requests, and an unreadable date is ignored.
TEST(HttpConditionals, EvaluatedInTheOrderOfRfc9110) {
    const std::time_t mtime = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    const std::string tag = FileETag(mtime, 0, 10);
    const std::time_t now = mtime + 3600;
    struct Case {
        std::vector<std::string> lines;
        bool safe;
        TPrecondition want;
    } cases[] = {
        {{}, true, TPrecondition::Proceed},
        {{"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}, true, TPrecondition::NotModified},
        {{"If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT"}, true, TPrecondition::Proceed},
        {{"If-Modified-Since: not a date"}, true, TPrecondition::Proceed},
        {{"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}, false, TPrecondition::Proceed},
        {{"If-None-Match: " + tag}, true, TPrecondition::NotModified},
        {{"If-None-Match: W/" + tag}, true, TPrecondition::NotModified},
        {{"If-None-Match: " + tag}, false, TPrecondition::Failed},
        {{"If-None-Match: \"x\"", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}, true,
         TPrecondition::Proceed},
        {{"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT"}, true, TPrecondition::Failed},
        {{"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}, true, TPrecondition::Proceed},
        {{"If-Match: \"x\""}, true, TPrecondition::Failed},
        {{"If-Match: W/" + tag}, true, TPrecondition::Failed},
        {{"If-Match: " + tag, "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT"}, true,
         TPrecondition::Proceed},
        {{"Range: bytes=5-", "If-Range: " + tag}, true, TPrecondition::Proceed},
        {{"Range: bytes=5-", "If-Range: \"old\""}, true, TPrecondition::IgnoreRange},
        {{"Range: bytes=5-", "If-Range: W/" + tag}, true, TPrecondition::IgnoreRange},
        {{"Range: bytes=5-", "If-Range: Sun, 06 Nov 1994 08:49:37 GMT"}, true, TPrecondition::Proceed},
        {{"Range: bytes=5-", "If-Range: Sun, 06 Nov 1994 08:49:30 GMT"}, true,
         TPrecondition::IgnoreRange},
        {{"If-Range: \"old\""}, true, TPrecondition::Proceed},
    };
    // A failing If-Match or If-Unmodified-Since gives Failed, and a matching If-Match makes
    // If-Unmodified-Since be skipped. If-Match needs a strong match, as W/ fails there. If-Range
    // matters only with a Range field: an equal strong tag or a date equal to the file time gives
    // Proceed, and anything else gives IgnoreRange.
    for (const auto& c : cases) {
        THttpRequestFields f;
        for (const auto& l : c.lines)
            ApplyHeaderLine(f, l, "HTTP/1.1", "80");
        EXPECT_EQ(EvaluatePreconditions(f, c.safe, tag, mtime, now), c.want)
            << testing::PrintToString(c.lines) << (c.safe ? " GET" : " POST");
    }
    // A date cannot vouch for a file changed within its own second.
    THttpRequestFields f;
    ApplyHeaderLine(f, "Range: bytes=5-", "HTTP/1.1", "80");
    ApplyHeaderLine(f, "If-Range: Sun, 06 Nov 1994 08:49:37 GMT", "HTTP/1.1", "80");
    // Here now equals mtime. In the table now was mtime + 3600, and the same If-Range date gave
    // Proceed.
    EXPECT_EQ(EvaluatePreconditions(f, true, tag, mtime, mtime), TPrecondition::IgnoreRange);
}

// Extensions match in any letter case, as p.PDF shows.
TEST(HttpAnswers, TheCommonTypesOfTheWeb) {
    const std::pair<const char*, const char*> cases[] = {
        {"m.js", "text/javascript"},      {"m.mjs", "text/javascript"},
        {"d.json", "application/json"},   {"i.svg", "image/svg+xml"},
        {"i.png", "image/png"},           {"i.webp", "image/webp"},
        {"v.mp4", "video/mp4"},           {"a.mp3", "audio/mpeg"},
        {"f.woff2", "font/woff2"},        {"z.zip", "application/zip"},
        {"x.xml", "application/xml"},     {"w.wasm", "application/wasm"},
        {"p.PDF", "application/pdf"},     {"t.txt", "text/plain"},
        {"s.css", "text/css"},            {"v.webm", "video/webm"},
        {"a.ogg", "audio/ogg"},           {"g.gz", "application/gzip"},
        {"c.csv", "text/csv"},            {"i.ico", "image/x-icon"},
        {"s.wav", "audio/x-wav"},         {"u.unknownext", "application/binary"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(DocumentContentType(name), type) << name;
}

// In visible text the bytes of a UTF-8 name are kept as they are, while quotes and apostrophes
// become &quot; and &#39;. In links those bytes are percent-encoded, and escapes already in the
// folder path are kept once rather than encoded again.
TEST(HttpListing, Utf8NamesStayAndLinksAreEncodedOnce) {
    THttpDirEntry f;
    f.Name = "\xC3\xBC ber \"q\" 'a'.txt"; // "ü ber "q" 'a'.txt"
    f.Month = 1;
    f.Day = 1;
    f.Year = 2024;
    const std::string row = FormatDirEntry("/d%C3%BC/", f);
    EXPECT_NE(row.find("HREF=\"/d%C3%BC/%C3%BC%20ber%20%22q%22%20%27a%27.txt\">"
                       "\xC3\xBC ber &quot;q&quot; &#39;a&#39;.txt</A>"),
              std::string::npos)
        << row;
    // The folder's own name shows decoded, the links keep its escapes once.
    const std::string page = BuildDirListText("/d%C3%BC/", {}, {f});
    EXPECT_NE(page.find("Directory of /d\xC3\xBC/:"), std::string::npos) << page;
    // %25C3 would mean the folder's %C3 was encoded a second time, and &Atilde; that the lead byte
    // was escaped on its own.
    EXPECT_EQ(page.find("%25C3"), std::string::npos) << page;
    EXPECT_EQ(page.find("&Atilde;"), std::string::npos) << page;
    // EscapeLinkPath keeps valid %XX escapes, turns a '%' without two hex digits into %25, and
    // encodes spaces.
    EXPECT_EQ(EscapeLinkPath("/a%C3%BC/%zz b"), "/a%C3%BC/%25zz%20b");
    EXPECT_EQ(HtmlEscapeText("<a href=\"x\">&'\xC3\xBC</a>"),
              "&lt;a href=&quot;x&quot;&gt;&amp;&#39;\xC3\xBC&lt;/a&gt;");
}

// The example's response must be reproduced from the password, the method and an empty fourth
// argument, and the algorithm defaults to MD5 when none is named. A scheme other than Digest, an
// unterminated quoted value or an unsupported algorithm leaves ok false.
TEST(HttpDigest, ResponseOfTheRfcExample) {
    // RFC 2617 §3.5.
    const TDigestFields f = ParseDigestAuthorization(
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
        "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.qop, "auth");
    EXPECT_EQ(f.nc, "00000001");
    EXPECT_EQ(f.algorithm, "MD5");
    EXPECT_EQ(DigestResponse(f, "Circle Of Life", "GET", {}), f.response);
    EXPECT_FALSE(ParseDigestAuthorization("Basic abc").ok);
    EXPECT_FALSE(ParseDigestAuthorization("Digest username=\"x").ok);
    EXPECT_FALSE(ParseDigestAuthorization("Digest username=x, nonce=y, response=z, algorithm=SHA").ok);
}

} // namespace
