// The FTP server's command-line, PORT, REST, MDTM and path parsing and its
// listing lines.

#include "ftp/FtpSrvParse.h"

#include <gtest/gtest.h>

using namespace qordex::ftp;

namespace {

// Each case pairs a raw line with the keyword and params it must split into. The keyword comes out
// in upper case and leading blanks and tabs are skipped, but trailing blanks stay in params, as "a
// file.txt " shows. A line starting with '-' gives no keyword and keeps its whole text as params.
// The 0xFF cases are compared byte for byte.
TEST(FtpSrvParse, CommandKeywordAndParams) {
    struct Case {
        std::string line, keyword, params;
    } cases[] = {
        {"list", "LIST", ""},
        {"  Retr \t a file.txt ", "RETR", "a file.txt "},
        {"MD5 x", "MD5", "x"},
        {"", "", ""},
        {"   ", "", ""},
        {"-x y", "", "-x y"},
        {std::string("NO\xff\xf4OP"), "NOOP", ""},                // IAC IP dropped with its byte
        {std::string("STOR a\xff\xff"), "STOR", "a\xff"},        // IAC IAC is one 255
        {std::string("STOR a\xff"), "STOR", "a"},                // a lone trailing IAC goes
        {"CWD ..\\x", "CWD", "..\\x"},
    };
    for (const Case& c : cases) {
        const FtpCommandLine out = ParseFtpCommand(c.line);
        EXPECT_EQ(out.keyword, c.keyword) << c.line;
        EXPECT_EQ(out.params, c.params) << c.line;
    }
}

// The port is the fifth number times 256 plus the sixth: "4,1" gives 4*256+1 = 1025, and "255,255"
// gives 65535. Exactly six fields are needed, each 0 to 255, with blanks around them allowed. Too
// few or too many fields, an empty field, a sign, letters or a value too large for any integer all
// give no value.
TEST(FtpSrvParse, PortArgumentTakesOnlySixBytes) {
    struct Case {
        std::string params;
        bool ok;
        std::string addr;
        int port;
    } cases[] = {
        {"127,0,0,1,4,1", true, "127.0.0.1", 1025},
        {" 10 , 1 ,2,3, 255 , 255 ", true, "10.1.2.3", 65535},
        {"127,0,0,1,0,21", true, "127.0.0.1", 21}, // form only: the engine refuses the port
        {"127,0,0,1,4", false, "", 0},
        {"127,0,0,1,4,1,7", false, "", 0},
        {"256,0,0,1,4,1", false, "", 0},
        {"127,0,0,1,300,1", false, "", 0},
        {"127,0,0,1,4,1000", false, "", 0},
        {"127,0,0,1,4,99999999999999999999", false, "", 0},
        {"127,0,0,1,4,-1", false, "", 0},
        {"a,b,c,d,e,f", false, "", 0},
        {"", false, "", 0},
        {"127,,0,1,4,1", false, "", 0},
    };
    // ASSERT rather than EXPECT, so a case that wrongly gives no value is never dereferenced
    // below.
    for (const Case& c : cases) {
        const auto out = ParsePortArgument(c.params);
        ASSERT_EQ(out.has_value(), c.ok) << c.params;
        if (c.ok) {
            EXPECT_EQ(out->addr, c.addr);
            EXPECT_EQ(out->port, c.port);
        }
    }
}

// Leading blanks are skipped and parsing stops at the first non-digit, so "  42abc" gives 42. Text
// with no digits gives 0 rather than a refusal. Only values that overflow a signed 64-bit offset
// are refused: INT64_MAX is accepted and one more is not.
TEST(FtpSrvParse, RestOffsetRefusesWhatDoesNotFit) {
    EXPECT_EQ(ParseRestOffset("100"), 100);
    EXPECT_EQ(ParseRestOffset("  42abc"), 42);
    EXPECT_EQ(ParseRestOffset(""), 0);
    EXPECT_EQ(ParseRestOffset("x"), 0);
    EXPECT_EQ(ParseRestOffset("9223372036854775807"), INT64_MAX);
    EXPECT_FALSE(ParseRestOffset("9223372036854775808"));
    EXPECT_FALSE(ParseRestOffset("18446744073709551616")); // would wrap to 0
    EXPECT_FALSE(ParseRestOffset("99999999999999999999999"));
}

// A 14-digit stamp followed by a blank is taken as the time, and the rest as the name, blanks
// included. This stamp gives the UTC second count 1709210096, which the zoned case below builds
// on.
TEST(FtpSrvParse, MdtmArguments) {
    MdtmArgument m = ParseMdtmArgument("20240229123456 file name.txt");
    EXPECT_TRUE(m.valid);
    EXPECT_TRUE(m.hasTime);
    EXPECT_FALSE(m.hasZone);
    EXPECT_EQ(m.utc, 1709210096);
    EXPECT_EQ(m.name, "file name.txt");

    // A "+60" suffix adds 3600 seconds to the same stamp's result, so the zone is counted in
    // minutes: 60 * 60 = 3600.
    m = ParseMdtmArgument("20240229123456+60 f");
    EXPECT_TRUE(m.hasZone);
    EXPECT_EQ(m.utc, 1709210096 + 3600);
    EXPECT_EQ(m.name, "f");

    m = ParseMdtmArgument("plain.txt");
    EXPECT_FALSE(m.hasTime);
    EXPECT_EQ(m.name, "plain.txt");

    // With only 13 digits the text is not a stamp, so the whole argument, digits included, is the
    // name.
    m = ParseMdtmArgument("2024022912345 short-stamp");
    EXPECT_FALSE(m.hasTime);
    EXPECT_EQ(m.name, "2024022912345 short-stamp");

    // Each of these has 14 digits with one field out of range: a 29th of February in a year
    // without one, month 13, day 0, hour 24, minute 60. Each is marked invalid rather than read as
    // a name.
    for (const char* bad : {"20230229000000 f", "20241301000000 f", "20240100000000 f",
                            "20240101240000 f", "20240101006000 f"})
        EXPECT_FALSE(ParseMdtmArgument(bad).valid) << bad;
}

// The argument is joined to the working folder and "." and empty segments are dropped. ".."
// removes one segment but never climbs above "/", backslashes count as slashes, and the result has
// no trailing slash. Percent escapes and ':' pass through as plain text, so "%2e%2e" is never
// taken as "..".
TEST(FtpSrvParse, VirtualPathsStayUnderTheRoot) {
    struct Case {
        std::string cwd, arg;
        std::optional<std::string> out;
    } cases[] = {
        {"/", "a.txt", "/a.txt"},
        {"/sub/", "a.txt", "/sub/a.txt"},
        {"/sub/", "/a.txt", "/a.txt"},
        {"/sub/", "", "/sub"},
        {"/", "", "/"},
        {"/", "../x", "/x"},
        {"/", "/../x", "/x"},
        {"/", "sub/../../x", "/x"},
        {"/", "..\\x", "/x"},
        {"/a/b/", "..", "/a"},
        {"/a/b/", "../../../..", "/"},
        {"/", "%2e%2e/x", "/%2e%2e/x"}, // no URL decoding
        {"/", "c:\\x", "/c:/x"},        // ":" is an ordinary character
        {"/", "./a/./b//c/", "/a/b/c"},
        {"/", std::string("a\0b", 3), std::nullopt},
        {"/", std::string(256, 'n'), std::nullopt},
        {"/", std::string(255, 'n'), "/" + std::string(255, 'n')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResolveVirtualPath(c.cwd, c.arg), c.out) << c.cwd << " + " << c.arg;

    // A long chain of folders is refused once it passes the limit.
    std::string cwd = "/";
    // steps caps the loop at 100 rounds, so a resolver that never refuses fails the test instead
    // of looping forever.
    int steps = 0;
    // Each round appends a 200-character folder name to the last accepted path. The loop ends when
    // ResolveVirtualPath returns no value.
    while (auto next = ResolveVirtualPath(cwd, std::string(200, 'd'))) {
        cwd = AsDirectory(*next);
        ++steps;
        ASSERT_LT(steps, 100);
    }
    // More than ten rounds of 200 characters pass before the refusal, so the limit on the whole
    // path lies far above the 255-character limit on one name seen in the table. The +1 leaves
    // room for what AsDirectory adds to the last accepted path.
    EXPECT_LE(cwd.size(), kMaxVirtualPath + 1);
    EXPECT_GT(steps, 10);
}

TEST(FtpSrvParse, ListLinesAndFacts) {
    // TZ is forced to UTC and tzset re-reads it, so the modify and create stamps and the listing's
    // clock time come out the same on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    FtpDirEntry f;
    f.name = "report.txt";
    f.size = 1234;
    f.modified = 1709647620; // 2024-03-05 14:07 UTC
    f.created = f.modified;
    // The second argument is a year. In the entry's own year the line shows hour and minute; in
    // any other year it shows the year instead, as the 2025 call shows.
    EXPECT_EQ(FormatListLine(f, 2024),
              "-rw-rw-rw-   1 ftp      ftp         1234 Mar 05 14:07 report.txt\r\n");
    EXPECT_EQ(FormatListLine(f, 2025),
              "-rw-rw-rw-   1 ftp      ftp         1234 Mar 05  2024 report.txt\r\n");
    f.readOnly = true;
    f.name = "RUN.Exe";
    f.size = 5000000000LL;
    // The 5000000000 size exceeds 32 bits and widens the size column. The read-only entry named
    // RUN.Exe lists as r-x, where the writable report.txt listed as rw-.
    EXPECT_EQ(FormatListLine(f, 2024),
              "-r-xr-xr-x   1 ftp      ftp   5000000000 Mar 05 14:07 RUN.Exe\r\n");
    // type= leads (clients that sniff the format refuse lines that start
    // otherwise); folders carry no size.
    EXPECT_EQ(FormatFacts(f),
              "type=file;size=5000000000;modify=20240305140700;perm=r;create=20240305140700; RUN.Exe");
    f.readOnly = false;
    FtpDirEntry d;
    d.isDir = true;
    d.modified = d.created = f.modified;
    // The names "." and ".." get the types cdir and pdir; any other folder gets dir.
    for (auto [name, type] : {std::pair{".", "cdir"}, {"..", "pdir"}, {"sub", "dir"}}) {
        d.name = name;
        EXPECT_EQ(FormatFacts(d), std::string("type=") + type +
                                      ";modify=20240305140700;perm=cdeflmp;create=20240305140700; " +
                                      name);
    }
    // perm= names what the session may do on the entry, and nothing more.
    struct Case {
        unsigned perms;
        const char *file, *dir;
    } cases[] = {
        {kFtpPermAll, "adfrw", "cdeflmp"},
        {ftpPermRetrieve, "r", "el"},
        {ftpPermRetrieve | ftpPermStore, "ar", "cel"},
        {ftpPermRetrieve | ftpPermStore | ftpPermOverwrite, "arw", "cel"},
        {ftpPermOverwrite, "", "l"}, // overwriting needs the right to store
        {ftpPermDelete | ftpPermRename, "df", "flp"},
        {ftpPermMakeDir | ftpPermRemoveDir, "", "dlm"},
        {0, "", "l"},
    };
    d.name = "sub";
    // Each entry's facts are built with the case's permission mask. Searching for ";perm=" plus
    // the letters plus ";" matches only that exact letter set, not a longer one that starts with
    // it.
    for (const Case& c : cases) {
        const std::string ff = FormatFacts(f, c.perms), df = FormatFacts(d, c.perms);
        EXPECT_NE(ff.find(std::string(";perm=") + c.file + ";"), std::string::npos) << ff;
        EXPECT_NE(df.find(std::string(";perm=") + c.dir + ";"), std::string::npos) << df;
    }
    EXPECT_EQ(FormatListLine(d, 1970).substr(0, 10), "drw-rw-rw-");
    // With full permissions, read-only leaves a file only r, and leaves a folder defl, dropping
    // its c, m and p.
    f.readOnly = d.readOnly = true; // the server itself cannot write them
    EXPECT_NE(FormatFacts(f).find(";perm=r;"), std::string::npos);
    EXPECT_NE(FormatFacts(d).find(";perm=defl;"), std::string::npos);
}

} // namespace
