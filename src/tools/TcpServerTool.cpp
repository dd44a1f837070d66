/*
 * A TCP server tool built on TWSocketServer. It greets each client with a banner and keeps an
 * entry string per client, naming it by client number and peer address. It shows received data as
 * frame and text lines, can echo that data, and sends typed messages to one client. Start
 * configures and listens, and ClientConnect sets up each new client's line mode and handlers.
 * DataAvailable drains a client's reads, while Sweep, on a one-second timer, closes clients past
 * IdleSeconds without traffic. Stop and Shutdown both end in Stopped, which clears the list and
 * reports OnRunning(false).
 */
#include "tools/TcpServerTool.h"

#include "base/Text.h"
#include "tools/FailureText.h"
#include "tools/HexText.h"

#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace qordex::tools {
namespace {

// The class name of an exception as its user knows it, without our namespace.
std::string ClassName(const std::exception& e) {
    int status = 0;
    // The demangled buffer comes from malloc and is released with std::free; if demangling fails,
    // the mangled name is used as is.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    std::string text = status == 0 && name ? name.get() : typeid(e).name();
    // The namespace prefix is 8 characters, so "qordex::ESocketException" becomes
    // "ESocketException".
    if (text.rfind("qordex::", 0) == 0)
        text.erase(0, 8);
    return text;
}

std::string Label(TWSocketClient* client) {
    return client->GetPeerAddr() + ":" + client->GetPeerPort();
}

} // namespace

std::string TTcpServerTool::EntryOf(TWSocketClient* client) {
    char id[16];
    std::snprintf(id, sizeof id, "%08X", unsigned(client->ClientNumber()));
    return std::string(id) + "| " + Label(client);
}

TTcpServerTool::TTcpServerTool() {
    WSocketServer1.SetBanner("Welcome");
    WSocketServer1.SetBannerTooBusy("Sorry, too many clients");
    WSocketServer1.SetMaxClients(0);
    WSocketServer1.SetClientClass<TTcpSrvClient>();
    WSocketServer1.OnClientConnect = [this](TCustomWSocket*, TWSocketClient* c, std::uint16_t e) {
        ClientConnect(c, e);
    };
    WSocketServer1.OnClientDisconnect = [this](TCustomWSocket*, TWSocketClient* c,
                                               std::uint16_t) { ClientDisconnect(c); };
    WSocketServer1.OnBgException = [this](TCustomWSocket*, const std::exception& e,
                                          bool& canClose) {
        Status("Server exception occured: " + ClassName(e) + ": " + e.what());
        // Server exceptions are reported with canClose false, while client exceptions further down
        // set it true.
        canClose = false;
    };
}

TTcpServerTool::~TTcpServerTool() {
    // The clients go with the server and report nothing more.
    WSocketServer1.OnClientDisconnect = nullptr;
}

void TTcpServerTool::Sweep() {
    const auto now = std::chrono::steady_clock::now();
    const auto limit = std::chrono::seconds(IdleSeconds);
    // Idle clients are collected first and closed afterwards, because a close can change the
    // client list while it is being indexed.
    std::vector<TTcpSrvClient*> idle;
    for (int i = 0; i < WSocketServer1.ClientCount(); ++i) {
        auto* c = dynamic_cast<TTcpSrvClient*>(WSocketServer1.Client(i));
        if (c && c->State() == wsConnected && now - c->LastActivity >= limit)
            idle.push_back(c);
    }
    for (TTcpSrvClient* c : idle) {
        if (!WSocketServer1.IsClient(c) || c->State() != wsConnected)
            continue; // gone with an earlier one's close
        Status("Idle timeout from " + c->GetPeerAddr() + ". Closing.");
        c->Close();
    }
}

void TTcpServerTool::Status(const std::string& line) {
    if (OnStatus)
        OnStatus(line);
}

void TTcpServerTool::Data(const std::vector<std::string>& lines) {
    if (OnData)
        for (const std::string& l : lines)
            OnData(l);
}

bool TTcpServerTool::Start(const TcpServerSettings& settings) {
    if (settings.port.empty() || Running())
        return false;
    Status("Starting TCP server...");
    settings_ = settings;
    WSocketServer1.SetProto("tcp");
    WSocketServer1.SetPort(settings.port);
    WSocketServer1.SetAddr("0.0.0.0");
    WSocketServer1.SetLineEcho(false);
    WSocketServer1.SetLineEdit(false);
    WSocketServer1.SetLineLimit(kLineLimit);
    if (!settings.maxClients.empty()) {
        // The limit must fit in an int; a value such as "abc" or "3000000000" is reported and
        // stops the start.
        const auto max = ParseDecimal(Trim(settings.maxClients), -2147483648LL, 2147483647LL);
        if (!max) {
            Status(NotAnIntegerMessage(settings.maxClients));
            // A failed start still calls Stopped, so the window gets OnRunning(false) and unlocks
            // its settings.
            Stopped();
            return false;
        }
        WSocketServer1.SetMaxClients(int(*max));
    }
    // A connection dropped from a full accept queue never sees the banner.
    WSocketServer1.SetListenBacklog(TWSocketServer::kDefaultListenBacklog);
    WSocketServer1.SetBanner(settings.banner);
    try {
        WSocketServer1.Listen();
    } catch (const ESocketException& e) {
        // The server is closed after a failed Listen, so the next Start finds it no longer
        // listening.
        WSocketServer1.Close();
        for (const std::string& line : FailureLines(e, settings.port))
            Status(line);
        Stopped();
        return false;
    }
    Status("Server started");
    if (IdleSeconds > 0) {
        if (!sweep_) {
            sweep_ = std::make_unique<QTimer>();
            QObject::connect(sweep_.get(), &QTimer::timeout, [this] { Sweep(); });
        }
        // A client is closed within a second after its limit.
        sweep_->setInterval(std::min(1000, IdleSeconds * 1000));
        sweep_->start();
    }
    if (OnRunning)
        OnRunning(true);
    return true;
}

void TTcpServerTool::Stopped() {
    if (sweep_)
        sweep_->stop();
    entries_.clear();
    if (OnRunning)
        OnRunning(false);
}

void TTcpServerTool::Stop() {
    // The list is copied because disconnect events remove entries from entries_ while this loop
    // runs.
    const std::vector<std::string> entries = entries_;
    for (const std::string& entry : entries) {
        Status("Server disconnecting [" + entry + "]");
        // Entries whose client is already gone still get their status line but nothing is closed.
        if (TTcpSrvClient* client = ClientOf(entry))
            client->CloseLater();
    }
    WSocketServer1.Close();
    Status("Server closed.");
    Stopped();
}

void TTcpServerTool::Shutdown() {
    if (!Running())
        return;
    WSocketServer1.Close();
    Status("Server closed.");
    Stopped();
}

TTcpSrvClient* TTcpServerTool::ClientOf(const std::string& entry) const {
    // The entry's hex prefix is compared with each client's number as an unsigned 32-bit value.
    const std::uint32_t id = HexTextToInt(entry);
    for (int i = 0; i < WSocketServer1.ClientCount(); ++i) {
        TWSocketClient* c = WSocketServer1.Client(i);
        if (std::uint32_t(c->ClientNumber()) == id)
            return dynamic_cast<TTcpSrvClient*>(c);
    }
    return nullptr;
}

void TTcpServerTool::ClientConnect(TWSocketClient* c, std::uint16_t) {
    auto* client = dynamic_cast<TTcpSrvClient*>(c);
    if (!client)
        return;
    client->RcvCnt = 0;
    Status("Client connected, remote: " + Label(client));
    const std::string entry = EntryOf(client);
    entries_.push_back(entry);
    if (OnClientAdded)
        OnClientAdded(entry);
    // The terminator is refreshed from the settings at each connect, and Send uses it for every
    // client.
    terminator_ = settings_.lineEnd;
    client->SetLineEdit(false);
    client->SetLineEcho(false);
    client->SetLineLimit(kLineLimit);
    client->SetBanner(settings_.banner);
    client->SetLineEnd(terminator_);
    client->SetLineMode(!terminator_.empty());
    client->OnDataAvailable = [this, client](TCustomWSocket*, std::uint16_t) {
        DataAvailable(client);
    };
    client->OnLineLimitExceeded = [this, client](TCustomWSocket*, int, bool& clearData) {
        Status("Line limit exceeded from " + client->GetPeerAddr() + ". Closing.");
        // The held data is discarded and the client is closed once 65536 bytes arrive without a
        // terminator.
        clearData = true;
        client->Close();
    };
    client->OnBgException = [this](TCustomWSocket*, const std::exception& e, bool& canClose) {
        Status("Client exception occured: " + ClassName(e) + ": " + e.what());
        canClose = true;
    };
    client->ConnectTime = std::chrono::steady_clock::now();
    client->LastActivity = client->ConnectTime;
}

void TTcpServerTool::ClientDisconnect(TWSocketClient* c) {
    auto* client = dynamic_cast<TTcpSrvClient*>(c);
    if (!client)
        return;
    const long long secs = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now() - client->ConnectTime)
                               .count();
    char duration[48];
    // 3725 seconds gives "01:02:05"; hours past 99 simply widen the first field.
    std::snprintf(duration, sizeof duration, "%02lld:%02lld:%02lld", secs / 3600,
                  secs / 60 % 60, secs % 60);
    Status("Client disconnected: " + Label(client) + "   Duration: " + duration);
    RemoveEntry(EntryOf(client));
}

void TTcpServerTool::RemoveEntry(const std::string& entry) {
    // Only the first matching entry is removed; an unknown entry changes nothing and fires no
    // callback.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (*it == entry) {
            entries_.erase(it);
            if (OnClientRemoved)
                OnClientRemoved(entry);
            return;
        }
    }
}

void TTcpServerTool::DataAvailable(TTcpSrvClient* client) {
    const std::string label = Label(client);
    // Reads repeat until Receive returns nothing or the client is held back for an unread echo.
    for (;;) {
        // An echo the client does not read stops the reading (the socket
        // server's send backlog) until it has drained.
        if (client->HeldForBacklog())
            return;
        const int room = TTcpSrvClient::kBufferSize - 1 - client->RcvCnt;
        const int n = client->Receive(client->RcvBuf + client->RcvCnt, room);
        if (n <= 0)
            return;
        client->LastActivity = std::chrono::steady_clock::now();
        const std::string block(client->RcvBuf + client->RcvCnt, std::size_t(n));
        client->RcvCnt += n;
        const std::string_view held(client->RcvBuf, std::size_t(client->RcvCnt));
        // RcvCnt is reset after each read, so held is always just this read's bytes, at most 4095
        // of them.
        client->RcvCnt = 0;
        if (Echo) {
            client->Send(block.data(), int(block.size()));
            // If the echo closed the client, it is left alone from here on.
            if (client->State() != wsConnected)
                return;
        }
        if (ShowFrame)
            Data({label + ">" + FrameHexLine(held)});
        Data(ReceivedTextEntries(label + ">" + std::string(held), TextMode));
        // The data handlers may have closed or freed the client, so the loop checks it is still a
        // connected client before reading again.
        if (!WSocketServer1.IsClient(client) || client->State() != wsConnected)
            return;
    }
}

bool TTcpServerTool::Send(const std::string& entry, std::string_view text, bool multiline) {
    TTcpSrvClient* client = ClientOf(entry);
    if (!client || client->State() != wsConnected)
        return false;
    const std::string label = entry.size() > 10 ? entry.substr(10) : std::string();
    const OutgoingMessage out = BuildMessage(text, multiline, terminator_);
    // Sending counts as activity even when no bytes go out, so it postpones the idle close.
    client->LastActivity = std::chrono::steady_clock::now();
    if (!out.bytes.empty())
        client->Send(out.bytes.data(), int(out.bytes.size()));
    for (const std::string& line : out.shown)
        Status(label + "< " + line);
    return true;
}

void TTcpServerTool::Disconnect(const std::string& entry) {
    Status("Server disconnecting [" + entry + "]");
    if (TTcpSrvClient* client = ClientOf(entry))
        client->CloseLater();
}

} // namespace qordex::tools
