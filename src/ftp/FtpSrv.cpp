/*
 * Runs the FTP server on a listening socket that creates one TFtpCtrlSocket per connection. Each
 * control socket buffers its input, cuts it into lines and hands them to ProcessLine. ProcessLine
 * enforces login and the RNFR/RNTO order and calls the handler found in a table built by the
 * constructor. Work that must run outside a socket callback is posted to the listener's window
 * with the client's ID, and Notice looks that client up again before acting. A QTimer sweep
 * enforces the login, idle and data timeouts and releases replies held after failed logins. File
 * commands resolve virtual paths and reach the disk through ServedRoot under the client's home
 * folder.
 */
#include "ftp/FtpSrv.h"

#include "ftp/FtpSrvFiles.h"
#include "ftp/FtpSrvParse.h"

#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <nettle/md5.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qordex::ftp {

namespace {

// Deferred work of the server, posted to its listener's window with the
// client's ID; each looks the client up again before it acts.
enum : unsigned {
    kMsgCloseClient = WM_USER + 40, // close after the output went out
    kMsgAbortData = WM_USER + 41,
    kMsgHalfClose = WM_USER + 42,
    kMsgStartSend = WM_USER + 43,
    // One MD5 step reads a single kMd5Block, so hashing a large file gives way to other events
    // between blocks.
    kMsgMd5Step = WM_USER + 44,
    kMsgVerdict = WM_USER + 45, // an upload's final reply, once the control side was looked at
};

// Bytes read per MD5 step: 100 KiB.
constexpr std::size_t kMd5Block = 102400;
// How often the time limits and held replies are looked at.
constexpr int kSweepMs = 250;
// The span over which failed logins of one address are counted.
constexpr auto kFailureWindow = std::chrono::seconds(60);

// A path inside a double-quoted reply, with every quote doubled (RFC 959,
// appendix II), so that clients read it back whole.
std::string Quoted(const std::string& path) {
    // For the path a"b the reply text is "a""b" inside the outer quotes.
    std::string out = "\"";
    for (const char ch : path) {
        out.push_back(ch);
        if (ch == '"')
            out.push_back('"');
    }
    return out + "\"";
}

// Uppercases ASCII letters only, whatever the C locale is; every other byte passes through
// unchanged.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return s;
}

// The format attribute lets the compiler check each call's arguments against its printf format.
std::string Fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 512-byte stack buffer first. vsnprintf returns the full length it needed, so a
// longer result is formatted a second time into a string of that size. The second call uses the
// copy ap2, because the first call consumed ap. A negative return gives an empty string.
std::string Fmt(const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    char small[512];
    va_list ap2;
    va_copy(ap2, ap);
    const int n = std::vsnprintf(small, sizeof small, f, ap);
    va_end(ap);
    std::string out;
    if (n >= 0 && std::size_t(n) < sizeof small) {
        out.assign(small, std::size_t(n));
    } else if (n >= 0) {
        // The extra byte holds the NUL that vsnprintf writes; the string is cut back to n
        // afterwards.
        out.resize(std::size_t(n) + 1);
        std::vsnprintf(out.data(), out.size(), f, ap2);
        out.resize(std::size_t(n));
    }
    va_end(ap2);
    return out;
}

} // namespace

// ---- the listener ----------------------------------------------------------

class TFtpServer::Listener : public TWSocketServer {
public:
    explicit Listener(TFtpServer* owner) : owner_(owner) {}

protected:
    void WndProc(unsigned msg, WPARAM wParam, LPARAM lParam) override {
        // The six server messages form one contiguous range. They go to the owning server with the
        // client ID taken from wParam, and every other message goes to the socket server.
        if (msg >= kMsgCloseClient && msg <= kMsgVerdict) {
            owner_->Notice(msg, std::uint64_t(wParam));
            return;
        }
        TWSocketServer::WndProc(msg, wParam, lParam);
    }

private:
    TFtpServer* owner_;
};

// State of one running MD5 request: the open file, the running hash, and the argument that is
// echoed back in the final 251 reply.
struct TFtpCtrlSocket::Md5Job {
    Fd file;
    md5_ctx ctx{};
    std::string params;
};

// ---- the control connection ------------------------------------------------

TFtpCtrlSocket::TFtpCtrlSocket() = default;
TFtpCtrlSocket::~TFtpCtrlSocket() {
    // A negative fd_ means there is no descriptor to close.
    if (fd_ >= 0)
        ::close(fd_);
}

void TFtpCtrlSocket::SendBanner() {
    // An empty banner marks a connection that Expire has already answered, so no 220 follows its
    // 421. With a server attached, the banner goes through SendAnswer, which logs it and adds the
    // CRLF.
    if (Banner().empty())
        return; // answered already (a refused connection)
    if (ftpServer_)
        ftpServer_->SendAnswer(this, Banner());
    else
        TWSocketClient::SendBanner();
}

void TFtpCtrlSocket::SetRcvSize(int v) {
    // Refused while input is buffered, because those bytes were read against the old limit. Values
    // below 16 are raised to 16.
    if (!inbuf_.empty())
        throw FtpServerException("Data in buffer, can't change size");
    rcvSize_ = std::max(v, 16);
}

void TFtpCtrlSocket::DataAvailable() {
    // Receive and the command handlers can end this socket, so life.Alive() is checked after each
    // before any member is used.
    const LifeCheck life(*this);
    // A held reply keeps the commands behind it unread: they wait in the
    // system's buffer, and a guesser's pipeline waits with them.
    if (held_)
        return;
    // After an overlong line, all further input is read and discarded, so none of it is parsed as
    // commands while the 500 goes out and the close follows.
    if (overflowed_) {
        char sink[4096];
        while (Receive(sink, sizeof sink) > 0) {
        }
        return;
    }
    // Reading is capped so that inbuf_ never exceeds rcvSize_ - 1 bytes. With rcvSize_ 4096 and
    // 100 bytes buffered, room is 3995. With 4095 bytes buffered, room is 0 and nothing is read.
    const int room = rcvSize_ - 1 - int(inbuf_.size());
    if (room <= 0)
        return;
    std::string buf(std::size_t(room), '\0');
    const int n = Receive(buf.data(), room);
    if (!life.Alive() || n <= 0)
        return;
    inbuf_.append(buf.data(), std::size_t(n));
    DeliverLines();
}

// Delivers complete lines in order until none are left, a reply is held, the input overflowed, or
// the socket is no longer connected. The last check stops processing once a handler has shut the
// connection down. A partial line stays in inbuf_ for the next read.
void TFtpCtrlSocket::DeliverLines() {
    const LifeCheck life(*this);
    for (;;) {
        if (held_)
            return;
        // Lines end at LF and a CR before it is dropped, so both CRLF and bare-LF clients are
        // served.
        const std::size_t lf = inbuf_.find('\n');
        std::string line;
        if (lf == std::string::npos) {
            // A partial line shorter than the buffer limit waits for more bytes.
            if (int(inbuf_.size()) < rcvSize_ - 1)
                return;
            // A full buffer without a line end: answered, then closed.
            inbuf_.clear();
            overflowed_ = true;
            // The made-up keyword OVER dispatches to CmdOver, which answers 500 and closes. OVER
            // is in the list of commands allowed before login.
            line = "OVER";
        } else {
            line = inbuf_.substr(0, lf);
            inbuf_.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
        }
        // Every line, blank and unknown ones included, counts as activity for the idle timeout and
        // for CommandCount.
        LastCommandTime = std::time(nullptr);
        lastCommand_ = Clock::now();
        ++CommandCount;
        if (auto h = OnCommand)
            h(this, line.data(), int(line.size()));
        if (!life.Alive())
            return;
        if (ftpServer_)
            ftpServer_->ProcessLine(this, line);
        if (!life.Alive() || overflowed_ || State() != wsConnected)
            return;
    }
}

// ---- the server ------------------------------------------------------------

TFtpServer::TFtpServer() : listener_(std::make_unique<Listener>(this)) {
    listener_->SetName(Name);
    listener_->SetClientClass<TFtpCtrlSocket>();
    listener_->SetBannerTooBusy("421 Too many users connected.");
    // Each client is set up twice through this server: once when its socket is created
    // (ClientCreated) and again once it is connected (ClientConnected).
    listener_->OnClientCreate = [this](TCustomWSocket*, TWSocketClient* c) { ClientCreated(c); };
    listener_->OnClientConnect = [this](TCustomWSocket*, TWSocketClient* c, std::uint16_t e) {
        ClientConnected(c, e);
    };
    listener_->OnClientDisconnect = [this](TCustomWSocket*, TWSocketClient* c, std::uint16_t e) {
        ClientGone(c, e);
    };
    // An exception raised while one client is taken on ends at most that
    // client; the listener keeps serving the others.
    listener_->OnBgException = [](TCustomWSocket*, const std::exception&, bool& canClose) {
        canClose = false;
    };
    // Start and stop events come from the listener's state changes. destroying_ keeps OnStop
    // silent while the destructor tears the listener down.
    listener_->OnChangeState = [this](TCustomWSocket*, TSocketState, TSocketState now) {
        if (destroying_)
            return;
        if (now == wsListening) {
            if (auto h = OnStart)
                h(this);
        } else if (now == wsClosed) {
            if (auto h = OnStop)
                h(this);
        }
    };
    // Aliases share a handler: XPWD and PWD, XMKD and MKD, XRMD and RMD, and MFMT with MDTM, which
    // tells the two apart by LastCommand. Lookup is an exact string compare against the parsed
    // keyword.
    const std::pair<const char*, Handler> table[] = {
        {"PORT", &TFtpServer::CmdPort}, {"STOR", &TFtpServer::CmdStor}, {"RETR", &TFtpServer::CmdRetr},
        {"CWD", &TFtpServer::CmdCwd},   {"XPWD", &TFtpServer::CmdPwd},  {"PWD", &TFtpServer::CmdPwd},
        {"USER", &TFtpServer::CmdUser}, {"PASS", &TFtpServer::CmdPass}, {"LIST", &TFtpServer::CmdList},
        {"NLST", &TFtpServer::CmdNlst}, {"TYPE", &TFtpServer::CmdType}, {"SYST", &TFtpServer::CmdSyst},
        {"QUIT", &TFtpServer::CmdQuit}, {"DELE", &TFtpServer::CmdDele}, {"SIZE", &TFtpServer::CmdSize},
        {"REST", &TFtpServer::CmdRest}, {"RNFR", &TFtpServer::CmdRnfr}, {"RNTO", &TFtpServer::CmdRnto},
        {"MKD", &TFtpServer::CmdMkd},   {"RMD", &TFtpServer::CmdRmd},   {"ABOR", &TFtpServer::CmdAbor},
        {"PASV", &TFtpServer::CmdPasv}, {"NOOP", &TFtpServer::CmdNoop}, {"CDUP", &TFtpServer::CmdCdup},
        {"APPE", &TFtpServer::CmdAppe}, {"STRU", &TFtpServer::CmdStru}, {"XMKD", &TFtpServer::CmdMkd},
        {"XRMD", &TFtpServer::CmdRmd},  {"MDTM", &TFtpServer::CmdMdtm}, {"MODE", &TFtpServer::CmdMode},
        {"OVER", &TFtpServer::CmdOver}, {"STOU", &TFtpServer::CmdStou}, {"FEAT", &TFtpServer::CmdFeat},
        {"MLST", &TFtpServer::CmdMlst}, {"MLSD", &TFtpServer::CmdMlsd}, {"MFMT", &TFtpServer::CmdMdtm},
        {"MD5", &TFtpServer::CmdMd5},
    };
    // These commands work before login. Every other entry gets its login flag set, and ProcessLine
    // answers 530 to it until the state is ftpcReady.
    static const char* const kOpen[] = {"USER", "PASS", "QUIT", "NOOP", "STRU", "ABOR", "OVER"};
    for (const auto& [kw, h] : table) {
        const bool open = std::find_if(std::begin(kOpen), std::end(kOpen), [kw = kw](const char* o) {
                              return std::string_view(o) == kw;
                          }) != std::end(kOpen);
        commands_.push_back({kw, h, !open});
    }
}

TFtpServer::~TFtpServer() {
    // destroying_ is set first so that closing the listener does not fire OnStop. The sweep timer
    // is released before the listener that Sweep reads from.
    destroying_ = true;
    sweep_.reset();
    listener_.reset();
}

void TFtpServer::SetPasvPortRangeStart(int v) {
    // The range start cannot move while any port in the range is marked used. Setting the same
    // start again is always accepted.
    if (v < 0 || v > 65535)
        throw std::range_error(Fmt("Invalid PasvPortRangeStart %d.", v));
    if (v != pasvStart_ && std::find(pasvUsed_.begin(), pasvUsed_.end(), true) != pasvUsed_.end())
        throw FtpServerException("Unable to change PasvPortRangeStart when port is in use.");
    pasvStart_ = v;
}

void TFtpServer::SetPasvPortRangeSize(int v) {
    // Shrinking is refused only when a port at or above the new size is in use, and growing adds
    // free slots. With size 10 and slot 7 in use, size 8 is accepted and size 5 throws.
    if (v < 0 || v > 65535)
        throw std::range_error(Fmt("Invalid PasvPortRangeSize %d.", v));
    for (std::size_t i = std::size_t(v); i < pasvUsed_.size(); ++i)
        if (pasvUsed_[i])
            throw FtpServerException("Unable to change PasvPortRangeSize when port is in use.");
    pasvUsed_.resize(std::size_t(v), false);
    pasvSize_ = v;
}

void TFtpServer::Start() {
    // When already listening, returns without applying Addr, Port or MaxClients. Otherwise every
    // setting is pushed to the listener just before Listen. Address reuse lets a restart bind the
    // port again while old connections linger.
    if (listener_->State() == wsListening)
        return;
    listener_->SetProto("tcp");
    listener_->SetAddr(Addr);
    listener_->SetPort(Port);
    listener_->SetMaxClients(MaxClients);
    listener_->SetListenBacklog(TWSocketServer::kDefaultListenBacklog);
    listener_->SetReuseAddr(true);
    listener_->Listen();
}

void TFtpServer::Stop() {
    if (listener_->State() != wsClosed)
        listener_->Close();
}

bool TFtpServer::Active() const {
    return listener_->State() == wsListening;
}

int TFtpServer::ClientCount() const {
    return listener_->ClientCount();
}

TFtpCtrlSocket* TFtpServer::GetClient(int index) const {
    return static_cast<TFtpCtrlSocket*>(listener_->Client(index));
}

std::string TFtpServer::BoundPort() const {
    return listener_->GetBoundPort();
}

// Linear search by ID. It confirms a client still exists after any call that could have closed it,
// and returns nullptr when the client is gone.
TFtpCtrlSocket* TFtpServer::FindClient(std::uint64_t id) const {
    for (int i = 0; i < listener_->ClientCount(); ++i) {
        auto* c = static_cast<TFtpCtrlSocket*>(listener_->Client(i));
        if (c->ID == id)
            return c;
    }
    return nullptr;
}

void TFtpServer::Post(unsigned msg, Client* c) {
    // Only the ID travels in the message. Notice resolves it again, so a client freed in the
    // meantime is skipped.
    listener_->Window()->Post(msg, WPARAM(c->ID), 0);
}

void TFtpServer::ClientCreated(TWSocketClient* base) {
    // Runs for each new control socket before it connects. It links the socket to this server,
    // uses its ClientNumber as ID, copies Options and sizes the transfer buffer. It also creates
    // the data socket and the passive listener, whose handlers all capture c. Background
    // exceptions on the data socket are swallowed.
    auto* c = static_cast<TFtpCtrlSocket*>(base);
    c->ftpServer_ = this;
    c->ID = std::uint64_t(c->ClientNumber());
    c->Options = Options;
    c->block_.resize(kDataBlock);
    c->OnDataAvailable = [c](TCustomWSocket*, std::uint16_t) { c->DataAvailable(); };
    c->OnDataSent = [c](TCustomWSocket*, std::uint16_t) {
        // closeAfterSent_ is set by the close notice when output was still pending; the socket
        // then closes once its send buffer drains.
        if (c->closeAfterSent_)
            c->Close();
    };
    c->data_ = std::make_unique<TWSocket>();
    TWSocket& d = *c->data_;
    d.OnSessionConnected = [this, c](TCustomWSocket*, std::uint16_t e) { DataConnected(c, e); };
    d.OnDataAvailable = [this, c](TCustomWSocket*, std::uint16_t) { DataReadable(c); };
    d.OnDataSent = [this, c](TCustomWSocket*, std::uint16_t e) { DataSent(c, e); };
    d.OnSessionClosed = [this, c](TCustomWSocket*, std::uint16_t e) {
        c->PassiveConnected = false;
        DataClosed(c, e);
    };
    d.OnBgException = [](TCustomWSocket*, const std::exception&, bool&) {};
    c->pasvListen_ = std::make_unique<TWSocket>();
    c->pasvListen_->OnSessionAvailable = [this, c](TCustomWSocket*, std::uint16_t) {
        PasvAccept(c);
    };
}

void TFtpServer::ClientConnected(TWSocketClient* base, int error) {
    auto* c = static_cast<TFtpCtrlSocket*>(base);
    // OnClientConnect runs before any limit check, so it also sees connections that are then
    // refused. Beyond MaxClients, the listener sends its busy banner. Otherwise the per-address
    // connection limit and the recent-failure count can each expire the client with a 421 before
    // its banner.
    c->SetBanner(Banner);
    if (auto h = OnClientConnect)
        h(this, c, error);
    const int limit = MaxClients;
    // MaxClients is applied again at each connection, so a changed limit reaches the listener
    // without a restart.
    listener_->SetMaxClients(limit);
    if (limit > 0 && ClientCount() > limit)
        return; // the socket server sends the busy banner and closes
    c->SessionStartTime = std::time(nullptr);
    c->CommandCount = 0;
    c->FtpState = ftpcWaitingUserCode;
    c->connectedAt_ = c->lastCommand_ = TFtpCtrlSocket::Clock::now();
    // Replies are small and each waits for the one before to be read: with
    // Nagle's algorithm a reply that follows another (the 226 after a
    // 150) waits for the client's delayed acknowledgement.
    const int one = 1;
    ::setsockopt(int(c->HSocket()), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string peer = c->GetPeerAddr();
    // The count includes this connection. With MaxClientsPerAddress 2, a third connection from the
    // same address is refused.
    if (MaxClientsPerAddress > 0) {
        int same = 0;
        for (int i = 0; i < ClientCount(); ++i)
            same += GetClient(i)->GetPeerAddr() == peer;
        if (same > MaxClientsPerAddress) {
            Expire(c, "421 Too many connections from your address.");
            return;
        }
    }
    // Checked at connect as well as at PASS, so an address with MaxAddressFailures failures in the
    // last minute is turned away before it can try again.
    if (MaxAddressFailures > 0 && AddressFailures(peer) >= MaxAddressFailures) {
        Expire(c, "421 Too many failed logins from your address.");
        return;
    }
    StartSweep();
}

void TFtpServer::Expire(Client* c, const std::string& answer) {
    // The reply goes out before the banner the socket server would send.
    c->SetBanner("");
    c->FtpState = ftpcInvalid;
    SendAnswer(c, answer);
    CloseWhenSent(c);
}

int TFtpServer::AddressFailures(const std::string& addr) {
    // Failure times are appended in order, so old ones are dropped from the front. The entry is
    // erased when none are left. With failures at 0 s, 30 s and 70 s, a check at 80 s drops the
    // first and returns 2.
    const auto it = addrFailures_.find(addr);
    if (it == addrFailures_.end())
        return 0;
    auto& times = it->second;
    const auto oldest = std::chrono::steady_clock::now() - kFailureWindow;
    while (!times.empty() && times.front() < oldest)
        times.pop_front();
    if (times.empty()) {
        addrFailures_.erase(it);
        return 0;
    }
    return int(times.size());
}

void TFtpServer::StartSweep() {
    // Creates the timer on first use and restarts it if it stopped. Sweep stops it when no clients
    // are left.
    if (!sweep_) {
        sweep_ = std::make_unique<QTimer>();
        sweep_->setInterval(kSweepMs);
        QObject::connect(sweep_.get(), &QTimer::timeout, [this] { Sweep(); });
    }
    if (!sweep_->isActive())
        sweep_->start();
}

void TFtpServer::HoldReply(Client* c, const std::string& answer, int delayMs, bool close) {
    // While held_ is set, DataAvailable and DeliverLines read nothing, so every command behind
    // this reply waits. A negative delay counts as 0. Sweep sends the reply once heldUntil_ has
    // passed.
    c->held_ = true;
    c->closeAfterHeld_ = close;
    c->heldReply_ = answer;
    c->heldUntil_ = TFtpCtrlSocket::Clock::now() + std::chrono::milliseconds(std::max(0, delayMs));
    StartSweep();
}

void TFtpServer::ReleaseHeld(Client* c) {
    // Sends the held reply, then either closes after it or resumes reading. The ID check covers a
    // send that ended the client.
    c->held_ = false;
    c->verdictPending_ = false;
    const std::uint64_t id = c->ID;
    SendAnswer(c, c->heldReply_);
    c->heldReply_.clear();
    if (FindClient(id) != c)
        return;
    if (c->closeAfterHeld_) {
        CloseWhenSent(c);
        return;
    }
    // The commands that waited meanwhile: those already read, then those
    // still in the system's buffer (no new notice comes for them).
    c->DeliverLines();
    // DataAvailable is called directly, because bytes that arrived while the reply was held
    // produced no further notification.
    if (FindClient(id) == c && !c->held_ && c->State() == wsConnected)
        c->DataAvailable();
}

void TFtpServer::Sweep() {
    using Clock = TFtpCtrlSocket::Clock;
    const auto now = Clock::now();
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < ClientCount(); ++i)
        ids.push_back(GetClient(i)->ID);
    if (ids.empty()) {
        sweep_->stop();
        return;
    }
    auto over = [&](Clock::time_point since, int seconds) {
        // A limit of 0 or less switches that check off.
        return seconds > 0 && now - since >= std::chrono::seconds(seconds);
    };
    for (const std::uint64_t id : ids) {
        Client* c = FindClient(id);
        if (!c || c->State() != wsConnected || c->closeAfterSent_)
            continue;
        // A held client is exempt from every timeout until its reply has gone out.
        if (c->held_) {
            if (now >= c->heldUntil_)
                ReleaseHeld(c);
            continue;
        }
        const bool busy = c->transfer_ || c->md5_;
        // The login timeout runs from connect, or from a USER sent after a completed login, in
        // every state except ready and invalid.
        if (c->FtpState != ftpcReady && c->FtpState != ftpcInvalid &&
            over(c->connectedAt_, LoginTimeout)) {
            Expire(c, "421 Timeout.");
            continue;
        }
        // The idle timeout applies only to logged-in clients with no transfer or MD5 job running.
        if (c->FtpState == ftpcReady && !busy && over(c->lastCommand_, IdleTimeout)) {
            Expire(c, "421 Timeout.");
            continue;
        }
        if (!over(c->dataSince_, DataTimeout))
            continue;
        // A transfer past the data timeout is aborted once through a posted message;
        // AbortingTransfer keeps the abort from being posted again. Without a transfer, an unused
        // passive listener gives its port back.
        if (c->transfer_ && !c->AbortingTransfer) {
            // Nobody connected to the data port, or nothing moved on it.
            c->AbortingTransfer = true;
            c->AbortingReason = "Data connection timed out";
            Post(kMsgAbortData, c);
        } else if (!c->transfer_ && c->pasvListen_->State() == wsListening) {
            // A passive port nobody came to and no transfer wants.
            ReleasePasvPort(c);
        }
    }
}

void TFtpServer::ClientGone(TWSocketClient* base, int) {
    auto* c = static_cast<TFtpCtrlSocket*>(base);
    // A pending upload verdict is answered with 426 first. Then an open data side is closed, the
    // passive port is released and any MD5 job is dropped, all before OnClientDisconnect.
    if (c->verdictPending_) {
        // The client went before its upload's verdict: not received.
        c->verdictPending_ = c->held_ = false;
        SendAnswer(c, "426 Connection closed; the client closed the control connection.");
    }
    if (c->DataSessionActive || c->transfer_)
        DataClosed(c, 10057);
    ReleasePasvPort(c);
    c->md5_.reset();
    if (auto h = OnClientDisconnect)
        h(this, c, 0);
}

void TFtpServer::DisconnectAll() {
    // Clients are taken from the end so the remaining indexes stay valid. delete is applied only
    // to a client still in the listener's list after ClientGone.
    while (listener_->ClientCount() > 0) {
        auto* c = static_cast<TFtpCtrlSocket*>(listener_->Client(listener_->ClientCount() - 1));
        ClientGone(c, 0);
        if (listener_->IsClient(c))
            delete c;
    }
}

void TFtpServer::SendAnswer(Client* c, std::string answer) {
    // OnAnswerToClient can edit the answer before it is sent. Exceptions from SendText are caught
    // here and never reach the command handler.
    if (auto h = OnAnswerToClient)
        h(this, c, answer);
    try {
        c->SendText(answer + "\r\n");
    } catch (...) {
    }
}

void TFtpServer::CloseWhenSent(Client* c) {
    // Closing is deferred to a posted message, so the answer queued by the same handler goes out
    // first.
    Post(kMsgCloseClient, c);
}

void TFtpServer::DoStartSendData(Client* c) {
    Post(kMsgStartSend, c);
}

void TFtpServer::Notice(unsigned msg, std::uint64_t id) {
    // A client that has disappeared since the message was posted is ignored.
    Client* c = FindClient(id);
    if (!c)
        return;
    switch (msg) {
    case kMsgCloseClient:
        // If all output is sent, the socket closes now. Otherwise closeAfterSent_ makes OnDataSent
        // close it once the buffer drains.
        if (c->AllSent())
            c->Close();
        else
            c->closeAfterSent_ = true;
        break;
    case kMsgAbortData:
        // Frees the passive port, shuts down both directions of the data socket and closes it,
        // then ends the transfer as closed.
        ReleasePasvPort(c);
        if (c->data_->State() != wsClosed) {
            c->data_->Shutdown(2);
            c->data_->Close();
        }
        DataClosed(c, 0);
        break;
    case kMsgHalfClose:
        HalfClose(c);
        break;
    case kMsgStartSend:
        StartSend(c);
        break;
    case kMsgMd5Step:
        Md5Step(id);
        break;
    case kMsgVerdict:
        // An upload's held final reply is released here. If the control side has ended by then,
        // the reply is replaced with 426.
        if (!c->verdictPending_ || !c->held_)
            break;
        c->verdictPending_ = false;
        if (ControlEnded(c))
            c->heldReply_ = "426 Connection closed; the client closed the control connection.";
        ReleaseHeld(c);
        break;
    }
}

void TFtpServer::ProcessLine(Client* c, const std::string& line) {
    // OnClientCommand can rewrite the keyword and params, or supply an answer itself, which skips
    // all further processing. A handler that leaves the answer empty replies later. A transfer
    // command whose answer is not a 15x preliminary reply calls FailedInPassive before the answer
    // is sent.
    const FtpCommandLine cmd = ParseFtpCommand(line);
    std::string keyword = cmd.keyword, params = cmd.params, answer;
    if (auto h = OnClientCommand)
        h(this, c, keyword, params, answer);
    if (!answer.empty()) {
        SendAnswer(c, answer);
        return;
    }
    const bool afterRnfr = c->renameReady_;
    // The rename flag is cleared on every line, even unknown or rejected ones, so RNTO works only
    // directly after a successful RNFR.
    c->renameReady_ = false;
    if (keyword.empty()) {
        // With no keyword, the 500 reply echoes params instead.
        SendAnswer(c, Fmt("500 '%s': command not understood.", params.c_str()));
        return;
    }
    auto it = std::find_if(commands_.begin(), commands_.end(),
                           [&](const CommandEntry& e) { return keyword == e.keyword; });
    if (it == commands_.end()) {
        SendAnswer(c, Fmt("500 '%s': command not understood.", keyword.c_str()));
        return;
    }
    if (it->login && c->FtpState != ftpcReady) {
        SendAnswer(c, "530 Please login with USER and PASS.");
        return;
    }
    // Set before the handler runs, because CmdMdtm and the tool's put validator read LastCommand.
    c->LastCommand = keyword;
    if (keyword == "RNTO" && !afterRnfr) {
        SendAnswer(c, "503 Bad sequence of commands.");
        return;
    }
    try {
        (this->*(it->handler))(c, params, answer);
    } catch (const std::exception& e) {
        // An exception from a handler becomes a 501 carrying the exception's text.
        answer = std::string("501 ") + e.what();
    }
    if (answer.empty())
        return; // answered later (MD5)
    static const char* const kTransfers[] = {"STOR", "APPE", "STOU", "RETR", "LIST", "NLST", "MLSD"};
    const bool transfer = std::find_if(std::begin(kTransfers), std::end(kTransfers), [&](const char* t) {
                              return keyword == t;
                          }) != std::end(kTransfers);
    // Matches 150 and any other 15x. Any other reply to a transfer command means the transfer did
    // not start.
    if (transfer && answer.compare(0, 2, "15") != 0)
        FailedInPassive(c);
    SendAnswer(c, answer);
}

bool TFtpServer::Virtual(Client* c, const std::string& arg, std::string& vpath) const {
    // arg is resolved against the current directory. On rejection the function returns false and
    // leaves vpath unchanged.
    auto v = ResolveVirtualPath(c->Directory, arg);
    if (!v)
        return false;
    vpath = *v;
    return true;
}

bool TFtpServer::Permitted(Client* c, std::string& path, const ValidateFn& handler) {
    // With no handler the path is allowed; otherwise the handler decides.
    bool allowed = true;
    if (auto h = handler)
        h(this, c, path, allowed);
    return allowed;
}

bool TFtpServer::Admit(Client* c, const std::string& p, std::string& v, const ValidateFn& handler,
                       const char* refusal, const char* noArgument, std::string& a) {
    std::string path;
    if (!(p.empty() || Virtual(c, p, v)) || !Permitted(c, path = v, handler)) {
        a = refusal;
        return false;
    }
    if (p.empty()) {
        a = noArgument;
        return false;
    }
    return true;
}

// ---- login and session -----------------------------------------------------

void TFtpServer::CmdUser(Client* c, const std::string& p, std::string& a) {
    // A session that was logged in gets the login time again for its new
    // login; one that never was keeps counting from its start.
    if (c->FtpState == ftpcReady)
        c->connectedAt_ = TFtpCtrlSocket::Clock::now();
    // Any USER resets the state to waiting for a password, which also ends a session that was
    // logged in.
    c->UserName = TrimBlanks(p);
    c->FtpState = ftpcWaitingPassword;
    a = Fmt("331 Password required for %s.", c->UserName.c_str());
}

// Order of checks: state, then the per-address lockout (a held 421, then close), then
// OnAuthenticate. With no OnAuthenticate, every login fails. A failure counts per session and per
// address and holds a 530 whose delay doubles each time. With LoginFailureDelay 500, failures one
// to three wait 500, 1000 and 2000 ms, and the doubling stops after ten steps. At MaxLoginFailures
// the held reply is a 421 and the connection closes.
void TFtpServer::CmdPass(Client* c, const std::string& p, std::string& a) {
    if (c->FtpState != ftpcWaitingPassword) {
        a = "503 Login with USER first.";
        return;
    }
    c->PassWord = TrimBlanks(p);
    const std::string peer = c->GetPeerAddr();
    if (MaxAddressFailures > 0 && AddressFailures(peer) >= MaxAddressFailures) {
        // Guessing from many connections at once: this address waits until
        // its failures of the last minute age.
        c->FtpState = ftpcWaitingUserCode;
        HoldReply(c, "421 Too many failed logins from your address.", LoginFailureDelay, true);
        return;
    }
    // Nobody gets in unless the application says who may.
    bool ok = false;
    if (auto h = OnAuthenticate) {
        ok = true;
        const std::uint64_t id = c->ID;
        h(this, c, c->UserName, c->PassWord, ok);
        // The handler may have ended the client; in that case its state is left alone.
        if (FindClient(id) != c)
            return;
    }
    if (!ok) {
        c->FtpState = ftpcWaitingUserCode;
        ++c->failedLogins_;
        if (MaxAddressFailures > 0)
            addrFailures_[peer].push_back(std::chrono::steady_clock::now());
        // Each guess costs the guesser more time, and a session gets only a
        // few (the reply, held back, also holds every command behind it).
        const int shift = std::min(c->failedLogins_ - 1, 10);
        const int delay = LoginFailureDelay > 0 ? LoginFailureDelay << shift : 0;
        if (MaxLoginFailures > 0 && c->failedLogins_ >= MaxLoginFailures)
            HoldReply(c, "421 Too many failed logins, closing the connection.", delay, true);
        else
            HoldReply(c, "530 Login incorrect.", delay, false);
        return;
    }
    c->FtpState = ftpcReady;
    // Each login starts at the virtual root.
    c->Directory = "/";
    a = Fmt("230 User %s logged in.", c->UserName.c_str());
}

void TFtpServer::CmdQuit(Client* c, const std::string&, std::string& a) {
    a = "221 Goodbye.";
    // The 221 is queued before the posted close runs.
    CloseWhenSent(c);
}

void TFtpServer::CmdNoop(Client*, const std::string& p, std::string& a) {
    a = Fmt("200 Ok. Parameter was '%s'.", p.c_str());
}

void TFtpServer::CmdStru(Client*, const std::string& p, std::string& a) {
    a = Fmt("200 Ok. STRU parameter '%s' ignored.", p.c_str());
}

void TFtpServer::CmdAbor(Client* c, const std::string&, std::string& a) {
    // Aborts only a transfer running on a connected data socket, through a posted message. The 225
    // is answered in every case.
    if (c->data_->State() == wsConnected && c->transfer_) {
        c->AbortingTransfer = true;
        c->AbortingReason = "ABORT requested by client";
        Post(kMsgAbortData, c);
    }
    a = "225 ABOR command successful.";
}

void TFtpServer::CmdOver(Client* c, const std::string&, std::string& a) {
    try {
        // Stops reading any more input; errors from Shutdown are ignored, and the 500 goes out
        // before the posted close.
        c->Shutdown(0);
    } catch (...) {
    }
    a = "500 Command too long";
    CloseWhenSent(c);
}

void TFtpServer::CmdCwd(Client* c, const std::string& p, std::string& a) {
    // Checks in order: the path syntax, then OnChangeDirectory with the path's directory form,
    // then that the path is a directory inside the root. Directory changes only when all three
    // pass.
    const std::string old = c->Directory;
    std::string v;
    if (!Virtual(c, TrimBlanks(p), v)) {
        a = "501 CWD failed. Invalid directory name syntax";
        return;
    }
    const std::string dir = AsDirectory(v);
    bool allowed = true;
    if (auto h = OnChangeDirectory)
        h(this, c, dir, allowed);
    if (!allowed) {
        c->Directory = old;
        a = "501 CWD failed. No permission";
        return;
    }
    // Only a folder inside the root can become current: a link leading
    // outside, or a name that is not there, leaves the directory as it was.
    struct stat st {};
    ServedRoot root(c->HomeDir);
    if (root.Stat(v, st) != 0 || !S_ISDIR(st.st_mode)) {
        c->Directory = old;
        a = Fmt("550 CWD Failed to change directory to %s", dir.c_str());
        return;
    }
    c->Directory = dir;
    a = "250 CWD command successful. " + Quoted(dir) + " is current directory.";
}

void TFtpServer::CmdCdup(Client* c, const std::string&, std::string& a) {
    // CDUP is CWD "..", so it goes through the same permission and existence checks.
    CmdCwd(c, "..", a);
}

void TFtpServer::CmdPwd(Client* c, const std::string&, std::string& a) {
    a = "257 " + Quoted(c->Directory) + " is current directory.";
}

void TFtpServer::CmdSyst(Client*, const std::string&, std::string& a) {
    a = "215 UNIX Type: L8 Qordex";
}

void TFtpServer::CmdType(Client* c, const std::string& p, std::string& a) {
    const std::string t = Upper(TrimBlanks(p));
    if (t == "A" || t == "A N" || t == "I") {
        c->BinaryMode = t == "I";
        // Line ends are converted only once a client asked for TYPE A: one
        // that never sends TYPE gets the bytes as they are, as it always did.
        c->asciiType_ = !c->BinaryMode;
        a = Fmt("200 Type set to %s.", p.c_str());
    } else {
        a = Fmt("500 'TYPE %s': command not understood.", p.c_str());
    }
}

void TFtpServer::CmdMode(Client*, const std::string& p, std::string& a) {
    // Only stream mode is accepted, as S or s; the parameter is not trimmed.
    if (p.empty())
        a = "501 Missing argument for MODE";
    else if (p == "S" || p == "s")
        a = "200 MODE Ok";
    else
        a = "502 MODE other than S not supported";
}

void TFtpServer::CmdRest(Client* c, const std::string& p, std::string& a) {
    const auto v = ParseRestOffset(p);
    if (!v) {
        // A bad offset also resets RestartPos to 0, so the next transfer starts from the
        // beginning.
        c->RestartPos = 0;
        a = "501 Required byte offset parameter bad or missing.";
        return;
    }
    c->RestartPos = *v;
    a = Fmt("350 REST supported. Ready to resume at byte offset %lld.", static_cast<long long>(*v));
}

void TFtpServer::CmdFeat(Client*, const std::string&, std::string& a) {
    a = "211-Extensions supported:\r\n  SIZE\r\n  REST STREAM\r\n  MDTM\r\n"
        "  MDTM YYYYMMDDHHMMSS[+-TZ] filename\r\n"
        "  MLST size*;type*;perm*;create*;modify*;\r\n  MFMT\r\n  MD5\r\n211 END";
}

// ---- files -----------------------------------------------------------------

void TFtpServer::CmdSize(Client* c, const std::string& p, std::string& a) {
    if (p.empty()) {
        a = "501 Syntax error in parameter.";
        return;
    }
    std::string v;
    std::string path;
    // A syntax failure or a refusal from OnValidateSize gives 501, as does a path escaping the
    // root. A missing entry gives 550 not found, other errors give their text, and a non-regular
    // file gives 550.
    bool allowed = (Virtual(c, p, v)) && Permitted(c, path = v, OnValidateSize);
    struct stat st {};
    // r stays 0 when the path is refused, but the !allowed test below comes first.
    const int r = allowed ? ServedRoot(c->HomeDir).Stat(v, st) : 0;
    if (!allowed || EscapesRoot(r)) {
        a = "501 Permission Denied";
    } else if (r == -ENOENT || r == -ENOTDIR) {
        a = "550 Command failed: File not found.";
    } else if (r != 0) {
        a = Fmt("550 Command failed: %s.", ErrorText(r).c_str());
    } else if (!S_ISREG(st.st_mode)) {
        a = "550 Command failed: Not a regular file.";
    } else {
        a = Fmt("213 %lld", static_cast<long long>(st.st_size));
    }
}

void TFtpServer::CmdDele(Client* c, const std::string& p, std::string& a) {
    std::string v;
    if (!Admit(c, p, v, OnValidateDele, "550 Cannot delete.", "501 Syntax error in parameter.", a))
        return;
    // Works on the parent directory's descriptor and the final name without following a final
    // symlink, so a link is removed itself. Directories are refused with 450.
    ServedRoot root(c->HomeDir);
    std::string leaf;
    Fd dir(root.OpenParent(v, leaf));
    struct stat st {};
    if (EscapesRoot(dir.get())) {
        a = "550 Cannot delete.";
    } else if (!dir.ok() || leaf.empty() ||
               ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        a = Fmt("550 '%s': no such file or directory.", v.c_str());
    } else if (S_ISDIR(st.st_mode) || ::unlinkat(dir.get(), leaf.c_str(), 0) != 0) {
        a = Fmt("450 File '%s' can't be deleted.", v.c_str());
    } else {
        a = Fmt("250 File '%s' deleted.", v.c_str());
    }
}

void TFtpServer::CmdRnfr(Client* c, const std::string& p, std::string& a) {
    std::string v;
    // Records the source and arms renameReady_ only when it exists inside the root and is not the
    // root itself.
    if (!Admit(c, p, v, OnValidateRnFr, "500 Cannot RNFR.", "501 Syntax error is parameter.", a))
        return;
    struct stat st {};
    const int r = ServedRoot(c->HomeDir).Stat(v, st);
    if (EscapesRoot(r)) {
        a = "500 Cannot RNFR.";
    } else if (r != 0 || v == "/") {
        a = Fmt("550 '%s': no such file or directory.", v.c_str());
    } else {
        c->FromFileName = v;
        c->renameReady_ = true;
        a = "350 File exists, ready for destination name.";
    }
}

void TFtpServer::CmdRnto(Client* c, const std::string& p, std::string& a) {
    std::string v;
    if (!Admit(c, p, v, OnValidateRnTo, "500 Cannot RNTO.", "501 Syntax error in parameter.", a))
        return;
    // Refuses when the target already exists (an empty leaf also counts as existing) or when the
    // source has gone since RNFR. ServedRoot::Rename does the move.
    ServedRoot root(c->HomeDir);
    std::string leaf;
    Fd dir(root.OpenParent(v, leaf));
    struct stat st {};
    if (EscapesRoot(dir.get())) {
        a = "500 Cannot RNTO.";
        return;
    }
    if (dir.ok() && (leaf.empty() || ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)) {
        a = Fmt("553 '%s': file already exists.", v.c_str());
        return;
    }
    if (root.Stat(c->FromFileName, st) != 0) {
        a = Fmt("550 '%s': no such file or directory.", c->FromFileName.c_str());
        return;
    }
    c->ToFileName = v;
    const int r = root.Rename(c->FromFileName, v);
    if (r == 0)
        a = Fmt("250 File '%s' renamed to '%s'.", c->FromFileName.c_str(), v.c_str());
    else if (EscapesRoot(r))
        a = "500 Cannot RNTO.";
    else
        a = Fmt("450 File '%s' can't be renamed.", c->FromFileName.c_str());
}

void TFtpServer::CmdMkd(Client* c, const std::string& p, std::string& a) {
    std::string v;
    // Unlike Admit, this runs OnMakeDirectory only for a valid path; an empty argument skips it
    // and gets 501. A refusal echoes at most 64 bytes of an argument that could not be resolved.
    const bool ok = p.empty() || Virtual(c, p, v);
    bool allowed = ok;
    if (allowed)
        if (auto h = OnMakeDirectory)
            h(this, c, v, allowed);
    if (!allowed) {
        a = Fmt("550 '%s': can't create directory.", ok ? v.c_str() : p.substr(0, 64).c_str());
        return;
    }
    if (p.empty()) {
        a = "501 Syntax error in parameter.";
        return;
    }
    ServedRoot root(c->HomeDir);
    std::string leaf;
    Fd dir(root.OpenParent(v, leaf));
    struct stat st {};
    // An existing entry of any type blocks creation, a dangling symlink included, since fstatat
    // does not follow it.
    if (dir.ok() && (leaf.empty() || ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)) {
        a = Fmt("550 '%s': file or directory already exists.", v.c_str());
        return;
    }
    if (!dir.ok() || ::mkdirat(dir.get(), leaf.c_str(), 0755) != 0)
        a = Fmt("550 '%s': can't create directory.", v.c_str());
    else
        a = "257 " + Quoted(v) + ": directory created.";
}

void TFtpServer::CmdRmd(Client* c, const std::string& p, std::string& a) {
    std::string v;
    // A symlink to a directory is not followed and counts as no such directory. unlinkat with
    // AT_REMOVEDIR removes only an empty directory.
    if (!Admit(c, p, v, OnValidateRmd, "500 Cannot remove directory.", "501 Syntax error in parameter.", a))
        return;
    ServedRoot root(c->HomeDir);
    std::string leaf;
    Fd dir(root.OpenParent(v, leaf));
    struct stat st {};
    if (EscapesRoot(dir.get())) {
        a = "500 Cannot remove directory.";
    } else if (!dir.ok() || leaf.empty() ||
               ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
               !S_ISDIR(st.st_mode)) {
        a = Fmt("550 '%s': no such directory.", v.c_str());
    } else if (::unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR) != 0) {
        a = Fmt("550 '%s': can't remove directory.", v.c_str());
    } else {
        a = Fmt("250 '%s': directory removed.", v.c_str());
    }
}

void TFtpServer::CmdMdtm(Client* c, const std::string& p, std::string& a) {
    // Without a time, MDTM reports the modification time in UTC with milliseconds. With a time,
    // MDTM and MFMT both set it once OnValidateMfmt allows. MFMT without a time is a syntax error.
    const bool mfmt = c->LastCommand == "MFMT";
    const MdtmArgument m = ParseMdtmArgument(p);
    if (!m.valid || p.empty() || m.name.empty()) {
        a = "501 Syntax error in MDTM/MFMT parameter.";
        return;
    }
    std::string v;
    if (!Virtual(c, m.name, v)) {
        a = "501 Permission Denied";
        return;
    }
    ServedRoot root(c->HomeDir);
    struct stat st {};
    const int r = root.Stat(v, st);
    if (EscapesRoot(r)) {
        a = "501 Permission Denied";
        return;
    }
    if (r != 0) {
        a = Fmt("550 '%s': no such file or directory.", m.name.c_str());
        return;
    }
    if (m.hasTime) {
        std::string path = v;
        bool allowed = true;
        if (auto h = OnValidateMfmt)
            h(this, c, path, allowed);
        if (!allowed) {
            a = "501 Permission Denied";
            return;
        }
        std::int64_t when = m.utc;
        // A zone-less MDTM stamp counts as local time: its broken-down UTC fields go back through
        // mktime, and DST is left for the library to decide. MFMT takes the parsed value as UTC.
        if (!mfmt && !m.hasZone) {
            // A stamp without a zone is the server's local time.
            std::tm tm{};
            const std::time_t t = std::time_t(m.utc);
            gmtime_r(&t, &tm);
            tm.tm_isdst = -1;
            when = std::int64_t(mktime(&tm));
        }
        if (root.SetModified(v, when) != 0)
            a = "550 MDTM/MFMT cannot change date/time on this server";
        else
            a = mfmt ? "213 Date/time changed OK" : "253 Date/time changed OK";
        return;
    }
    if (mfmt) {
        a = "501 Syntax error in MDTM/MFMT parameter.";
        return;
    }
    // A modification time 0.25 s past a whole second prints its stamp followed by .250.
    a = Fmt("213 %s.%03ld", FormatUtcStamp(st.st_mtim.tv_sec).c_str(),
            long(st.st_mtim.tv_nsec / 1000000));
}

// OnCalculateMd5 can refuse, or supply the sum itself, which is then sent uppercased at once.
// Otherwise a job is set up on the file. ProcessLine gets an empty answer, and the 251 comes from
// Md5Step.
void TFtpServer::CmdMd5(Client* c, const std::string& p, std::string& a) {
    std::string v;
    bool allowed = Virtual(c, p, v);
    std::string path = v, sum;
    if (allowed)
        if (auto h = OnCalculateMd5)
            h(this, c, path, sum, allowed);
    if (!allowed) {
        a = "500 Cannot RETR.";
        return;
    }
    if (!sum.empty()) {
        a = Fmt("251 \"%s\" %s", p.c_str(), Upper(sum).c_str());
        return;
    }
    // O_NONBLOCK keeps the open from blocking on a FIFO; the regular-file check below then rejects
    // it.
    Fd f(ServedRoot(c->HomeDir).Open(v, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    if (EscapesRoot(f.get())) {
        a = "500 Cannot RETR.";
    } else if (f.get() == -ENOENT || f.get() == -ENOTDIR) {
        a = Fmt("550 '%s': no such file.", p.c_str());
    } else if (!f.ok()) {
        a = Fmt("550 MD5 SUM failed : '%s'.", ErrorText(f.get()).c_str());
    } else if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        a = Fmt("550 MD5 SUM failed : '%s'.", "Not a regular file");
    } else {
        // Read a block per turn of the loop, so that other clients go on.
        c->md5_ = std::make_unique<TFtpCtrlSocket::Md5Job>();
        c->md5_->file = std::move(f);
        c->md5_->params = p;
        md5_init(&c->md5_->ctx);
        Post(kMsgMd5Step, c);
    }
}

void TFtpServer::Md5Step(std::uint64_t id) {
    // One read per message: more data posts the next step, end of file finishes the digest as 32
    // uppercase hex digits, and a read error answers 550. The job is dropped before the reply is
    // sent.
    Client* c = FindClient(id);
    if (!c || !c->md5_)
        return;
    auto& job = *c->md5_;
    std::vector<std::uint8_t> buf(kMd5Block);
    const ssize_t n = ::read(job.file.get(), buf.data(), buf.size());
    if (n > 0) {
        md5_update(&job.ctx, std::size_t(n), buf.data());
        Post(kMsgMd5Step, c);
        return;
    }
    std::string answer;
    if (n < 0) {
        answer = Fmt("550 MD5 SUM failed : '%s'.", ErrorText(-errno).c_str());
    } else {
        std::uint8_t digest[MD5_DIGEST_SIZE];
        md5_digest(&job.ctx, sizeof digest, digest);
        std::string hex;
        static const char* const kHex = "0123456789ABCDEF";
        for (std::uint8_t b : digest) {
            hex.push_back(kHex[b >> 4]);
            hex.push_back(kHex[b & 15]);
        }
        answer = Fmt("251 \"%s\" %s", job.params.c_str(), hex.c_str());
    }
    c->md5_.reset();
    SendAnswer(c, answer);
}

} // namespace qordex::ftp
