#pragma once
// Reply lines of the FTP control connection as the client reads them; the
// session (net/ReplySession.h) cuts them and tells where a reply ends.

#include <cstddef>
#include <string_view>

namespace qordex::ftp {

// The longest control line kept: the engine's 4096-byte buffer less one.
// Anything beyond it on the same line is dropped, never taken for a reply.
constexpr std::size_t kMaxReplyLine = 4095;

// The line without the CR and LF bytes at its end: "230 ok\r\r" is "230 ok".
std::string_view TrimLineEnd(std::string_view line);

} // namespace qordex::ftp
