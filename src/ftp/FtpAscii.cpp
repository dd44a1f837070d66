/*
 * Converts data of the FTP ASCII type between the wire's CR LF and the disk's LF, one piece at a
 * time, with the one bit of state between pieces kept by the caller.
 */
#include "ftp/FtpAscii.h"

namespace qordex::ftp {

void AsciiFromWire(std::string_view in, bool& crPending, std::string& out) {
    out.reserve(out.size() + in.size() + 1);
    std::size_t i = 0;
    // A CR held from the last piece: it is dropped if this piece starts with LF, and written
    // otherwise. E.g. "a\r" then "\nb" gives "a\nb".
    if (crPending && !in.empty()) {
        crPending = false;
        if (in[0] != '\n')
            out.push_back('\r');
    }
    while (i < in.size()) {
        const std::size_t cr = in.find('\r', i);
        if (cr == std::string_view::npos) {
            out.append(in.substr(i));
            return;
        }
        out.append(in.substr(i, cr - i));
        // A CR at the very end is held until the next piece or the end of the data.
        if (cr + 1 == in.size()) {
            crPending = true;
            return;
        }
        if (in[cr + 1] != '\n')
            out.push_back('\r');
        i = cr + 1;
    }
}

void AsciiFromWireEnd(bool& crPending, std::string& out) {
    if (crPending)
        out.push_back('\r');
    crPending = false;
}

void AsciiToWire(std::string_view in, bool& lastWasCr, std::string& out) {
    out.reserve(out.size() + in.size() + in.size() / 16 + 1);
    for (const char ch : in) {
        // E.g. "a\nb\r\n" gives "a\r\nb\r\n".
        if (ch == '\n' && !lastWasCr)
            out.push_back('\r');
        out.push_back(ch);
        lastWasCr = ch == '\r';
    }
}

} // namespace qordex::ftp
