#pragma once
// One socket address, IPv4 or IPv6, kept in a sockaddr_storage, with its
// text both ways: dotted IPv4, IPv6 as RFC 5952 writes it (lower case, the
// longest run of zero groups shortened to "::"), IPv4-mapped IPv6 addresses
// shown as the IPv4 address they carry, link-local ones with "%scope", and
// brackets where a port or a URL follows.  Every layer that handles an
// address hands this type around instead of a 32-bit integer.

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace qordex {

class SockAddr {
public:
    // No address (family AF_UNSPEC).
    SockAddr() = default;
    // A copy of what the system filled in; anything but AF_INET and
    // AF_INET6 (or a length too short for its family) gives no address.
    SockAddr(const sockaddr* sa, socklen_t len);

    // `addr` in network order, `port` in host order.
    static SockAddr V4(std::uint32_t addr, std::uint16_t port = 0);
    static SockAddr V6(const in6_addr& addr, std::uint16_t port = 0, std::uint32_t scope = 0);
    // The wildcard of a family (0.0.0.0 or ::).
    static SockAddr Any(int family, std::uint16_t port = 0);

    // Numeric text only, no name is looked up: a dotted IPv4 address
    // (exactly four decimal parts), or an IPv6 address in any form of
    // RFC 4291 (section 2.2), bare or in brackets, optionally followed by
    // "%" and an interface name or number (RFC 4007, section 11).  Nothing
    // for anything else (an unknown interface name included).
    static std::optional<SockAddr> Parse(std::string_view text);

    int Family() const { return ss_.ss_family; }
    bool Valid() const { return Family() == AF_INET || Family() == AF_INET6; }
    bool IsV4() const { return Family() == AF_INET; }
    bool IsV6() const { return Family() == AF_INET6; }
    // ::ffff:a.b.c.d, how a dual-stack socket sees an IPv4 peer.
    bool IsV4Mapped() const;
    // 0.0.0.0 or ::
    bool IsAny() const;
    bool IsLoopback() const;
    bool IsLinkLocal() const;

    // Host order; 0 without an address.
    std::uint16_t Port() const;
    void SetPort(std::uint16_t port);
    // The IPv4 address in network order, of an IPv4 or IPv4-mapped address;
    // 0 otherwise.
    std::uint32_t V4Addr() const;
    // The IPv6 address; nullptr for IPv4.
    const in6_addr* V6Addr() const;
    std::uint32_t ScopeId() const;

    // The same address as plain IPv4 when it is IPv4-mapped, else itself.
    SockAddr Unmapped() const;
    // An IPv4 address as IPv4-mapped IPv6, for a dual-stack socket; else itself.
    SockAddr Mapped() const;

    // "192.0.2.1", "2001:db8::1", "fe80::1%eth0"; empty without an address.
    std::string Text() const;
    // The host part of a URL or of host:port: IPv6 in brackets.
    std::string HostText() const;
    // "192.0.2.1:80", "[2001:db8::1]:80".
    std::string TextWithPort() const;

    // Same address (IPv4-mapped equal to its IPv4), ports ignored.
    bool SameHost(const SockAddr& other) const;
    // Same family, address, port and scope.
    bool operator==(const SockAddr& other) const;

    const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&ss_); }
    sockaddr* Raw() { return reinterpret_cast<sockaddr*>(&ss_); }
    // The length of the family's record (what bind, connect and sendto take).
    socklen_t Size() const;
    // Room for any address (what accept, recvfrom and getpeername take);
    // call Adopt afterwards.
    static constexpr socklen_t Capacity() { return sizeof(sockaddr_storage); }
    // After the system wrote into Raw(): keeps the address when `len` fits
    // its family, else clears it.
    void Adopt(socklen_t len);

private:
    sockaddr_storage ss_{};
};

// RFC 5952, section 4: the text of an IPv6 address, without a scope.
std::string FormatIPv6(const in6_addr& addr);

// True for a text that can only be an IPv6 literal: it has a colon (host
// names and dotted IPv4 addresses have none).
bool LooksLikeIPv6(std::string_view text);

// Splits "host:port", "[v6]:port", "[v6]", "host" and a bare IPv6 address
// (more than one colon, which leaves no room for a port).  The host comes
// back without brackets; the port is empty when none was given.  False for
// an opened bracket that is not closed, or text after the bracket that is
// not ":port".
bool SplitHostPort(std::string_view text, std::string& host, std::string& port);

// A host for a URL authority or a Host header: an IPv6 literal in
// brackets, anything else as it is.
std::string BracketHost(std::string_view host);

} // namespace qordex
