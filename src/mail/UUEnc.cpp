#include "mail/UUEnc.h"

#include "base/Text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qordex::mail {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kBytesPerLine = 57;    // 19 groups of three, Base64 and UUencode
constexpr std::size_t kQuotedLineClose = 75; // characters of a Quoted line before its "="
// Source bytes read and target bytes collected at a time: large enough that
// the system calls and the stream layers cost nothing next to the coding.
constexpr std::size_t kReadChunk = 1024 * 1024;
constexpr std::size_t kWriteChunk = 1024 * 1024;
// The smallest buffers; they grow up to the chunk sizes with what passes.
constexpr std::size_t kMinChunk = 4096;

void CheckMode(int mode) {
    if (mode != cmUUencode && mode != cmBase64 && mode != cmQuoted)
        throw std::invalid_argument("invalid codec mode " + std::to_string(mode));
}

// Buffered reading of the source, with its position for the progress report.
class Reader {
public:
    explicit Reader(std::istream& in) : in_(in) {
        const std::istream::pos_type here = in_.tellg();
        if (here != std::istream::pos_type(-1)) {
            start_ = static_cast<std::int64_t>(here);
            in_.seekg(0, std::ios::end);
            const std::istream::pos_type end = in_.tellg();
            // A source that tells its position but cannot seek to its end
            // still reads from here; only its size stays unknown.
            in_.clear(in_.rdstate() & ~std::ios::failbit);
            in_.seekg(here);
            if (end != std::istream::pos_type(-1))
                size_ = static_cast<std::int64_t>(end);
        } else {
            in_.clear(in_.rdstate() & ~std::ios::failbit);
        }
        // A short source of known size needs no megabyte of buffer (a line
        // of the viewer, a fuzzer's input); the rest take the whole chunk.
        std::size_t want = kReadChunk;
        if (size_ >= start_)
            want = std::clamp<std::size_t>(std::size_t(size_ - start_) + 1, kMinChunk, kReadChunk);
        buf_.resize(want);
    }

    // The next byte, or -1 at the end.
    int Get() {
        if (head_ == tail_ && !Fill())
            return -1;
        ++consumed_;
        return static_cast<unsigned char>(buf_[head_++]);
    }

    // True when at least n more bytes can be read.
    bool Ensure(std::size_t n) {
        while (tail_ - head_ < n)
            if (!Fill())
                return false;
        return true;
    }

    // Up to n bytes; fewer only at the end.
    std::size_t Read(unsigned char* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            if (head_ == tail_ && !Fill())
                break;
            const std::size_t take = std::min(n - got, tail_ - head_);
            std::copy_n(buf_.data() + head_, take, out + got);
            head_ += take;
            got += take;
        }
        consumed_ += static_cast<std::int64_t>(got);
        return got;
    }

    // The bytes read ahead and not used yet, after filling the buffer when it
    // was empty; empty at the end.  Skip() uses them up.
    std::string_view Peek() {
        if (head_ == tail_)
            Fill();
        return std::string_view(buf_.data() + head_, tail_ - head_);
    }
    void Skip(std::size_t n) {
        head_ += n;
        consumed_ += static_cast<std::int64_t>(n);
    }

    std::int64_t Position() const { return start_ + consumed_; }
    std::int64_t Size() const { return size_; }

private:
    // Appends more source bytes behind the unread ones; false at the end.
    bool Fill() {
        if (eof_)
            return false;
        if (head_ > 0) {
            std::copy(buf_.begin() + std::ptrdiff_t(head_), buf_.begin() + std::ptrdiff_t(tail_),
                      buf_.begin());
            tail_ -= head_;
            head_ = 0;
        }
        in_.read(buf_.data() + tail_, std::streamsize(buf_.size() - tail_));
        const auto got = static_cast<std::size_t>(in_.gcount());
        tail_ += got;
        if (got == 0) {
            eof_ = true;
            // Reaching the end is not a failure of the source; a read error is
            // still visible in badbit.
            in_.clear(in_.rdstate() & ~std::ios::failbit);
            return false;
        }
        return true;
    }

    std::istream& in_;
    std::vector<char> buf_;
    std::size_t head_ = 0;      // next unread byte in buf_
    std::size_t tail_ = 0;      // end of the valid bytes in buf_
    bool eof_ = false;          // the source has no more bytes
    std::int64_t start_ = 0;    // source position when the codec started
    std::int64_t consumed_ = 0; // bytes handed out since
    std::int64_t size_ = -1;    // total size of the source, -1 when unknown
};

// Collects output and writes it to the target in large pieces.
class Writer {
public:
    explicit Writer(std::ostream& out) : out_(out) {}
    ~Writer() { Flush(); }
    void Put(char c) { *Space(1) = c, used_ += 1; }
    void Put(std::string_view s) {
        std::copy(s.begin(), s.end(), Space(s.size()));
        used_ += s.size();
    }
    // Room for `n` more bytes at the returned place; Advance() keeps what was
    // written there.
    char* Space(std::size_t n) {
        if (buf_.size() - used_ < n) {
            // Grows by doubling up to the chunk size, then writes out.
            if (buf_.size() >= kWriteChunk)
                Flush();
            if (buf_.size() - used_ < n)
                buf_.resize(
                    std::max({used_ + n, kMinChunk, std::min(2 * buf_.size(), kWriteChunk)}));
        }
        return buf_.data() + used_;
    }
    void Advance(std::size_t n) { used_ += n; }
    void Flush() {
        if (used_)
            out_.write(buf_.data(), std::streamsize(used_));
        used_ = 0;
    }

private:
    std::ostream& out_;
    std::vector<char> buf_;
    std::size_t used_ = 0;
};

class Progress {
public:
    Progress(const TProgressProc& fn, std::int32_t context, const Reader& reader)
        : fn_(fn), context_(context), reader_(reader) {}
    void operator()() const {
        if (fn_)
            fn_(context_, reader_.Position(), reader_.Size());
    }
    // Nobody listens: the coders may take the whole buffer in one go.
    bool Silent() const { return !fn_; }

private:
    const TProgressProc& fn_;
    std::int32_t context_;
    const Reader& reader_;
};

char UUChar(unsigned v) {
    return char(32 + (v & 0x3F));
}

// One encoded line of n (1 to 57) bytes, CR LF included; returns its length.
using LineCoder = std::size_t (*)(const unsigned char* bytes, std::size_t n, char* out);

// The two characters of every 12-bit value: half a group in one look-up.
constexpr std::array<char, 2 * 4096> MakeBase64Pairs() {
    std::array<char, 2 * 4096> t{};
    for (std::size_t v = 0; v < 4096; ++v) {
        t[2 * v] = kBase64Alphabet[v >> 6];
        t[2 * v + 1] = kBase64Alphabet[v & 0x3F];
    }
    return t;
}
constexpr std::array<char, 2 * 4096> kBase64Pairs = MakeBase64Pairs();

std::size_t Base64Line(const unsigned char* b, std::size_t n, char* out) {
    char* o = out;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        const unsigned v = unsigned(b[i]) << 16 | unsigned(b[i + 1]) << 8 | b[i + 2];
        std::memcpy(o, &kBase64Pairs[2 * (v >> 12)], 2);
        std::memcpy(o + 2, &kBase64Pairs[2 * (v & 0xFFF)], 2);
    }
    if (i < n) {
        const unsigned b0 = b[i];
        const unsigned b1 = i + 1 < n ? b[i + 1] : 0;
        o[0] = kBase64Alphabet[b0 >> 2];
        o[1] = kBase64Alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        o[2] = i + 1 < n ? kBase64Alphabet[(b1 & 0x0F) << 2] : '=';
        o[3] = '=';
        o += 4;
    }
    *o++ = '\r';
    *o++ = '\n';
    return std::size_t(o - out);
}

std::size_t UULine(const unsigned char* b, std::size_t n, char* out) {
    char* o = out;
    *o++ = char(32 + n);
    for (std::size_t i = 0; i < n; i += 3, o += 4) {
        const std::size_t k = std::min<std::size_t>(3, n - i);
        const unsigned b0 = b[i];
        const unsigned b1 = k > 1 ? b[i + 1] : 0;
        const unsigned b2 = k > 2 ? b[i + 2] : 0;
        o[0] = UUChar(b0 >> 2);
        o[1] = UUChar(((b0 & 0x03) << 4) | (b1 >> 4));
        o[2] = k > 1 ? UUChar(((b1 & 0x0F) << 2) | (b2 >> 6)) : '`';
        o[3] = k > 2 ? UUChar(b2) : '`';
    }
    *o++ = '\r';
    *o++ = '\n';
    return std::size_t(o - out);
}

// Longest line either coder writes: a length character, 19 groups, CR LF.
constexpr std::size_t kMaxCodedLine = 1 + kBytesPerLine / 3 * 4 + 2;

// Lines of 57 bytes, the last one shorter; every whole line in the buffer at
// once unless progress is reported before each.
void EncodeLines(Reader& in, Writer& out, const Progress& progress, LineCoder coder) {
    for (;;) {
        const bool whole = in.Ensure(kBytesPerLine);
        const std::string_view chunk = in.Peek();
        if (chunk.empty())
            break;
        std::size_t lines = whole ? chunk.size() / kBytesPerLine : 1;
        if (!progress.Silent())
            lines = 1;
        const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
        char* o = out.Space(lines * kMaxCodedLine);
        std::size_t written = 0, used = 0;
        for (std::size_t l = 0; l < lines; ++l) {
            progress();
            const std::size_t n = std::min(kBytesPerLine, chunk.size() - used);
            written += coder(bytes + used, n, o + written);
            used += n;
        }
        out.Advance(written);
        in.Skip(used);
    }
}

void EncodeBase64Lines(Reader& in, Writer& out, const Progress& progress) {
    EncodeLines(in, out, progress, Base64Line);
}

void EncodeUULines(Reader& in, Writer& out, const Progress& progress) {
    EncodeLines(in, out, progress, UULine);
}

// Every line ends with a soft break ("=" CR LF, RFC 2045 6.7 rule 5), the
// last one too, so that a decoder gives back exactly the source bytes: the
// source's own line breaks travel escaped.  A line holds at most 75
// characters before its "=", 76 with it.
void EncodeQuotedLines(Reader& in, Writer& out, const Progress& progress) {
    std::string line;
    for (;;) {
        if (line.empty()) {
            if (!in.Ensure(1))
                break;
            progress();
        }
        const int c = in.Get();
        if (c < 0)
            break;
        char token[3];
        std::size_t n = 1;
        if (c < 33 || c == '=' || c >= 128) {
            token[0] = '=';
            token[1] = kHexDigits[c >> 4];
            token[2] = kHexDigits[c & 0x0F];
            n = 3;
        } else {
            token[0] = char(c);
        }
        if (line.size() + n > kQuotedLineClose) {
            line += "=\r\n";
            out.Put(line);
            line.clear();
            progress();
        }
        line.append(token, n);
    }
    if (!line.empty()) {
        line += "=\r\n";
        out.Put(line);
    }
}

// What a byte is to the Base64 decoder: its value, or one of these.
constexpr std::uint8_t kB64Skip = 0xFE; // up to the space: skipped wherever it stands
constexpr std::uint8_t kB64Pad = 0xFF;  // "=" and every other byte: padding

constexpr std::array<std::uint8_t, 256> MakeBase64Table() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[std::size_t(c)] = c <= 32 ? kB64Skip : kB64Pad;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kBase64Alphabet[i])] = std::uint8_t(i);
    return t;
}
constexpr std::array<std::uint8_t, 256> kBase64Table = MakeBase64Table();

// The bytes of a group of k (1 to 4) values: padding at its end is removed,
// padding inside it counts as 0; 4, 3 or 2 values left give 3, 2 or 1 bytes.
std::size_t Base64GroupBytes(std::uint8_t* v, int k, char* out) {
    int m = k;
    while (m > 0 && v[m - 1] == kB64Pad)
        --m;
    for (int i = 0; i < m; ++i)
        if (v[i] == kB64Pad)
            v[i] = 0;
    if (m >= 2)
        out[0] = char(((v[0] << 2) | (v[1] >> 4)) & 0xFF);
    if (m >= 3)
        out[1] = char(((v[1] << 4) | (v[2] >> 2)) & 0xFF);
    if (m >= 4)
        out[2] = char(((v[2] << 6) | v[3]) & 0xFF);
    return m >= 2 ? std::size_t(m - 1) : 0;
}

// Longest line the Base64 decoder reads as a possible part header.
constexpr std::size_t kMaxPartHeaderLine = 4096;

// Base64 pasted out of a message often brings its part with it: the
// delimiter line, the part's header lines ("Content-Type: ...", folded
// continuations) and the empty line after them.  These are read and left
// out; the first line that is none of them is the start of the body, and
// is returned (with its line end) for the decoder to take first.
std::string SkipPartHeaders(Reader& in) {
    bool inHeader = false;
    for (;;) {
        std::string line;
        bool ended = false;
        while (line.size() < kMaxPartHeaderLine) {
            const int c = in.Get();
            if (c < 0)
                break;
            line.push_back(char(c));
            if (c == '\n') {
                ended = true;
                break;
            }
        }
        if (line.empty() || (!ended && line.size() >= kMaxPartHeaderLine))
            return line;
        std::string_view t(line);
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
            t.remove_suffix(1);
        const bool blank = t.find_first_not_of(" \t") == std::string_view::npos;
        const bool continuation = inHeader && !blank && (t[0] == ' ' || t[0] == '\t');
        const bool header = !blank && t.find(':') != std::string_view::npos;
        const bool delimiter = t.rfind("--", 0) == 0;
        if (blank) {
            inHeader = false;
            if (!ended)
                return {};
            continue;
        }
        if (header || continuation || delimiter) {
            inHeader = header || continuation;
            if (!ended)
                return {};
            continue;
        }
        return line;
    }
}

// The group state of the Base64 decoder.  A "-" at the start of a line is
// a MIME boundary (the alphabet has no "-"): the body ends there.
struct Base64Groups {
    std::uint8_t v[4] = {0, 0, 0, 0};
    int k = 0;
    bool lineStart = true;
    bool ended = false; // a boundary line was reached

    // Takes one character; false at a boundary.
    bool Take(unsigned char c, Writer& out) {
        if (c == '-' && lineStart) {
            ended = true;
            return false;
        }
        lineStart = c == '\n' || c == '\r';
        const std::uint8_t t = kBase64Table[c];
        if (t == kB64Skip)
            return true;
        v[k++] = t;
        if (k == 4) {
            char bytes[3];
            out.Put(std::string_view(bytes, Base64GroupBytes(v, 4, bytes)));
            k = 0;
        }
        return true;
    }
    void Finish(Writer& out) {
        if (k > 0) {
            char bytes[3];
            out.Put(std::string_view(bytes, Base64GroupBytes(v, k, bytes)));
        }
        k = 0;
    }
};

// One group a step, with the progress report before each.
void DecodeBase64Stepwise(Reader& in, Writer& out, const Progress& progress) {
    progress();
    const std::string first = SkipPartHeaders(in);
    std::size_t at = 0;
    auto next = [&]() -> int {
        if (at < first.size())
            return static_cast<unsigned char>(first[at++]);
        return in.Get();
    };
    Base64Groups g;
    for (int c = next(); c >= 0; c = next()) {
        const bool lastOfGroup = g.k == 3;
        if (!g.Take(static_cast<unsigned char>(c), out))
            break;
        if (lastOfGroup && g.k == 0)
            progress(); // before the next group
    }
    g.Finish(out);
}

// The same over the whole buffer: four clean characters make three bytes
// at once, anything else takes the careful way.
void DecodeBase64Groups(Reader& in, Writer& out, const Progress& progress) {
    if (!progress.Silent()) {
        DecodeBase64Stepwise(in, out, progress);
        return;
    }
    Base64Groups g;
    for (const char c : SkipPartHeaders(in))
        if (!g.Take(static_cast<unsigned char>(c), out))
            break;
    while (!g.ended) {
        const std::string_view chunk = in.Peek();
        if (chunk.empty())
            break;
        const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
        const unsigned char* const end = p + chunk.size();
        char* const start = out.Space(chunk.size() / 4 * 3 + 6);
        char* o = start;
        while (p < end) {
            if (g.k == 0 && end - p >= 4) {
                const unsigned a = kBase64Table[p[0]], b = kBase64Table[p[1]],
                               c = kBase64Table[p[2]], d = kBase64Table[p[3]];
                if ((a | b | c | d) < 64) {
                    const unsigned w = a << 18 | b << 12 | c << 6 | d;
                    o[0] = char(w >> 16);
                    o[1] = char(w >> 8);
                    o[2] = char(w);
                    o += 3;
                    p += 4;
                    g.lineStart = false;
                    continue;
                }
            }
            const unsigned char c = *p++;
            if (c == '-' && g.lineStart) {
                g.ended = true;
                break;
            }
            g.lineStart = c == '\n' || c == '\r';
            const std::uint8_t t = kBase64Table[c];
            if (t == kB64Skip)
                continue;
            g.v[g.k++] = t;
            if (g.k == 4) {
                o += Base64GroupBytes(g.v, 4, o);
                g.k = 0;
            }
        }
        out.Advance(std::size_t(o - start));
        in.Skip(std::size_t(p - reinterpret_cast<const unsigned char*>(chunk.data())));
    }
    g.Finish(out);
}

// One uuencoded line: its first character gives the number of bytes it
// carries (a grave accent and a space both mean 0); its groups of four
// characters give three bytes each until that number is reached, and what
// follows (a checksum character) is ignored.  Characters a relay stripped
// from the end of the line (trailing spaces are zero values) count as zero.
void DecodeUULine(std::string_view line, Writer& out, const Progress& progress) {
    if (line.empty())
        return;
    int remaining = (static_cast<unsigned char>(line[0]) - ' ') & 0x3F;
    std::size_t at = 1;
    while (remaining > 0) {
        progress();
        unsigned v[4] = {0, 0, 0, 0};
        for (unsigned& x : v)
            if (at < line.size())
                x = unsigned(static_cast<unsigned char>(line[at++]) - ' ') & 0x3F;
        const char bytes[3] = {char((v[0] << 2 | v[1] >> 4) & 0xFF),
                               char((v[1] << 4 | v[2] >> 2) & 0xFF),
                               char((v[2] << 6 | v[3]) & 0xFF)};
        const int n = std::min(3, remaining);
        out.Put(std::string_view(bytes, std::size_t(n)));
        remaining -= n;
    }
}

// Whether a line is exactly what a uuencoder writes: every character from
// the space to the grave accent, and as many groups as its length character
// asks for (one checksum character may follow).  Text around a block almost
// never passes: most words hold lower-case letters.
bool IsStrictUULine(std::string_view line) {
    if (line.empty())
        return false;
    for (const char ch : line)
        if (static_cast<unsigned char>(ch) < ' ' || static_cast<unsigned char>(ch) > '`')
            return false;
    const std::size_t n = std::size_t((static_cast<unsigned char>(line[0]) - ' ') & 0x3F);
    const std::size_t chars = (n + 2) / 3 * 4;
    return line.size() - 1 == chars || line.size() - 1 == chars + 1;
}

// The longest part of a line that the UU decoder looks at: a data line is
// at most 87 characters, so anything longer is text around the block.
constexpr std::size_t kMaxUULine = 256;

// UUencoded text as uudecode reads it: the lines between "begin MODE NAME"
// and "end", with whatever stands before and after (a greeting, a
// signature) left out; a line that carries no byte ends the data.  Text
// without a "begin" line is taken only when its lines are exactly the
// encoder's own (this codec writes none); otherwise it is refused.
void DecodeUUGroups(Reader& in, Writer& out, const Progress& progress) {
    enum class At { Outside, Inside, InsideDone, Bare, Done } at = At::Outside;
    bool sawText = false; // a non-blank line before any data
    std::string line;
    bool longLine = false;
    auto handle = [&] {
        // Line ends of any kind; trailing blanks never matter to the markers.
        std::string_view l(line);
        if (longLine)
            l = {};
        std::string_view word = l;
        while (!word.empty() && (word.back() == ' ' || word.back() == '\t'))
            word.remove_suffix(1);
        switch (at) {
        case At::Outside:
            if (word.rfind("begin ", 0) == 0 || word == "begin") {
                at = At::Inside;
            } else if (IsStrictUULine(l) && l[0] != ' ' && l[0] != '`') {
                at = At::Bare;
                DecodeUULine(l, out, progress);
            } else if (longLine || !word.empty()) {
                sawText = true;
            }
            break;
        case At::Inside:
            if (word == "end") {
                at = At::Done;
            } else if (!l.empty() && (l[0] == ' ' || l[0] == '`')) {
                at = At::InsideDone; // the zero-length line before "end"
            } else {
                DecodeUULine(l, out, progress);
            }
            break;
        case At::InsideDone:
            if (word == "end")
                at = At::Done;
            break;
        case At::Bare:
            if (IsStrictUULine(l) && l[0] != ' ' && l[0] != '`')
                DecodeUULine(l, out, progress);
            else if (longLine || !l.empty())
                at = At::Done; // the encoder's lines ended
            break;
        case At::Done:
            break;
        }
        line.clear();
        longLine = false;
    };
    bool pending = false; // a line has begun
    for (;;) {
        const int c = in.Get();
        if (c < 0)
            break;
        if (c == '\n' || c == '\r') {
            // CR LF is one line end; a lone CR or LF is one too.
            if (c == '\r' && in.Ensure(1) && in.Peek()[0] == '\n')
                in.Skip(1);
            handle();
            pending = false;
            if (at == At::Done)
                break;
            continue;
        }
        pending = true;
        if (line.size() < kMaxUULine)
            line.push_back(char(c));
        else
            longLine = true;
    }
    if (pending)
        handle();
    if (at == At::Outside && sawText)
        throw ECodecFormatError("no \"begin\" line: the text holds no uuencoded block");
    if (at == At::Inside || at == At::InsideDone)
        throw ECodecFormatError("no \"end\" line: the uuencoded block is cut short");
}

// Quoted-printable as RFC 2045 (6.7) reads it, byte for byte the way
// Python's quopri does: "=" and two hexadecimal digits of either case give
// a byte; "=" at the end of a line is a soft break and goes with the line
// end (CR LF or a bare LF); "==" gives "=" (old encoders wrote it); any
// other "=" stays as it is; every other byte, line breaks and tabs
// included, is kept.
void DecodeQuotedBytes(Reader& in, Writer& out, const Progress& progress) {
    for (;;) {
        progress();
        const int c = in.Get();
        if (c < 0)
            break;
        if (c != '=') {
            out.Put(char(c));
            continue;
        }
        if (!in.Ensure(1))
            break; // a final "=" is a soft break at the end of the text
        const char next = in.Peek()[0];
        if (next == '\n') {
            in.Skip(1);
        } else if (next == '\r') {
            // Everything up to the LF goes with the soft break.
            for (int d = in.Get(); d >= 0 && d != '\n'; d = in.Get()) {
            }
        } else if (next == '=') {
            in.Skip(1);
            out.Put('=');
        } else if (in.Ensure(2) && HexDigitValue(in.Peek()[0]) >= 0 &&
                   HexDigitValue(in.Peek()[1]) >= 0) {
            const std::string_view hex = in.Peek();
            out.Put(char(HexDigitValue(hex[0]) * 16 + HexDigitValue(hex[1])));
            in.Skip(2);
        } else {
            out.Put('=');
        }
    }
}

using StreamStep = void (*)(Reader&, Writer&, const Progress&);

// Runs the step of the chosen mode over the two streams.
void RunStream(std::istream& source, std::ostream& target, int mode, const TProgressProc& progress,
               std::int32_t context, StreamStep base64, StreamStep uu, StreamStep quoted) {
    CheckMode(mode);
    Reader in(source);
    Writer out(target);
    const Progress report(progress, context, in);
    const StreamStep step = mode == cmBase64 ? base64 : mode == cmUUencode ? uu : quoted;
    step(in, out, report);
    out.Flush();
    target.flush();
}

} // namespace

void EncodeStream(std::istream& source, std::ostream& target, int mode,
                  const TProgressProc& progress, std::int32_t context) {
    RunStream(source, target, mode, progress, context, EncodeBase64Lines, EncodeUULines,
              EncodeQuotedLines);
}

void DecodeStream(std::istream& source, std::ostream& target, int mode,
                  const TProgressProc& progress, std::int32_t context) {
    RunStream(source, target, mode, progress, context, DecodeBase64Groups, DecodeUUGroups,
              DecodeQuotedBytes);
}

std::string EncodeString(std::string_view source, int mode) {
    std::istringstream in{std::string(source)};
    std::ostringstream out;
    EncodeStream(in, out, mode);
    return std::move(out).str();
}

std::string DecodeString(std::string_view source, int mode) {
    std::istringstream in{std::string(source)};
    std::ostringstream out;
    DecodeStream(in, out, mode);
    return std::move(out).str();
}

} // namespace qordex::mail
