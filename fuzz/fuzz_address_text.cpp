// The address text parser on any bytes: what it accepts prints in a form
// it reads back to the same address, the system's own parser agrees with
// it on bare IPv6 text, and the host:port splitter stays within its input.
#include "base/SockAddr.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

using qordex::SockAddr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto a = SockAddr::Parse(text);
    if (a) {
        if (!a->Valid() || a->Port() != 0)
            std::abort();
        const std::string printed = a->Text();
        const auto back = SockAddr::Parse(printed);
        // An IPv4-mapped address prints as IPv4: the same host, another family.
        if (!back || !back->SameHost(*a))
            std::abort();
        if (!a->IsV4Mapped() && !(*back == *a))
            std::abort();
        if (printed.size() > INET6_ADDRSTRLEN + 16)
            std::abort();
        if (a->IsV6() && text.find('%') == std::string_view::npos) {
            in6_addr sys{};
            const std::string body(text.front() == '[' ? text.substr(1, text.size() - 2) : text);
            if (::inet_pton(AF_INET6, body.c_str(), &sys) != 1 ||
                std::memcmp(&sys, a->V6Addr(), sizeof sys) != 0)
                std::abort();
        }
    }
    std::string host, port;
    if (qordex::SplitHostPort(text, host, port) && host.size() + port.size() > size)
        std::abort();
    return 0;
}
