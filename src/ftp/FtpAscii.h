#pragma once
// Line ends of the ASCII type (RFC 959, 3.1.1.1): on the wire every line
// ends in CR LF, on disk in this system's own LF.  Both directions work on
// pieces of any size, so a CR LF split between two reads is still one line
// end; the small state between the pieces is the caller's.

#include <string>
#include <string_view>

namespace qordex::ftp {

// Wire to disk: CR LF becomes LF; a CR not followed by LF stays.  A CR at
// the end of `in` is held in `crPending` until the next piece (or
// AsciiFromWireEnd) tells what follows it.  Appends to `out`.
void AsciiFromWire(std::string_view in, bool& crPending, std::string& out);
// The end of the data: a CR still held is written.
void AsciiFromWireEnd(bool& crPending, std::string& out);

// Disk to wire: LF becomes CR LF, except an LF that already follows a CR
// (a file with CR LF lines is not given doubled CRs).  `lastWasCr` carries
// the last byte of the previous piece.  Appends to `out`.
void AsciiToWire(std::string_view in, bool& lastWasCr, std::string& out);

} // namespace qordex::ftp
