#pragma once

#include <string>

namespace qordex {

// English text of a socket error number, or of the TLS layer's codes 20201
// to 20207; "Not a WinSock error" for unknown codes.
std::string WSocketErrorText(int code);

} // namespace qordex
