// Address lists as a user may type them: the reader never reads past its
// text, and every address it yields is one it would read back, alone and
// in the header value built from the list, as the same address.
#include "mail/AddressList.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qordex::mail;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<TMailAddress> list;
    std::string bad;
    if (!ParseAddressList(text, list, bad))
        return 0;
    for (const TMailAddress& a : list) {
        std::vector<TMailAddress> again;
        if (a.address.empty() || !ParseAddressList(a.address, again, bad) || again.size() != 1 ||
            again[0].address != a.address)
            std::abort();
    }
    std::vector<TMailAddress> back;
    if (!ParseAddressList(FormatAddressList(list), back, bad) || back.size() != list.size())
        std::abort();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (back[i].address != list[i].address)
            std::abort();
    return 0;
}
