#pragma once
// One codec mode under the fuzzer: its decoder must take any text (UUencode
// text without a block may be refused with ECodecFormatError, nothing
// else), and what its encoder writes must decode to the same bytes.

#include "mail/UUEnc.h"

#include <cstdint>
#include <cstdlib>
#include <string>

inline int FuzzCodec(const std::uint8_t* data, std::size_t size, int mode) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    try {
        (void)qordex::mail::DecodeString(input, mode);
    } catch (const qordex::mail::ECodecFormatError&) {
        if (mode != qordex::mail::cmUUencode)
            std::abort();
    }
    if (qordex::mail::DecodeString(qordex::mail::EncodeString(input, mode), mode) != input)
        std::abort();
    return 0;
}
