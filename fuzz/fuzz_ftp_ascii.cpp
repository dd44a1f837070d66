// The line-end conversions of the ASCII type on any bytes, cut anywhere:
// a piece boundary must never change the result, and text that went to
// the wire comes back as it was when it held no CR.
#include "ftp/FtpAscii.h"

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

using namespace qordex::ftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t cut = data[0] % size;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t at = std::min(cut, in.size());

    std::string whole, pieces;
    bool cr = false;
    AsciiFromWire(in, cr, whole);
    AsciiFromWireEnd(cr, whole);
    AsciiFromWire(std::string_view(in).substr(0, at), cr, pieces);
    AsciiFromWire(std::string_view(in).substr(at), cr, pieces);
    AsciiFromWireEnd(cr, pieces);
    if (whole != pieces)
        std::abort();

    std::string wire, wire2;
    bool last = false;
    AsciiToWire(in, last, wire);
    last = false;
    AsciiToWire(std::string_view(in).substr(0, at), last, wire2);
    AsciiToWire(std::string_view(in).substr(at), last, wire2);
    if (wire != wire2)
        std::abort();
    if (in.find('\r') == std::string::npos) {
        std::string back;
        AsciiFromWire(wire, cr, back);
        AsciiFromWireEnd(cr, back);
        if (back != in)
            std::abort();
    }
    return 0;
}
