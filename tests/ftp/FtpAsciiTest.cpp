// Line ends of the ASCII type: the conversions give the same bytes however
// the data is cut into pieces, since a CR LF may straddle two reads.

#include "ftp/FtpAscii.h"

#include <gtest/gtest.h>
#include <string>

using namespace qordex::ftp;

namespace {

std::string FromWire(const std::string& in, std::size_t cut) {
    std::string out;
    bool cr = false;
    AsciiFromWire(in.substr(0, cut), cr, out);
    AsciiFromWire(in.substr(cut), cr, out);
    AsciiFromWireEnd(cr, out);
    return out;
}

std::string ToWire(const std::string& in, std::size_t cut) {
    std::string out;
    bool last = false;
    AsciiToWire(in.substr(0, cut), last, out);
    AsciiToWire(in.substr(cut), last, out);
    return out;
}

TEST(FtpAscii, BothDirectionsAtEveryCut) {
    struct Case {
        std::string wire, disk;
    } cases[] = {
        {"", ""},
        {"one\r\ntwo\r\n", "one\ntwo\n"},
        {"no end", "no end"},
        {"bare\rcr\r\n", "bare\rcr\n"},          // a lone CR is data
        {"ends in cr\r", "ends in cr\r"},         // held, then written at the end
        {"\r\r\n\r\n", "\r\n\n"},
        {std::string("nul\0\r\n", 6), std::string("nul\0\n", 5)},
    };
    for (const Case& c : cases)
        for (std::size_t cut = 0; cut <= c.wire.size(); ++cut)
            EXPECT_EQ(FromWire(c.wire, cut), c.disk) << c.wire << " cut at " << cut;
    struct Out {
        std::string disk, wire;
    } outs[] = {
        {"", ""},
        {"one\ntwo\n", "one\r\ntwo\r\n"},
        {"\n\n", "\r\n\r\n"},
        {"dos\r\nlines\r\n", "dos\r\nlines\r\n"}, // not doubled
        {"cr\r", "cr\r"},
        {"tail", "tail"},
    };
    for (const Out& o : outs)
        for (std::size_t cut = 0; cut <= o.disk.size(); ++cut)
            EXPECT_EQ(ToWire(o.disk, cut), o.wire) << o.disk << " cut at " << cut;
}

} // namespace
