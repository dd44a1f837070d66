// DNS messages as bytes: the query, names, the response decoder on sound and
// hostile messages, the TCP framing and the dump lines.

#include "diag/DnsCodec.h"
#include "diag/DnsReport.h"
#include "diag/DnsServers.h"
#include "platform/IpHelper.h"

#include "diag/DnsTestMessages.h"
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <set>

using namespace qordex::diag;
using qordex::test::DnsMsg;
using qordex::test::kQName;
using namespace std::literals;

namespace {

// Builds one label of n copies of c. The cases use it to reach and pass the 63-byte limit on a
// label.
std::string Label(std::size_t n, char c = 'a') {
    return std::string(n, c);
}

// A name of `encoded` bytes on the wire: labels of 63 and one shorter.
std::string NameOfEncodedSize(std::size_t encoded) {
    std::string name;
    // encoded must be at least 1, because the last wire byte is the zero that ends the name. For
    // 255, left starts at 254 and is split into label chunks of 64, 64, 64 and 62: three 63-byte
    // labels and one of 61.
    std::size_t left = encoded - 1; // the final zero byte
    while (left > 0) {
        std::size_t take = std::min<std::size_t>(64, left); // a length byte + up to 63
        // For example, left = 65 would take 64 and leave 1, which is too little for a label.
        // Taking 62 instead leaves 3, so the labels are 61 and 2 bytes long.
        if (left - take == 1)
            take -= 2; // never leave a single byte: a label needs two
        if (!name.empty())
            name += '.';
        // The label's letter follows the name's current length, so neighbouring labels differ. The
        // label is take - 1 bytes long, because take includes its length byte.
        name += Label(take - 1, char('a' + name.size() % 26));
        left -= take;
    }
    return name;
}

// A refused message is only reported through EXPECT_TRUE. The default-filled response is still
// returned, so the calling test goes on and its own checks fail next to the cause.
DnsResponse Decode(std::string_view msg) {
    DnsResponse r;
    EXPECT_TRUE(DecodeDnsResponse(msg, r));
    return r;
}

// Addresses are compared as dotted text, converted by the platform helper, so failures print
// readably.
std::string Dotted(std::uint32_t addr) {
    return qordex::ipsys::Ip4ToText(addr);
}

} // namespace

// The expected bytes come from the message builder: flags 0x0100, one question and no answers. The
// 15 given to Question must be the value of kDnsTypeMx for the bytes to match.
TEST(DnsRequest, HeaderAndQuestionBytes) {
    const std::string req = BuildDnsRequest(0x1234, "www.example.com", kDnsTypeMx);
    DnsMsg expected;
    expected.Header(0x1234, 0x0100, 1, 0).Question("www.example.com", 15);
    EXPECT_EQ(req, expected.bytes);
    // The argument is the id: 00 01 is the id, then flags 01 00, a question count of 00 01 and
    // three zero counts.
    EXPECT_EQ(BuildDnsRequestHeader(1), std::string("\0\1\1\0\0\1\0\0\0\0\0\0", 12));
}

TEST(DnsRequest, NamesAcceptedAndRefused) {
    struct Case {
        std::string name;
        bool ok;
        std::string encoded; // expected wire form when ok and not empty here
    } cases[] = {
        {"a.b", true, std::string("\1a\1b\0", 5)},
        {"a.b.", true, std::string("\1a\1b\0", 5)}, // a trailing dot adds nothing
        {".", true, std::string("\0", 1)},          // the root
        {Label(63), true, ""},
        {Label(63) + ".x", true, ""},
        {Label(64), false, ""},
        {"x." + Label(64) + ".y", false, ""},
        {"", false, ""},
        {"a..b", false, ""},
        {".a", false, ""},
        {"..", false, ""},
        {"a.b..", false, ""},
        {NameOfEncodedSize(255), true, ""},
        {NameOfEncodedSize(256), false, ""},
        {NameOfEncodedSize(255) + ".", true, ""},
    };
    // Each refused name must throw from both the encoder and the request builder. An accepted name
    // must stay within kMaxDnsName on the wire and kMaxDnsQuery as a whole request, including the
    // 255-byte name with a trailing dot.
    for (const Case& c : cases) {
        SCOPED_TRACE("name of " + std::to_string(c.name.size()) +
                     " bytes: " + c.name.substr(0, 40));
        if (!c.ok) {
            EXPECT_THROW(EncodeDnsName(c.name), EDnsQueryException);
            EXPECT_THROW(BuildDnsRequest(1, c.name, kDnsTypeA), EDnsQueryException);
            continue;
        }
        const std::string enc = EncodeDnsName(c.name);
        // An empty expected form means only the size limits are checked for that name.
        if (!c.encoded.empty()) {
            EXPECT_EQ(enc, c.encoded);
        }
        EXPECT_LE(enc.size(), kMaxDnsName);
        EXPECT_LE(BuildDnsRequest(1, c.name, kDnsTypeA).size(), kMaxDnsQuery);
    }
    // Pins the boundary to the byte: the longest accepted name is exactly 255 wire bytes, so the
    // 256 case fails by one.
    EXPECT_EQ(EncodeDnsName(NameOfEncodedSize(255)).size(), 255u);
}

TEST(DnsRequest, ReverseNames) {
    // The dotted parts are reversed as they are, without padding to four parts, as the "10.1" case
    // shows.
    EXPECT_EQ(ReverseDnsName("192.0.2.1"), "1.2.0.192.in-addr.arpa");
    EXPECT_EQ(ReverseDnsName("10.1"), "1.10.in-addr.arpa");
    // The text is not checked here; an empty part is refused when encoded.
    EXPECT_THROW(EncodeDnsName(ReverseDnsName("1.2.3.4.")), EDnsQueryException);
}

TEST(DnsDecode, HeaderFieldsAndThreeAddresses) {
    DnsMsg m;
    // The flags word is built field by field: QR, opcode 2 from bit 11, AA, TC, RD, RA, and rcode
    // 3 in the low bits. The counts 1, 3, 2 and 4 are reported as given, although only three
    // answers follow.
    m.Header(0xBEEF, 0x8000 | (2 << 11) | 0x0400 | 0x0200 | 0x0100 | 0x0080 | 3, 1, 3, 2, 4)
        .Question("h.test", 1)
        .A(kQName, 300, "10.0.0.1")
        .A(kQName, 301, "10.0.0.2")
        .A(kQName, 0xFFFFFFFF, "10.0.0.3");
    const DnsResponse r = Decode(m);
    EXPECT_EQ(r.id, 0xBEEF);
    EXPECT_EQ(r.responseCode, 3);
    EXPECT_EQ(r.opCode, 2);
    EXPECT_EQ(r.authoritative, 1);
    EXPECT_EQ(r.truncation, 1);
    EXPECT_EQ(r.recursionAvailable, 1);
    EXPECT_EQ(r.qdCount, 1);
    EXPECT_EQ(r.anCount, 3);
    EXPECT_EQ(r.nsCount, 2);
    EXPECT_EQ(r.arCount, 4);
    EXPECT_EQ(r.questionName, "h.test");
    EXPECT_EQ(r.questionType, 1);
    EXPECT_EQ(r.questionClass, 1);
    ASSERT_EQ(r.answers.size(), 3u);
    ASSERT_EQ(r.addresses.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.answers[i].name, "h.test");
        // tag is the record's index into the list that stored its data, here addresses.
        EXPECT_EQ(r.answers[i].tag, i);
        EXPECT_EQ(Dotted(r.addresses[i]), "10.0.0." + std::to_string(i + 1));
    }
    // The largest TTL survives unsigned, without becoming negative or being clamped.
    EXPECT_EQ(r.answers[2].ttl, 0xFFFFFFFFu);
    // buf keeps the raw message exactly as received.
    EXPECT_EQ(r.buf, m.bytes);
}

TEST(DnsDecode, NotAResponse) {
    DnsResponse r;
    r.id = 77;
    DnsMsg query;
    query.Header(1, 0x0100, 1, 0).Question("a.b", 1);
    EXPECT_FALSE(DecodeDnsResponse(query, r)); // QR clear
    // Eleven bytes is one short of the 12-byte header, so the message is refused even though QR is
    // set.
    EXPECT_FALSE(DecodeDnsResponse(std::string_view("\0\1\x81\x80\0\0\0\0\0\0\0", 11), r));
    EXPECT_FALSE(DecodeDnsResponse({}, r));
    // None of the three refusals touched r, so the preset id of 77 is still there.
    EXPECT_EQ(r.id, 77) << "an ignored message leaves the decoded fields alone";
    // A bare header with zero counts is accepted. The question fields then keep their empty
    // defaults.
    EXPECT_TRUE(DecodeDnsResponse(std::string_view("\0\1\x81\x80\0\0\0\0\0\0\0\0", 12), r));
    EXPECT_EQ(r.id, 1);
    EXPECT_EQ(r.questionName, "");
    EXPECT_EQ(r.questionType, 0);
}

TEST(DnsDecode, RecordKinds) {
    DnsMsg m;
    m.Header(1, 0x8180, 1, 6).Question("x.test", 15);
    // The offset of the MX name "mail" is the message size before the record, plus 2 bytes of
    // pointer, 10 bytes of type, class, TTL and RDLENGTH, and 2 bytes of preference. The CNAME
    // record then points at it.
    const std::uint16_t mxName = std::uint16_t(m.Size() + 12 + 2);
    // The RDLENGTH of 8 is 2 bytes of preference plus 6 for the wire form of "mail" (\4mail\0).
    m.Pointer(kQName).Fields(15, 60, 2 + 6).U16(10).Name("mail");      // "mail" alone
    m.Labels("c").Pointer(kQName).Fields(5, 60, 2).Pointer(mxName);    // CNAME
    // An RDLENGTH of 6 is the 4 bytes of the "ptr" label and the 2-byte pointer.
    m.Pointer(kQName).Fields(12, 60, 6).Labels("ptr").Pointer(kQName); // PTR ends in a pointer
    m.Pointer(kQName).Fields(29, 60, 16).Raw(std::string(16, '\x07')); // LOC of 16 bytes
    m.Pointer(kQName).Fields(1, 60, 4).Raw("\x7f\0\0\1"sv);
    m.Pointer(kQName).Fields(16, 60, 3).Raw("\2hi"); // TXT: listed, nothing decoded
    const DnsResponse r = Decode(m);
    ASSERT_EQ(r.answers.size(), 6u);
    EXPECT_EQ(r.answers[0].tag, 0);
    EXPECT_EQ(r.mxPreference.at(0), 10);
    EXPECT_EQ(r.mxExchange.at(0), "mail");
    EXPECT_EQ(r.answers[1].name, "c.x.test");
    EXPECT_EQ(r.answers[1].type, 5);
    // CNAME, LOC and TXT records are listed with tag -1, even though LOC bytes are kept in
    // locInfo.
    EXPECT_EQ(r.answers[1].tag, -1);
    EXPECT_EQ(r.answers[2].tag, 0);
    EXPECT_EQ(r.hostnames.at(0), "ptr.x.test");
    EXPECT_EQ(r.answers[3].tag, -1);
    EXPECT_EQ(r.locInfo[0], 7);
    EXPECT_EQ(r.locInfo[15], 7);
    EXPECT_EQ(r.answers[4].tag, 0);
    EXPECT_EQ(Dotted(r.addresses.at(0)), "127.0.0.1");
    EXPECT_EQ(r.answers[5].type, 16);
    EXPECT_EQ(r.answers[5].tag, -1);
}

// A pointer ends the name: the record's fields follow its two bytes.
TEST(DnsDecode, APointerEndsTheName) {
    DnsMsg m;
    m.Header(1, 0x8180, 1, 1).Question("example.com", 1);
    // The A record's type, TTL and length are read right after the pointer. Nothing after the
    // pointer's target is taken as part of this name.
    m.Labels("www").Pointer(kQName).Fields(1, 5, 4).Raw("\1\2\3\4");
    const DnsResponse r = Decode(m);
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].name, "www.example.com");
    EXPECT_EQ(r.answers[0].type, 1);
    EXPECT_EQ(r.answers[0].ttl, 5u);
    EXPECT_EQ(Dotted(r.addresses.at(0)), "1.2.3.4");
}

TEST(DnsDecode, CountsBeyondTheLimits) {
    // 60 records: the first 50 are kept.
    DnsMsg sixty;
    // Sixty A records are given, but only the first 50 go into answers and addresses. The last one
    // kept is therefore 10.0.1.49.
    sixty.Header(1, 0x8180, 1, 60).Question("h.test", 1);
    for (int i = 0; i < 60; ++i)
        sixty.A(kQName, 1, "10.0.1." + std::to_string(i));
    DnsResponse r = Decode(sixty);
    EXPECT_EQ(r.anCount, 60);
    EXPECT_EQ(r.answers.size(), 50u);
    EXPECT_EQ(r.addresses.size(), 50u);
    EXPECT_EQ(Dotted(r.addresses.back()), "10.0.1.49");

    // A header that claims 65535 answers and carries one.
    DnsMsg liar;
    // The claimed count is reported as stated. Decoding stops at the message's end with the one
    // real record.
    liar.Header(1, 0x8180, 1, 65535).Question("h.test", 1).A(kQName, 1, "10.9.9.9");
    r = Decode(liar);
    EXPECT_EQ(r.anCount, 65535);
    EXPECT_EQ(r.answers.size(), 1u);

    // At most ten host names.
    DnsMsg ptrs;
    ptrs.Header(1, 0x8180, 1, 12).Question("1.0.0.10.in-addr.arpa", 12);
    // Each PTR carries 4 bytes of data (\2pN\0). Twelve records give twelve answers, but only ten
    // host names.
    for (int i = 0; i < 12; ++i)
        ptrs.Pointer(kQName).Fields(12, 1, 4).Name("p" + std::to_string(i % 10));
    r = Decode(ptrs);
    EXPECT_EQ(r.answers.size(), 12u);
    EXPECT_EQ(r.hostnames.size(), 10u);
    EXPECT_EQ(r.answers[9].tag, 9);
    // The tenth PTR is the last one stored, with tag 9. Later ones are still listed, with tag -1.
    EXPECT_EQ(r.answers[10].tag, -1);
}

// Hostile messages: each ends the decoding at its fault, keeps what came
// before and never reads outside the message.
TEST(DnsDecode, MalformedMessagesStopAtTheFault) {
    struct Case {
        const char* what;
        DnsMsg msg;
        std::size_t answers; // records decoded before the fault
        std::size_t addresses;
        const char* question;
    };
    // The header claims `an` answers but carries one A record. Each case appends the faulty
    // records after it.
    auto base = [](std::uint16_t an) {
        DnsMsg m;
        m.Header(1, 0x8180, 1, an).Question("h.test", 1).A(kQName, 1, "10.0.0.1");
        return m;
    };
    // The offset where the second record starts, so a pointer to it points at itself.
    const std::uint16_t afterFirst = std::uint16_t(base(2).Size());
    std::vector<Case> cases;
    {
        DnsMsg m = base(2);
        m.Pointer(afterFirst).Fields(1, 1, 4).Raw("\1\1\1\1"); // points at itself
        cases.push_back({"self pointer", m, 1, 1, "h.test"});
    }
    {
        DnsMsg m = base(2);
        // The pointer at afterFirst leads to afterFirst + 2, and the pointer there leads back.
        m.Pointer(std::uint16_t(afterFirst + 2)).Pointer(afterFirst); // two pointing at each other
        cases.push_back({"pointer pair", m, 1, 1, "h.test"});
    }
    {
        DnsMsg m = base(2);
        // 0x3FFF is the largest offset a 14-bit pointer holds, far beyond this message.
        m.Pointer(0x3FFF);
        cases.push_back({"pointer past the end", m, 1, 1, "h.test"});
    }
    {
        DnsMsg m = base(2);
        m.Byte(0xC0); // half a pointer
        cases.push_back({"cut pointer", m, 1, 1, "h.test"});
    }
    {
        DnsMsg m = base(2);
        // The length byte claims 20 bytes where only 3 remain.
        m.Byte(20).Raw("abc"); // a label longer than what is left
        cases.push_back({"cut label", m, 1, 1, "h.test"});
    }
    {
        DnsMsg m = base(3);
        // A wrong RDLENGTH still frames the record. Both are counted among the answers, but
        // neither is stored as an address: 3 answers, 1 address.
        m.Pointer(kQName).Fields(1, 1, 5).Raw("\1\2\3\4\5"); // A with 5 bytes: not stored
        m.Pointer(kQName).Fields(1, 1, 3).Raw("\1\2\3");     // A with 3 bytes: not stored
        cases.push_back({"A RDLENGTH not 4", m, 3, 1, "h.test"});
    }
    {
        DnsMsg m = base(3);
        m.Pointer(kQName).Fields(15, 1, 2).U16(5);         // MX without a name
        // The name's length byte claims 9 bytes, but the record's data has only one byte left for
        // it.
        m.Pointer(kQName).Fields(15, 1, 3).U16(5).Byte(9); // MX name runs out of RDATA
        cases.push_back({"MX RDLENGTH too short", m, 3, 1, "h.test"});
    }
    {
        DnsMsg m = base(2);
        m.Pointer(kQName).Fields(1, 1, 40).Raw("\1\2\3\4"); // RDATA past the end
        cases.push_back({"RDATA past the end", m, 1, 1, "h.test"});
    }
    {
        DnsMsg m = base(2);
        // Only three of the ten field bytes that follow a name are present.
        m.Pointer(kQName).Raw("\0\1\0"sv); // fields cut short
        cases.push_back({"fields past the end", m, 1, 1, "h.test"});
    }
    {
        DnsMsg m;
        // The question name continues with a pointer back to its own start, so no question name
        // and no answers result.
        m.Header(1, 0x8180, 1, 1).Labels("q").Pointer(kQName); // the question points at itself
        cases.push_back({"question loops", m, 0, 0, ""});
    }
    {
        DnsMsg m;
        m.Header(1, 0x8180, 1, 1).Name("h.test").Byte(0); // the question's type is cut
        cases.push_back({"question cut", m, 0, 0, ""});
    }
    {
        // A name longer than 255 bytes through a chain of backward pointers.
        DnsMsg m;
        // No question and one claimed answer. The answer's name is the head of the chain built
        // below.
        m.Header(1, 0x8180, 0, 1);
        std::uint16_t prev = 0;
        for (int i = 0; i < 10; ++i) {
            const std::uint16_t here = std::uint16_t(m.Size());
            // Each label is 41 wire bytes. Ten labels resolved through the chain make 410 bytes,
            // past the 255 limit.
            m.Labels(Label(40));
            if (i == 0)
                m.Byte(0);
            else
                m.Pointer(prev);
            prev = here;
        }
        m.Pointer(prev).Fields(1, 1, 4).Raw("\1\2\3\4");
        cases.push_back({"name over 255 bytes", m, 0, 0, ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copied to the heap at the exact size, so that a sanitizer sees any
        // read past the end.
        std::unique_ptr<char[]> exact(new char[c.msg.Size()]);
        std::memcpy(exact.get(), c.msg.bytes.data(), c.msg.Size());
        DnsResponse r;
        // The header is sound, so decoding reports success even though it stops at the fault.
        ASSERT_TRUE(DecodeDnsResponse(std::string_view(exact.get(), c.msg.Size()), r));
        EXPECT_EQ(r.answers.size(), c.answers);
        EXPECT_EQ(r.addresses.size(), c.addresses);
        EXPECT_EQ(r.questionName, c.question);
        // The whole message is kept in buf, including the bytes after the fault.
        EXPECT_EQ(r.buf.size(), c.msg.Size());
    }
}

TEST(DnsDecode, FurtherQuestionsAreSteppedOver) {
    DnsMsg m;
    // Only the first question is reported. The second one's name and 4 bytes of type and class are
    // stepped over, so the answer after it is still read.
    m.Header(1, 0x8180, 2, 1).Question("first.test", 1).Question("second.test", 15);
    m.A(kQName, 9, "192.0.2.9");
    const DnsResponse r = Decode(m);
    EXPECT_EQ(r.questionName, "first.test");
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(Dotted(r.addresses.at(0)), "192.0.2.9");
}

// Labels are shown in presentation form (RFC 4343 section 2.1), as dig
// shows them: no byte reaches a terminal or a file raw.
TEST(DnsDecode, LabelBytesAreEscaped) {
    const struct {
        std::string label;
        const char* shown;
    } cases[] = {
        {"plain-name_1", "plain-name_1"},
        {std::string("a\0b", 3), "a\\000b"},
        {"\x7f\xff\x80", "\\127\\255\\128"},
        {" \t\r\n", "\\032\\009\\013\\010"},
        {"a.b", "a\\.b"},
        {"back\\slash", "back\\\\slash"},
        {"\"();@$", "\\\"\\(\\)\\;\\@\\$"},
        {"!~*", "!~*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        DnsMsg m;
        // The question name is written by hand so that any byte, even a zero or a dot, can sit
        // inside the first label.
        m.Header(1, 0x8180, 1, 1).Byte(std::uint8_t(c.label.size())).Raw(c.label).Name("test");
        // The question is type 12, class 1. A PTR answer points back at the question name, so the
        // same escaping is checked in hostnames.
        m.U16(12).U16(1).Pointer(kQName).Fields(12, 60, 2).Pointer(kQName);
        const DnsResponse r = Decode(m);
        EXPECT_EQ(r.questionName, std::string(c.shown) + ".test");
        ASSERT_EQ(r.hostnames.size(), 1u);
        EXPECT_EQ(r.hostnames[0], std::string(c.shown) + ".test");
    }
}

// A length byte of 64 to 191 is a reserved label type, not a length: taken
// as one it read 128 bytes of the message as a label.
TEST(DnsDecode, ReservedLabelTypesEndTheName) {
    // 0x40 and 0xBF are the two ends of the reserved range, and 0x80 lies between them.
    for (const std::uint8_t type : {0x40, 0x80, 0xBF}) {
        SCOPED_TRACE(int(type));
        std::string msg(1, char(type));
        // The x bytes and the zero after them would make a complete name if the type byte were
        // taken as a length. Refusal therefore comes only from checking the type.
        msg += std::string(type, 'x'); // read as a length, a whole name
        msg += '\0';
        std::size_t pos = 0;
        std::string name;
        EXPECT_FALSE(DecodeDnsName(msg, pos, msg.size(), name));
        // A refused name leaves pos where it was.
        EXPECT_EQ(pos, 0u);
    }
    // 63 is still a length.
    std::string msg = std::string(1, char(63)) + std::string(63, 'y') + '\0';
    std::size_t pos = 0;
    std::string name;
    ASSERT_TRUE(DecodeDnsName(msg, pos, msg.size(), name));
    EXPECT_EQ(name, std::string(63, 'y'));
    // On success, pos stands just past the zero byte that ends the name.
    EXPECT_EQ(pos, msg.size());
}

TEST(DnsTcpFramer, CollectsAMessageFromPiecesOfAnySize) {
    DnsMsg m;
    m.Header(7, 0x8180, 1, 0).Question("split.test", 1);
    std::string stream;
    // The frame is a two-byte big-endian length followed by the message. The trailing bytes belong
    // to whatever comes next.
    stream += char(m.Size() >> 8);
    stream += char(m.Size() & 0xFF);
    stream += m.bytes;
    stream += "trailing";
    // The stream is cut at every point, from nothing to all of it, and fed in two pieces.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        DnsTcpFramer f;
        std::size_t used = f.Feed(std::string_view(stream).substr(0, cut));
        // Feed takes only what the frame needs, at most the message size plus 2. It never consumes
        // the trailing bytes.
        EXPECT_EQ(used, std::min(cut, m.Size() + 2));
        if (!f.Complete())
            used += f.Feed(std::string_view(stream).substr(cut));
        ASSERT_TRUE(f.Complete()) << cut;
        EXPECT_EQ(used, m.Size() + 2);
        EXPECT_EQ(f.Message(), m.bytes);
        EXPECT_EQ(f.Missing(), 0u);
    }
    DnsTcpFramer f;
    // Fed one byte at a time, every byte is taken. The framer completes only on the last byte of
    // the message.
    for (char c : stream.substr(0, stream.size() - 8)) {
        EXPECT_FALSE(f.Complete());
        EXPECT_EQ(f.Feed(std::string_view(&c, 1)), 1u);
    }
    EXPECT_TRUE(f.Complete());
    // After Reset, the framer waits again for the two length bytes.
    f.Reset();
    EXPECT_EQ(f.Missing(), 2u);
    EXPECT_FALSE(f.Complete());
    EXPECT_EQ(f.Feed(std::string_view("\0\0", 2)), 2u);
    EXPECT_TRUE(f.Complete()) << "a zero length is an empty message";
}

TEST(DnsDump, RowsOfSixteen) {
    std::string bytes;
    for (int i = 0; i < 20; ++i)
        bytes += char(i < 10 ? 'A' + i : i - 10 + 250 - 5);
    const auto lines = DnsDumpLines(bytes);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Response dump (20 bytes):");
    // Printable bytes are shown as they are, others as their decimal value in angle brackets. Each
    // row holds 16 bytes after a two-space indent.
    EXPECT_EQ(lines[1], "  ABCDEFGHIJ<245><246><247><248><249><250>");
    EXPECT_EQ(lines[2], "  <251><252><253><254>");
    EXPECT_EQ(DnsDumpLines(std::string(16, ' ')).size(), 2u) << "no empty last row";
    // 31 and 127 fall outside the printable range, while '~' is inside it.
    EXPECT_EQ(DnsDumpLines("\x1f~\x7f").at(1), "  <31>~<127>");
    // An empty response gives only the heading.
    EXPECT_EQ(DnsDumpLines("").size(), 1u);
}

TEST(DnsReport, RequestIdLine) {
    EXPECT_EQ(DnsRequestIdLine(1), "Request ID         : 1");
    EXPECT_EQ(DnsRequestIdLine(65535), "Request ID         : 65535");
}

TEST(DnsServerList, RootAndSecondaryServers) {
    const auto& rows = DnsServerRows();
    // The 136 rows are two titles, at positions 0 and 14, and 134 servers: 13 root servers and 121
    // secondary ones.
    ASSERT_EQ(rows.size(), 136u);
    EXPECT_STREQ(rows[0].address, "- Root Servers");
    EXPECT_STREQ(rows[14].address, "- Secondary Servers");
    std::set<std::string> seen;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const DnsServerRow& row = rows[i];
        SCOPED_TRACE(row.address);
        const bool title = i == 0 || i == 14;
        EXPECT_EQ(row.IsTitle(), title);
        if (title) {
            EXPECT_STREQ(row.description, "");
            continue;
        }
        std::uint32_t addr = 0;
        EXPECT_TRUE(qordex::ipsys::TextToIp4(row.address, addr));
        // Converting the address and back must give the same text, so no row carries leading zeros
        // or other variants.
        EXPECT_EQ(Dotted(addr), row.address) << "written in canonical dotted form";
        EXPECT_TRUE(seen.insert(row.address).second) << "listed twice";
        EXPECT_STRNE(row.description, "");
    }
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(std::string(rows[1 + i].domainName),
                  std::string(1, char('a' + i)) + ".root-servers.net");
    EXPECT_STREQ(rows[1].address, "198.41.0.4");
    EXPECT_STREQ(rows[2].address, "170.247.170.2");
}
