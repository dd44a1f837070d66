#include "net/WSocketServer.h"

#include "platform/SocketErrors.h"

#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qordex {

namespace {

// A server holds one descriptor per client; the soft limit of a desktop
// session (often 1024) is far below what the system allows, so a server
// takes the hard limit once per process.
void RaiseDescriptorLimit() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
            lim.rlim_cur = lim.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
    });
}

// Errors by which an accepted connection turns out dead: they end that
// connection, never the server.
bool IsDeadConnection(int err) {
    switch (err) {
    case WSAENOTCONN:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
    case WSAETIMEDOUT:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- the client -----------------------------------------------------------------

TWSocketClient::TWSocketClient() = default;

TWSocketClient::~TWSocketClient() {
    if (server_)
        server_->Remove(this);
}

std::string TWSocketClient::GetPeerAddr() {
    return peerAddr_.empty() ? std::string("error") : peerAddr_;
}

std::string TWSocketClient::GetPeerPort() {
    return peerPort_.empty() ? std::string("error") : peerPort_;
}

void TWSocketClient::Dup(TSocket h) {
    const LifeCheck life(*this);
    TWSocket::Dup(h);
    if (!life.Alive() || State() != wsConnected)
        return;
    // A peer that reset meanwhile has no name any more (ENOTCONN): that is
    // no failure of the adoption.  What accept reported stands in, and the
    // session ends through the ordinary close events.
    TSockAddrIn sa{};
    const int lastError = LastError();
    if (GetPeerSockAddr(sa, sizeof sa) != 0) {
        SetLastError(lastError);
        sa = acceptedPeer_;
    }
    if (sa.sin_family == AF_INET) {
        peerAddr_ = WSocket_inet_ntoa(sa.sin_addr.s_addr);
        peerPort_ = std::to_string(ntohs(sa.sin_port));
    }
}

void TWSocketClient::SendBanner() {
    if (!banner_.empty())
        SendText(banner_ + LineEnd());
}

void TWSocketClient::SetMaxSendBacklog(long long v) {
    maxSendBacklog_ = v;
    if (heldForBacklog_ && (v <= 0 || BufferedBytes() <= v)) {
        heldForBacklog_ = false;
        ResumeReceive();
    } else {
        WatchSendBacklog();
    }
}

void TWSocketClient::WatchSendBacklog() {
    if (maxSendBacklog_ <= 0 || heldForBacklog_ || State() != wsConnected ||
        BufferedBytes() <= maxSendBacklog_)
        return;
    heldForBacklog_ = true;
    PauseReceive();
}

int TWSocketClient::Send(const void* Data, int Len) {
    const LifeCheck life(*this);
    const int n = TWSocket::Send(Data, Len);
    if (life.Same())
        WatchSendBacklog();
    return n;
}

bool TWSocketClient::TriggerDataAvailable(int error) {
    const LifeCheck life(*this);
    const bool handled = TWSocket::TriggerDataAvailable(error);
    // Output may also have been queued past Send (the line layer's echo).
    if (life.Same())
        WatchSendBacklog();
    return handled;
}

void TWSocketClient::TriggerDataSent(int error) {
    if (heldForBacklog_) {
        heldForBacklog_ = false;
        ResumeReceive();
    }
    TWSocket::TriggerDataSent(error);
}

void TWSocketClient::ResetDefaults() {
    heldForBacklog_ = false;
    TWSocket::ResetDefaults();
}

void TWSocketClient::TriggerSessionClosed(int error) {
    if (closeReported_)
        return;
    closeReported_ = true;
    // The number, not the address, names the client in the notice: by the
    // time the loop hands it on, the client may be gone and its memory reused.
    if (server_)
        server_->Window()->Post(WM_CLIENT_CLOSED, WPARAM(std::uint16_t(error)), LPARAM(number_));
    TWSocket::TriggerSessionClosed(error);
}

// ---- the server -----------------------------------------------------------------

TCustomWSocketServer::TCustomWSocketServer()
    : clientClass_([] { return std::make_unique<TWSocketClient>(); }) {
    RaiseDescriptorLimit();
    // A burst of connects waits in the queue instead of being dropped by
    // the system (whose clients retry a second later, or give up); the
    // system shortens it to net.core.somaxconn where that is lower.
    SetListenBacklog(kDefaultListenBacklog);
}

TCustomWSocketServer::~TCustomWSocketServer() {
    // Each destructor takes its client out of the list.
    while (!clients_.empty()) {
        try {
            delete clients_.back();
        } catch (...) {
        }
    }
}

void TCustomWSocketServer::SetClientClass(TWSocketClientClass factory) {
    if (factory)
        clientClass_ = std::move(factory);
    else
        clientClass_ = [] { return std::make_unique<TWSocketClient>(); };
}

TWSocketClient* TCustomWSocketServer::Client(int index) const {
    if (index < 0 || index >= int(clients_.size()))
        return nullptr;
    return clients_[std::size_t(index)];
}

bool TCustomWSocketServer::IsClient(const TWSocketClient* client) const {
    return std::find(clients_.begin(), clients_.end(), client) != clients_.end();
}

TWSocketClient* TCustomWSocketServer::FindById(std::uint64_t id) const {
    for (TWSocketClient* c : clients_)
        if (std::uint64_t(c->number_) == id)
            return c;
    return nullptr;
}

void TCustomWSocketServer::Remove(TWSocketClient* client) {
    auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it != clients_.end())
        clients_.erase(it);
}

void TCustomWSocketServer::TriggerClientCreate(TWSocketClient* client) {
    if (auto h = OnClientCreate)
        h(this, client);
}

void TCustomWSocketServer::TriggerClientConnect(TWSocketClient* client, int error) {
    if (auto h = OnClientConnect)
        h(this, client, std::uint16_t(error));
}

void TCustomWSocketServer::TriggerClientDisconnect(TWSocketClient* client, int error) {
    if (auto h = OnClientDisconnect)
        h(this, client, std::uint16_t(error));
}

void TCustomWSocketServer::ResetDefaults() {
    TWSocket::ResetDefaults();
    backoff_ = false;
    ++backoffRound_; // a rest timer of the last listening session does nothing
}

TCustomWSocketServer::Pending TCustomWSocketServer::AcceptPending(TSocket& h,
                                                                  TSockAddrIn& peer) {
    int error = 0;
    h = TakePendingConnection(error);
    if (h != INVALID_SOCKET) {
        exhausted_ = false;
        // A connection reset while it waited in the queue is still handed
        // out, dead: it has no peer any more (ENOTCONN).  It is closed here,
        // once, before any client object or event exists for it.
        socklen_t len = sizeof peer;
        if (::getpeername(h, reinterpret_cast<sockaddr*>(&peer), &len) < 0) {
            ::close(h);
            h = INVALID_SOCKET;
            ++deadDropped_;
            return Pending::Dropped;
        }
        return Pending::Taken;
    }
    switch (error) {
    case WSAEWOULDBLOCK: // the queue is empty, or a stale notification
        return Pending::None;
    case WSAECONNABORTED: // the peer gave up while it waited
        ++deadDropped_;
        return Pending::Dropped;
    case WSAEMFILE:
    case WSAENOBUFS:
        StartBackoff(error);
        return Pending::None;
    default:
        // The listener itself failed: the ordinary error path.
        RaiseSocketError("Accept", error);
        return Pending::None;
    }
}

// The pending connection stays queued while descriptors lack, so the
// listener would be woken again at once, for ever: accepting rests instead,
// until a client ends or the rest is over.
void TCustomWSocketServer::StartBackoff(int error) {
    if (!exhausted_) {
        exhausted_ = true;
        std::fprintf(stderr,
                     "%s: out of descriptors accepting a client (error %d); "
                     "accepting pauses while they lack\n",
                     name_.empty() ? "socket server" : name_.c_str(), error);
    }
    if (backoff_)
        return;
    backoff_ = true;
    Pause();
    const unsigned round = ++backoffRound_;
    QTimer::singleShot(kAcceptBackoffMs, Window(), [this, round] {
        if (round == backoffRound_)
            EndBackoff();
    });
}

void TCustomWSocketServer::EndBackoff() {
    if (!backoff_)
        return;
    backoff_ = false;
    ++backoffRound_;
    if (State() == wsListening)
        Resume();
}

void TCustomWSocketServer::TriggerSessionAvailable(int error) {
    const LifeCheck life(*this);
    TWSocket::TriggerSessionAvailable(error);
    if (!life.Same() || error != 0)
        return;
    // Every connection that waits is taken now, up to a batch: waiting for
    // one notification per connection lets a burst overflow the system's
    // queue.  Whatever remains is announced again from the loop.
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
        if (State() != wsListening || Paused())
            return;
        TSocket h = INVALID_SOCKET;
        TSockAddrIn peer{};
        const Pending p = AcceptPending(h, peer);
        if (!life.Same())
            return;
        if (p == Pending::None)
            return;
        if (p == Pending::Dropped)
            continue;
        if (!AdoptConnection(h, peer, life))
            return;
    }
}

bool TCustomWSocketServer::AdoptConnection(TSocket h, const TSockAddrIn& peer,
                                           const LifeCheck& life) {
    const int number = ++clientNumber_;
    TWSocketClient* client = nullptr;
    try {
        client = clientClass_().release();
    } catch (...) {
        ::close(h);
        throw;
    }
    if (!client) {
        ::close(h);
        return true;
    }
    client->server_ = this;
    client->number_ = number;
    clients_.push_back(client);
    if (TlsRole() != tlsNone) {
        // Implicit TLS: the client's handshake starts with its first byte.
        client->SetTlsRole(TlsRole());
        client->SetTlsSettings(TlsSettings());
        client->SetTlsContext(TlsContext());
    }
    auto clientGone = [&] { return !life.Alive() || FindById(std::uint64_t(number)) != client; };

    try {
        TriggerClientCreate(client);
    } catch (...) {
        if (!clientGone())
            delete client;
        ::close(h);
        throw;
    }
    if (!life.Alive() || clientGone()) {
        ::close(h);
        return life.Same();
    }
    client->name_ = name_ + "Client" + std::to_string(number);
    client->banner_ = banner_;
    client->acceptedPeer_ = peer;
    client->SetLogger(Logger());

    // From here the client holds the descriptor: Dup closes it when it
    // fails, and the client's own close or destructor otherwise.
    try {
        client->Dup(h);
    } catch (const ESocketException& e) {
        // A client that could not adopt the connection never had a session
        // to end: it goes now.  A connection found dead on the way is no
        // failure of the server, which goes on accepting.
        if (!clientGone() && !client->closeReported_)
            delete client;
        if (IsDeadConnection(e.ErrorCode()))
            return life.Same();
        throw;
    } catch (...) {
        if (!clientGone() && !client->closeReported_)
            delete client;
        throw;
    }
    if (clientGone())
        return life.Same();

    try {
        TriggerClientConnect(client, 0);
    } catch (...) {
        // A handler that failed half way leaves a client nobody set up: it
        // ends (its notice follows as usual), and the exception goes on to
        // the server's OnBgException.
        if (!clientGone() && client->State() == wsConnected) {
            try {
                client->Abort();
            } catch (...) {
            }
        }
        throw;
    }
    if (clientGone())
        return life.Same();
    if (client->State() != wsConnected) {
        // Closed by a handler: its notice frees it.  Never connected (the
        // adoption failed through the client's OnError): nothing will.
        if (!client->closeReported_)
            delete client;
        return life.Same();
    }
    // The greeting is the client's own traffic: a failure there ends that
    // client, as one of its own events would, and never the server.
    try {
        if (maxClients_ <= 0 || ClientCount() <= maxClients_) {
            client->SendBanner();
        } else {
            client->SetBanner(bannerTooBusy_);
            client->SendBanner();
            if (!clientGone())
                client->Close();
        }
    } catch (const std::exception& e) {
        if (!clientGone())
            client->HandleBgException(e);
    }
    return life.Same();
}

void TCustomWSocketServer::ClientEnded(std::uint64_t id, int error) {
    TWSocketClient* client = FindById(id);
    if (!client)
        return; // freed meanwhile: the notice has nobody to speak of
    const LifeCheck life(*this);
    try {
        TriggerClientDisconnect(client, error);
    } catch (...) {
        if (life.Alive()) {
            if (FindById(id) == client)
                delete client;
            EndBackoff();
        }
        throw;
    }
    if (!life.Alive())
        return;
    if (FindById(id) == client)
        delete client;
    // A descriptor came free: accepting need not wait for the rest to end.
    EndBackoff();
}

void TCustomWSocketServer::WndProc(unsigned msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_CLIENT_CLOSED) {
        ClientEnded(std::uint64_t(lParam), int(wParam));
        return;
    }
    TWSocket::WndProc(msg, wParam, lParam);
}

} // namespace qordex
