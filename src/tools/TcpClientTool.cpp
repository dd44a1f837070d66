/*
 * Helpers and a session class for a TCP or UDP client socket. The free functions turn the "Line
 * end" item into a terminator, received blocks into a hex frame line and text entries, and typed
 * text into outgoing bytes. TTcpClientTool wires the socket's events to its own handlers in the
 * constructor. Connect configures the socket and pumps the loop until the attempt settles.
 * Received data and state changes then go out through the On... callbacks. Every handler captures
 * a TLife before any callback, and the destructor expires it, so code after a callback can tell
 * whether the tool was freed during it.
 */
#include "tools/TcpClientTool.h"

#include "platform/MessageLoop.h"

#include <QCoreApplication>
#include <cstring>

namespace qordex::tools {

const char* const kLineEndItems[5] = {"LF (10)", "CR (13)", "LF CR (10 13)", "CR LF (13 10)", "NO"};

std::string LineEndFromItem(std::string_view item) {
    if (item == kLineEndItems[0])
        return "\n";
    if (item == kLineEndItems[1])
        return "\r";
    if (item == kLineEndItems[2])
        return "\n\r";
    if (item == kLineEndItems[3])
        return "\r\n";
    return {};
}

// Bytes below 16 get a single digit, so 0x0A gives " A" and 0xFF gives " FF"; three characters per
// byte is the most a line can need.
std::string FrameHexLine(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(bytes.size() * 3);
    for (unsigned char b : bytes) {
        line += ' ';
        if (b >= 16)
            line += digits[b >> 4];
        line += digits[b & 15];
    }
    return line;
}

std::vector<std::string> ReceivedTextEntries(std::string_view block, bool textMode) {
    // Everything from the first zero byte on is dropped from the text, though the frame line still
    // shows it.
    const std::string_view text = block.substr(0, block.find('\0'));
    std::vector<std::string> entries;
    if (!textMode) {
        entries.emplace_back(text);
        return entries;
    }
    std::size_t start = 0;
    // For "ab\r\ncd" this yields "ab" from the first LF, and the loop ends with start at 4.
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string_view::npos; start = lf + 1) {
        std::string_view piece = text.substr(start, lf - start);
        if (!piece.empty() && piece.back() == '\r')
            piece.remove_suffix(1);
        entries.emplace_back(piece);
    }
    // The tail "cd" after the last LF is kept, but "ab\n" yields only "ab", with no empty entry
    // after it.
    if (start < text.size())
        entries.emplace_back(text.substr(start));
    return entries;
}

std::vector<std::string> MessageLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        // A lone CR counts as a break too, so "a\rb" gives "a" and "b", and "a\n\nb" gives "a",
        // "", "b"; empty text gives no lines.
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        // CR LF is consumed as one break, so that "a\r\nb" does not produce an empty line between
        // the two.
        start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

OutgoingMessage BuildMessage(std::string_view text, bool multiline, const std::string& terminator) {
    OutgoingMessage out;
    std::vector<std::string> lines = MessageLines(text);
    // Without multiline only the first line is sent: "a\nb" with terminator "\r\n" gives bytes
    // "a\r\n" and shown {"a"}.
    if (!multiline)
        lines.resize(1); // an empty box still sends its terminator
    for (const std::string& line : lines) {
        out.bytes += line;
        out.bytes += terminator;
        out.shown.push_back(line);
    }
    return out;
}

// ---- the session ----------------------------------------------------------------

TTcpClientTool::TTcpClientTool() {
    CliSocket.SetProto("tcp");
    CliSocket.SetLineMode(false);
    CliSocket.SetLineEnd("\r\n");
    CliSocket.SetSocksLevel("5");
    CliSocket.OnSessionConnected = [this](TCustomWSocket*, std::uint16_t e) {
        SessionConnected(e);
    };
    CliSocket.OnDataAvailable = [this](TCustomWSocket*, std::uint16_t) { DataAvailable(); };
    CliSocket.OnSessionClosed = [this](TCustomWSocket*, std::uint16_t) { SessionClosed(); };
    CliSocket.OnError = [this](TCustomWSocket*) { Error(); };
}

TTcpClientTool::~TTcpClientTool() {
    // Expiring first makes any handler still on the stack see its captured life as dead; clearing
    // the callbacks then keeps the owner from being reached.
    alive_.Expire();
    OnStatus = nullptr;
    OnConnected = nullptr;
    OnConnectEnabled = nullptr;
    OnReset = nullptr;
    OnReceived = nullptr;
    OnRawReceived = nullptr;
}

bool TTcpClientTool::Connected() const {
    return CliSocket.State() == wsConnected;
}

void TTcpClientTool::Status(const std::string& line) {
    // The handler is copied before the call, so a handler that clears or replaces OnStatus does
    // not destroy the callable while it runs.
    if (auto h = OnStatus)
        h(line);
}

bool TTcpClientTool::Connect(const TcpClientSettings& s) {
    // Only a closed socket may connect again, so a second Connect while connecting or connected
    // does nothing.
    if (s.server.empty() || s.port.empty() || CliSocket.State() != wsClosed)
        return false;
    fill_ = 0;
    CliSocket.SetProto(s.udp ? "udp" : "tcp");
    CliSocket.SetLineEcho(false);
    CliSocket.SetLineEdit(false);
    CliSocket.SetLineLimit(65536);
    terminator_ = s.lineEnd;
    CliSocket.SetLineEnd(terminator_);
    // With no terminator the socket is not in line mode, and data arrives as raw blocks.
    CliSocket.SetLineMode(!terminator_.empty());
    CliSocket.SetPort(s.port);
    CliSocket.SetAddr(s.server);
    if (s.useProxy) {
        CliSocket.SetSocksLevel("5");
        CliSocket.SetSocksServer(s.proxyAddress);
        CliSocket.SetSocksPort(s.proxyPort);
        if (s.proxyAuth) {
            CliSocket.SetSocksAuthentication(socksAuthenticateUsercode);
            CliSocket.SetSocksUsercode(s.proxyUser);
            CliSocket.SetSocksPassword(s.proxyPassword);
        } else {
            CliSocket.SetSocksAuthentication(socksNoAuthentication);
            CliSocket.SetSocksUsercode("");
            CliSocket.SetSocksPassword("");
        }
    } else {
        // Clearing the proxy keeps an earlier session's SOCKS server from carrying over into a
        // direct connection.
        CliSocket.SetSocksServer("");
        CliSocket.SetSocksPort("");
    }
    Status("Connecting...");
    const TLife life = alive_.Life();
    CliSocket.Connect();
    if (life.Dead())
        return false;
    // A local loop keeps the window answering (Abort included) meanwhile.
    PumpUntil([&] {
        return life.Dead() || QCoreApplication::closingDown() || CliSocket.State() != wsConnecting;
    });
    // True means only that the tool survived the wait; a failed attempt still returns true, and
    // its outcome arrives through the callbacks.
    return life.Alive();
}

void TTcpClientTool::SessionConnected(std::uint16_t error) {
    const TLife life = alive_.Life();
    if (!Fire(alive_, OnConnectEnabled))
        return;
    if (error != 0) {
        // The close that follows resets the window.
        Status("Can't connect, error #" + std::to_string(error));
        return;
    }
    Status("Connected, local port: " + CliSocket.GetBoundPort());
    // The status handler may have freed the tool, so OnConnected fires only if it is still alive.
    if (life.Alive())
        Fire(alive_, OnConnected);
}

void TTcpClientTool::DataAvailable() {
    const TLife life = alive_.Life();
    if (RawMode) {
        // The buffer is sized on the first raw read; later resizes to the same size change
        // nothing.
        rawBuffer_.resize(kRawBlock);
        const int got = CliSocket.Receive(rawBuffer_.data(), kRawBlock);
        if (life.Dead() || got <= 0)
            return;
        if (auto h = OnRawReceived)
            h(std::string_view(rawBuffer_.data(), std::size_t(got)));
        return;
    }
    // fill_ is zero here, because Connect and every handled block reset it, so each read takes at
    // most 4095 bytes into the 4096-byte buffer.
    int n = CliSocket.Receive(buffer_ + fill_, kReceiveBlock - fill_);
    if (life.Dead() || n <= 0)
        return;
    // Only what this read brought is shown: the buffer is emptied after each
    // block, so nothing of an earlier, longer block can show through.
    const std::string_view block(buffer_, std::size_t(fill_ + n));
    fill_ = 0;
    std::string frame;
    if (ShowFrame)
        frame = FrameHexLine(block);
    const std::vector<std::string> entries = ReceivedTextEntries(block, TextMode);
    if (auto h = OnReceived)
        h(ShowFrame ? &frame : nullptr, entries);
}

void TTcpClientTool::Reset() {
    if (auto h = OnReset)
        h();
}

void TTcpClientTool::ResetWith(const std::string& line) {
    const TLife life = alive_.Life();
    if (!Fire(alive_, OnConnectEnabled))
        return;
    // The Connect button is freed before the window reset, and the status line comes last, only if
    // the tool survived both callbacks.
    Reset();
    if (life.Alive())
        Status(line);
}

void TTcpClientTool::SessionClosed() {
    const TLife life = alive_.Life();
    Reset();
    if (life.Alive())
        Status("Disconnected");
}

void TTcpClientTool::Error() {
    ResetWith("Connection error");
}

bool TTcpClientTool::SendRaw(const std::string& bytes) {
    if (!Connected())
        return false;
    CliSocket.Send(bytes.data(), int(bytes.size()));
    return true;
}

bool TTcpClientTool::Send(std::string_view text, bool multiline, std::vector<std::string>* shown) {
    if (!Connected())
        return false;
    OutgoingMessage out = BuildMessage(text, multiline, terminator_);
    if (shown)
        *shown = out.shown;
    if (!out.bytes.empty())
        CliSocket.Send(out.bytes.data(), int(out.bytes.size()));
    return true;
}

void TTcpClientTool::Disconnect() {
    if (Connected())
        CliSocket.Close();
}

void TTcpClientTool::Abort() {
    const TLife life = alive_.Life();
    // The socket's abort may report a close first, which shows "Disconnected" before "Aborted".
    CliSocket.Abort();
    if (life.Alive())
        ResetWith("Aborted");
}

} // namespace qordex::tools
