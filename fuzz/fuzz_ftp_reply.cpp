// Control lines from any bytes, cut at places the input chooses: no line
// may pass the limit, the held part stays bounded, and the multi-line rule
// must take every line, ending a reply only on a line that carries a code.
// The first byte chooses the read size and AcceptLF.
#include "base/LineReader.h"
#include "ftp/FtpReply.h"
#include "net/ReplyFramer.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace qordex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t piece = (data[0] >> 1) + 1;
    TLineReader reader(ftp::kMaxReplyLine);
    reader.SetAcceptLF(data[0] & 1);
    TReplyFramer framer(TReplyForm::Ftp);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string raw;
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        reader.Append(bytes.substr(i, piece));
        while (reader.Next(raw) != TLineReader::Result::NeedMore) {
            const std::string_view line = ftp::TrimLineEnd(raw);
            if (line.size() > ftp::kMaxReplyLine)
                std::abort();
            if (framer.Add(line) == TReplyFramer::Kind::Last && ReplyCode(line) < 0)
                std::abort();
        }
        if (reader.Pending() > ftp::kMaxReplyLine + 1 + piece)
            std::abort();
    }
    return 0;
}
