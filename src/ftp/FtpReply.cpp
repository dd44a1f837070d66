/*
 * Strips every trailing CR and LF byte from a reply line and leaves everything before them as it
 * was.
 */
#include "ftp/FtpReply.h"

namespace qordex::ftp {

std::string_view TrimLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return line;
}

} // namespace qordex::ftp
