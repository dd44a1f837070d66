// Our encoders and decoders against Python's standard library, and the
// encode/decode commands of qordex-cli.

#include "mail/MimeUtil.h"
#include "mail/UUEnc.h"
#include "platform/MessageLoop.h"
#include "support/Process.h"

#include "support/TestData.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qordex::mail;
using qordex::test::BinPath;
using qordex::test::HasProgram;
using qordex::test::Run;

namespace {

// Sizes 0 to 3 give every remainder of a length divided by 3, the Base64 group size. 57 bytes make
// exactly 76 Base64 characters (57 / 3 * 4), so 56, 57 and 58 sit on either side of that count.
// The last size is one byte past 2 MiB.
const std::size_t kSizes[] = {0, 1, 2, 3, 56, 57, 58, 75, 76, 77, 2 * 1024 * 1024 + 1};

using qordex::test::RandomBytes;

// Runs a Python snippet that reads bytes on stdin and writes bytes to stdout.
std::string Python(const std::string& code, const std::string& input) {
    // The snippet gets "import sys" put in front of it, so callers can use sys.stdin.buffer
    // directly. A non-zero exit fails the test and prints Python's stderr, but the output is still
    // returned to the caller.
    const auto r = Run({"python3", "-c", "import sys\n" + code}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// One job for PythonBatch: expression number `fn` applied to `input`.
struct PyJob {
    // Index into the list of expressions given to PythonBatch.
    std::size_t fn;
    std::string input;
};

// Appends n as four big-endian bytes, the layout Python's struct reads as '>I'. For example, 258
// becomes 00 00 01 02.
void PutFramed(std::string& out, std::uint32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((n >> shift) & 0xFF);
}

// Runs every job in one interpreter: the Python expressions `exprs` (each
// over the bytes `b`, after `imports`) applied to the jobs' inputs.  Returns
// the results in the order of the jobs.
std::vector<std::string> PythonBatch(const std::string& imports,
                                     const std::vector<std::string>& exprs,
                                     const std::vector<PyJob>& jobs) {
    // Each job is framed as its expression index, then its input length (both four bytes), then
    // the input bytes. The Python loop below unpacks this same layout with '>II'.
    std::string framed;
    for (const auto& job : jobs) {
        PutFramed(framed, static_cast<std::uint32_t>(job.fn));
        PutFramed(framed, static_cast<std::uint32_t>(job.input.size()));
        framed += job.input;
    }
    // Builds a Python list of one lambda per expression, so index k of fs is exprs[k]. The
    // trailing comma after the last lambda is legal in Python.
    std::string fns = "fs = [";
    for (const auto& e : exprs)
        fns += "lambda b: " + e + ",\n";
    fns += "]\n";
    const std::string code = imports + "\nimport struct\n" + fns +
                             "d = sys.stdin.buffer.read()\ni = 0\nout = []\n"
                             "while i < len(d):\n"
                             "    f, n = struct.unpack('>II', d[i:i+8])\n"
                             "    r = fs[f](d[i+8:i+8+n])\n"
                             "    i += 8 + n\n"
                             "    out.append(struct.pack('>I', len(r)) + r)\n"
                             "sys.stdout.buffer.write(b''.join(out))";
    // A single interpreter start serves every job, rather than one python3 process per input.
    const std::string raw = Python(code, framed);
    std::vector<std::string> results;
    std::size_t i = 0;
    // Python answers with a four-byte length before each result. Parsing stops once fewer than
    // four bytes remain, and substr keeps only what is there if a length runs past the end.
    while (i + 4 <= raw.size()) {
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k)
            n = (n << 8) | static_cast<unsigned char>(raw[i + std::size_t(k)]);
        results.push_back(raw.substr(i + 4, n));
        i += 4 + n;
    }
    // A missing or extra result fails the test. The resize then pads with empty strings or cuts,
    // so callers can index by job position without running out of range.
    EXPECT_EQ(results.size(), jobs.size());
    results.resize(jobs.size());
    return results;
}

// Appends a job for each input; returns the index of the first.
std::size_t AddJobs(std::vector<PyJob>& jobs, std::size_t fn,
                    const std::vector<std::string>& inputs) {
    // Results come back in job order, so the result for inputs[k] is at first + k.
    const std::size_t first = jobs.size();
    for (const auto& in : inputs)
        jobs.push_back({fn, in});
    return first;
}

// One random sample per entry of kSizes. Each sample is seeded with its size plus `seed`, so tests
// that pass different seeds get different bytes for the same size.
std::vector<std::string> Samples(unsigned seed) {
    std::vector<std::string> samples;
    for (std::size_t n : kSizes)
        samples.push_back(RandomBytes(n, unsigned(n) + seed));
    return samples;
}

// Applies a codec function in the given mode to each input, keeping the order of the inputs.
std::vector<std::string> Map(const std::vector<std::string>& in,
                             std::string (*fn)(std::string_view, int), int mode) {
    std::vector<std::string> out;
    for (const auto& s : in)
        out.push_back(fn(s, mode));
    return out;
}

// Not wrapped in braces or do-while; it is meant to be used as a statement on its own. GTEST_SKIP
// returns from the test body.
#define REQUIRE_PYTHON()                                                                           \
    if (!HasProgram("python3"))                                                                    \
    GTEST_SKIP() << "python3 is not installed"

// For Python(), which already supplies "import sys".
const char* kB64Decode = "import base64\n"
                         "sys.stdout.buffer.write(base64.b64decode(sys.stdin.buffer.read()))";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// trunc makes the file hold only `data`, whatever it held before.
void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

} // namespace

// Four groups of jobs. Our encoding is decoded by Python, and Python's line-broken encodebytes is
// decoded by us. For inputs under 1000 bytes, EncodeBase64's output is decoded by Python, and
// Python's unbroken b64encode is decoded by DecodeBase64. The fn numbers 0, 1 and 2 are positions
// in the expression list below.
TEST(PythonInterop, Base64BothWays) {
    REQUIRE_PYTHON();
    const auto data = Samples(0);
    std::vector<std::string> small, smallEncoded;
    // Keeps every size except the one past 2 MiB.
    for (const auto& d : data)
        if (d.size() < 1000) {
            small.push_back(d);
            smallEncoded.push_back(EncodeBase64(d));
        }
    std::vector<PyJob> jobs;
    const std::size_t ours = AddJobs(jobs, 0, Map(data, EncodeString, cmBase64));
    const std::size_t theirs = AddJobs(jobs, 1, data);
    const std::size_t oursWhole = AddJobs(jobs, 0, smallEncoded);
    const std::size_t theirsWhole = AddJobs(jobs, 2, small);
    const auto out =
        PythonBatch("import base64",
                    {"base64.b64decode(b)", "base64.encodebytes(b)", "base64.b64encode(b)"}, jobs);
    // EXPECT_TRUE on == prints only the size on failure, instead of both binary values, which can
    // run to megabytes.
    for (std::size_t i = 0; i < data.size(); ++i) {
        EXPECT_TRUE(out[ours + i] == data[i]) << data[i].size();
        EXPECT_TRUE(DecodeString(out[theirs + i], cmBase64) == data[i]) << data[i].size();
    }
    for (std::size_t i = 0; i < small.size(); ++i) {
        EXPECT_EQ(out[oursWhole + i], small[i]);
        EXPECT_EQ(DecodeBase64(out[theirsWhole + i]), small[i]);
    }
}

// Attachments come uuencoded by other programs: their lines decode to the
// very bytes, with a space or a grave accent for zero and whatever the last
// line's length, and ours decode in theirs.
TEST(PythonInterop, UUencodeBothWays) {
    REQUIRE_PYTHON();
    auto data = Samples(1);
    // The length 9 is given explicitly; a bare literal would stop at the first NUL.
    data.push_back(std::string("abc\0\0\0xyz", 9));
    data.push_back("abcd");
    data.push_back(RandomBytes(1024 * 1024, 11));
    std::vector<PyJob> jobs;
    // Each of our lines decodes on its own.
    const std::size_t ours = AddJobs(jobs, 0, Map(data, EncodeString, cmUUencode));
    // b2a_uu takes at most 45 bytes per call, so the input is cut into 45-byte chunks. The first
    // expression writes a space for a zero value, the second a grave accent (backtick=True).
    const std::size_t spaces = AddJobs(jobs, 1, data);
    const std::size_t graves = AddJobs(jobs, 2, data);
    const auto out = PythonBatch(
        "import binascii",
        {"b''.join(binascii.a2b_uu(l) for l in b.split(b'\\r\\n') if l)",
         "b''.join(binascii.b2a_uu(b[i:i+45]) for i in range(0, len(b), 45))",
         "b''.join(binascii.b2a_uu(b[i:i+45], backtick=True) for i in range(0, len(b), 45))"},
        jobs);
    for (std::size_t i = 0; i < data.size(); ++i) {
        EXPECT_TRUE(out[ours + i] == data[i]) << data[i].size();
        EXPECT_TRUE(DecodeString(out[spaces + i], cmUUencode) == data[i]) << data[i].size();
        EXPECT_TRUE(DecodeString(out[graves + i], cmUUencode) == data[i]) << data[i].size();
    }
}

// The same against uuencode and uudecode of sharutils, with their "begin"
// and "end" lines.
TEST(UudecodeInterop, UUencodeBothWays) {
    if (!HasProgram("uudecode") || !HasProgram("uuencode"))
        GTEST_SKIP() << "uuencode and uudecode (sharutils) are not installed";
    auto data = Samples(3);
    data.push_back(RandomBytes(1024 * 1024, 12));
    for (const auto& d : data) {
        // The grave-accent line is the zero-length line before "end", and every line ends in CR
        // LF.
        const std::string wrapped =
            "begin 644 data.bin\r\n" + EncodeString(d, cmUUencode) + "`\r\nend\r\n";
        // Writing to /dev/stdout puts the decoded bytes into theirs.out.
        const auto theirs = qordex::test::Run({"uudecode", "-o", "/dev/stdout"}, wrapped);
        EXPECT_EQ(theirs.status, 0) << theirs.err;
        EXPECT_TRUE(theirs.out == d) << d.size();
        const auto encoded = qordex::test::Run({"uuencode", "data.bin"}, d);
        EXPECT_EQ(encoded.status, 0) << encoded.err;
        // uuencode's output carries its own "begin" and "end" lines, which DecodeString has to
        // pass over.
        EXPECT_TRUE(DecodeString(encoded.out, cmUUencode) == d) << d.size();
    }
}

// A uuencoded attachment pasted out of a message, with the greeting before
// "begin" and the signature after "end": the same 5,000 bytes as sharutils
// uudecode gives, nothing of the text around it.
TEST(UudecodeInterop, TextAroundTheBlockIsLeftOut) {
    if (!HasProgram("uudecode") || !HasProgram("uuencode"))
        GTEST_SKIP() << "uuencode and uudecode (sharutils) are not installed";
    const std::string data = RandomBytes(5000, 31);
    const auto encoded = qordex::test::Run({"uuencode", "report.pdf"}, data);
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    // Runs twice: once with LF line ends as uuencode writes them, and once with each LF replaced
    // by CR LF.
    for (const std::string& eol : {std::string("\n"), std::string("\r\n")}) {
        std::string block;
        for (char c : encoded.out)
            block += c == '\n' ? eol : std::string(1, c);
        const std::string mail = "Hello Bob," + eol + eol + "here is the report:" + eol + eol +
                                 block + eol + "-- " + eol + "Ann" + eol;
        const auto theirs = qordex::test::Run({"uudecode", "-o", "/dev/stdout"}, mail);
        ASSERT_EQ(theirs.status, 0) << theirs.err;
        EXPECT_TRUE(theirs.out == data);
        const std::string ours = DecodeString(mail, cmUUencode);
        // Comparing the sizes first gives a readable message if the decoder takes in bytes from
        // the text around the block.
        EXPECT_EQ(ours.size(), data.size());
        EXPECT_TRUE(ours == data);
    }
}

TEST(PythonInterop, QuotedBothWays) {
    REQUIRE_PYTHON();
    const auto data = Samples(2);
    // Python's soft breaks, with CR LF as on the wire; its hard line breaks
    // keep their meaning there, so the data holds none.
    std::vector<std::string> noBreaks = data;
    // Every CR and LF becomes 'x'. Our decoding of Python's output is compared with noBreaks, not
    // with data.
    for (auto& d : noBreaks)
        for (char& c : d)
            if (c == '\r' || c == '\n')
                c = 'x';
    std::vector<PyJob> jobs;
    // Our lines end in soft breaks, so the whole text decodes to the data.
    const std::size_t ours = AddJobs(jobs, 0, Map(data, EncodeString, cmQuoted));
    const std::size_t theirs = AddJobs(jobs, 1, noBreaks);
    const auto out =
        PythonBatch("import quopri",
                    {"quopri.decodestring(b)",
                     "quopri.encodestring(b, quotetabs=True).replace(b'\\n', b'\\r\\n')"},
                    jobs);
    for (std::size_t i = 0; i < data.size(); ++i) {
        EXPECT_TRUE(out[ours + i] == data[i]) << data[i].size();
        EXPECT_TRUE(DecodeString(out[theirs + i], cmQuoted) == noBreaks[i]) << data[i].size();
    }
}

// Quoted-printable as mail carries it: the same bytes as Python's quopri
// for each sample (soft breaks with CR LF or LF, lower-case escapes, hard
// breaks and tabs, odd "=" that no encoder should write).
TEST(PythonInterop, QuotedDecodesAsQuopriDoes) {
    REQUIRE_PYTHON();
    // The expected results are not written here: each sample is decoded by quopri, and our
    // decoding must match byte for byte.
    const std::vector<std::string> samples = {
        "caf=C3=A9 au lait=\r\nbien chaud\r\n",
        "caf=c3=a9",
        "Line one\r\nLine two\r\n\tindented=\r\n continued\r\n",
        "soft with bare LF=\nnext\nline",
        "trailing =",
        "=3D=3d==3D",
        "odd =G1 and =4 and = \r\n",
        "CR only soft break=\rstill eaten\nafter",
        "Subject line =E2=80=94 dash=\r\n",
        "tab\there=09there\r\n",
        std::string(80, 'x') + "=\r\n" + std::string(10, 'y'),
        "",
    };
    std::vector<PyJob> jobs;
    // The samples are the first jobs, so out[i] is quopri's decoding of samples[i], and the
    // returned index (0) is not needed.
    AddJobs(jobs, 0, samples);
    // Real bodies from Python's own encoder, both line-end styles.
    std::vector<std::string> texts;
    // Each random byte, taken mod 15, picks a character from the literal, so the text mixes
    // letters, spaces, tabs, LFs, '=' and high bytes. For example, byte 200 gives 200 mod 15 = 5,
    // which is '='.
    for (unsigned seed : {21u, 22u, 23u}) {
        std::string t;
        for (char c : RandomBytes(3000, seed))
            t += "ab \t\n=\xE9\xC3\xA9xyz.,"[static_cast<unsigned char>(c) % 15];
        texts.push_back(t);
    }
    // The same texts are encoded twice: once with Python's LF line ends (expression 1) and once
    // converted to CR LF (expression 2).
    const std::size_t encoded = AddJobs(jobs, 1, texts);
    const std::size_t encodedCrLf = AddJobs(jobs, 2, texts);
    auto out = PythonBatch("import quopri",
                           {"quopri.decodestring(b)", "quopri.encodestring(b)",
                            "quopri.encodestring(b).replace(b'\\n', b'\\r\\n')"},
                           jobs);
    for (std::size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(DecodeString(samples[i], cmQuoted), out[i]) << samples[i];
    // Python's encoding decodes here, and what we decode Python decodes alike.
    std::vector<PyJob> again;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        again.push_back({0, out[encoded + i]});
        again.push_back({0, out[encodedCrLf + i]});
    }
    const auto back = PythonBatch("import quopri", {"quopri.decodestring(b)"}, again);
    for (std::size_t i = 0; i < again.size(); ++i)
        EXPECT_TRUE(DecodeString(again[i].input, cmQuoted) == back[i]) << i;
}

TEST(PythonInterop, QuotedPrintableLinesSurviveARelayThatStripsTrailingSpace) {
    REQUIRE_PYTHON();
    // Python's own decoder (not the C accelerator) strips trailing white
    // space from every line, as relays do (RFC 2045, 6.7 rule 3).
    const std::vector<std::string> lines = {
        "trailing space ",
        "trailing tab\t",
        " ",
        "",
        std::string(74, 'a') + " ",
        std::string(150, 'b') + " " + std::string(100, '\xE9') + "= end  ",
        RandomBytes(300, 4),
    };
    // Lines are joined with CR LF on the wire. The expected text ends each line in LF, which is
    // what it is compared with after Python's pure decoder has run.
    std::string wire, expected;
    for (const auto& line : lines) {
        // pos is 1-based, and the loop ends only because EncodeQPLine moves it forward. An empty
        // line skips the loop and sends just the CR LF added below.
        std::size_t pos = 1;
        std::string encoded;
        while (pos <= line.size()) {
            // Each piece must fit in 76 characters.
            std::string piece = EncodeQPLine(line, 76, {}, false, pos, true);
            EXPECT_LE(piece.size(), 76u);
            // CR LF goes between pieces only while part of the line remains; the line's own break
            // is added after the loop.
            encoded += piece + (pos <= line.size() ? "\r\n" : "");
        }
        wire += encoded + "\r\n";
        expected += line + "\n";
    }
    // quopri.decode reads the wire from one BytesIO and writes the decoded text into another,
    // which is then sent to stdout.
    EXPECT_EQ(Python("import io, quopri\nquopri.a2b_qp = None\nout = io.BytesIO()\n"
                     "quopri.decode(io.BytesIO(sys.stdin.buffer.read()), out)\n"
                     "sys.stdout.buffer.write(out.getvalue())",
                     wire),
              expected);
}

TEST(PythonInterop, EncodedWordsDecodeWithEmailHeader) {
    REQUIRE_PYTHON();
    // One Latin-1 and one UTF-8 text, each long enough to need several encoded words when folded.
    const struct {
        std::string text, charset;
    } cases[] = {
        {"R\xE9sum\xE9 of the caf\xE9 meeting: na\xEFve questions about the cr\xE8me "
         "br\xFBl\xE9"
         "e budget (draft) for next year, with _underscores_ and a=b?",
         "iso-8859-1"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e aus K\xC3\xB6ln \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
         "text that is long enough to be folded into several encoded words",
         "utf-8"},
    };
    std::vector<PyJob> jobs;
    std::vector<std::string> texts;
    // Each text is encoded four ways: Q and B, each folded and unfolded. texts is kept parallel to
    // jobs so texts[i] is the expected decoding of jobs[i].
    for (const auto& c : cases)
        for (char type : {'Q', 'B'})
            for (bool fold : {true, false}) {
                jobs.push_back(
                    {0, HdrEncodeInLine(c.text, Rfc822Specials(), type, fold, 66, c.charset)});
                texts.push_back(c.text);
            }
    const auto out =
        PythonBatch("from email.header import decode_header",
                    {"b''.join(p for p, cs in decode_header(b.decode('ascii')))"}, jobs);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(out[i], texts[i]) << jobs[i].input;
        // RFC 2047, 2: no encoded word is longer than 75 characters.
        for (std::size_t at = 0; (at = jobs[i].input.find("=?", at)) != std::string::npos;) {
            const std::size_t end = jobs[i].input.find("?=", jobs[i].input.find('?', at + 2) + 3);
            ASSERT_NE(end, std::string::npos);
            EXPECT_LE(end + 2 - at, 75u) << jobs[i].input;
            at = end + 2;
        }
    }
}

// Each test gets a fresh QTemporaryDir, removed when the fixture is destroyed, and the path of the
// qordex-cli binary.
class CodecCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // Failing here stops the test before it touches any path.
        ASSERT_TRUE(dir.isValid());
        cli = BinPath("qordex-cli");
    }
    std::string Path(const char* name) const { return dir.filePath(name).toStdString(); }
    QTemporaryDir dir;
    std::string cli;
};

TEST_F(CodecCommand, EncodeThenDecodeThroughAPipeGivesTheFileBack) {
    const std::string data = RandomBytes(3 * 1024 * 1024 + 5, 21);
    const std::string file = Path("data.bin");
    WriteFile(file, data);
    const auto encoded = qordex::test::Run({cli, "encode", "--mode", "base64", file});
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    const auto decoded = qordex::test::Run({cli, "decode", "--mode", "base64"}, encoded.out);
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_TRUE(decoded.out == data);
    if (HasProgram("python3")) {
        EXPECT_TRUE(Python(kB64Decode, encoded.out) == data);
    }
    // Single quotes keep paths with spaces intact. The shell reports the status of cmp, the last
    // command in the pipe, which is 0 only when the decoded stream equals the file.
    const auto piped = qordex::test::Shell("'" + cli + "' encode --mode base64 '" + file + "' | '" +
                                           cli + "' decode --mode base64 | cmp - '" + file + "'");
    EXPECT_EQ(piped.status, 0) << piped.out << piped.err;
}

TEST_F(CodecCommand, EveryModeBetweenFilesAndInPlace) {
    const std::string data = RandomBytes(100000, 22);
    for (const char* mode : {"base64", "uu", "quoted"}) {
        const std::string in = Path("in.bin"), mid = Path("mid.txt"), out = Path("out.bin");
        WriteFile(in, data);
        // Gives the decode a stale target, so the check below shows the old text is replaced and
        // not left behind or mixed in.
        WriteFile(out, "old contents that must go");
        // Both the "--mode=value" form and the separate-argument form are used.
        ASSERT_EQ(qordex::test::Run({cli, "encode", std::string("--mode=") + mode, in, mid}).status,
                  0);
        ASSERT_EQ(qordex::test::Run({cli, "decode", "--mode", mode, mid, out}).status, 0);
        EXPECT_TRUE(ReadFile(out) == data) << mode;
        // The same file as source and target: the result replaces it whole.
        ASSERT_EQ(qordex::test::Run({cli, "encode", "--mode", mode, in, in}).status, 0);
        EXPECT_TRUE(ReadFile(in) == ReadFile(mid)) << mode;
        // "-" stands for standard input and output.
        const auto r = qordex::test::Run({cli, "decode", "--mode", mode, "-", "-"}, ReadFile(mid));
        EXPECT_TRUE(r.out == data) << mode;
    }
}

TEST_F(CodecCommand, WritesIntoADeviceAndThroughALinkInPlace) {
    const std::string in = Path("in.bin"), target = Path("target.txt"), link = Path("link.txt");
    WriteFile(in, "abc");
    WriteFile(target, "old");
    // Creates link.txt as a symbolic link to target.txt.
    ASSERT_EQ(QFile::link(QString::fromStdString(target), QString::fromStdString(link)), true);
    // No --mode is given; the check below shows the default output is Base64 of "abc" with CR LF.
    ASSERT_EQ(qordex::test::Run({cli, "encode", in, link}).status, 0);
    EXPECT_EQ(ReadFile(target), "YWJj\r\n");
    // The file behind the link changed while the link itself stayed a link.
    EXPECT_TRUE(QFileInfo(QString::fromStdString(link)).isSymLink());
    // Renaming over /dev/null would replace the device for everyone.
    ASSERT_EQ(qordex::test::Run({cli, "encode", in, "/dev/null"}).status, 0);
    // /dev/null must still be a device after the write, not a regular file.
    EXPECT_FALSE(QFileInfo(QStringLiteral("/dev/null")).isFile());
}

// decode as a user pastes mail parts into it: the UU block with text
// around it, Base64 with its part headers; text with no block fails with 1
// and leaves no output file.
TEST_F(CodecCommand, DecodesPartsPastedOutOfAMessage) {
    const std::string data = RandomBytes(5000, 41);
    const std::string uu = "Hi,\r\n\r\nbegin 644 a.bin\r\n" + EncodeString(data, cmUUencode) +
                           "`\r\nend\r\n-- \r\nsig\r\n";
    const std::string b64 = "--= Multipart Boundary 1f\r\nContent-Type: application/octet-stream;"
                            "\r\n\tname=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                            EncodeString(data, cmBase64) + "\r\n--= Multipart Boundary 1f--\r\n";
    // Each pair is a mode and the pasted text to decode with it.
    for (const auto& [mode, text] : {std::pair<std::string, std::string>{"uu", uu}, {"base64", b64}}) {
        const auto r = qordex::test::Run({cli, "decode", "--mode", mode}, text);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), data.size()) << mode;
        EXPECT_TRUE(r.out == data) << mode;
    }
    const std::string in = Path("note.txt"), out = Path("out.bin");
    WriteFile(in, "Hello,\r\nthe attachment is missing.\r\n");
    const auto r = qordex::test::Run({cli, "decode", "--mode", "uu", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no \"begin\" line"), std::string::npos) << r.err;
    // The failed decode must not create the target.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(out)));
}

TEST_F(CodecCommand, BadUsageExitsWithTwo) {
    // An unknown mode, a mode with no value, an unknown option and too many file arguments. Each
    // must exit with 2 and name the command in its message.
    const std::vector<std::vector<std::string>> cases = {
        {cli, "encode", "--mode", "rot13"},
        {cli, "decode", "--mode"},
        {cli, "encode", "--bogus"},
        {cli, "decode", "a", "b", "c"},
    };
    for (const auto& argv : cases) {
        const auto r = qordex::test::Run(argv);
        EXPECT_EQ(r.status, 2) << argv.back();
        EXPECT_NE(r.err.find("qordex-cli " + argv[1] + ":"), std::string::npos) << r.err;
    }
    // --help goes to stdout and exits 0, unlike the usage errors above.
    const auto help = qordex::test::Run({cli, "encode", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--mode"), std::string::npos);
}

TEST_F(CodecCommand, AMissingInputFailsAndLeavesTheOutput) {
    const std::string out = Path("keep.txt");
    WriteFile(out, "keep me");
    const auto r = qordex::test::Run({cli, "encode", Path("missing.bin"), out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot open file"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(out), "keep me");
    // keep.txt must be the only file left; QDir::Hidden also lists dot files, so a hidden
    // temporary file would show up here.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(CodecCommand, FilesThatCannotBeReadOrWrittenFailWithOne) {
    const std::string in = Path("in.bin");
    WriteFile(in, "abc");
    const struct {
        std::vector<std::string> files;
        const char* message;
    } cases[] = {
        {{dir.path().toStdString()}, "Cannot open file"},
        {{in, dir.path().toStdString()}, "Cannot create file"},
        {{in, Path("no/such/dir/out.txt")}, "Cannot create file"},
        {{in, "/dev/full"}, "Cannot write file"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {cli, "encode"};
        argv.insert(argv.end(), c.files.begin(), c.files.end());
        const auto r = qordex::test::Run(argv);
        EXPECT_EQ(r.status, 1) << c.files.back();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Here standard output itself is /dev/full, so the error concerns standard output rather than
    // a named file.
    const auto full = qordex::test::Shell("'" + cli + "' encode '" + in + "' > /dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("Cannot write standard output"), std::string::npos) << full.err;
    // Nothing was left beside the files.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"in.bin"});
}

// Ctrl-C while the result is being written leaves neither the target nor
// the hidden temporary file beside it.
TEST_F(CodecCommand, AnInterruptedRunLeavesNoHalfWrittenFile) {
    const std::string fifo = Path("in.fifo");
    // Reading from a FIFO blocks, so the decoder stays inside its run until the test sends the
    // signal.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (int sig : {SIGINT, SIGTERM}) {
        qordex::test::Background p({cli, "decode", fifo, Path("out.bin")});
        // The decoder opens the fifo first, then its temporary file, then
        // waits for the rest of the input.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Part of the input is written but the write end stays open, so the decoder sees no end of
        // input and keeps waiting.
        const std::string part = EncodeString(RandomBytes(100000, 7), cmBase64);
        ASSERT_EQ(::write(fd, part.data(), part.size()), ssize_t(part.size()));
        // QDir::System is needed to list the FIFO itself. The list is sorted by name so it can be
        // compared with a fixed list.
        auto entries = [&] {
            return QDir(dir.path())
                .entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        };
        // Two entries means the FIFO plus the temporary file, so the signal arrives after the
        // output has been opened.
        ASSERT_TRUE(qordex::PumpUntil([&] { return entries().size() == 2; }, 20000))
            << "the temporary file appears";
        ASSERT_TRUE(p.Signal(sig));
        p.Wait(20000);
        EXPECT_FALSE(p.Running());
        ::close(fd);
        // Only the FIFO may remain: no out.bin and no temporary file, after both SIGINT and
        // SIGTERM.
        EXPECT_EQ(entries(), QStringList{"in.fifo"}) << "signal " << sig;
    }
}
