#pragma once
// The codec of the Encoder / Decoder: turns bytes into Base64 lines, UUencode
// lines or the "Quoted" form, and such text back into bytes.  Both routines
// read the source from its current position to its end and append to the
// target, a buffer at a time, so files of any size stream through.

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qordex::mail {

// The codec's mode, passed as a small integer.
enum TCodecMode : int {
    cmUUencode = 0, // UUencode lines without "begin" and "end" lines
    cmBase64 = 1,   // Base64 lines of 76 characters
    cmQuoted = 2,   // quoted-printable escapes, lines of at most 76 characters
};

// Called with the context value, the source's read position and its total
// size (-1 when the source cannot tell, as a pipe).  Before each output line
// when encoding; before each step when decoding (each group, or each input
// byte in the Quoted mode).
using TProgressProc =
    std::function<void(std::int32_t context, std::int64_t position, std::int64_t size)>;

// Writes the encoded lines of all remaining source bytes, each ended by
// CR LF.  An exhausted source writes nothing.  Stream failures are left in
// the streams' states for the caller to check.
//   Base64: 19 groups (57 bytes, 76 characters) a line.
//   UUencode: a length character (32 + bytes), then 19 groups a line; the
//     value 0 is a space; a short final group is completed with grave accents.
//   Quoted: every byte below 33, "=" and every byte from 128 up as "=XX", the
//     rest as it is; at most 75 characters a line, then a soft break ("="
//     CR LF), after the last line too.  Line breaks of the source are
//     escaped, so the output decodes (here, or by any RFC 2045 decoder) to
//     exactly the source bytes.
// Throws std::invalid_argument for a mode other than the three.
void EncodeStream(std::istream& source, std::ostream& target, int mode,
                  const TProgressProc& progress = {}, std::int32_t context = 0);

// Text that the decoder cannot take at all: UUencode text without a
// "begin" line that is not the encoder's own bare lines either, or a
// "begin" block without its "end".  What was decoded before is written.
class ECodecFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes the decoded bytes of all remaining source text.
//   Base64: part header lines at the start (a MIME delimiter, "Name: value"
//     lines, their folded continuations, the empty line after them) are
//     left out; the body ends at a line that begins with "-" (a MIME
//     boundary).  White space and control characters are skipped anywhere;
//     "=" and any other character outside the alphabet count as padding; a
//     group cut short by the end of the text gives the bytes its characters
//     complete.
//   UUencode: as uudecode, only the lines between "begin ..." and "end";
//     text before and after is left out.  A line carries as many bytes as
//     its length character says; characters missing from its end count as
//     zero values.  Text without "begin" is decoded only when every line is
//     exactly an encoder's line (as EncodeStream writes them), up to the
//     first line that is not.  Throws ECodecFormatError otherwise, and for
//     a block without "end".
//   Quoted: RFC 2045 quoted-printable, as Python's quopri reads it: "=" and
//     two hexadecimal digits (either case) give a byte; "=" before a line
//     end (CR LF or LF) is a soft break and both vanish; "==" gives "=";
//     any other "=" is kept, and so is every other byte, line breaks and
//     tabs included; a final "=" is dropped.
// Throws std::invalid_argument for a mode other than the three.
void DecodeStream(std::istream& source, std::ostream& target, int mode,
                  const TProgressProc& progress = {}, std::int32_t context = 0);

// The same over byte strings.
std::string EncodeString(std::string_view source, int mode);
std::string DecodeString(std::string_view source, int mode);

} // namespace qordex::mail
