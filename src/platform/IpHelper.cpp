/*
 * Reads and changes the kernel's IPv4 links, addresses, routes and neighbours over rtnetlink, and
 * reads proc, sysfs and ioctl data such as SNMP counters, socket tables, sysctls, link speed and
 * resolver settings. Each query or change builds an NlRequest, which Transact sends on a new
 * socket; Transact then passes each reply message to a callback, which decodes it with
 * ForEachAttr, ParseRoute and the attribute readers. IPv4 addresses and masks travel as 32-bit
 * values in network order. Errors surface as IpSysError carrying an errno value. The only state
 * shared between calls is the atomic sequence counter inside Transact.
 */
#include "platform/IpHelper.h"

#include "base/Text.h"

// Before the kernel headers, which then leave out what it declares.
#include <net/if.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/ethtool.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qordex::ipsys {

// Keeps the errno value next to the strerror text so callers can test the code; every failure in
// this file surfaces as one, including negated kernel error codes.
IpSysError::IpSysError(int err) : std::runtime_error(std::strerror(err)), err_(err) {}

namespace {

// Largest request we build; every request here carries a few attributes.
constexpr size_t kRequestLimit = 512;
// One receive; the kernel never sends a single datagram larger than this
// when MSG_TRUNC tells us the size first.
constexpr size_t kReceiveLimit = 1 << 20;
// A proc file larger than this is cut (a socket table of ~100k rows).
constexpr size_t kProcFileLimit = 64u << 20;

// Owns one descriptor and closes it when it leaves scope, so every early throw below releases the
// socket or file; a negative value, as from a failed socket() or open(), is held but never closed.
// Copying is deleted so two owners cannot close the same number.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A request under construction: header, family-specific body, attributes.
class NlRequest {
public:
    // The buffer starts as NLMSG_SPACE(bodyLen) zeroed bytes, so padding and unset header fields
    // such as pid and seq are zero; nlmsg_len counts header plus body without trailing padding.
    // Example: a 12-byte rtmsg gives 16 + 12 = 28.
    NlRequest(uint16_t type, uint16_t flags, const void* body, size_t bodyLen) {
        buf_.resize(NLMSG_SPACE(bodyLen));
        auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
        h->nlmsg_type = type;
        h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
        h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodyLen));
        std::memcpy(NLMSG_DATA(h), body, bodyLen);
    }
    // Appends one attribute at the aligned end of the message. Example: after a 28-byte rtmsg
    // request, a 4-byte RTA_DST goes at offset 28 and the length becomes 36. Exceeding
    // kRequestLimit throws EINVAL before anything changes. resize may move the buffer, so a
    // pointer taken from Header() before a call is stale afterwards; Transact takes it only once
    // all attributes are added.
    void Attr(uint16_t type, const void* data, size_t len) {
        size_t off = NLMSG_ALIGN(Header()->nlmsg_len);
        size_t total = off + RTA_SPACE(len);
        if (total > kRequestLimit)
            throw IpSysError(EINVAL);
        buf_.resize(total);
        auto* rta = reinterpret_cast<rtattr*>(buf_.data() + off);
        rta->rta_type = type;
        rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
        std::memcpy(RTA_DATA(rta), data, len);
        // The length ends at the payload, not its padding; the next call re-aligns with
        // NLMSG_ALIGN.
        Header()->nlmsg_len = static_cast<uint32_t>(off + RTA_LENGTH(len));
    }
    void Attr32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
    nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }

private:
    std::vector<char> buf_;
};

// Sends one request and reads the answer: every message of a dump until
// NLMSG_DONE, or the acknowledgement of a change.  Throws the kernel's error.
void Transact(NlRequest& req, const std::function<void(const nlmsghdr*)>& onMessage) {
    // A new socket for each call, bound with port id 0 so the kernel assigns one; replies then
    // arrive only for requests sent on this socket.
    Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.get() < 0)
        throw IpSysError(errno);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) < 0)
        throw IpSysError(errno);
    // Shared by all threads; the atomic increment gives each call its own sequence number, and
    // replies carrying any other number are skipped below.
    static std::atomic<uint32_t> seqCounter{1};
    uint32_t seq = seqCounter++;
    nlmsghdr* h = req.Header();
    h->nlmsg_seq = seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), h, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        throw IpSysError(errno);
    // A dump ends with NLMSG_DONE; any other request ends at its acknowledgement or at a single
    // reply.
    bool dump = (h->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    // Grows to the peeked size and never shrinks within a call; a datagram above kReceiveLimit
    // throws EMSGSIZE instead.
    std::vector<char> buf(32768);
    for (;;) {
        // Peek at the size so that a large dump datagram is never cut.
        ssize_t want = ::recv(sock.get(), buf.data(), 0, MSG_PEEK | MSG_TRUNC);
        if (want < 0) {
            if (errno == EINTR)
                continue;
            throw IpSysError(errno);
        }
        if (static_cast<size_t>(want) > buf.size()) {
            if (static_cast<size_t>(want) > kReceiveLimit)
                throw IpSysError(EMSGSIZE);
            buf.resize(static_cast<size_t>(want));
        }
        // An interrupted receive goes back to the peek, since continue restarts the whole loop.
        ssize_t got = ::recv(sock.get(), buf.data(), buf.size(), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw IpSysError(errno);
        }
        int len = static_cast<int>(got);
        for (auto* m = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(m, len);
             m = NLMSG_NEXT(m, len)) {
            if (m->nlmsg_seq != seq)
                continue;
            if (m->nlmsg_type == NLMSG_DONE)
                return;
            // An NLMSG_ERROR whose error is 0 is the acknowledgement that NLM_F_ACK asks for; a
            // nonzero value is a negated errno, so negating it again gives the code to throw.
            if (m->nlmsg_type == NLMSG_ERROR) {
                auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
                if (e->error != 0)
                    throw IpSysError(-e->error);
                return; // the acknowledgement
            }
            // Every message other than DONE and ERROR reaches the callback, which filters by type
            // itself.
            onMessage(m);
            if (!dump && !(m->nlmsg_flags & NLM_F_MULTI))
                return; // a single answer (route get)
        }
    }
}

// Walks the attributes that follow the fixed family header Body: len is what remains of nlmsg_len
// after the netlink header and Body, and RTA_OK stops at the end or at a malformed length. Body
// must match the message type, since its size fixes where attributes start.
template<typename Body>
void ForEachAttr(const nlmsghdr* m, const std::function<void(const rtattr*)>& fn) {
    const auto* body = static_cast<const Body*>(NLMSG_DATA(m));
    int len = static_cast<int>(m->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(Body)));
    const auto* rta = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(body) +
                                                      NLMSG_ALIGN(sizeof(Body)));
    for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len))
        fn(rta);
}

// Copies with memcpy because attribute data may be unaligned; a payload shorter than four bytes
// yields 0 rather than a read past it.
uint32_t AttrU32(const rtattr* a) {
    uint32_t v = 0;
    if (RTA_PAYLOAD(a) >= sizeof v)
        std::memcpy(&v, RTA_DATA(a), sizeof v);
    return v;
}

// Stops at the first NUL or at the payload end, whichever comes first, so a missing terminator
// reads no further.
std::string AttrString(const rtattr* a) {
    const char* p = static_cast<const char*>(RTA_DATA(a));
    size_t n = RTA_PAYLOAD(a);
    return std::string(p, strnlen(p, n));
}

// Reads the whole file in 64 KiB chunks, retrying on EINTR; a failed open or read throws with
// errno. Reading stops once the text exceeds kProcFileLimit, so the result can pass the limit by
// up to one chunk and is then cut.
std::string ReadFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw IpSysError(errno);
    Fd guard(fd);
    std::string out;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw IpSysError(errno);
        }
        if (n == 0)
            break;
        out.append(chunk, static_cast<size_t>(n));
        if (out.size() > kProcFileLimit)
            break;
    }
    return out;
}

// The proc files of the calling thread's network namespace: /proc/self
// follows the main thread, which may sit in another namespace.
std::string ProcNet(const std::string& file) {
    return ReadFile("/proc/thread-self/net/" + file);
}

// A prefix outside 0..32 is refused before any request is built. IFA_LOCAL and IFA_ADDRESS carry
// the same address, so the request describes a plain, not point-to-point, address.
void AddrRequest(uint16_t type, uint16_t flags, int index, uint32_t addr, int prefix) {
    if (prefix < 0 || prefix > 32)
        throw IpSysError(EINVAL);
    ifaddrmsg body{};
    body.ifa_family = AF_INET;
    body.ifa_prefixlen = static_cast<unsigned char>(prefix);
    body.ifa_index = static_cast<unsigned>(index);
    NlRequest req(type, static_cast<uint16_t>(NLM_F_ACK | flags), &body, sizeof body);
    req.Attr(IFA_LOCAL, &addr, 4);
    req.Attr(IFA_ADDRESS, &addr, 4);
    if (type == RTM_NEWADDR && prefix < 31) {
        uint32_t brd = addr | ~PrefixToMask(prefix);
        req.Attr(IFA_BROADCAST, &brd, 4);
    }
    // The callback is empty because a change answers only with the acknowledgement, which Transact
    // consumes.
    Transact(req, [](const nlmsghdr*) {});
}

// lladdr holds raw link-layer bytes, not text, and is left out when empty, as for deletions and
// proxy entries. state and ntf go unchanged into ndm_state and ndm_flags.
void NeighRequest(uint16_t type, uint16_t flags, int index, uint32_t addr,
                  const std::string& lladdr, uint16_t state, uint8_t ntf) {
    ndmsg body{};
    body.ndm_family = AF_INET;
    body.ndm_ifindex = index;
    body.ndm_state = state;
    body.ndm_flags = ntf;
    NlRequest req(type, static_cast<uint16_t>(NLM_F_ACK | flags), &body, sizeof body);
    req.Attr(NDA_DST, &addr, 4);
    if (!lladdr.empty())
        req.Attr(NDA_LLADDR, lladdr.data(), lladdr.size());
    Transact(req, [](const nlmsghdr*) {});
}

void RouteRequest(uint16_t type, uint16_t flags, const Route4& r) {
    if (r.prefix < 0 || r.prefix > 32)
        throw IpSysError(EINVAL);
    rtmsg body{};
    body.rtm_family = AF_INET;
    body.rtm_dst_len = static_cast<unsigned char>(r.prefix);
    body.rtm_table = RT_TABLE_MAIN;
    // Delete requests send protocol 0 and scope RT_SCOPE_NOWHERE instead of the route's own
    // values.
    body.rtm_protocol = static_cast<unsigned char>(type == RTM_DELROUTE ? 0 : r.protocol);
    // A route that only drops or refuses (blackhole, unreachable) reaches
    // no link: it has no link scope.
    const bool unicast = r.type == RTN_UNSPEC || r.type == RTN_UNICAST;
    body.rtm_type = static_cast<unsigned char>(unicast ? unsigned{RTN_UNICAST} : r.type);
    // Example: an add with a gateway, or a blackhole route, gets universe scope; a unicast add
    // without a gateway gets link scope, as a directly attached network.
    body.rtm_scope = static_cast<unsigned char>(type == RTM_DELROUTE      ? RT_SCOPE_NOWHERE
                                                : (r.gateway || !unicast) ? RT_SCOPE_UNIVERSE
                                                                          : RT_SCOPE_LINK);
    NlRequest req(type, static_cast<uint16_t>(NLM_F_ACK | flags), &body, sizeof body);
    // A prefix of 0 is the default route and carries no RTA_DST.
    if (r.prefix > 0)
        req.Attr(RTA_DST, &r.dst, 4);
    if (r.gateway)
        req.Attr(RTA_GATEWAY, &r.gateway, 4);
    if (r.prefsrc && type != RTM_DELROUTE)
        req.Attr(RTA_PREFSRC, &r.prefsrc, 4);
    if (r.oif)
        req.Attr32(RTA_OIF, static_cast<uint32_t>(r.oif));
    // Additions always send RTA_PRIORITY, even 0; deletions send it only when it is set.
    if (type != RTM_DELROUTE || r.priority)
        req.Attr32(RTA_PRIORITY, r.priority);
    Transact(req, [](const nlmsghdr*) {});
}

// Fills a Route4 from the rtmsg header, then overrides fields from the attributes in whatever
// order they arrive; a field whose attribute is absent keeps its Route4 default.
Route4 ParseRoute(const nlmsghdr* m) {
    Route4 r;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(m));
    r.prefix = rt->rtm_dst_len;
    r.protocol = rt->rtm_protocol;
    r.type = rt->rtm_type;
    r.scope = rt->rtm_scope;
    r.table = rt->rtm_table;
    ForEachAttr<rtmsg>(m, [&](const rtattr* a) {
        switch (a->rta_type) {
        case RTA_DST:
            r.dst = AttrU32(a);
            break;
        case RTA_GATEWAY:
            r.gateway = AttrU32(a);
            break;
        case RTA_OIF:
            r.oif = static_cast<int>(AttrU32(a));
            break;
        case RTA_PRIORITY:
            r.priority = AttrU32(a);
            break;
        case RTA_PREFSRC:
            r.prefsrc = AttrU32(a);
            break;
        // RTA_TABLE holds the full 32-bit table id and replaces the 8-bit rtm_table copy.
        case RTA_TABLE:
            r.table = AttrU32(a);
            break;
        case RTA_MULTIPATH: {
            // A multipath route: report its first hop.
            if (RTA_PAYLOAD(a) >= sizeof(rtnexthop)) {
                const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(a));
                if (!r.oif)
                    r.oif = nh->rtnh_ifindex;
                // The first hop's nested attributes fill its rtnh_len past the rtnexthop header;
                // the first gateway found fills r.gateway only if the top level gave none.
                int alen = nh->rtnh_len - static_cast<int>(sizeof(rtnexthop));
                const auto* na = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nh) +
                                                                 RTNH_ALIGN(sizeof(rtnexthop)));
                for (; alen > 0 && RTA_OK(na, alen); na = RTA_NEXT(na, alen))
                    if (na->rta_type == RTA_GATEWAY && !r.gateway)
                        r.gateway = AttrU32(na);
            }
            break;
        }
        default:
            break;
        }
    });
    return r;
}

} // namespace

// Dumps every link in one request, with AF_UNSPEC asking for all families. Each RTM_NEWLINK
// becomes one Link, in kernel order; fields whose attribute is absent keep the Link defaults.
std::vector<Link> Links() {
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    NlRequest req(RTM_GETLINK, NLM_F_DUMP, &body, sizeof body);
    std::vector<Link> out;
    Transact(req, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWLINK)
            return;
        const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(m));
        Link l;
        l.index = ifi->ifi_index;
        l.flags = ifi->ifi_flags;
        l.arpType = ifi->ifi_type;
        ForEachAttr<ifinfomsg>(m, [&](const rtattr* a) {
            switch (a->rta_type) {
            case IFLA_IFNAME:
                l.name = AttrString(a);
                break;
            case IFLA_IFALIAS:
                l.alias = AttrString(a);
                break;
            case IFLA_MTU:
                l.mtu = AttrU32(a);
                break;
            case IFLA_OPERSTATE:
                // Only the first payload byte is the state; an empty payload gives 0.
                l.operState = RTA_PAYLOAD(a) ? *static_cast<const uint8_t*>(RTA_DATA(a)) : 0;
                break;
            case IFLA_ADDRESS:
                // hwAddr holds as many raw bytes as the payload has, such as six for Ethernet.
                l.hwAddr.assign(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
                break;
            case IFLA_STATS64:
                // A shorter stats block is ignored, leaving the counters at their defaults, rather
                // than read in part.
                if (RTA_PAYLOAD(a) >= sizeof(rtnl_link_stats64)) {
                    rtnl_link_stats64 s;
                    std::memcpy(&s, RTA_DATA(a), sizeof s);
                    l.rxBytes = s.rx_bytes;
                    l.txBytes = s.tx_bytes;
                    l.rxPackets = s.rx_packets;
                    l.txPackets = s.tx_packets;
                    l.rxErrors = s.rx_errors;
                    l.txErrors = s.tx_errors;
                    l.rxDropped = s.rx_dropped;
                    l.txDropped = s.tx_dropped;
                    l.multicast = s.multicast;
                }
                break;
            default:
                break;
            }
        });
        out.push_back(std::move(l));
    });
    return out;
}

// The request asks for AF_INET and each reply's family is checked again, so no other family lands
// in the result.
std::vector<Addr4> Addresses4() {
    ifaddrmsg body{};
    body.ifa_family = AF_INET;
    NlRequest req(RTM_GETADDR, NLM_F_DUMP, &body, sizeof body);
    std::vector<Addr4> out;
    Transact(req, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR)
            return;
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(m));
        if (ifa->ifa_family != AF_INET)
            return;
        Addr4 a;
        a.index = static_cast<int>(ifa->ifa_index);
        a.prefix = ifa->ifa_prefixlen;
        a.flags = ifa->ifa_flags;
        uint32_t address = 0;
        bool haveLocal = false;
        ForEachAttr<ifaddrmsg>(m, [&](const rtattr* at) {
            switch (at->rta_type) {
            case IFA_LOCAL:
                a.local = AttrU32(at);
                haveLocal = true;
                break;
            case IFA_ADDRESS:
                address = AttrU32(at);
                break;
            case IFA_BROADCAST:
                a.broadcast = AttrU32(at);
                break;
            case IFA_LABEL:
                a.label = AttrString(at);
                break;
            case IFA_FLAGS:
                // When the kernel sends the 32-bit IFA_FLAGS, it replaces the 8-bit ifa_flags read
                // above.
                a.flags = AttrU32(at);
                break;
            default:
                break;
            }
        });
        // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
        if (!haveLocal)
            a.local = address;
        out.push_back(std::move(a));
    });
    return out;
}

// Only main-table routes are kept, judged after ParseRoute has applied RTA_TABLE, so routes of any
// other table drop out.
std::vector<Route4> Routes4() {
    rtmsg body{};
    body.rtm_family = AF_INET;
    NlRequest req(RTM_GETROUTE, NLM_F_DUMP, &body, sizeof body);
    std::vector<Route4> out;
    Transact(req, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE)
            return;
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(m));
        if (rt->rtm_family != AF_INET)
            return;
        Route4 r = ParseRoute(m);
        if (r.table == RT_TABLE_MAIN)
            out.push_back(r);
    });
    return out;
}

// The request flag asks for one kind of entry, and the check at the end keeps only entries whose
// NTF_PROXY bit matches proxy, so the list never mixes proxy and ordinary entries.
std::vector<Neigh4> Neighbours4(bool proxy) {
    ndmsg body{};
    body.ndm_family = AF_INET;
    body.ndm_flags = proxy ? NTF_PROXY : 0;
    NlRequest req(RTM_GETNEIGH, NLM_F_DUMP, &body, sizeof body);
    std::vector<Neigh4> out;
    Transact(req, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWNEIGH)
            return;
        const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(m));
        if (nd->ndm_family != AF_INET)
            return;
        Neigh4 n;
        n.index = nd->ndm_ifindex;
        n.state = nd->ndm_state;
        n.flags = nd->ndm_flags;
        ForEachAttr<ndmsg>(m, [&](const rtattr* a) {
            if (a->rta_type == NDA_DST)
                n.addr = AttrU32(a);
            else if (a->rta_type == NDA_LLADDR)
                n.lladdr.assign(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
        });
        if (((n.flags & NTF_PROXY) != 0) == proxy)
            out.push_back(std::move(n));
    });
    return out;
}

// Asks the kernel which route it would use for one host (prefix 32). The request is neither a dump
// nor acknowledged, so Transact returns after the first reply. A reply of another type leaves got
// false and throws ENETUNREACH; a kernel error throws its own code.
Route4 RouteGet4(uint32_t dst) {
    rtmsg body{};
    body.rtm_family = AF_INET;
    body.rtm_dst_len = 32;
    NlRequest req(RTM_GETROUTE, 0, &body, sizeof body);
    req.Attr(RTA_DST, &dst, 4);
    Route4 out;
    bool got = false;
    Transact(req, [&](const nlmsghdr* m) {
        if (m->nlmsg_type == RTM_NEWROUTE && !got) {
            out = ParseRoute(m);
            got = true;
        }
    });
    if (!got)
        throw IpSysError(ENETUNREACH);
    return out;
}

// Returns bits per second from the ethtool GSET ioctl. It returns 0 when the name is too long,
// when the socket or ioctl fails, or when the driver reports zero or SPEED_UNKNOWN. Example: 1000
// Mbps gives 1000000000.
uint64_t LinkSpeed(const std::string& name) {
    if (name.size() >= IFNAMSIZ)
        return 0;
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return 0;
    ethtool_cmd cmd{};
    cmd.cmd = ETHTOOL_GSET;
    ifreq ifr{};
    // Names of IFNAMSIZ bytes or more were refused above and ifr is zeroed, so the copied name
    // stays NUL-terminated.
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    ifr.ifr_data = reinterpret_cast<char*>(&cmd);
    if (::ioctl(sock.get(), SIOCETHTOOL, &ifr) < 0)
        return 0;
    uint32_t mbps = ethtool_cmd_speed(&cmd);
    if (mbps == 0 || mbps == static_cast<uint32_t>(SPEED_UNKNOWN))
        return 0;
    return static_cast<uint64_t>(mbps) * 1000000u;
}

// True only when the link's sysfs directory has a wireless entry; a name containing '/' is refused
// first, so it cannot point into another directory.
bool IsWireless(const std::string& name) {
    struct stat st;
    return name.find('/') == std::string::npos &&
           ::stat(("/sys/class/net/" + name + "/wireless").c_str(), &st) == 0;
}

void SetLinkUp(int index, bool up) {
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    body.ifi_index = index;
    // ifi_change limits the change to IFF_UP; the link's other flags stay as they are.
    body.ifi_flags = up ? IFF_UP : 0;
    body.ifi_change = IFF_UP;
    NlRequest req(RTM_NEWLINK, NLM_F_ACK, &body, sizeof body);
    Transact(req, [](const nlmsghdr*) {});
}

void AddAddress4(int index, uint32_t addr, int prefix) {
    // NLM_F_EXCL makes adding an address that already exists fail with the kernel's error.
    AddrRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, addr, prefix);
}

void DelAddress4(int index, uint32_t addr, int prefix) {
    AddrRequest(RTM_DELADDR, 0, index, addr, prefix);
}

void AddRoute4(const Route4& route, bool replace) {
    // With replace, a matching route is overwritten or created; without it, an existing route
    // makes the add fail.
    RouteRequest(RTM_NEWROUTE,
                 static_cast<uint16_t>(replace ? (NLM_F_CREATE | NLM_F_REPLACE)
                                               : (NLM_F_CREATE | NLM_F_EXCL)),
                 route);
}

void DelRoute4(const Route4& route) {
    RouteRequest(RTM_DELROUTE, 0, route);
}

void AddNeigh4(int index, uint32_t addr, const std::string& lladdr, bool permanent) {
    // An existing entry is replaced; permanent entries use NUD_PERMANENT and the others
    // NUD_REACHABLE.
    NeighRequest(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE, index, addr, lladdr,
                 permanent ? NUD_PERMANENT : NUD_REACHABLE, 0);
}

void DelNeigh4(int index, uint32_t addr) {
    NeighRequest(RTM_DELNEIGH, 0, index, addr, {}, 0, 0);
}

void AddProxyNeigh4(int index, uint32_t addr) {
    NeighRequest(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE, index, addr, {}, NUD_PERMANENT,
                 NTF_PROXY);
}

void DelProxyNeigh4(int index, uint32_t addr) {
    NeighRequest(RTM_DELNEIGH, 0, index, addr, {}, 0, NTF_PROXY);
}

// Reads text as pairs of lines and stops at the first pair whose first words differ or lack the
// ':' ending, or at an unpaired last line. Example: "Ip: Forwarding DefaultTTL" then "Ip: 1 64"
// gives out["Ip"] = {Forwarding: 1, DefaultTTL: 64}. A value that ParseDecimal rejects is left
// out, names past the shorter line are dropped, and a repeated section merges into the same map.
SnmpTable ParseSnmp(const std::string& text) {
    // Each section is a line of names followed by a line of values, both
    // starting with "Section:".
    SnmpTable out;
    std::istringstream in(text);
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        std::istringstream n(names), v(values);
        std::string section, section2;
        n >> section;
        v >> section2;
        if (section != section2 || section.empty() || section.back() != ':')
            break;
        section.pop_back();
        std::string name, value;
        // Created even when no field parses, so the section exists with an empty map.
        auto& fields = out[section];
        while (n >> name && v >> value) {
            if (auto x = ParseDecimal(value, LLONG_MIN, LLONG_MAX))
                fields[name] = *x;
        }
    }
    return out;
}

SnmpTable Snmp() {
    return ParseSnmp(ProcNet("snmp"));
}

// Skips the header line, then keeps each row whose first six fields scan, in hex, as slot, local
// address:port, remote address:port and state; any other row is skipped. Example: the row above
// gives local port 0x35 = 53 and state 0x0A = 10. The address words are stored exactly as scanned.
std::vector<Sock4> ParseSocketTable(const std::string& text) {
    // "  sl  local_address rem_address   st ..." then rows of
    // "   0: 0100007F:0035 00000000:0000 0A ...": the addresses are the
    // network-order words printed as host-order hex, the ports real ports.
    std::vector<Sock4> out;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        unsigned slot, local, lport, remote, rport, state;
        if (std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X", &slot, &local, &lport, &remote,
                        &rport, &state) != 6)
            continue;
        Sock4 s;
        s.local = local;
        s.localPort = static_cast<uint16_t>(lport);
        s.remote = remote;
        s.remotePort = static_cast<uint16_t>(rport);
        s.state = static_cast<int>(state);
        out.push_back(s);
    }
    return out;
}

std::vector<Sock4> TcpSockets4() {
    return ParseSocketTable(ProcNet("tcp"));
}
std::vector<Sock4> UdpSockets4() {
    return ParseSocketTable(ProcNet("udp"));
}

// A name containing ".." is refused with EINVAL. Trailing newlines and spaces are trimmed, so
// "1\n" becomes "1".
std::string ReadIpv4Sysctl(const std::string& name) {
    if (name.find("..") != std::string::npos)
        throw IpSysError(EINVAL);
    std::string s = ReadFile("/proc/sys/net/ipv4/" + name);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

void WriteIpv4Sysctl(const std::string& name, const std::string& value) {
    if (name.find("..") != std::string::npos)
        throw IpSysError(EINVAL);
    int fd = ::open(("/proc/sys/net/ipv4/" + name).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw IpSysError(errno);
    Fd guard(fd);
    // The value goes out with a trailing newline in one write; anything short of the whole line
    // throws, using EIO when errno is not set.
    std::string line = value + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw IpSysError(errno ? errno : EIO);
}

// Parses resolv.conf text line by line: text from the first '#' or ';' is dropped, blank lines are
// skipped and unknown keywords ignored. Each nameserver line adds its first word, in order.
// Example: "search . lan corp" gives search {lan, corp} and domain lan; a later "domain home"
// would leave search {home}.
ResolverConf ParseResolverConf(const std::string& text) {
    ResolverConf out;
    std::istringstream in(text);
    std::string line;
    // "domain" and "search" exclude each other: the last of them wins, as
    // the C library reads the file (resolv.conf(5)).
    auto setSearch = [&out](std::vector<std::string> list) {
        // "." (the root) adds nothing to a name: systemd's stub writes
        // "search ." for no search domain at all.
        list.erase(std::remove(list.begin(), list.end(), "."), list.end());
        out.search = std::move(list);
        out.domain = out.search.empty() ? std::string() : out.search.front();
    };
    while (std::getline(in, line)) {
        auto hash = line.find_first_of("#;");
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string key;
        if (!(words >> key))
            continue;
        std::string value;
        if (key == "nameserver") {
            if (words >> value)
                out.nameservers.push_back(value);
        } else if (key == "domain") {
            if (words >> value)
                setSearch({value});
        } else if (key == "search") {
            std::vector<std::string> list;
            while (words >> value)
                list.push_back(value);
            setSearch(std::move(list));
        }
    }
    return out;
}

// Any IpSysError from reading, such as a missing file, yields an empty configuration.
ResolverConf ReadResolverConf(const std::string& path) {
    try {
        return ParseResolverConf(ReadFile(path));
    } catch (const IpSysError&) {
        return {}; // no resolver configuration: no servers, no domain
    }
}

ResolverConf ReadMachineResolverConf(const std::string& path, const std::string& upstreamPath) {
    ResolverConf conf = ReadResolverConf(path);
    const bool stubOnly = !conf.nameservers.empty() &&
                          std::all_of(conf.nameservers.begin(), conf.nameservers.end(),
                                      [](const std::string& s) { return s == "127.0.0.53"; });
    if (stubOnly) {
        ResolverConf upstream = ReadResolverConf(upstreamPath);
        if (!upstream.nameservers.empty())
            conf.nameservers = std::move(upstream.nameservers);
    }
    // With no nameserver line the C library asks the server on this machine.
    if (conf.nameservers.empty())
        conf.nameservers.push_back(kDefaultNameserver);
    return conf;
}

// addr is in network order, as s_addr expects; a failed conversion gives an empty string.
std::string Ip4ToText(uint32_t addr) {
    char buf[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = addr;
    return ::inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// addr changes only on success and then holds network order; inet_pton accepts only four dotted
// decimal parts.
bool TextToIp4(const std::string& text, uint32_t& addr) {
    in_addr a;
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    addr = a.s_addr;
    return true;
}

// Builds a mask in network order. Prefixes at or below 0 and at or above 32 are clamped, which
// also avoids a shift by 32. Example: 24 shifts by 8, ~0xFF gives 0xFFFFFF00, then htonl.
uint32_t PrefixToMask(int prefix) {
    if (prefix <= 0)
        return 0;
    if (prefix >= 32)
        return 0xFFFFFFFFu;
    return htonl(~((1u << (32 - prefix)) - 1));
}

int MaskToPrefix(uint32_t mask) {
    uint32_t m = ntohl(mask);
    int prefix = 0;
    while (prefix < 32 && (m & (0x80000000u >> prefix)))
        ++prefix;
    return PrefixToMask(prefix) == mask ? prefix : -1;
}

} // namespace qordex::ipsys
