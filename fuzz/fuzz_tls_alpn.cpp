// The server's pick among a client's ALPN list, on any bytes: a pick is
// one of our names and really is in the client's list, and a list of our
// own wire form is always read back.
#include "net/TlsSettings.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace qordex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::string> ours{"h2", "http/1.1", "ftp", "imap"};
    const int pick = AlpnSelect(ours, data, size);
    if (pick < -1 || pick >= int(ours.size()))
        std::abort();
    if (pick >= 0) {
        const std::string offered(reinterpret_cast<const char*>(data), size);
        const std::string wire = AlpnWireList({ours[std::size_t(pick)]});
        if (offered.find(wire) == std::string::npos)
            std::abort();
    }
    // Names made from the input, written and read back.
    std::vector<std::string> names;
    for (std::size_t i = 0; i + 1 < size && names.size() < 8; i += 3)
        names.push_back(std::string(reinterpret_cast<const char*>(data + i), 1 + data[i] % 2));
    const std::string wire = AlpnWireList(names);
    if (!names.empty()) {
        if (AlpnSelect({names.back()}, reinterpret_cast<const std::uint8_t*>(wire.data()),
                       wire.size()) != 0)
            std::abort();
    }
    return 0;
}
