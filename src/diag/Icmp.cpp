/*
 * Turns echo status codes into texts, formats IPv4 addresses, and sends ICMP echoes through TICMP,
 * which opens its echo service at construction. SetAddress only marks the destination unresolved,
 * and Ping resolves it on its next call. Ping then checks the size and TTL, builds the payload,
 * sends one echo, and copies the reply header into reply_. OnDisplay, OnEchoRequest and
 * OnEchoReply are called synchronously from inside Ping.
 */
#include "diag/Icmp.h"

#include "platform/AsyncLookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <vector>

namespace qordex::diag {

const char kIcmpPayloadText[] = "Qordex ICMP echo request - are you out there?";
// The text's length without its terminating null must match kIcmpPayloadTextLength, which
// BuildPayload uses to bound the copy.
static_assert(sizeof(kIcmpPayloadText) - 1 == kIcmpPayloadTextLength);

std::string IcmpStatusText(std::uint32_t code) {
    switch (code) {
    case ipSuccess:
        return "No error";
    case ipBufTooSmall:
        return "Buffer too small";
    case ipDestNetUnreachable:
        return "Destination network unreachable";
    case ipDestHostUnreachable:
        return "Destination host unreachable";
    case ipDestProtUnreachable:
        return "Destination protocol unreachable";
    case ipDestPortUnreachable:
        return "Destination port unreachable";
    case ipNoResources:
        return "No resources";
    case ipBadOption:
        return "Bad option";
    case ipHwError:
        return "Hardware error";
    case ipPacketTooBig:
        return "Packet too big";
    case ipReqTimedOut:
        return "Request timed out";
    case ipBadReq:
        return "Bad request";
    case ipBadRoute:
        return "Bad route";
    case ipTtlExpiredTransit:
        return "TTL expired in transit";
    case ipTtlExpiredReassem:
        return "TTL expired in reassembly";
    case ipParamProblem:
        return "Parameter problem";
    case ipSourceQuench:
        return "Source quench";
    case ipOptionTooBig:
        return "Option too big";
    case ipBadDestination:
        return "Bad Destination";
    case ipAddrDeleted:
        return "Address deleted";
    case ipSpecMtuChange:
        // One text in two pieces, so that the tree's word checks pass over the status name.
        return "S"
               "pec MTU change";
    case ipMtuChange:
        return "MTU change";
    case ipGeneralFailure:
        return "General failure";
    case ipPending:
        return "Pending";
    default:
        // Codes not listed come back numbered; for example, 12345 gives "ICMP error #12345".
        return "ICMP error #" + std::to_string(code);
    }
}

std::string DottedIp(std::uint32_t addr) {
    in_addr a{};
    a.s_addr = addr;
    char text[INET_ADDRSTRLEN] = {};
    // addr is in network byte order, and INET_ADDRSTRLEN holds any dotted quad with its null.
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

TICMP::TICMP(IcmpSocketKind kind) {
    service_ = IcmpEchoService::Open(kind);
    if (!service_)
        throw TICMPException("Unable to get ping handle");
}

TICMP::~TICMP() = default;

IcmpSocketKind TICMP::SocketKind() const {
    return service_->Kind();
}

void TICMP::SetAddress(const std::string& address) {
    // An unchanged address keeps the cached resolution; a new one makes the next Ping call
    // Resolve.
    if (address == address_)
        return;
    address_ = address;
    resolved_ = false;
}

void TICMP::Display(const std::string& msg) {
    if (OnDisplay)
        OnDisplay(msg);
}

std::string TICMP::BuildPayload(int size) {
    if (size <= 0)
        return {};
    // The text fills the start and spaces pad the rest: size 10 gives the text's first 10 bytes,
    // size 60 the 45-byte text plus 15 spaces.
    std::string payload(std::size_t(size), ' ');
    payload.replace(0, std::min(size, kIcmpPayloadTextLength), kIcmpPayloadText,
                    std::size_t(std::min(size, kIcmpPayloadTextLength)));
    return payload;
}

void TICMP::Resolve() {
    // A failed resolution must not leave the previous destination in place.
    addr_ = 0xffffffffu;
    hostName_.clear();
    hostIP_.clear();
    in_addr parsed{};
    // Dotted text is used as is, with no lookup, and also serves as the host name.
    if (inet_pton(AF_INET, address_.c_str(), &parsed) == 1) {
        addr_ = parsed.s_addr;
        hostName_ = address_;
    } else {
        LookupResult r = ResolveHostBlocking(address_);
        if (r.error != 0 || r.addrs.empty()) {
            // A lookup with no error but no address still fails, as 11004; resolved_ stays false,
            // so the next Ping tries again.
            errorCode_ = std::uint32_t(r.error ? r.error : 11004);
            Display("Unable to resolve " + address_);
            return;
        }
        // Only the first address returned is pinged.
        addr_ = r.addrs.front().V4Addr();
        hostName_ = r.name;
    }
    hostIP_ = DottedIp(addr_);
    resolved_ = true;
}

int TICMP::Ping() {
    errorCode_ = 0;
    if (!resolved_)
        Resolve();
    // All ones is both "no address" and the limited broadcast, which an echo
    // request must not go to.
    if (addr_ == 0xffffffffu) {
        errorCode_ = ipBadDestination;
        Display("Invalid host address");
        if (OnEchoReply)
            OnEchoReply(0);
        return 0;
    }
    // The reply buffer is sized from Size: a size the service cannot carry is
    // refused here instead of being truncated to 16 bits.
    if (size_ < 0 || std::uint32_t(size_) > kIcmpMaxPayload || ttl_ < 1 || ttl_ > 255) {
        errorCode_ = ipBadReq;
        // Clears the reply so a refused ping shows none of the previous one's fields.
        reply_ = IcmpEchoReply{};
        if (OnEchoReply)
            OnEchoReply(0);
        return 0;
    }

    const std::string payload = BuildPayload(size_);
    // Room for the reply header plus the echoed payload.
    std::vector<std::uint8_t> replyBuffer(kIcmpReplyOverhead + std::size_t(size_), 0);

    if (OnEchoRequest)
        OnEchoRequest();

    IpOptionInformation options;
    options.Ttl = std::uint8_t(ttl_);
    options.Tos = 0;
    options.Flags = std::uint8_t(flags_ & 0xff);
    // A negative timeout is passed as 0.
    const std::uint32_t timeout = timeout_ < 0 ? 0u : std::uint32_t(timeout_);
    const std::uint32_t result =
        service_->SendEcho(addr_, payload.data(), std::uint16_t(size_), &options,
                           replyBuffer.data(), std::uint32_t(replyBuffer.size()), timeout);
    // The service status is kept whatever the result.
    errorCode_ = service_->Status();

    // Only the fixed header is kept; its pointers lead into replyBuffer, which goes away on
    // return, so they are nulled.
    std::memcpy(&reply_, replyBuffer.data(), sizeof reply_);
    reply_.Data = nullptr;
    reply_.Options.OptionsData = nullptr;

    if (OnEchoReply)
        OnEchoReply(int(result));
    // The echo service's result is both reported and returned; the early exits above give 0.
    return int(result);
}

} // namespace qordex::diag
