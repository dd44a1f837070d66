/*
 * Reads what an FTP client needs from server replies and builds a few command and status texts.
 * The reply readers skip the three-digit code, then look for numbers or a quoted text, and return
 * nothing when that part is missing or its number would overflow. FormatPortCommand and
 * ProxyUserCommand build command text, and TransferStatistics builds the note shown after a
 * transfer. No function keeps state.
 */
#include "ftp/FtpText.h"

#include "base/Text.h"

#include <cstdio>

namespace qordex::ftp {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a number of at most three digits; false when none is there or it
// has more digits (so "1234" is not taken as 123).
bool ReadByte(std::string_view s, std::size_t& i, int& out) {
    int value = 0;
    std::size_t digits = 0;
    while (i < s.size() && IsDigit(s[i])) {
        if (++digits > 3)
            return false;
        value = value * 10 + (s[i] - '0');
        ++i;
    }
    out = value;
    return digits > 0;
}

void SkipBlanks(std::string_view s, std::size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
}

} // namespace

std::optional<PasvAddress> ParsePasvReply(std::string_view reply) {
    // The code itself is not one of the numbers.
    std::size_t i =
        reply.size() >= 3 && IsDigit(reply[0]) && IsDigit(reply[1]) && IsDigit(reply[2]) ? 3 : 0;
    while (i < reply.size() && !IsDigit(reply[i]))
        ++i;
    int n[6];
    for (int k = 0; k < 6; ++k) {
        if (k > 0) {
            SkipBlanks(reply, i);
            if (i >= reply.size() || reply[i] != ',')
                return std::nullopt;
            ++i;
            SkipBlanks(reply, i);
        }
        if (!ReadByte(reply, i, n[k]) || n[k] > 255)
            return std::nullopt;
    }
    PasvAddress a;
    for (int k = 0; k < 4; ++k)
        a.host[k] = std::uint8_t(n[k]);
    a.port = std::uint16_t(n[4] * 256 + n[5]);
    return a;
}

std::string FormatPortCommand(std::uint32_t addrNetOrder, std::uint16_t port) {
    // A network-order address holds its bytes in memory in the same order as the dotted quad, so
    // b[0] is the first number. A port of 5001 is written as 19,137.
    const auto* b = reinterpret_cast<const unsigned char*>(&addrNetOrder);
    char buf[64];
    std::snprintf(buf, sizeof buf, "PORT %d,%d,%d,%d,%d,%d", b[0], b[1], b[2], b[3], port >> 8,
                  port & 0xFF);
    return buf;
}

bool HasCommandBreak(std::string_view text) {
    // The explicit length of 3 keeps the NUL in the set; a plain literal would end at the NUL.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::string> QuotedDirectory(std::string_view reply) {
    // The search starts after the three-character code, and a reply with no closing quote yields
    // the rest of the reply. Example: 257 "/a ""b""" gives /a "b".
    std::size_t i = reply.find('"', reply.size() >= 3 ? 3 : 0);
    if (i == std::string_view::npos)
        return std::nullopt;
    std::string dir;
    for (++i; i < reply.size(); ++i) {
        if (reply[i] == '"') {
            if (i + 1 < reply.size() && reply[i + 1] == '"') {
                dir += '"';
                ++i;
                continue;
            }
            break;
        }
        dir += reply[i];
    }
    return dir;
}

std::optional<long long> SizeFromReply(std::string_view reply) {
    std::size_t i = reply.size() >= 3 ? 3 : reply.size();
    SkipBlanks(reply, i);
    if (i >= reply.size() || !IsDigit(reply[i]))
        return std::nullopt;
    long long value = 0;
    for (; i < reply.size() && IsDigit(reply[i]); ++i) {
        // The bound is checked before each step, so value * 10 + digit cannot overflow; a number
        // that would reach past it yields nothing.
        if (value > (INT64_MAX - 9) / 10)
            return std::nullopt;
        value = value * 10 + (reply[i] - '0');
    }
    return value;
}

std::optional<long long> TransferSizeFromReply(std::string_view reply) {
    // The last "(" followed by digits and " byte": a file name may hold
    // parentheses of its own.
    for (std::size_t open = reply.rfind('('); open != std::string_view::npos;
         open = open == 0 ? std::string_view::npos : reply.rfind('(', open - 1)) {
        // Each pass tries one '(' going backward from the last. The walk ends after position 0,
        // where open - 1 would wrap around.
        std::size_t i = open + 1;
        long long value = 0;
        const std::size_t first = i;
        for (; i < reply.size() && IsDigit(reply[i]); ++i) {
            if (value > (INT64_MAX - 9) / 10)
                return std::nullopt;
            value = value * 10 + (reply[i] - '0');
        }
        // " byte" also matches the start of "bytes".
        if (i > first && reply.substr(i, 5) == " byte")
            return value;
    }
    return std::nullopt;
}

std::string ProxyUserCommand(const std::string& user, const std::string& host,
                             const std::string& port) {
    std::string cmd = "USER " + user + "@" + host;
    // User "u", host "h" and port "2121" give "USER u@h:2121".
    if (!EqualsIgnoreCase(port, "ftp") && port != "21")
        cmd += ":" + port;
    return cmd;
}

std::string TransferStatistics(std::int64_t bytes, std::int64_t elapsedMs, bool received) {
    std::string s = std::to_string(bytes) + (received ? " bytes received in " : " bytes sent in ");
    // Below five seconds the note gives only milliseconds and no rate. Example: 100000 bytes in
    // 8000 ms divides first, 100000 / 8000 = 12, so the rate shown is 12000.
    if (elapsedMs > 4999) {
        s += std::to_string(elapsedMs / 1000) + " seconds";
        // Large counts are divided first so that the product cannot overflow.
        const std::int64_t rate =
            bytes >= 32768 ? bytes / elapsedMs * 1000 : bytes * 1000 / elapsedMs;
        s += " (" + std::to_string(rate) + " Bytes/sec)";
    } else {
        s += std::to_string(elapsedMs) + " milliseconds";
    }
    return s;
}

} // namespace qordex::ftp
