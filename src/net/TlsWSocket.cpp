#include "net/WSocket.h"

#include "base/Text.h"
#include "platform/SocketErrors.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <ctime>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

namespace qordex {

namespace {

// What a posted WM_TLS_NOTICE asks for.
enum : LPARAM {
    kNoticeFail = 1,  // a failure found inside a call: report it from the loop
    kNoticeFlush = 2, // a read made the library answer (a key update): send it
    kNoticeWake = 3,  // plaintext is held: deliver it (after Resume)
    kNoticeStep = 4,  // run the handshake with what already waits
    kNoticeEnded = 5, // the peer's close_notify came: the session ends
};

// Plaintext thrown away in one pass when nobody reads, so that a fast peer
// cannot keep the loop here.
constexpr std::size_t kDiscardLimit = 4u << 20;

bool IsIpv4Literal(const std::string& s) {
    unsigned char buf[4];
    return !s.empty() && ::inet_pton(AF_INET, s.c_str(), buf) == 1;
}

std::string NameText(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string out;
    if (bio && X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) {
        char* p = nullptr;
        const long n = BIO_get_mem_data(bio, &p);
        out.assign(p, std::size_t(std::max(n, 0L)));
    }
    BIO_free(bio);
    return out;
}

std::string TimeText(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return {};
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

// The reason of the library's first queued error, or empty.
std::string LibraryReason() {
    const unsigned long e = ERR_peek_error();
    if (!e)
        return {};
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
}

bool QueuedEof() {
    const unsigned long e = ERR_peek_error();
    return e && ERR_GET_LIB(e) == ERR_LIB_SSL &&
           ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

} // namespace

// The library reads the socket's bytes through the layers below (SOCKS
// leftovers first, then the system) and writes its records into wire_,
// which the layer hands to the core's send buffer after each call, never
// from inside the library.
class TCustomTlsWSocket::Bio {
public:
    static BIO_METHOD* Method() {
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qordex socket");
            BIO_meth_set_write(m, Write);
            BIO_meth_set_read(m, Read);
            BIO_meth_set_ctrl(m, Ctrl);
            return m;
        }();
        return method;
    }

private:
    static TCustomTlsWSocket* Owner(BIO* b) { return static_cast<TCustomTlsWSocket*>(BIO_get_data(b)); }

    static int Write(BIO* b, const char* data, int len) {
        BIO_clear_retry_flags(b);
        Owner(b)->wire_.append(data, std::size_t(std::max(len, 0)));
        return len;
    }

    static int Read(BIO* b, char* buf, int len) {
        BIO_clear_retry_flags(b);
        TCustomTlsWSocket* s = Owner(b);
        const int n = s->TCustomSocksWSocket::RawReceive(buf, len, 0);
        if (n >= 0)
            return n; // 0: the peer's end of stream
        if (s->LastError() == WSAEWOULDBLOCK)
            BIO_set_retry_read(b);
        return -1;
    }

    static long Ctrl(BIO*, int cmd, long, void*) {
        return cmd == BIO_CTRL_FLUSH ? 1 : 0;
    }
};

// ---- construction ----------------------------------------------------------------

TCustomTlsWSocket::TCustomTlsWSocket() = default;

TCustomTlsWSocket::~TCustomTlsWSocket() {
    // The core's close at destruction is graceful: it still carries our
    // close_notify, queued here without raising any event.
    if (phase_ == Phase::Open && ssl_ && State() == wsConnected && !closeNotifySent_ && !cut_) {
        closeNotifySent_ = true;
        ERR_clear_error();
        SSL_shutdown(ssl_);
        if (!wire_.empty())
            TCustomWSocket::QueueData(wire_.data(), int(wire_.size()));
        wire_.clear();
    }
    FreeSsl();
}

void TCustomTlsWSocket::SetTlsRole(TTlsRole v) {
    if (State() != wsClosed) {
        ReportError("Cannot change TlsRole if not closed");
        return;
    }
    role_ = v;
}

void TCustomTlsWSocket::SetTlsSessionTag(const std::string& v) {
    sessionTag_ = v;
    if (link_)
        link_->sessionTag = v;
}

std::shared_ptr<TTlsSession> TCustomTlsWSocket::TlsSession() const {
    if (ssl_ && sessionRole_ == tlsServer) {
        if (SSL_SESSION* s = SSL_get1_session(ssl_))
            return std::make_shared<TTlsSession>(s);
    }
    if (link_ && link_->session)
        return link_->session;
    return lastSession_;
}

void TCustomTlsWSocket::TriggerTlsDone(int error) {
    if (auto h = OnTlsDone)
        h(this, std::uint16_t(error));
}

// ---- starting ----------------------------------------------------------------------

void TCustomTlsWSocket::FreeSsl() {
    if (link_ && link_->session)
        lastSession_ = link_->session;
    if (ssl_)
        SSL_free(ssl_); // frees the BIO with it
    ssl_ = nullptr;
    link_.reset();
}

bool TCustomTlsWSocket::Begin(TTlsRole role) {
    FreeSsl();
    wire_.clear();
    plainTaken_ = 0;
    cut_ = closeNotifyReceived_ = closeNotifySent_ = false;
    dataSentHeld_ = false;
    pendingFail_ = 0;
    orphanHandshake_ = orphanConnect_ = false;
    errorText_.clear();
    info_ = TTlsInfo{};
    sessionRole_ = role;
    phase_ = Phase::Handshake;
    handshakeOpen_ = true;

    std::string error;
    std::shared_ptr<TTlsContext> ctx = context_;
    if (!ctx || ctx->Role() != role)
        ctx = TTlsContext::Get(role, settings_, error);
    if (!ctx) {
        PostFailure(tlsErrSettings, error);
        return false;
    }
    ERR_clear_error();
    ssl_ = SSL_new(ctx->Handle());
    BIO* bio = ssl_ ? BIO_new(Bio::Method()) : nullptr;
    if (!bio) {
        PostFailure(tlsErrSettings, "cannot start TLS: " + LibraryReason());
        return false;
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    link_ = std::make_unique<TTlsLink>();
    link_->alpn = &settings_.Alpn;
    link_->sessionTag = sessionTag_;
    SSL_set_ex_data(ssl_, TlsLinkSlot(), link_.get());
    // Whole records per system call rather than a header and a body.
    SSL_set_read_ahead(ssl_, 1);

    if (role == tlsClient) {
        if (settings_.Insecure)
            SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
        const std::string name = Trim(settings_.ServerName.empty() ? Addr() : settings_.ServerName);
        if (IsIpv4Literal(name)) {
            // An address is matched against the certificate's IP entries and
            // is never sent as SNI (RFC 6066 section 3).
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
        } else if (!name.empty()) {
            SSL_set_tlsext_host_name(ssl_, name.c_str());
            SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(ssl_, name.c_str());
        }
        const std::string alpn = AlpnWireList(settings_.Alpn);
        if (!alpn.empty())
            SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()),
                                unsigned(alpn.size()));
        if (settings_.ResumeSession)
            SSL_set_session(ssl_, settings_.ResumeSession->Handle());
        SSL_set_connect_state(ssl_);
    } else {
        SSL_set_accept_state(ssl_);
    }
    return true;
}

void TCustomTlsWSocket::PostFailure(int code, const std::string& text) {
    phase_ = Phase::Dead;
    if (pendingFail_ == 0) {
        pendingFail_ = code;
        errorText_ = text;
    }
    PostToSelf(WM_TLS_NOTICE, Tag(), kNoticeFail);
}

void TCustomTlsWSocket::TriggerSessionConnected(int error) {
    // The TCP connection (and the proxy's, which announces itself through
    // here once it connected us onwards) is made: now the handshake.
    const std::string proto = AsciiLower(Trim(Proto()));
    if (role_ == tlsNone || error != 0 || SocksNegotiating() || phase_ != Phase::Off ||
        (proto != "tcp" && proto != "6")) {
        TCustomSocksWSocket::TriggerSessionConnected(error);
        return;
    }
    holdConnect_ = true;
    if (Begin(role_))
        Step();
}

void TCustomTlsWSocket::Dup(TSocket h) {
    const LifeCheck life(*this);
    ClearSession();
    orphanHandshake_ = orphanConnect_ = false;
    TCustomSocksWSocket::Dup(h);
    if (!life.Alive() || State() != wsConnected || role_ == tlsNone)
        return;
    // An adopted connection announces no connect: OnTlsDone says when its
    // handshake ended.
    holdConnect_ = false;
    if (Begin(role_))
        PostToSelf(WM_TLS_NOTICE, Tag(), kNoticeStep);
}

void TCustomTlsWSocket::StartTls(TTlsRole role) {
    if (State() != wsConnected || SocksNegotiating()) {
        SetLastError(WSAENOTCONN);
        ReportError("StartTls: socket not connected");
        return;
    }
    if (phase_ != Phase::Off) {
        ReportError("StartTls: TLS already started");
        return;
    }
    if (role != tlsClient && role != tlsServer) {
        ReportError("StartTls: invalid role");
        return;
    }
    // Nothing may come from the peer between the command's reply and the
    // handshake: whatever the socket holds now was sent in plaintext and
    // would be read as if it came protected (the STARTTLS injection).  A
    // server may meet the client's hello already, which begins with a
    // handshake record (RFC 8446 section 5.1, content type 22).
    bool injected = HeldAboveTls() > 0 || SocksLeftover() > 0;
    if (!injected && WaitingInSystem() > 0) {
        unsigned char first = 0;
        const int n = TCustomSocksWSocket::RawReceive(&first, 1, MSG_PEEK);
        injected = role == tlsClient || (n == 1 && first != 22);
    }
    holdConnect_ = false;
    if (injected) {
        DropHeldAboveTls();
        sessionRole_ = role;
        handshakeOpen_ = true;
        PostFailure(tlsErrInjected, "plaintext came after the command that starts TLS");
        return;
    }
    if (!Begin(role))
        return;
    if (role == tlsClient)
        Step(); // the client speaks first
    else
        PostToSelf(WM_TLS_NOTICE, Tag(), kNoticeStep);
}

// ---- the handshake -----------------------------------------------------------------

void TCustomTlsWSocket::Step() {
    if (phase_ != Phase::Handshake || !ssl_)
        return;
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    int code = 0;
    std::string text;
    if (r != 1) {
        const int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            code = LibraryFailure(e, true, text);
    }
    const LifeCheck life(*this);
    // The alert of a failure goes out too: the peer learns why.
    if (!FlushWire(life))
        return;
    if (code != 0)
        Fail(code, text);
    else if (r == 1)
        HandshakeSucceeded();
}

int TCustomTlsWSocket::LibraryFailure(int sslError, bool handshake, std::string& text) {
    if (handshake && sessionRole_ == tlsClient && !settings_.Insecure) {
        const long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
            text = X509_verify_cert_error_string(verify);
            return tlsErrVerify;
        }
    }
    if (QueuedEof() || (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 &&
                        (LastError() == 0 || LastError() == WSAEWOULDBLOCK))) {
        text = handshake ? "the peer closed the connection during the handshake"
                         : "the peer closed the connection without close_notify";
        return handshake ? tlsErrHandshakeCut : tlsErrCut;
    }
    if (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        text = WSocketErrorText(LastError());
        return LastError();
    }
    text = LibraryReason();
    if (text.empty())
        text = "TLS error";
    return handshake ? tlsErrHandshake : tlsErrProtocol;
}

void TCustomTlsWSocket::HandshakeSucceeded() {
    phase_ = Phase::Open;
    FillInfo();
    const LifeCheck life(*this);
    // What the application sent while the handshake ran goes first.
    const bool hadEarly = !early_.empty();
    if (hadEarly) {
        std::string plain;
        plain.swap(early_);
        if (!Encrypt(plain.data(), plain.size()) || !FlushWire(life))
            return;
    }
    handshakeOpen_ = false;
    TriggerTlsDone(0);
    if (!life.Same())
        return;
    if (holdConnect_) {
        holdConnect_ = false;
        TCustomSocksWSocket::TriggerSessionConnected(0);
        if (!life.Same())
            return;
    }
    // The room to write that the handshake held back is announced now, as
    // after a plain connect.
    if (dataSentHeld_ && !hadEarly && AllSent() && phase_ == Phase::Open) {
        dataSentHeld_ = false;
        SendRaw(nullptr, 0);
    }
}

void TCustomTlsWSocket::FillInfo() {
    info_ = TTlsInfo{};
    info_.Version = SSL_get_version(ssl_);
    info_.Cipher = SSL_get_cipher_name(ssl_);
    const unsigned char* alpn = nullptr;
    unsigned int alpnLen = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpnLen);
    if (alpn)
        info_.Alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
    info_.Resumed = SSL_session_reused(ssl_) == 1;
    resumedTag_.clear();
    if (SSL_SESSION* session = SSL_get0_session(ssl_)) {
        void* tag = nullptr;
        size_t tagLen = 0;
        if (info_.Resumed && link_ && !link_->resumedTag.empty())
            resumedTag_ = link_->resumedTag; // from the ticket
        else if (info_.Resumed && SSL_SESSION_get0_ticket_appdata(session, &tag, &tagLen) == 1 &&
                 tag)
            resumedTag_.assign(static_cast<const char*>(tag), tagLen); // from the cache
        // A session kept in the server's cache (resumed by its identifier)
        // carries the mark too.
        if (sessionRole_ == tlsServer && !sessionTag_.empty() && !info_.Resumed)
            SSL_SESSION_set1_ticket_appdata(session, sessionTag_.data(), sessionTag_.size());
    }
    if (X509* peer = SSL_get0_peer_certificate(ssl_)) {
        info_.Subject = NameText(X509_get_subject_name(peer));
        info_.Issuer = NameText(X509_get_issuer_name(peer));
        info_.NotAfter = TimeText(X509_get0_notAfter(peer));
    }
    if (sessionRole_ == tlsClient) {
        const long verify = SSL_get_verify_result(ssl_);
        info_.Verified = !settings_.Insecure && verify == X509_V_OK;
        if (settings_.Insecure)
            info_.VerifyNote = verify == X509_V_OK
                                   ? std::string("certificate not verified (insecure mode)")
                                   : std::string("certificate not verified (insecure mode): ") +
                                         X509_verify_cert_error_string(verify);
    }
}

void TCustomTlsWSocket::Fail(int code, const std::string& text) {
    const LifeCheck life(*this);
    phase_ = Phase::Dead;
    pendingFail_ = 0;
    errorText_ = text;
    early_.clear();
    if (handshakeOpen_) {
        handshakeOpen_ = false;
        TriggerTlsDone(code);
        if (!life.Same())
            return;
        if (holdConnect_) {
            holdConnect_ = false;
            TCustomSocksWSocket::TriggerSessionConnected(code);
            if (!life.Same())
                return;
        }
    }
    if (State() != wsClosed)
        InternalClose(true, code);
}

// ---- sending -------------------------------------------------------------------------

bool TCustomTlsWSocket::FlushWire(const LifeCheck& life) {
    if (wire_.empty())
        return life.Same();
    std::string out;
    out.swap(wire_);
    SendRaw(out.data(), int(out.size()));
    if (!life.Same())
        return false;
    if (wire_.empty()) {
        out.clear();
        wire_.swap(out); // keeps the capacity for the next records
    }
    return true;
}

bool TCustomTlsWSocket::Encrypt(const char* data, std::size_t len) {
    ERR_clear_error();
    // The library cuts the bytes into records of at most 16 KiB.
    while (len > 0) {
        const int chunk = int(std::min<std::size_t>(len, std::size_t(1) << 30));
        const int r = SSL_write(ssl_, data, chunk);
        if (r <= 0) {
            std::string text;
            const int code = LibraryFailure(SSL_get_error(ssl_, r), false, text);
            PostFailure(code == tlsErrCut ? tlsErrProtocol : code, text);
            return false;
        }
        data += r;
        len -= std::size_t(r);
    }
    return true;
}

int TCustomTlsWSocket::Send(const void* Data, int Len) {
    if (phase_ == Phase::Off || State() != wsConnected)
        return TCustomSocksWSocket::Send(Data, Len);
    const int result = std::max(Len, 0);
    switch (phase_) {
    case Phase::Handshake:
        if (Len > 0 && Data)
            early_.append(static_cast<const char*>(Data), std::size_t(Len));
        return result;
    case Phase::Open: {
        if (Len <= 0 || !Data) {
            SendRaw(nullptr, 0); // OnDataSent follows, as for any send
            return 0;
        }
        if (closeNotifySent_ || !Encrypt(static_cast<const char*>(Data), std::size_t(Len)))
            return -1;
        const LifeCheck life(*this);
        FlushWire(life);
        return result;
    }
    default:
        SetLastError(WSAENOTCONN); // the session is ending
        return -1;
    }
}

void TCustomTlsWSocket::QueueData(const void* Data, int Len) {
    if (phase_ == Phase::Off) {
        TCustomSocksWSocket::QueueData(Data, Len);
        return;
    }
    if (Len <= 0 || !Data)
        return;
    if (phase_ == Phase::Handshake) {
        early_.append(static_cast<const char*>(Data), std::size_t(Len));
    } else if (phase_ == Phase::Open && !closeNotifySent_ &&
               Encrypt(static_cast<const char*>(Data), std::size_t(Len))) {
        TCustomWSocket::QueueData(wire_.data(), int(wire_.size()));
        wire_.clear();
    }
}

void TCustomTlsWSocket::TriggerDataSent(int error) {
    // Only the handshake's records went out: the application's bytes wait.
    if (phase_ == Phase::Handshake || (phase_ == Phase::Dead && handshakeOpen_)) {
        dataSentHeld_ = true;
        return;
    }
    TCustomSocksWSocket::TriggerDataSent(error);
}

void TCustomTlsWSocket::TriggerSendData(int bytesSent) {
    if (phase_ == Phase::Handshake || (phase_ == Phase::Dead && handshakeOpen_))
        return;
    TCustomSocksWSocket::TriggerSendData(bytesSent);
}

// ---- receiving ---------------------------------------------------------------------

void TCustomTlsWSocket::ReadFailed(int sslError) {
    switch (sslError) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return;
    case SSL_ERROR_ZERO_RETURN:
        // The peer's data is whole and ends here (RFC 8446 section 6.1).  A
        // peer waiting for our close_notify does not close its connection
        // either, so the session ends from our side, from the loop.
        if (!closeNotifyReceived_) {
            closeNotifyReceived_ = true;
            PostToSelf(WM_TLS_NOTICE, Tag(), kNoticeEnded);
        }
        return;
    default:
        break;
    }
    std::string text;
    const int code = LibraryFailure(sslError, false, text);
    if (code == tlsErrCut) {
        cut_ = true; // told when the session ends
        errorText_ = "TLS connection cut";
        return;
    }
    if (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        cut_ = true; // the system's error ends the session by itself
        return;
    }
    PostFailure(code, text);
}

bool TCustomTlsWSocket::PlainReady() {
    if (phase_ != Phase::Open || !ssl_ || cut_ || closeNotifyReceived_)
        return false;
    if (SSL_pending(ssl_) > 0)
        return true;
    ERR_clear_error();
    char c;
    const int r = SSL_peek(ssl_, &c, 1);
    if (r > 0)
        return true;
    ReadFailed(SSL_get_error(ssl_, r));
    if (!wire_.empty())
        PostToSelf(WM_TLS_NOTICE, Tag(), kNoticeFlush);
    return false;
}

int TCustomTlsWSocket::RawReceive(void* buffer, int size, int flags) {
    if (phase_ == Phase::Off)
        return TCustomSocksWSocket::RawReceive(buffer, size, flags);
    if (phase_ != Phase::Open || !ssl_ || cut_ || closeNotifyReceived_) {
        if (cut_ || closeNotifyReceived_)
            return 0;
        SetLastError(phase_ == Phase::Dead ? WSAECONNABORTED : WSAEWOULDBLOCK);
        return -1;
    }
    if (size <= 0)
        return 0;
    ERR_clear_error();
    const bool peek = (flags & MSG_PEEK) != 0;
    const int r = peek ? SSL_peek(ssl_, buffer, size) : SSL_read(ssl_, buffer, size);
    if (r > 0) {
        if (!peek)
            plainTaken_ += std::uint64_t(r);
        if (!wire_.empty())
            PostToSelf(WM_TLS_NOTICE, Tag(), kNoticeFlush);
        return r;
    }
    const int e = SSL_get_error(ssl_, r);
    const int sysError = LastError();
    ReadFailed(e);
    if (!wire_.empty())
        PostToSelf(WM_TLS_NOTICE, Tag(), kNoticeFlush);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        SetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    if (e == SSL_ERROR_SYSCALL && sysError != 0 && sysError != WSAEWOULDBLOCK) {
        SetLastError(sysError); // the connection's own error (a reset)
        return -1;
    }
    if (cut_ || closeNotifyReceived_)
        return 0;
    SetLastError(pendingFail_ ? pendingFail_ : tlsErrProtocol);
    return -1;
}

int TCustomTlsWSocket::GetRcvdCount() {
    if (phase_ == Phase::Off)
        return TCustomSocksWSocket::GetRcvdCount();
    if (!PlainReady())
        return 0;
    return SSL_pending(ssl_);
}

std::size_t TCustomTlsWSocket::LowerReadable() {
    if (phase_ == Phase::Off) {
        if (const std::size_t n = SocksLeftover())
            return n;
        return std::size_t(std::max(WaitingInSystem(), 0));
    }
    if (!PlainReady())
        return 0;
    return std::size_t(SSL_pending(ssl_));
}

bool TCustomTlsWSocket::LowerHolds() const {
    if (SocksLeftover() > 0)
        return true;
    return phase_ == Phase::Open && ssl_ && !cut_ && !closeNotifyReceived_ &&
           (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1);
}

void TCustomTlsWSocket::Discard() {
    // After a failure the peer's bytes are nobody's; the close follows.
    char junk[16384];
    std::size_t total = 0;
    while (total < kDiscardLimit) {
        const int n = TCustomSocksWSocket::RawReceive(junk, sizeof junk, 0);
        if (n <= 0)
            break;
        total += std::size_t(n);
    }
}

bool TCustomTlsWSocket::DeliverPlain(int error) {
    const LifeCheck life(*this);
    for (;;) {
        if (InputStopped() || !PlainReady())
            return true;
        const std::uint64_t before = plainTaken_;
        const bool handled = TCustomWSocket::TriggerDataAvailable(error);
        if (!life.Same())
            return true;
        if (!handled) {
            // Nobody reads: the plaintext is dropped, like the system's bytes.
            char junk[16384];
            std::size_t total = 0;
            while (total < kDiscardLimit) {
                const int n = TCustomTlsWSocket::RawReceive(junk, sizeof junk, 0);
                if (n <= 0)
                    break;
                total += std::size_t(n);
            }
            return true;
        }
        // A handler that took nothing is offered the rest with the next
        // notification, as the core does.
        if (plainTaken_ == before)
            return true;
    }
}

bool TCustomTlsWSocket::TriggerDataAvailable(int error) {
    if (phase_ == Phase::Off || SocksNegotiating())
        return TCustomSocksWSocket::TriggerDataAvailable(error);
    const LifeCheck life(*this);
    switch (phase_) {
    case Phase::Handshake:
        Step();
        if (!life.Same() || phase_ != Phase::Open || InputStopped())
            return true;
        // What came behind the handshake's last flight goes up through
        // whichever layer is on top, at once.
        return TriggerDataAvailable(0);
    case Phase::Open:
        return DeliverPlain(error);
    default:
        Discard();
        return true;
    }
}

// ---- messages, pausing ---------------------------------------------------------------

void TCustomTlsWSocket::WndProc(unsigned msg, WPARAM wParam, LPARAM lParam) {
    if (msg != WM_TLS_NOTICE) {
        TCustomSocksWSocket::WndProc(msg, wParam, lParam);
        return;
    }
    if (wParam != Tag())
        return; // for an earlier session
    const LifeCheck life(*this);
    switch (lParam) {
    case kNoticeFail:
        if (pendingFail_ != 0)
            Fail(pendingFail_, errorText_);
        break;
    case kNoticeFlush:
        if (phase_ == Phase::Open)
            FlushWire(life);
        break;
    case kNoticeWake:
        if (phase_ == Phase::Open && !InputStopped() && LowerHolds())
            TriggerDataAvailable(0);
        break;
    case kNoticeStep:
        if (phase_ == Phase::Handshake && !InputStopped())
            TriggerDataAvailable(0);
        break;
    case kNoticeEnded:
        // As for the end of the stream: not while paused (Resume asks again).
        if (phase_ == Phase::Open && !InputStopped() && State() == wsConnected)
            InternalClose(true, 0);
        break;
    default:
        break;
    }
}

void TCustomTlsWSocket::Resume() {
    TCustomSocksWSocket::Resume();
    // The system announces only its own bytes again.
    if (phase_ == Phase::Open && LowerHolds())
        PostToSelf(WM_TLS_NOTICE, Tag(), kNoticeWake);
    if (phase_ == Phase::Open && closeNotifyReceived_)
        PostToSelf(WM_TLS_NOTICE, Tag(), kNoticeEnded);
}

// ---- closing ---------------------------------------------------------------------------

void TCustomTlsWSocket::InternalClose(bool shut, int error) {
    const LifeCheck life(*this);
    const bool wasClosing = closingByApp_;
    closingByApp_ = true;
    if (shut && phase_ == Phase::Open && ssl_ && !closeNotifySent_ && !cut_ &&
        State() == wsConnected) {
        // Also in answer to the peer's (RFC 5246 section 7.2.1).
        // RFC 8446 section 6.1: the end of our data is said, so the peer can
        // tell it from a cut.
        closeNotifySent_ = true;
        ERR_clear_error();
        SSL_shutdown(ssl_);
        try {
            FlushWire(life);
        } catch (...) {
            // A connection that cannot take it any more ends anyway.
        }
        if (!life.Same()) {
            if (life.Alive())
                closingByApp_ = wasClosing;
            return;
        }
    }
    TCustomSocksWSocket::InternalClose(shut, error);
    if (life.Alive())
        closingByApp_ = wasClosing;
}

void TCustomTlsWSocket::TriggerSessionClosed(int error) {
    // A session the peer (or the network) ended gets no close_notify of
    // ours any more: nobody would read it.
    if (!closingByApp_)
        closeNotifySent_ = true;
    const bool handshake = handshakeOpen_ || orphanHandshake_;
    const bool connect = (handshakeOpen_ && holdConnect_) || orphanConnect_;
    handshakeOpen_ = orphanHandshake_ = false;
    holdConnect_ = orphanConnect_ = false;
    if (handshake && (error != 0 || !closingByApp_)) {
        // The session ended before its handshake did.
        const int code = error ? error : pendingFail_ ? pendingFail_ : tlsErrHandshakeCut;
        if (errorText_.empty())
            errorText_ = error ? WSocketErrorText(error)
                               : std::string("the peer closed the connection during the handshake");
        pendingFail_ = 0;
        phase_ = Phase::Dead;
        const LifeCheck life(*this);
        TriggerTlsDone(code);
        if (!life.Alive())
            return;
        if (connect) {
            TCustomSocksWSocket::TriggerSessionConnected(code);
            if (!life.Alive())
                return;
        }
        error = code;
    } else if (phase_ == Phase::Open && error == 0 && !closeNotifyReceived_ && !closingByApp_) {
        // Without close_notify the end may be an attacker's cut (RFC 8446
        // section 6.1); only the application can know the data was whole.
        error = tlsErrCut;
        errorText_ = "TLS connection cut";
    }
    TCustomSocksWSocket::TriggerSessionClosed(error);
}

void TCustomTlsWSocket::ResetDefaults() {
    // A session that ended under a send failure is reset before its end is
    // reported: the handshake it interrupted is still owed its events.
    orphanHandshake_ = handshakeOpen_;
    orphanConnect_ = handshakeOpen_ && holdConnect_;
    ClearSession();
    TCustomSocksWSocket::ResetDefaults();
}

void TCustomTlsWSocket::ClearSession() {
    FreeSsl();
    phase_ = Phase::Off;
    handshakeOpen_ = holdConnect_ = false;
    wire_.clear();
    wire_.shrink_to_fit();
    early_.clear();
    early_.shrink_to_fit();
    cut_ = closeNotifySent_ = false;
    dataSentHeld_ = false;
    pendingFail_ = 0;
}

void TCustomTlsWSocket::Connect() {
    if (State() == wsClosed) {
        // A session that ended without the reset (a failed call) leaves
        // nothing behind for this one.
        ClearSession();
        orphanHandshake_ = orphanConnect_ = false;
    }
    TCustomSocksWSocket::Connect();
}

} // namespace qordex
