#pragma once
// The TLS layer of the socket, between SOCKS and line mode: with a TLS role
// the session's bytes are TLS records, and the layers above and the
// application see plaintext only.
//
// How a session gets TLS:
// * a client with TlsRole tlsClient: Connect makes the TCP connection (and
//   the SOCKS negotiation), then the handshake; OnSessionConnected comes
//   once both succeeded, or with the error of whichever failed;
// * an accepted connection with TlsRole tlsServer (a socket server with
//   that role sets it on each client) makes the handshake from its first
//   byte (implicit TLS);
// * StartTls in the middle of a plaintext session (STARTTLS, STLS,
//   AUTH TLS), in either role.
// OnTlsDone reports the end of every handshake (0 or an error of the TLS
// range); a failed handshake then closes the session with the same code.
//
// Events keep their meaning: OnDataAvailable carries plaintext, also the
// plaintext the library decrypted already (delivered without waiting for the
// network); OnDataSent comes once the plaintext went out as records (what
// was sent before the handshake ended waits for it); Close sends
// close_notify first; the peer's close_notify ends the session like the end
// of the stream (OnSessionClosed with 0, our close_notify in answer).  A
// session that ends without the peer's close_notify ends with tlsErrCut in
// OnSessionClosed, since a cut stream cannot be told from a whole one here:
// an engine that knows the body was whole (a known length) may call it a
// clean end.  OnSendData counts the bytes of records on the wire.  Flush
// and AllSent see only records: plaintext held for a running handshake is
// not counted.  Every handler may close, abort or free the socket.
//
// Reached through net/WSocket.h, which includes it after SOCKS.

#ifndef QORDEX_WSOCKET_LAYERS
#error "include net/WSocket.h, not the layer headers"
#endif

#include "net/TlsSettings.h"

#include <functional>
#include <memory>
#include <string>

struct ssl_st;

namespace qordex {

// Error codes of the TLS layer (texts in WSocketErrorText).
enum : int {
    tlsErrHandshake = 20201,    // the handshake failed (protocol version, alert, not TLS)
    tlsErrVerify = 20202,       // the peer's certificate was refused
    tlsErrCut = 20203,          // the peer ended the session without close_notify
    tlsErrInjected = 20204,     // plaintext came behind the command that starts TLS
    tlsErrSettings = 20205,     // a certificate, key or CA file could not be used
    tlsErrProtocol = 20206,     // a record after the handshake was not valid
    tlsErrHandshakeCut = 20207, // the session ended during the handshake
};

class TCustomTlsWSocket : public TCustomSocksWSocket {
public:
    TCustomTlsWSocket();
    ~TCustomTlsWSocket() override;

    // ---- events (Sender first; a handler may free the sender) ----
    // A handshake ended: 0, or an error of the TLS range (the reason in
    // TlsErrorText).  After a failure the session closes with that code.
    std::function<void(TCustomWSocket* Sender, std::uint16_t ErrCode)> OnTlsDone;

    // ---- properties; they keep their values from session to session ----
    // The role every session of this socket takes from its first byte;
    // changes only while closed.
    TTlsRole TlsRole() const { return role_; }
    void SetTlsRole(TTlsRole v);
    const TTlsSettings& TlsSettings() const { return settings_; }
    // Read when a handshake starts.
    void SetTlsSettings(const TTlsSettings& v) { settings_ = v; }
    // A context made by the caller (a server shares one among its clients);
    // without one, the context follows TlsSettings.
    const std::shared_ptr<TTlsContext>& TlsContext() const { return context_; }
    void SetTlsContext(std::shared_ptr<TTlsContext> v) { context_ = std::move(v); }

    // ---- the running session ----
    // TLS runs (handshake or after it) in this session.
    bool TlsActive() const { return phase_ != Phase::Off; }
    // The handshake succeeded and records flow.
    bool TlsEstablished() const { return phase_ == Phase::Open; }
    // What the handshake agreed on (empty before it ended).
    const TTlsInfo& TlsInfo() const { return info_; }
    // The session to resume on another connection: the latest the peer
    // gave (a TLS 1.3 ticket arrives after the handshake, with the first
    // data read); nullptr before there is one.  Kept after the close.
    std::shared_ptr<TTlsSession> TlsSession() const;
    // The handshake resumed an earlier session.
    bool TlsSessionReused() const { return info_.Resumed; }
    // Server role: a mark carried by the sessions this connection issues
    // (set it before the handshake ends), and the mark of the session a
    // connection resumed (empty when none): an FTPS server tells by it that
    // a data connection resumed its control connection's session.
    const std::string& TlsSessionTag() const { return sessionTag_; }
    void SetTlsSessionTag(const std::string& v);
    const std::string& TlsResumedTag() const { return resumedTag_; }
    // The library's words for the last failure: "certificate has expired",
    // "Hostname mismatch", "unsupported protocol"...
    const std::string& TlsErrorText() const { return errorText_; }
    // The peer ended its side with close_notify.
    bool TlsCloseNotifyReceived() const { return closeNotifyReceived_; }

    // ---- operations ----
    // Starts the handshake in the middle of a connected session, after the
    // command and its reply were exchanged in plaintext.  What the socket
    // still holds from the peer at this point (in the line buffer, behind a
    // SOCKS reply, or waiting at the system) came before the handshake and
    // is an attack (the injection after STARTTLS): it is dropped and the
    // session ends with tlsErrInjected (OnTlsDone, then OnSessionClosed).
    // An engine that read ahead into buffers of its own checks those itself.
    // Refused when the socket is not connected or runs TLS already.
    void StartTls(TTlsRole role);

    void Connect() override;
    void Dup(TSocket h) override;
    // Plaintext in, records out (held until the handshake ended).
    int Send(const void* Data, int Len) override;
    using TCustomSocksWSocket::Send;
    void QueueData(const void* Data, int Len) override;
    void Resume() override;

protected:
    // ---- for the line layer above ----
    // The layers below still negotiate (SOCKS, or a TLS handshake): their
    // bytes are not the application's yet.
    bool LowerNegotiating() const { return SocksNegotiating() || (TlsActive() && !TlsEstablished()); }
    // Bytes a read from below gives now: plaintext ready, SOCKS leftovers,
    // or what the system holds.
    std::size_t LowerReadable();
    // Bytes held below that no system notification will announce again.
    bool LowerHolds() const;
    // Bytes the layers above hold beyond what the application is being
    // offered, looked at and dropped by StartTls.
    virtual std::size_t HeldAboveTls() const { return 0; }
    virtual void DropHeldAboveTls() {}

    void WndProc(unsigned msg, WPARAM wParam, LPARAM lParam) override;
    bool TriggerDataAvailable(int error) override;
    int RawReceive(void* buffer, int size, int flags) override;
    int GetRcvdCount() override;
    void TriggerSessionConnected(int error) override;
    void TriggerSessionClosed(int error) override;
    void TriggerDataSent(int error) override;
    void TriggerSendData(int bytesSent) override;
    void InternalClose(bool shut, int error) override;
    void ResetDefaults() override;

    virtual void TriggerTlsDone(int error);

private:
    enum class Phase {
        Off,       // plaintext session
        Handshake, // records of the handshake flow
        Open,      // the handshake succeeded
        Dead,      // failed or ended: no more library calls
    };
    class Bio;

    // Starts the library's side of a handshake in `role`.
    bool Begin(TTlsRole role);
    // Runs the handshake as far as the peer's bytes allow.
    void Step();
    void HandshakeSucceeded();
    // Ends the handshake or the session with `code`: the reports, then the close.
    void Fail(int code, const std::string& text);
    // A failure found inside a call (a Send, a Receive, a start): reported
    // from the loop, and nothing more is read or written meanwhile.
    void PostFailure(int code, const std::string& text);
    // Which code and words a failed library call stands for.
    int LibraryFailure(int sslError, bool handshake, std::string& text);
    // Notes what a read that gave no plaintext met (close_notify, a cut,
    // an invalid record).
    void ReadFailed(int sslError);
    // Forgets the running session's TLS state.
    void ClearSession();
    // Hands the records the library wrote to the core's send buffer.
    bool FlushWire(const LifeCheck& life);
    bool Encrypt(const char* data, std::size_t len);
    // Plaintext is ready to read (decrypting what the system holds).
    bool PlainReady();
    // Delivers plaintext while the handler takes some.
    bool DeliverPlain(int error);
    void Discard();
    void FillInfo();
    void FreeSsl();

    TTlsRole role_ = tlsNone;
    TTlsSettings settings_;
    std::shared_ptr<TTlsContext> context_;

    ssl_st* ssl_ = nullptr;
    std::unique_ptr<TTlsLink> link_;    // what the library object points back to
    std::shared_ptr<TTlsSession> lastSession_; // kept after the session ended
    Phase phase_ = Phase::Off;
    TTlsRole sessionRole_ = tlsNone; // the role of the running handshake
    bool handshakeOpen_ = false;     // a handshake runs and its end was not reported
    bool holdConnect_ = false;       // OnSessionConnected waits for the handshake
    bool orphanHandshake_ = false;   // the reset came before the end was reported
    bool orphanConnect_ = false;     // ... with OnSessionConnected still owed
    bool closingByApp_ = false;      // Close or Abort runs: no cut, no late connect event
    bool closeNotifySent_ = false;
    bool closeNotifyReceived_ = false;
    bool cut_ = false;               // the stream ended without close_notify
    bool dataSentHeld_ = false;      // an OnDataSent was held back by the handshake
    int pendingFail_ = 0;            // a posted failure's code
    std::string wire_;               // records written by the library, not yet handed on
    std::string early_;              // plaintext sent before the handshake ended
    std::uint64_t plainTaken_ = 0;   // plaintext read by the application
    std::string errorText_;
    TTlsInfo info_;
    std::string sessionTag_;
    std::string resumedTag_;
};

} // namespace qordex
