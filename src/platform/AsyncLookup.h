#pragma once
// Host-name lookups that run on a background thread and complete on the
// thread that started them, through that thread's message queue.

#include "base/SockAddr.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace qordex {

class HiddenWindow;

struct LookupResult {
    int error = 0;                    // 0, or a resolver error number (11001 ...)
    std::vector<SockAddr> addrs;      // addresses (port 0), in the resolver's order
    std::string name;                 // canonical name (forward) or host name (reverse)
    std::vector<std::string> aliases; // the host's other names (reverse lookups)
};

using LookupId = std::uint64_t;

// Blocking forward lookup of a host name: its IPv4 addresses (AF_INET),
// its IPv6 ones (AF_INET6), or both (AF_UNSPEC) in the order the resolver
// gives them (RFC 6724), each address once.
LookupResult ResolveHostBlocking(const std::string& host, int family = AF_INET);

// Blocking reverse lookup of an IPv4 or IPv6 address: the host's official
// name and its aliases.
LookupResult ResolveAddrBlocking(const SockAddr& addr);

// Starts a forward lookup; `done` runs later on the thread that owns `target`,
// never inside this call.  Returns a non-zero identifier.
LookupId StartHostLookup(HiddenWindow* target, const std::string& host,
                         std::function<void(const LookupResult&)> done, int family = AF_INET);

// Starts a reverse lookup of an address.
LookupId StartAddrLookup(HiddenWindow* target, const SockAddr& addr,
                         std::function<void(const LookupResult&)> done);

// For tests: answers forward lookups instead of the resolver wherever the
// hook returns a result (nothing: the resolver is asked).  Runs on the
// lookup's thread; an empty hook removes it.
using HostLookupHook = std::function<std::optional<LookupResult>(const std::string& host, int family)>;
void SetHostLookupHook(HostLookupHook hook);

// Cancels a pending lookup: its result, even one already queued, is dropped.
// Returns false when the lookup is unknown or already completed.
bool CancelLookup(LookupId id);

// Cancels every lookup that completes into `target` (called when it dies).
void CancelLookupsFor(HiddenWindow* target);

// Lookups whose resolver call has not returned yet, cancelled ones included.
// Once it is 0 nothing more is posted: tests wait for that before they check
// that a cancelled lookup stayed silent.
int LookupsRunning();

} // namespace qordex
