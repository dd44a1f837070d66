// The reply rule of the command/reply session: the first byte picks the
// form and when a dot body starts, the rest is the stream of lines.  A
// "line of a reply that goes on" comes only from the SMTP form, a body
// only after it was asked for, and only a lone "." ends one.
#include "base/LineReader.h"
#include "net/ReplyFramer.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool smtp = data[0] & 1;
    const unsigned bodyEvery = (data[0] >> 1) & 7; // 0: never
    qordex::TReplyFramer framer(smtp ? qordex::TReplyForm::Smtp : qordex::TReplyForm::Line);
    qordex::TLineReader reader(4095);
    reader.SetAcceptLF(true);
    reader.Append(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    std::string line;
    unsigned n = 0;
    using Kind = qordex::TReplyFramer::Kind;
    for (qordex::TLineReader::Result r;
         (r = reader.Next(line)) != qordex::TLineReader::Result::NeedMore;) {
        const bool inBody = framer.InBody();
        const Kind kind = framer.Add(line);
        if (inBody != (kind == Kind::Body || kind == Kind::BodyEnd))
            std::abort();
        if (kind == Kind::BodyEnd && (line != "." || framer.InBody()))
            std::abort();
        if (kind == Kind::Part && !smtp)
            std::abort();
        if (kind == Kind::Part &&
            (!qordex::LeadingReplyNumber(line) || line.find('-') == std::string::npos))
            std::abort();
        if (bodyEvery && ++n % bodyEvery == 0 && kind == Kind::Last)
            framer.ExpectBody();
    }
    return 0;
}
