// URL splitting, form-data decoding and document names.

#include "web/UrlUtil.h"

#include <gtest/gtest.h>

using namespace qordex::web;

TEST(ParseUrl, SplitsEveryForm) {
    const struct {
        const char* url;
        const char* base;
        TUrlParts want;
    } cases[] = {
        {"http://www.host.com/dir/file.htm",
         "",
         {"http", "", "", "www.host.com", "", "/dir/file.htm"}},
        {"http://user:pass@host:8080/p?q=1",
         "",
         {"http", "user", "pass", "host", "8080", "/p?q=1"}},
        {"HTTP://Host/x", "", {"http", "", "", "Host", "", "/x"}},
        {"http://joe@host/", "", {"http", "joe", "", "host", "", "/"}},
        {"http://h:80", "", {"http", "", "", "h", "80", ""}},
        {"http://h?x=/y", "", {"http", "", "", "h", "", "?x=/y"}},
        {"host.com", "", {"", "", "", "host.com", "", ""}},
        {"host.com:81?x", "", {"", "", "", "host.com", "81", "?x"}},
        {"/abs/path", "/ignored", {"http", "", "", "", "", "/abs/path"}},
        {"//host/p", "", {"http", "", "", "host", "", "/p"}},
        {"http:/x", "", {"http", "", "", "", "", "/x"}},
        {"mailto:joe@example.com", "", {"mailto", "joe", "", "example.com", "", ""}},
        {"ftp://h/f", "", {"ftp", "", "", "h", "", "/f"}},
        {"Ht*p://h/", "", {"http", "", "", "Ht*p", "", "//h/"}},
        {"./b.htm", "/a/c.htm", {"", "", "", "", "", "/a/b.htm"}},
        {"./b.htm", "", {"", "", "", "", "", "/b.htm"}},
        {"./", "/a/", {"", "", "", "", "", "/a/"}},
        {"../b.htm", "/a/c/d.htm", {"", "", "", "", "", "/a/b.htm"}},
        {"../../b", "/a/c/d", {"", "", "", "", "", "/b"}},
        {"../../../b", "/a/", {"", "", "", "", "", "/b"}},
        {"", "/kept", {"", "", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        const TUrlParts p = ParseUrl(c.url, c.base);
        EXPECT_EQ(p.proto, c.want.proto) << c.url;
        EXPECT_EQ(p.user, c.want.user) << c.url;
        EXPECT_EQ(p.pass, c.want.pass) << c.url;
        EXPECT_EQ(p.host, c.want.host) << c.url;
        EXPECT_EQ(p.port, c.want.port) << c.url;
        EXPECT_EQ(p.path, c.want.path) << c.url;
    }
}

TEST(ParseUrl, SixOutputsReadThePathAsBase) {
    std::string proto = "x", user = "x", pass = "x", host = "x", port = "x", path = "/d/old.htm";
    ParseUrl("./new.htm", proto, user, pass, host, port, path);
    EXPECT_EQ(path, "/d/new.htm");
    EXPECT_EQ(proto + user + pass + host + port, "");
}

TEST(UrlDecode, DecodesUpToTheFirstAmpersand) {
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"a+b%20c&d=e", "a b c"},
        {"%41%4a%4A", "AJJ"},
        {"100%", "100%"},
        {"%zz", "%zz"},
        {"%4", "\x04"},
        {"% 41", std::string("\x04") + "1"},
        {"%00x", std::string("\0x", 2)},
        {"", ""},
        {"&x", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
}

TEST(DocNameFromPath, TakesTheLastSegmentWithoutQuery) {
    const struct {
        std::string path, name;
    } cases[] = {
        {"/dir/file.htm?x=1/2", "file.htm"},
        {"/", "document.htm"},
        {"", "document.htm"},
        {"/a/", "document.htm"},
        {"/a", "a"},
        {"?q", "document.htm"},
        {"name.gif", "name.gif"},
        {"/" + std::string(300, 'n'), std::string(255, 'n')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DocNameFromPath(c.path), c.name) << c.path;
}

TEST(HasLineBreak, FindsCrLfAndNul) {
    EXPECT_FALSE(HasLineBreak("http://host/path?x=1"));
    EXPECT_TRUE(HasLineBreak("a\rb"));
    EXPECT_TRUE(HasLineBreak("a\nb"));
    EXPECT_TRUE(HasLineBreak(std::string("a\0b", 3)));
}

TEST(ResolveReference, TheExamplesOfRfc3986) {
    // Section 5.4, normal and abnormal examples, against its own base; an
    // empty path after an authority is written "/" (section 6.2.3).
    const std::string base = "http://a/b/c/d;p?q";
    const struct {
        const char* ref;
        const char* want;
    } cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"},
        {"g?y#s", "http://a/b/c/g?y"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g#s/../x", "http://a/b/c/g"},
        {"http:g", "http:g"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveReference(base, c.ref), c.want) << c.ref;
}

TEST(ResolveReference, RelocationsSeenInUse) {
    const struct {
        const char* base;
        const char* ref;
        const char* want;
    } cases[] = {
        {"http://h:8080/a/b", "/cl#frag", "http://h:8080/cl"},
        {"http://h:8080/a/b", "HTTP://Other:81/x?y#z", "http://Other:81/x?y"},
        {"http://h:8080", "?x=1", "http://h:8080/?x=1"},
        {"http://h:8080/a/b?old", "//g:9/p", "http://g:9/p"},
        {"http://h/a/b/", "../../../up", "http://h/up"},
        {"/no/scheme", "x", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveReference(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}
