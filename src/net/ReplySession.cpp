/*
 * Runs one command/reply connection for an owner. Lookup or ConnectTo clears the last connection's
 * state through Begin and connects. DataAvailable cuts received bytes into lines and hands each to
 * the owner with the framer's verdict, and SocketClosed, Drop and Abort end the connection. Any
 * call into the owner may free the session, so each is checked afterwards through a TLife taken
 * from alive_. While an upgrade runs, received bytes are left to the upgrader until UpgradeDone
 * resets the reader and reads what came meanwhile.
 */
#include "net/ReplySession.h"

#include "net/WSocket.h"
#include "net/WSocketErrorText.h"
#include "platform/HiddenWindow.h"

#include <QTimer>

namespace qordex {
namespace {

// What one read of the socket takes at most.
constexpr int kReceiveChunk = 64 * 1024;

std::string WinsockText(int error) {
    return WSocketErrorText(error) + " (Winsock error #" + std::to_string(error) + ")";
}

} // namespace

bool IsSocketException(const std::exception& e) {
    return dynamic_cast<const ESocketException*>(&e) != nullptr;
}

TReplySession::TReplySession(Owner& owner, TReplyForm form, std::size_t maxLine, bool acceptLF)
    : owner_(owner), socket_(std::make_unique<TWSocket>()),
      window_(std::make_unique<HiddenWindow>()), timer_(std::make_unique<QTimer>()),
      reader_(maxLine), framer_(form) {
    reader_.SetAcceptLF(acceptLF);
    timer_->setSingleShot(true);
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(),
                     [this] { owner_.SessionTimeout(); });
    socket_->OnDnsLookupDone = [this](TCustomWSocket*, std::uint16_t e) { LookupDone(e); };
    socket_->OnSessionConnected = [this](TCustomWSocket*, std::uint16_t e) { SocketConnected(e); };
    socket_->OnDataAvailable = [this](TCustomWSocket*, std::uint16_t) { DataAvailable(); };
    socket_->OnSessionClosed = [this](TCustomWSocket*, std::uint16_t e) { SocketClosed(e); };
}

TReplySession::~TReplySession() {
    // Expiring alive_ first makes every TLife held by a running handler report Dead, and clearing
    // the handlers keeps the socket's own teardown from calling into a session being destroyed.
    alive_.Expire();
    timer_->stop();
    socket_->OnDnsLookupDone = nullptr;
    socket_->OnSessionConnected = nullptr;
    socket_->OnDataAvailable = nullptr;
    socket_->OnSessionClosed = nullptr;
    socket_->OnDataSent = nullptr;
}

// ---- connecting ------------------------------------------------------------

void TReplySession::Begin(const std::string& port, const std::string& localAddr) {
    port_ = port;
    localAddr_ = localAddr;
    dropCode_ = 0;
    upgrading_ = false;
    resumed_ = nullptr;
    lookingUp_ = false;
    ResetReader();
    socket_->OnDataSent = nullptr;
}

void TReplySession::Lookup(const std::string& host, const std::string& port,
                           const std::string& localAddr) {
    Begin(port, localAddr);
    lookingUp_ = true;
    socket_->DnsLookup(host);
}

void TReplySession::FailLookup(int error) {
    // Goes through LookupDone, so it does nothing unless a lookup is pending.
    LookupDone(std::uint16_t(error));
}

void TReplySession::LookupDone(std::uint16_t error) {
    // Abort cancels a lookup; its late result means nothing.
    if (!lookingUp_)
        return;
    lookingUp_ = false;
    if (error != 0) {
        Failed(ConnectFailure::Stage::Lookup, error);
        return;
    }
    StartConnect(socket_->DnsResult());
}

void TReplySession::ConnectTo(const std::string& addr, const std::string& port,
                              const std::string& localAddr) {
    Begin(port, localAddr);
    StartConnect(addr);
}

void TReplySession::StartConnect(const std::string& addr) {
    const TLife life = alive_.Life();
    try {
        socket_->SetAddr(addr);
        socket_->SetLocalAddr(localAddr_);
        socket_->SetProto("tcp");
        socket_->SetPort(port_);
        // Commands go out at once: waiting for the peer's delayed
        // acknowledgement would stall every exchange.
        socket_->SetComponentOptions(socket_->ComponentOptions() | wsoTcpNoDelay);
        // connecting_ is set before the owner hears of the phase, so SocketConnected accepts the
        // result; an owner that frees the session in SessionPhase keeps Connect from running.
        connecting_ = true;
        owner_.SessionPhase(Phase::Connecting);
        if (life.Dead())
            return;
        socket_->Connect();
    } catch (const std::exception& e) {
        if (life.Dead())
            return;
        connecting_ = false;
        // A throw from a setter or from Connect is reported with LastError and the exception
        // itself, so Failed leaves the text empty.
        Failed(ConnectFailure::Stage::Start, socket_->LastError(), &e);
    }
}

void TReplySession::Failed(ConnectFailure::Stage stage, int error, const std::exception* cause) {
    owner_.SessionConnectFailed(
        ConnectFailure{stage, error, cause ? std::string() : WinsockText(error), cause});
}

void TReplySession::SocketConnected(std::uint16_t error) {
    if (!connecting_)
        return;
    connecting_ = false;
    if (error != 0) {
        connected_ = false;
        const TLife life = alive_.Life();
        Failed(ConnectFailure::Stage::Connect, error);
        if (life.Dead())
            return;
        // The failed socket is closed before the owner sees Phase::Down; either step may free the
        // session.
        socket_->Close();
        if (life.Dead())
            return;
        owner_.SessionPhase(Phase::Down);
        return;
    }
    connected_ = true;
    ResetReader();
    owner_.SessionPhase(Phase::Up);
}

// ---- lines -------------------------------------------------------------------

bool TReplySession::Send(const std::string& bytes) {
    if (socket_->State() != wsConnected)
        return false;
    socket_->SendText(bytes);
    return true;
}

void TReplySession::ResetReader() {
    reader_.Reset();
    framer_.Reset();
}

void TReplySession::DataAvailable() {
    // While the connection is secured its bytes belong to the upgrader.
    if (upgrading_)
        return;
    char buf[kReceiveChunk];
    const int n = socket_->Receive(buf, sizeof buf);
    if (n <= 0)
        return; // an error or the end arrives as the close
    reader_.Append(std::string_view(buf, std::size_t(n)));
    const TLife life = alive_.Life();
    std::string line;
    for (;;) {
        const TLineReader::Result r = reader_.Next(line);
        if (r == TLineReader::Result::NeedMore)
            return;
        // With cutLongLines_ set, an overlong line comes cut and is passed on like any other;
        // otherwise reading ends, the reader and framer are reset and the owner is told.
        if (r == TLineReader::Result::TooLong && !cutLongLines_) {
            ResetReader();
            owner_.SessionLineTooLong();
            return;
        }
        owner_.SessionLine(line, framer_.Add(line));
        // A hook may have freed us, dropped the connection, started anew or
        // begun an upgrade.
        if (life.Dead() || !connected_ || upgrading_)
            return;
    }
}

// ---- ending --------------------------------------------------------------------

void TReplySession::SocketClosed(std::uint16_t error) {
    connected_ = false;
    connecting_ = false;
    upgrading_ = false;
    resumed_ = nullptr;
    ResetReader();
    timer_->stop();
    socket_->OnDataSent = nullptr;
    // dropCode_ is cleared before the owner is told, so a Drop whose Abort led here finds 0
    // afterwards and does not report the end twice.
    const int code = dropCode_;
    dropCode_ = 0;
    owner_.SessionEnded(End{error, code, true});
}

void TReplySession::Drop(int code) {
    dropCode_ = code;
    socket_->OnDataSent = nullptr;
    const TLife life = alive_.Life();
    socket_->Abort(); // its close ends the request with dropCode_
    // When Abort closed a live session, SocketClosed already reported the end; otherwise the end
    // is reported here, with false in place of SocketClosed's true.
    if (life.Dead() || dropCode_ == 0)
        return;
    // No session was up to close: the request ends here.
    dropCode_ = 0;
    connected_ = false;
    owner_.SessionEnded(End{0, code, false});
}

void TReplySession::Close() {
    socket_->Close();
}

bool TReplySession::Abort() {
    connecting_ = false;
    timer_->stop();
    socket_->OnDataSent = nullptr;
    const TLife life = alive_.Life();
    // The socket cancels a pending lookup first: its failure (WSAEINTR)
    // reaches SessionConnectFailed, where the owner knows it is aborting.
    socket_->Abort();
    // True only when a connection was up and no close event ran during the abort; a lookup or a
    // connect in progress gives false.
    if (life.Dead() || !connected_)
        return false;
    connected_ = false;
    upgrading_ = false;
    return true;
}

// ---- the timer and the request end -----------------------------------------------

void TReplySession::StartTimer(int ms) {
    timer_->start(ms);
}

void TReplySession::StopTimer() {
    timer_->stop();
}

void TReplySession::Post(std::function<void()> call) {
    window_->PostCall(std::move(call));
}

// ---- upgrading --------------------------------------------------------------------

bool TReplySession::StartUpgrade(std::function<void(int error)> resumed) {
    // An upgrade needs an upgrader, a live connection and nothing partly read in the reader; the
    // upgrader is copied so the call holds even if it replaces upgrader_.
    if (!upgrader_ || !connected_ || reader_.Pending() > 0)
        return false;
    upgrading_ = true;
    resumed_ = std::move(resumed);
    const Upgrader upgrader = upgrader_;
    const TLife life = alive_.Life();
    upgrader(*socket_, [this, life](int error) {
        if (life.Alive())
            UpgradeDone(error);
    });
    return true;
}

void TReplySession::UpgradeDone(int error) {
    if (!upgrading_)
        return; // the connection closed meanwhile
    upgrading_ = false;
    ResetReader();
    // resumed_ is moved out and cleared before the callback runs, so a callback that starts
    // another upgrade keeps its own.
    const std::function<void(int)> resumed = std::move(resumed_);
    resumed_ = nullptr;
    const TLife life = alive_.Life();
    if (resumed)
        resumed(error);
    // Lines that came while the upgrader worked are read now.
    if (life.Alive() && connected_ && !upgrading_ && error == 0)
        DataAvailable();
}

} // namespace qordex
