/*
 * Keeps the process-wide socket library state and converts address, port and protocol texts to
 * numbers. One mutex guards a started flag, a count of live users and the two requested version
 * bytes. The library is marked started by its first user and stopped when the count drops below
 * one. The conversion functions hold a LibraryUse only while they need the library, and throw
 * ESocketException (with the error number where there is one) when a text cannot be converted.
 */
#include "net/WSocketLib.h"

#include "base/Text.h"
#include "platform/AsyncLookup.h"
#include "platform/ServiceNames.h"
#include "platform/SocketErrors.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sys/utsname.h>
#include <unistd.h>

namespace qordex {

// ---- library bookkeeping ---------------------------------------------------

namespace {

// Guards the library state and the live count.
std::mutex g_libLock;
// Started state and user count change together under g_libLock; the version bytes may change only
// while this is false.
bool g_loaded = false;
int g_liveCount = 0;
std::uint8_t g_reqVerLow = 1;
std::uint8_t g_reqVerHigh = 1;

constexpr const char* kLibraryName = "wsock32.dll";

// Builds a message from one string and one number; text longer than the 511-character buffer is
// cut off rather than overrun.
std::string Format(const char* fmt, const std::string& s, int n) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, s.c_str(), n);
    return buf;
}

// Starts the library (under the lock).  The version word must name a
// version that exists: major 1 or 2.
void LoadLibraryLocked() {
    if (g_loaded)
        return;
    // Only the low byte is checked: outside 1 to 2 the start fails with WSAVERNOTSUPPORTED and
    // g_loaded stays false, so the next call tries again.
    if (g_reqVerLow < 1 || g_reqVerLow > 2)
        throw ESocketException(Format("%s: WSAStartup error #%d", kLibraryName, WSAVERNOTSUPPORTED),
                               WSAVERNOTSUPPORTED);
    g_loaded = true;
}

// A library function keeps the library started for the length of its call;
// without a live socket it stops again afterwards.
struct LibraryUse {
    // If the start throws, the count is never raised and the destructor does not run, so a failed
    // start leaves the count unchanged.
    LibraryUse() {
        std::lock_guard lock(g_libLock);
        LoadLibraryLocked();
        ++g_liveCount;
    }
    ~LibraryUse() { WSocketRemoveLiveSocket(); }
};

// Skips leading spaces and looks at the first other character; an all-space text counts as no
// digit.
bool StartsWithDigit(const std::string& s) {
    for (char c : s) {
        if (c == ' ')
            continue;
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    }
    return false;
}

// Leading decimal number after optional spaces ("80x" is 80); saturates
// instead of overflowing.
long LeadingNumber(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    long v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        // Capping at 10000000 keeps the value far below overflow and still above every valid port,
        // so "99999999999" reaches the port check as 10000000 and is rejected.
        v = v * 10 + (s[i] - '0');
        if (v > 10000000)
            v = 10000000;
    }
    return v;
}

} // namespace

void WSocketLoadLibrary() {
    std::lock_guard lock(g_libLock);
    LoadLibraryLocked();
}

void WSocketAddLiveSocket() {
    std::lock_guard lock(g_libLock);
    ++g_liveCount;
}

void WSocketRemoveLiveSocket() {
    std::lock_guard lock(g_libLock);
    // The test is "below one" rather than "equal to zero", so even a count pushed under zero marks
    // the library stopped.
    if (--g_liveCount < 1)
        g_loaded = false; // the library stops with its last user
}

int WSocketLiveCount() {
    std::lock_guard lock(g_libLock);
    return g_liveCount;
}

bool WSocketLibraryLoaded() {
    std::lock_guard lock(g_libLock);
    return g_loaded;
}

std::uint8_t WSocketReqVerLow() {
    std::lock_guard lock(g_libLock);
    return g_reqVerLow;
}

std::uint8_t WSocketReqVerHigh() {
    std::lock_guard lock(g_libLock);
    return g_reqVerHigh;
}

namespace {

// The requested version can only change while the library is not running.
bool SetVersionByte(std::uint8_t& slot, std::uint8_t v) {
    std::lock_guard lock(g_libLock);
    // Setting the value already in force is accepted while the library runs; only a real change is
    // refused.
    if (g_loaded && v != slot)
        return false;
    slot = v;
    return true;
}

} // namespace

bool WSocketSetReqVerLow(std::uint8_t v) {
    return SetVersionByte(g_reqVerLow, v);
}

bool WSocketSetReqVerHigh(std::uint8_t v) {
    return SetVersionByte(g_reqVerHigh, v);
}

// ---- text conversions --------------------------------------------------------

bool WSocketIsNumericAddr(const std::string& s) {
    std::size_t i = 0, n = s.size();
    while (i < n && s[i] == ' ')
        ++i;
    // A leading dot is refused here; a dot later on must be followed by a digit, so "1..2.3" and a
    // trailing "1.2.3." also fail.
    if (i < n && s[i] == '.')
        return false;
    int dots = 0;
    long num = 0;
    while (i < n) {
        char c = s[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            // Capping at 100000 keeps long digit runs from overflowing while still failing the
            // below-256 test.
            num = std::min(num * 10 + (c - '0'), 100000L);
            ++i;
        } else if (c == '.') {
            ++dots;
            if (dots > 3 || num >= 256 || i + 1 >= n ||
                !std::isdigit(static_cast<unsigned char>(s[i + 1])))
                return false;
            num = 0;
            ++i;
        } else {
            while (i < n && s[i] == ' ')
                ++i;
            if (i >= n)
                break;
            return false;
        }
    }
    return dots == 3 && num < 256;
}

int SocketFamilyToAf(TSocketFamily family) {
    switch (family) {
    case sfIPv4:
        return AF_INET;
    case sfIPv6:
        return AF_INET6;
    default:
        return AF_UNSPEC;
    }
}

std::uint32_t WSocketResolveHost(const std::string& host) {
    if (host.empty() || host.size() > 256)
        throw ESocketException("WSocketResolveHost: '" + host + "' Invalid Hostname.");
    LibraryUse use;
    std::string t = Trim(host);
    if (WSocketIsNumericAddr(t)) {
        std::uint32_t a = ::inet_addr(t.c_str());
        // inet_addr also returns INADDR_NONE for the broadcast address, so that one text is let
        // through as a valid result.
        if (a == INADDR_NONE && t != "255.255.255.255")
            throw ESocketException("WSocketResolveHost: '" + host + "' Invalid IP address.");
        return a;
    }
    if (WSocketIsNumericAddr6(t))
        throw ESocketException("WSocketResolveHost: '" + host + "' Invalid IPv4 address.");
    // A name is looked up with a blocking call for IPv4 only; a success with no addresses is
    // reported as WSANO_DATA. The first address is returned in network order.
    LookupResult r = ResolveHostBlocking(t, AF_INET);
    if (r.error != 0 || r.addrs.empty()) {
        int err = r.error ? r.error : WSANO_DATA;
        throw ESocketException(
            Format("WSocketResolveHost: Cannot convert host address '%s', Error #%d", host, err),
            err);
    }
    return r.addrs.front().V4Addr();
}

std::vector<SockAddr> WSocketResolveHostAddrs(const std::string& host, TSocketFamily family) {
    if (host.empty() || host.size() > 256)
        throw ESocketException("WSocketResolveHost: '" + host + "' Invalid Hostname.");
    LibraryUse use;
    const std::string t = Trim(host);
    if (WSocketIsNumericAddr(t)) {
        if (family == sfIPv6)
            throw ESocketException("WSocketResolveHost: '" + host + "' Invalid IPv6 address.");
        // A dotted IPv4 text goes through WSocketResolveHost, which takes a second LibraryUse; the
        // count goes up and down in pairs.
        return {SockAddr::V4(WSocketResolveHost(t))};
    }
    if (LooksLikeIPv6(t)) {
        auto a = SockAddr::Parse(t);
        if (!a || !a->IsV6())
            throw ESocketException("WSocketResolveHost: '" + host + "' Invalid IP address.");
        if (family == sfIPv4)
            throw ESocketException("WSocketResolveHost: '" + host + "' Invalid IPv4 address.");
        return {*a};
    }
    LookupResult r = ResolveHostBlocking(t, SocketFamilyToAf(family));
    if (r.error != 0 || r.addrs.empty()) {
        int err = r.error ? r.error : WSANO_DATA;
        throw ESocketException(
            Format("WSocketResolveHost: Cannot convert host address '%s', Error #%d", host, err),
            err);
    }
    return r.addrs;
}

bool WSocketIsNumericAddr6(const std::string& text) {
    const std::string t = Trim(text);
    if (!LooksLikeIPv6(t))
        return false;
    auto a = SockAddr::Parse(t);
    return a && a->IsV6();
}

int WSocketResolvePort(const std::string& port, const std::string& proto) {
    if (port.empty() || port.size() >= 32)
        throw ESocketException("WSocketResolvePort: Invalid Port.");
    if (proto.empty() || proto.size() >= 32)
        throw ESocketException("WSocketResolvePort: Invalid Proto.");
    // A numeric port never starts the library: "80x" gives 80, and "70000" is refused rather than
    // wrapped to 4464.
    if (StartsWithDigit(port)) {
        long v = LeadingNumber(port);
        // A number beyond the 16-bit range would silently become another port.
        if (v > 65535)
            throw ESocketException("WSocketResolvePort: Invalid Port.");
        return int(v);
    }
    // Only a service name such as "http" needs the library; both texts are trimmed before the
    // lookup.
    LibraryUse use;
    if (auto p = LookupServicePort(Trim(port), Trim(proto)))
        return *p;
    throw ESocketException(
        Format("WSocketResolvePort: Cannot convert port '%s', Error #%d", port, WSANO_DATA),
        WSANO_DATA);
}

int WSocketResolveProto(const std::string& proto) {
    if (proto.empty() || proto.size() >= 32)
        throw ESocketException("WSocketResolveProto: Invalid Protocol.");
    if (StartsWithDigit(proto))
        return int(std::min(LeadingNumber(proto), 255L));
    // The three common names are matched case-insensitively without the library; any other name
    // goes to the system's protocol table.
    std::string p = AsciiLower(Trim(proto));
    if (p == "tcp")
        return 6;
    if (p == "udp")
        return 17;
    if (p == "raw")
        return 255;
    LibraryUse use;
    if (auto n = LookupProtocolNumber(p))
        return *n;
    throw ESocketException(
        Format("WSocketResolveProto: Cannot convert protocol '%s', Error #%d", proto, WSANO_DATA),
        WSANO_DATA);
}

std::string GetLocalHostName() {
    LibraryUse use;
    char buf[64] = {};
    if (::gethostname(buf, sizeof buf) != 0)
        throw ESocketException("Winsock.GetHostName failed", ErrnoToWsa(errno));
    // gethostname need not terminate a name it had to truncate, so the last byte is forced to
    // zero.
    buf[sizeof buf - 1] = 0;
    return buf;
}

std::uint16_t WSocket_htons(std::uint16_t v) {
    return htons(v);
}
std::uint16_t WSocket_ntohs(std::uint16_t v) {
    return ntohs(v);
}
std::uint32_t WSocket_htonl(std::uint32_t v) {
    return htonl(v);
}
std::uint32_t WSocket_ntohl(std::uint32_t v) {
    return ntohl(v);
}

std::uint32_t WSocket_inet_addr(const std::string& text) {
    LibraryUse use;
    return ::inet_addr(text.c_str());
}

std::string WSocket_inet_ntoa(std::uint32_t a) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr ia{};
    ia.s_addr = a;
    ::inet_ntop(AF_INET, &ia, buf, sizeof buf);
    return buf;
}

std::optional<SockAddr> WSocket_inet_pton(const std::string& text) {
    return SockAddr::Parse(Trim(text));
}

std::string WSocket_inet_ntop(const SockAddr& addr) {
    return addr.Text();
}

void GetWinsockInfo(TWSADATA& info) {
    LibraryUse use;
    {
        std::lock_guard lock(g_libLock);
        // The reported version word puts the high byte above the low byte, so the defaults 1 and 1
        // give 0x0101.
        info.wVersion = std::uint16_t(g_reqVerHigh << 8 | g_reqVerLow);
        info.wHighVersion = 0x0202;
        utsname u{};
        std::string platform = "Linux";
        // If uname fails, the description falls back to the bare platform name.
        if (::uname(&u) == 0)
            platform = std::string(u.sysname) + " " + u.release;
        info.szDescription = "Qordex sockets on " + platform + " (BSD sockets)";
        info.szSystemStatus = "Running";
        info.iMaxSockets = 0xFFFF;
        info.iMaxUdpDg = 65507;
    }
}

} // namespace qordex
