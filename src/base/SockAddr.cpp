/*
 * Wraps a sockaddr_storage that holds an IPv4 address, an IPv6 address, or neither. A SockAddr is
 * built from a system address, from V4/V6/Any, or by Parse from text. Accessors treat an
 * IPv4-mapped IPv6 address as IPv4 for the address, the loopback test and the text form. IPv4
 * addresses are passed and returned in network byte order; ports are in host order. The free
 * functions format IPv6 per RFC 5952 and split or bracket host:port text.
 */
#include "base/SockAddr.h"

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>

namespace qordex {

namespace {

// A plain reinterpretation of the storage; callers check the family first.
const sockaddr_in& In4(const sockaddr_storage& ss) {
    return reinterpret_cast<const sockaddr_in&>(ss);
}
sockaddr_in& In4(sockaddr_storage& ss) {
    return reinterpret_cast<sockaddr_in&>(ss);
}
const sockaddr_in6& In6(const sockaddr_storage& ss) {
    return reinterpret_cast<const sockaddr_in6&>(ss);
}
sockaddr_in6& In6(sockaddr_storage& ss) {
    return reinterpret_cast<sockaddr_in6&>(ss);
}

bool IsMapped(const in6_addr& a) {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

// The last four bytes, copied with memcpy so no alignment is assumed; they stay in network order.
std::uint32_t MappedV4(const in6_addr& a) {
    std::uint32_t v;
    std::memcpy(&v, a.s6_addr + 12, 4);
    return v;
}

// The interface of a "%scope" suffix: a number, or a name the system knows.
std::optional<std::uint32_t> ParseScope(std::string_view s) {
    // IF_NAMESIZE counts the terminating NUL, so a name that long cannot fit.
    if (s.empty() || s.size() >= IF_NAMESIZE)
        return std::nullopt;
    bool digits = true;
    for (char c : s)
        digits = digits && c >= '0' && c <= '9';
    if (digits) {
        // Ten digits fit in unsigned long long with room to spare; the check below then refuses
        // values past 32 bits, for example 4294967296.
        if (s.size() > 10)
            return std::nullopt;
        unsigned long long v = 0;
        for (char c : s)
            v = v * 10 + unsigned(c - '0');
        if (v > 0xFFFFFFFFull)
            return std::nullopt;
        return std::uint32_t(v);
    }
    const std::string name(s);
    // if_nametoindex returns 0 for a name the system does not know.
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0)
        return std::nullopt;
    return index;
}

} // namespace

// The address is copied only when len covers the structure of its family; otherwise nothing is
// copied.
SockAddr::SockAddr(const sockaddr* sa, socklen_t len) {
    if (!sa)
        return;
    if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in)))
        std::memcpy(&ss_, sa, sizeof(sockaddr_in));
    else if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6)))
        std::memcpy(&ss_, sa, sizeof(sockaddr_in6));
}

// addr must already be in network order; port is converted here.
SockAddr SockAddr::V4(std::uint32_t addr, std::uint16_t port) {
    SockAddr a;
    sockaddr_in& s = In4(a.ss_);
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = addr;
    s.sin_port = htons(port);
    return a;
}

SockAddr SockAddr::V6(const in6_addr& addr, std::uint16_t port, std::uint32_t scope) {
    SockAddr a;
    sockaddr_in6& s = In6(a.ss_);
    s.sin6_family = AF_INET6;
    s.sin6_addr = addr;
    s.sin6_port = htons(port);
    s.sin6_scope_id = scope;
    return a;
}

SockAddr SockAddr::Any(int family, std::uint16_t port) {
    if (family == AF_INET6)
        return V6(in6addr_any, port);
    return V4(htonl(INADDR_ANY), port);
}

// On success the port is 0 and the scope comes from any "%" suffix. Example: "[fe80::1%2]" gives
// fe80::1 with scope 2.
std::optional<SockAddr> SockAddr::Parse(std::string_view text) {
    // An address cannot be longer than a full IPv6 text with an interface
    // name; anything longer is refused before it is copied.
    if (text.empty() || text.size() > INET6_ADDRSTRLEN + IF_NAMESIZE + 2)
        return std::nullopt;
    // The system's parsers stop at a NUL: "::1\0x" must not read as ::1.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    bool bracketed = false;
    if (text.front() == '[') {
        if (text.size() < 2 || text.back() != ']')
            return std::nullopt;
        text = text.substr(1, text.size() - 2);
        bracketed = true;
    }
    // Brackets left inside, as in "[[::1]]", are refused.
    if (text.find_first_of("[]") != std::string_view::npos)
        return std::nullopt;
    // No colon means IPv4; a scope suffix is refused there.
    if (text.find(':') == std::string_view::npos) {
        // Brackets hold IPv6 addresses only (RFC 3986, section 3.2.2).
        if (bracketed || text.find('%') != std::string_view::npos)
            return std::nullopt;
        const std::string s(text);
        in_addr a{};
        if (::inet_pton(AF_INET, s.c_str(), &a) != 1)
            return std::nullopt;
        return V4(a.s_addr);
    }
    std::uint32_t scope = 0;
    const std::size_t pct = text.find('%');
    if (pct != std::string_view::npos) {
        auto s = ParseScope(text.substr(pct + 1));
        if (!s)
            return std::nullopt;
        scope = *s;
        text = text.substr(0, pct);
    }
    const std::string s(text);
    in6_addr a{};
    if (::inet_pton(AF_INET6, s.c_str(), &a) != 1)
        return std::nullopt;
    return V6(a, 0, scope);
}

bool SockAddr::IsV4Mapped() const {
    return IsV6() && IsMapped(In6(ss_).sin6_addr);
}

bool SockAddr::IsAny() const {
    if (IsV4())
        return In4(ss_).sin_addr.s_addr == htonl(INADDR_ANY);
    if (IsV6())
        return IN6_IS_ADDR_UNSPECIFIED(&In6(ss_).sin6_addr);
    return false;
}

bool SockAddr::IsLoopback() const {
    if (IsV4() || IsV4Mapped())
        return (ntohl(V4Addr()) >> 24) == 127;
    if (IsV6())
        return IN6_IS_ADDR_LOOPBACK(&In6(ss_).sin6_addr);
    return false;
}

bool SockAddr::IsLinkLocal() const {
    if (IsV6())
        return IN6_IS_ADDR_LINKLOCAL(&In6(ss_).sin6_addr);
    if (IsV4())
        return (ntohl(V4Addr()) >> 16) == 0xA9FE; // 169.254/16
    return false;
}

std::uint16_t SockAddr::Port() const {
    if (IsV4())
        return ntohs(In4(ss_).sin_port);
    if (IsV6())
        return ntohs(In6(ss_).sin6_port);
    return 0;
}

void SockAddr::SetPort(std::uint16_t port) {
    if (IsV4())
        In4(ss_).sin_port = htons(port);
    else if (IsV6())
        In6(ss_).sin6_port = htons(port);
}

std::uint32_t SockAddr::V4Addr() const {
    if (IsV4())
        return In4(ss_).sin_addr.s_addr;
    // Returns 0 for IPv6 addresses that are not mapped, and for an empty SockAddr.
    if (IsV4Mapped())
        return MappedV4(In6(ss_).sin6_addr);
    return 0;
}

const in6_addr* SockAddr::V6Addr() const {
    return IsV6() ? &In6(ss_).sin6_addr : nullptr;
}

std::uint32_t SockAddr::ScopeId() const {
    return IsV6() ? In6(ss_).sin6_scope_id : 0;
}

// The port is kept; the result is a plain IPv4 address.
SockAddr SockAddr::Unmapped() const {
    if (!IsV4Mapped())
        return *this;
    return V4(V4Addr(), Port());
}

// Builds ::ffff:a.b.c.d with the same port and a zero scope.
SockAddr SockAddr::Mapped() const {
    if (!IsV4())
        return *this;
    in6_addr a{};
    a.s6_addr[10] = a.s6_addr[11] = 0xff;
    const std::uint32_t v4 = V4Addr();
    std::memcpy(a.s6_addr + 12, &v4, 4);
    return V6(a, Port());
}

std::string SockAddr::Text() const {
    // Mapped addresses print in dotted IPv4 form.
    if (IsV4() || IsV4Mapped()) {
        in_addr a{};
        a.s_addr = V4Addr();
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a, buf, sizeof buf);
        return buf;
    }
    if (!IsV6())
        return {};
    std::string s = FormatIPv6(In6(ss_).sin6_addr);
    if (const std::uint32_t scope = ScopeId()) {
        char name[IF_NAMESIZE] = {};
        s += '%';
        // Falls back to the number when the index names no interface.
        s += ::if_indextoname(scope, name) ? std::string(name) : std::to_string(scope);
    }
    return s;
}

// Only a true IPv6 address is bracketed, so that a ":port" suffix stays unambiguous.
std::string SockAddr::HostText() const {
    if (IsV6() && !IsV4Mapped())
        return "[" + Text() + "]";
    return Text();
}

std::string SockAddr::TextWithPort() const {
    if (!Valid())
        return {};
    return HostText() + ":" + std::to_string(Port());
}

bool SockAddr::SameHost(const SockAddr& other) const {
    const SockAddr a = Unmapped(), b = other.Unmapped();
    if (a.Family() != b.Family())
        return false;
    if (a.IsV4())
        return a.V4Addr() == b.V4Addr();
    if (a.IsV6())
        return std::memcmp(a.V6Addr(), b.V6Addr(), sizeof(in6_addr)) == 0 &&
               a.ScopeId() == b.ScopeId();
    // Two empty addresses count as the same host.
    return true;
}

bool SockAddr::operator==(const SockAddr& other) const {
    return Family() == other.Family() && Port() == other.Port() &&
           (!Valid() || (IsV4() ? V4Addr() == other.V4Addr()
                                : std::memcmp(V6Addr(), other.V6Addr(), sizeof(in6_addr)) == 0 &&
                                      ScopeId() == other.ScopeId()));
}

socklen_t SockAddr::Size() const {
    if (IsV4())
        return sizeof(sockaddr_in);
    if (IsV6())
        return sizeof(sockaddr_in6);
    return 0;
}

// Run after a system call has filled the storage: a length too short for the family, or an unknown
// family, clears the address.
void SockAddr::Adopt(socklen_t len) {
    const int family = Family();
    if ((family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) ||
        (family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))))
        return;
    ss_ = sockaddr_storage{};
}

std::string FormatIPv6(const in6_addr& addr) {
    std::uint16_t g[8];
    for (int i = 0; i < 8; ++i)
        g[i] = std::uint16_t(addr.s6_addr[2 * i] << 8 | addr.s6_addr[2 * i + 1]);
    // RFC 5952, 4.2: the longest run of zero groups, the first of equal
    // ones, and never a single group.
    int bestStart = -1, bestLen = 0;
    // Finds maximal runs of zero groups. For 2001:db8:0:0:1:0:0:1 the runs at 2 and 5 both have
    // length 2; only a longer run replaces the best, so the first is kept and the result is
    // "2001:db8::1:0:0:1".
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0)
            ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    // A lone zero group is written as "0", never as "::".
    if (bestLen < 2)
        bestStart = -1;
    static const char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(39);
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            s += "::";
            // Skips the rest of the run; the loop's ++i steps past it.
            i += bestLen - 1;
            continue;
        }
        // No extra colon is written after "::".
        if (!s.empty() && s.back() != ':')
            s += ':';
        // 4.1: no leading zeros; 4.3: lower case.
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int d = (g[i] >> shift) & 0xF;
            // The last digit is always written, so a zero group prints "0".
            if (d != 0 || started || shift == 0) {
                s += hex[d];
                started = true;
            }
        }
    }
    return s;
}

bool LooksLikeIPv6(std::string_view text) {
    return text.find(':') != std::string_view::npos;
}

// "[::1]:80" gives host "::1" and port "80"; "[::1]x" fails. A single colon splits, so "host:"
// gives an empty port and still returns true. Two or more colons make the whole text the host,
// with no port.
bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
    host.clear();
    port.clear();
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        host = std::string(text.substr(1, close - 1));
        std::string_view rest = text.substr(close + 1);
        if (rest.empty())
            return true;
        if (rest.front() != ':')
            return false;
        port = std::string(rest.substr(1));
        return true;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        host = std::string(text);
        return true;
    }
    if (text.find(':', colon + 1) != std::string_view::npos) {
        host = std::string(text); // a bare IPv6 address: no port
        return true;
    }
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
    return true;
}

// Any text with a colon is wrapped unless it already starts with "[".
std::string BracketHost(std::string_view host) {
    if (LooksLikeIPv6(host) && !(host.size() >= 2 && host.front() == '['))
        return "[" + std::string(host) + "]";
    return std::string(host);
}

} // namespace qordex
