#pragma once
// Raw sockets for a program that holds CAP_NET_RAW only as permitted (the file
// capability cap_net_raw+p that the package sets): the capability is raised
// for the one call that needs it and lowered again, so the rest of the
// program runs without it.

#include <functional>

namespace qordex {

// Runs `open` (a socket() call) with CAP_NET_RAW effective in the calling
// thread when the thread may raise it, and lowers it afterwards when it was
// not effective before.  Returns what `open` returned, with its errno.
int WithRawSocketCapability(const std::function<int()>& open);

} // namespace qordex
