#include "platform/Capabilities.h"

#include <cerrno>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qordex {
namespace {

constexpr unsigned kNetRawBit = 1u << (CAP_NET_RAW % 32);
constexpr int kNetRawWord = CAP_NET_RAW / 32;

// The thread's capability sets.  The raw system calls act on the calling
// thread only, which is what a worker opening its own socket wants.
struct CapSets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool Read(CapSets& sets) {
    return syscall(SYS_capget, &sets.header, sets.data) == 0;
}

bool Write(CapSets& sets) {
    return syscall(SYS_capset, &sets.header, sets.data) == 0;
}

} // namespace

int WithRawSocketCapability(const std::function<int()>& open) {
    CapSets sets;
    const bool raise = Read(sets) && !(sets.data[kNetRawWord].effective & kNetRawBit) &&
                       (sets.data[kNetRawWord].permitted & kNetRawBit);
    if (raise) {
        sets.data[kNetRawWord].effective |= kNetRawBit;
        if (!Write(sets))
            return open();
    }
    const int result = open();
    const int saved = errno;
    if (raise) {
        sets.data[kNetRawWord].effective &= ~kNetRawBit;
        (void)Write(sets);
    }
    errno = saved;
    return result;
}

} // namespace qordex
