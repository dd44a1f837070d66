#pragma once

#include <string>

namespace qordex {

// The per-user data folder of every tool and command, with a trailing
// separator: $XDG_DATA_HOME/qordex/ (by default ~/.local/share/qordex/).  The
// defaults that the tools would put beside the program (the HTTP server's
// "HttpRoot", the POP3 client's messages, the SMTP server's mail) live here
// instead, since the program's own folder is not writable once installed.
// One name for the window and the command line alike; it is not created.
std::string UserDataFolder();

} // namespace qordex
