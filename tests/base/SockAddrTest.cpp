// The address type: IPv4 and IPv6 text both ways (RFC 5952), IPv4-mapped
// addresses, scopes, brackets and host:port texts.

#include "base/SockAddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

using namespace qordex;

// No port is given in any case, so each parses with port 0. Brackets around a lone IPv6 address
// are accepted.
TEST(SockAddr, ParseAndPrintAsRfc5952Writes) {
    struct Case {
        const char* text;
        const char* printed;
        int family;
    } cases[] = {
        {"::1", "::1", AF_INET6},
        {"[::1]", "::1", AF_INET6},
        {"::", "::", AF_INET6},
        // 4.1 no leading zeros, 4.3 lower case.
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", AF_INET6},
        // 4.2.2 one zero group stays.
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", AF_INET6},
        // 4.2.3 the longest run, and the first of runs of equal length.
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3", AF_INET6},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", AF_INET6},
        {"2001:db8::", "2001:db8::", AF_INET6},
        {"0:0:0:0:0:0:0:2", "::2", AF_INET6},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", AF_INET6},
        // An IPv4-mapped address reads as the IPv4 address it carries.
        {"::ffff:192.0.2.1", "192.0.2.1", AF_INET6},
        {"::FFFF:c000:0201", "192.0.2.1", AF_INET6},
        // Other embedded forms are not known to carry IPv4: plain hex.
        {"::192.0.2.1", "::c000:201", AF_INET6},
        {"192.0.2.1", "192.0.2.1", AF_INET},
        {"0.0.0.0", "0.0.0.0", AF_INET},
    };
    for (const Case& c : cases) {
        auto a = SockAddr::Parse(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->Family(), c.family) << c.text;
        EXPECT_EQ(a->Text(), c.printed) << c.text;
        EXPECT_EQ(a->Port(), 0) << c.text;
    }
}

// Brackets are taken only around IPv6 alone, and a port belongs to SplitHostPort, not here. Spaces
// are refused, as are scopes on IPv4, scopes naming no interface, empty scopes and scope numbers
// too large to hold.
TEST(SockAddr, RefusesWhatIsNoAddress) {
    const char* bad[] = {
        "",           "[]",          "[192.0.2.1]",   "1.2.3",        "1.2.3.4.5",
        "256.1.1.1",  "a.b.c.d",     "example.org",   "[::1",         "::1]",
        "1::2::3",    "12345::",     "g::1",          "[::1]:80",     "::1 ",
        " ::1",       "192.0.2.1%lo", "::1%no-such-if0", "::1%",        "1:2:3:4:5:6:7:8:9",
        "[[::1]]",    "::1%99999999999",
    };
    for (const char* t : bad)
        EXPECT_FALSE(SockAddr::Parse(t)) << "'" << t << "'";
    // The system's parsers stop at a NUL; ours does not read past it as valid.
    EXPECT_FALSE(SockAddr::Parse(std::string_view("::1\0x", 5)));
    // A NUL inside the view's length makes the text invalid, even at the very end.
    EXPECT_FALSE(SockAddr::Parse(std::string_view("127.0.0.1\0", 10)));
}

// The named scope is looked up through the system's interface list. The test needs a loopback
// interface named "lo" and stops if there is none.
TEST(SockAddr, ScopeByNameOrNumberPrintsTheName) {
    const unsigned lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    auto byName = SockAddr::Parse("fe80::1%lo");
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->ScopeId(), lo);
    EXPECT_TRUE(byName->IsLinkLocal());
    EXPECT_EQ(byName->Text(), "fe80::1%lo");
    EXPECT_EQ(byName->HostText(), "[fe80::1%lo]");
    // A numeric scope inside brackets gives the same address as the named one, and the name is
    // what gets printed.
    auto byNumber = SockAddr::Parse("[fe80::1%" + std::to_string(lo) + "]");
    ASSERT_TRUE(byNumber);
    EXPECT_TRUE(*byNumber == *byName);
    // An index without an interface prints as the number.
    in6_addr a{};
    ::inet_pton(AF_INET6, "fe80::2", &a);
    EXPECT_EQ(SockAddr::V6(a, 0, 4000000).Text(), "fe80::2%4000000");
}

TEST(SockAddr, PortsBracketsAndMappedAddresses) {
    SockAddr v6 = *SockAddr::Parse("2001:db8::1");
    v6.SetPort(8080);
    EXPECT_EQ(v6.TextWithPort(), "[2001:db8::1]:8080");
    EXPECT_EQ(v6.Size(), socklen_t(sizeof(sockaddr_in6)));
    // V4 takes the address in network order; the expected text confirms which host it is. Size
    // follows the family's sockaddr struct.
    SockAddr v4 = SockAddr::V4(htonl(0xC0000201), 25);
    EXPECT_EQ(v4.TextWithPort(), "192.0.2.1:25");
    EXPECT_EQ(v4.HostText(), "192.0.2.1");
    EXPECT_EQ(v4.Size(), socklen_t(sizeof(sockaddr_in)));

    // Mapped keeps the port and only changes the family. So == tells the two apart, while SameHost
    // compares the host across the mapping.
    const SockAddr mapped = v4.Mapped();
    EXPECT_TRUE(mapped.IsV6());
    EXPECT_TRUE(mapped.IsV4Mapped());
    EXPECT_EQ(mapped.Port(), 25);
    EXPECT_EQ(mapped.Text(), "192.0.2.1");
    EXPECT_EQ(mapped.HostText(), "192.0.2.1"); // no brackets: it reads as IPv4
    EXPECT_EQ(mapped.V4Addr(), v4.V4Addr());
    EXPECT_TRUE(mapped.Unmapped() == v4);
    EXPECT_TRUE(mapped.SameHost(v4));
    EXPECT_FALSE(mapped == v4);
    EXPECT_FALSE(v6.SameHost(v4));

    EXPECT_TRUE(SockAddr::Any(AF_INET6).IsAny());
    EXPECT_TRUE(SockAddr::Any(AF_INET).IsAny());
    EXPECT_TRUE(SockAddr::Parse("::1")->IsLoopback());
    EXPECT_TRUE(SockAddr::Parse("127.0.0.2")->IsLoopback());
    EXPECT_TRUE(SockAddr::Parse("::ffff:127.0.0.1")->IsLoopback());
    // A default address is invalid and prints as an empty text.
    EXPECT_FALSE(SockAddr().Valid());
    EXPECT_EQ(SockAddr().Text(), "");
}

TEST(SockAddr, TakesWhatTheSystemFilledIn) {
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(443);
    ::inet_pton(AF_INET6, "2001:db8::5", &s6.sin6_addr);
    // The length the system reported is checked against the family. A sockaddr_in6 cut to
    // sockaddr_in size, or any family other than IPv4 or IPv6, gives no address.
    SockAddr a(reinterpret_cast<sockaddr*>(&s6), sizeof s6);
    EXPECT_EQ(a.TextWithPort(), "[2001:db8::5]:443");
    // Too short for its family, or another family: no address.
    EXPECT_FALSE(SockAddr(reinterpret_cast<sockaddr*>(&s6), sizeof(sockaddr_in)).Valid());
    sockaddr un{};
    un.sa_family = AF_UNIX;
    EXPECT_FALSE(SockAddr(&un, sizeof un).Valid());
    SockAddr b;
    *reinterpret_cast<sockaddr_in6*>(b.Raw()) = s6;
    b.Adopt(sizeof s6);
    EXPECT_TRUE(b == a);
    b.Adopt(4);
    EXPECT_FALSE(b.Valid());
}

// An IPv6 host needs brackets to carry a port; without them a text with several colons is all
// host. After the closing bracket only a colon may follow, and a colon with nothing after it gives
// an empty port.
TEST(SplitHostPort, Table) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        const char* port;
    } cases[] = {
        {"[::1]:8080", true, "::1", "8080"},
        {"[::1]", true, "::1", ""},
        {"::1", true, "::1", ""},
        {"2001:db8::1", true, "2001:db8::1", ""},
        {"[fe80::1%eth0]:21", true, "fe80::1%eth0", "21"},
        {"host.example:21", true, "host.example", "21"},
        {"127.0.0.1:1080", true, "127.0.0.1", "1080"},
        {"host", true, "host", ""},
        {"host:", true, "host", ""},
        {"[::1", false, "", ""},
        {"[::1]x", false, "", ""},
        {"[::1]8080", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string host, port;
        EXPECT_EQ(SplitHostPort(c.text, host, port), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    // Brackets are added only to IPv6 text that has none; names and IPv4 stay as given.
    EXPECT_EQ(BracketHost("::1"), "[::1]");
    EXPECT_EQ(BracketHost("[::1]"), "[::1]");
    EXPECT_EQ(BracketHost("example.org"), "example.org");
    EXPECT_EQ(BracketHost("192.0.2.1"), "192.0.2.1");
}
