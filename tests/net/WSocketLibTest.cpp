// The socket library's own functions: conversions, error texts, the send
// buffer block and the library bookkeeping.

#include "net/WSockBuf.h"
#include "net/WSocket.h"
#include "platform/ServiceNames.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

using namespace qordex;

namespace {

// Runs fn and returns the text of the ESocketException it throws, or the marker "(no exception)"
// when it returns normally, so an expected error text also fails the check if nothing was thrown;
// exceptions of other types propagate and fail the test.
std::string ErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ESocketException& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace

// Surrounding spaces are accepted, but an empty field, a leading or trailing dot, three or five
// parts, an octet above 255, trailing characters or a field too long for any integer each make the
// text non-numeric.
TEST(WSocketIsNumericAddr, Table) {
    struct Case {
        const char* text;
        bool numeric;
    } cases[] = {
        {"1.2.3.4", true},         {"  1.2.3.4  ", true},
        {"255.255.255.255", true}, {"0.0.0.0", true},
        {"1.2.3", false},          {"1..2.3", false},
        {".1.2.3", false},         {"1.2.3.256", false},
        {"1.2.3.4.", false},       {"1.2.3.4.5", false},
        {"256.1.1.1", false},      {"a.b.c.d", false},
        {"1.2.3.4x", false},       {"", false},
        {"1.2.3.4 x", false},      {"99999999999999999999.1.1.1", false},
    };
    // The text is printed between quotes so that the cases with spaces and the empty one can be
    // told apart in a failure.
    for (const Case& c : cases)
        EXPECT_EQ(WSocketIsNumericAddr(c.text), c.numeric) << "'" << c.text << "'";
}

TEST(WSocketResolvePort, NumbersNamesAndLimits) {
    // Only the leading digits are read and the rest is ignored, so "80abc" resolves to 80; 0 and
    // 65535 are the two ends of the accepted range.
    EXPECT_EQ(WSocketResolvePort("80abc", "tcp"), 80);
    EXPECT_EQ(WSocketResolvePort("0", "tcp"), 0);
    EXPECT_EQ(WSocketResolvePort("65535", "tcp"), 65535);
    // Names come from the system database or the built-in fallback, in any case.
    struct Case {
        const char* name;
        int port;
    } names[] = {{"ftp", 21},     {"ftp-data", 20}, {"smtp", 25},  {"SMTP", 25},  {"time", 37},
                 {"daytime", 13}, {"http", 80},     {"pop3", 110}, {"whois", 43}, {"domain", 53}};
    // Service names are matched regardless of case: "SMTP" gives 25 as "smtp" does.
    for (const Case& c : names)
        EXPECT_EQ(WSocketResolvePort(c.name, "tcp"), c.port) << c.name;
    // The protocol argument selects the database entry, here the UDP one.
    EXPECT_EQ(WSocketResolvePort("time", "udp"), 37);
}

// BuiltInServicePort returns an optional: a value for a known name in any case ("HTTP" gives 80),
// and no value for a name it lacks.
TEST(ServiceNames, BuiltInFallbackCoversTheNamesTheToolsUse) {
    // Used when the system has no services database.
    struct Case {
        const char* name;
        int port;
    } cases[] = {{"ftp", 21},  {"ftp-data", 20}, {"smtp", 25},  {"time", 37},  {"daytime", 13},
                 {"HTTP", 80}, {"pop3", 110},    {"whois", 43}, {"domain", 53}};
    for (const Case& c : cases)
        EXPECT_EQ(BuiltInServicePort(c.name), c.port) << c.name;
    EXPECT_FALSE(BuiltInServicePort("gopher").has_value());
}

// Every malformed number gives the same "Invalid Port." text, whether it is too large, overflowing
// or empty.
TEST(WSocketResolvePort, Errors) {
    // A number above 65535 would be truncated into some other port.
    EXPECT_EQ(ErrorOf([] { WSocketResolvePort("65536", "tcp"); }),
              "WSocketResolvePort: Invalid Port.");
    EXPECT_EQ(ErrorOf([] { WSocketResolvePort("99999999999999999999", "tcp"); }),
              "WSocketResolvePort: Invalid Port.");
    EXPECT_EQ(ErrorOf([] { WSocketResolvePort("", "tcp"); }), "WSocketResolvePort: Invalid Port.");
    // Thirty-two digits cannot fit any integer type, so this checks that overflow is refused
    // rather than wrapped.
    EXPECT_EQ(ErrorOf([] { WSocketResolvePort(std::string(32, '1'), "tcp"); }),
              "WSocketResolvePort: Invalid Port.");
    // An empty protocol is refused before the port is looked at, even though "80" is a valid
    // number.
    EXPECT_EQ(ErrorOf([] { WSocketResolvePort("80", ""); }), "WSocketResolvePort: Invalid Proto.");
    // An unknown name is reported with the name quoted and the numeric code 11004.
    EXPECT_EQ(ErrorOf([] { WSocketResolvePort("nosuchservice", "tcp"); }),
              "WSocketResolvePort: Cannot convert port 'nosuchservice', Error #11004");
}

// Names ignore case and surrounding spaces; numeric text is read by its leading digits, so "6x"
// gives 6 and "17" gives 17.
TEST(WSocketResolveProto, Table) {
    EXPECT_EQ(WSocketResolveProto("TCP"), 6);
    EXPECT_EQ(WSocketResolveProto(" udp "), 17);
    EXPECT_EQ(WSocketResolveProto("raw"), 255);
    EXPECT_EQ(WSocketResolveProto("17"), 17);
    EXPECT_EQ(WSocketResolveProto("6x"), 6);
    EXPECT_EQ(WSocketResolveProto("icmp"), 1);
    EXPECT_EQ(ErrorOf([] { WSocketResolveProto(""); }), "WSocketResolveProto: Invalid Protocol.");
    EXPECT_EQ(ErrorOf([] { WSocketResolveProto("nosuchproto"); }),
              "WSocketResolveProto: Cannot convert protocol 'nosuchproto', Error #11004");
}

TEST(WSocketResolveHost, NumericNamesAndErrors) {
    EXPECT_EQ(WSocketResolveHost(" 10.0.0.1 "), inet_addr("10.0.0.1"));
    // The all-ones address is returned as an address and not taken as a failure.
    EXPECT_EQ(WSocketResolveHost("255.255.255.255"), 0xFFFFFFFFu);
    // The result is compared with inet_addr, so the value is in network byte order.
    EXPECT_EQ(WSocketResolveHost("localhost"), inet_addr("127.0.0.1"));
    EXPECT_EQ(ErrorOf([] { WSocketResolveHost(""); }), "WSocketResolveHost: '' Invalid Hostname.");
    // A 257-character name is refused, and the message quotes the whole name.
    std::string longName(257, 'a');
    EXPECT_EQ(ErrorOf([&] { WSocketResolveHost(longName); }),
              "WSocketResolveHost: '" + longName + "' Invalid Hostname.");
}

TEST(WSocketResolveHostAddrs, LiteralsOfBothFamiliesAndNames) {
    // Brackets and surrounding spaces are stripped from an IPv6 literal, and a literal yields
    // exactly one address.
    auto v6 = WSocketResolveHostAddrs(" [::1] ", sfAny);
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(v6[0].Text(), "::1");
    // The text form is printed in lowercase with the zero run compressed.
    EXPECT_EQ(WSocketResolveHostAddrs("2001:DB8::1", sfIPv6)[0].Text(), "2001:db8::1");
    auto v4 = WSocketResolveHostAddrs("10.0.0.1", sfAny);
    ASSERT_EQ(v4.size(), 1u);
    EXPECT_TRUE(v4[0].IsV4()); // "any" keeps an IPv4 literal IPv4
    EXPECT_EQ(WSocketResolveHostAddrs("255.255.255.255", sfIPv4)[0].V4Addr(), 0xFFFFFFFFu);
    // Asking for IPv4 keeps only IPv4 results for a name.
    for (const SockAddr& a : WSocketResolveHostAddrs("localhost", sfIPv4))
        EXPECT_TRUE(a.IsV4()) << a.Text();

    // A literal of the wrong family is refused with a message naming the family asked for; sfAny
    // gives the generic "Invalid IP address." text.
    EXPECT_EQ(ErrorOf([] { WSocketResolveHostAddrs("127.0.0.1", sfIPv6); }),
              "WSocketResolveHost: '127.0.0.1' Invalid IPv6 address.");
    EXPECT_EQ(ErrorOf([] { WSocketResolveHostAddrs("::1", sfIPv4); }),
              "WSocketResolveHost: '::1' Invalid IPv4 address.");
    EXPECT_EQ(ErrorOf([] { WSocketResolveHostAddrs("1::2::3", sfAny); }),
              "WSocketResolveHost: '1::2::3' Invalid IP address.");
    EXPECT_EQ(ErrorOf([] { WSocketResolveHostAddrs("", sfAny); }),
              "WSocketResolveHost: '' Invalid Hostname.");
    // The IPv4-only conversion refuses an IPv6 literal instead of looking it up.
    EXPECT_EQ(ErrorOf([] { WSocketResolveHost("::1"); }),
              "WSocketResolveHost: '::1' Invalid IPv4 address.");
}

// Each literal is parsed and printed back; an IPv4-mapped IPv6 address prints in dotted form, and
// brackets and spaces are stripped before parsing.
TEST(WSocketAddressConversions, BothFamiliesBothWays) {
    struct Case {
        const char* text;
        bool v6;
        const char* printed;
    } cases[] = {
        {"::1", true, "::1"},
        {" [2001:db8:0:0:0:0:0:1] ", true, "2001:db8::1"},
        {"::ffff:10.1.2.3", true, "10.1.2.3"},
        {"10.1.2.3", false, "10.1.2.3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WSocketIsNumericAddr6(c.text), c.v6) << c.text;
        auto a = WSocket_inet_pton(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(WSocket_inet_ntop(*a), c.printed) << c.text;
    }
    // WSocket_inet_pton gives an empty result for a host name, and the IPv6 test refuses both
    // names and dotted IPv4 text.
    EXPECT_FALSE(WSocket_inet_pton("example.org"));
    EXPECT_FALSE(WSocketIsNumericAddr6("example.org"));
    EXPECT_FALSE(WSocketIsNumericAddr6("1.2.3.4"));
    // The dotted-address test stays IPv4 only.
    EXPECT_FALSE(WSocketIsNumericAddr("::1"));
}

// Known numeric codes map to fixed texts, 0 maps to "No Error", and an unknown code gets the
// general fallback text.
TEST(WSocketErrorText, KnownAndUnknown) {
    EXPECT_EQ(WSocketErrorText(10061), "Connection refused");
    EXPECT_EQ(WSocketErrorText(10057), "Socket is not connected");
    EXPECT_EQ(WSocketErrorText(0), "No Error");
    EXPECT_EQ(WSocketErrorText(11001), "Host not found");
    EXPECT_EQ(WSocketErrorText(12345), "Not a WinSock error");
}

TEST(GetLocalHostName, MatchesTheSystem) {
    char buf[256] = {};
    gethostname(buf, sizeof buf);
    // The library's name is the system's, cut to at most 63 characters.
    EXPECT_EQ(GetLocalHostName(), std::string(buf).substr(0, 63));
}

// A 10-byte buffer: Write accepts only what fits and returns that count, Peek gives the unread
// bytes and their length, Remove returns how many it actually dropped.
TEST(TBuffer, WritePeekRemove) {
    TBuffer b(10);
    EXPECT_EQ(b.Write("abcdefgh", 8), 8);
    EXPECT_EQ(b.Write("XYZ", 3), 2); // only what fits
    EXPECT_EQ(b.Write("Q", 1), 0);   // full
    int len = 0;
    const char* p = b.Peek(len);
    ASSERT_EQ(len, 10);
    EXPECT_EQ(std::string(p, 10), "abcdefghXY");
    EXPECT_EQ(b.Remove(4), 4);
    p = b.Peek(len);
    EXPECT_EQ(std::string(p, std::size_t(len)), "efghXY");
    // Remove is clamped to the unread count: asking for 100 with 6 left removes 6.
    EXPECT_EQ(b.Remove(100), 6); // never more than is unread
    // With nothing unread Peek returns nullptr and sets the length to 0.
    EXPECT_EQ(b.Peek(len), nullptr);
    EXPECT_EQ(len, 0);
    // Emptied: refilled from its start.
    EXPECT_EQ(b.Write("0123456789", 10), 10);
}

// A size of 0 selects the default of 1514 bytes; growing a buffer that holds data keeps its unread
// bytes in front of what is written next.
TEST(TBuffer, SizesAndResize) {
    TBuffer d(0);
    EXPECT_EQ(d.BufSize(), 1514);
    TBuffer b(4);
    b.Write("abcd", 4);
    b.SetBufSize(8);
    EXPECT_EQ(b.Write("efgh", 4), 4);
    int len = 0;
    const char* p = b.Peek(len);
    EXPECT_EQ(std::string(p, std::size_t(len)), "abcdefgh");
}

// Counts live sockets and checks that the library starts at the first Connect, not at
// construction, and stops when the last socket is destroyed.
TEST(SocketLibrary, StartsOnUseAndStopsWithTheLastSocket) {
    ASSERT_EQ(WSocketLiveCount(), 0) << "another test leaked a socket";
    {
        TWSocket s;
        EXPECT_EQ(WSocketLiveCount(), 1);
        EXPECT_FALSE(WSocketLibraryLoaded()) << "construction does not start the library";
        // Before the start the requested version may change, for all sockets.
        s.SetReqVerHigh(2);
        // The requested version is shared: a socket made after the change already reports the new
        // value.
        TWSocket other;
        EXPECT_EQ(other.ReqVerHigh(), 2);
        s.SetReqVerHigh(1);
        s.SetProto("udp");
        s.SetAddr("127.0.0.1");
        s.SetPort("9");
        // A UDP connect needs no listener, so it serves only to start the library.
        s.Connect();
        EXPECT_TRUE(WSocketLibraryLoaded());
        // Now it is refused, unless the value does not change.
        EXPECT_NO_THROW(s.SetReqVerLow(1));
        try {
            // Once started, a different version is refused with an exception and the old value
            // stays; setting the same value again is accepted.
            s.SetReqVerLow(2);
            ADD_FAILURE() << "no exception";
        } catch (const ESocketException& e) {
            EXPECT_NE(std::string(e.what()).find(
                          "in function SetReqVerLow: WinSock version can't be changed now"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(s.ReqVerLow(), 1);
    }
    // Leaving the scope destroyed both sockets, which brings the count to zero and unloads the
    // library.
    EXPECT_EQ(WSocketLiveCount(), 0);
    EXPECT_FALSE(WSocketLibraryLoaded());
    TWSocket again;
    // With nothing loaded, any version may be set again.
    again.SetReqVerLow(2); // allowed again: nothing is loaded
    again.SetReqVerLow(1);
}

TEST(SocketLibrary, WinsockInfoNamesThePlatform) {
    TWSADATA info;
    GetWinsockInfo(info);
    EXPECT_NE(info.szDescription.find("Linux"), std::string::npos) << info.szDescription;
    // GetWinsockInfo reports the platform in its description and the fixed version 0x0101.
    EXPECT_EQ(info.wVersion, 0x0101);
    // The call starts the library only for as long as it needs, since no socket outlives it.
    EXPECT_FALSE(WSocketLibraryLoaded()) << "no socket lives, so the library stops again";
}
