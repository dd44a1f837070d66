#pragma once
// One command/reply session over a TCP connection, as the SMTP and POP3
// clients run it: the name lookup, the connect, the server's greeting, then
// commands each answered by a reply whose lines end by the protocol's rule
// (TReplyFramer), a dot-terminated body where the protocol has one, a timer
// for what the protocol must not wait for forever, the end of the
// connection, and a place where the connection is secured mid-session.
//
// The session knows no protocol.  It owns the socket and the reply-line
// reader, and tells its owner (the protocol engine) what happened through
// the Owner hooks; the owner keeps its own states, requests and texts.  The
// engine's request end is posted through the session, so that it always
// runs from the message loop.
//
// Re-entrancy: every hook may free the owner, and the session with it; the
// session checks after each hook that it still exists before it goes on.

#include "base/Alive.h"
#include "base/LineReader.h"
#include "net/ReplyFramer.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

class QTimer;

namespace qordex {
class TWSocket;
class HiddenWindow;

bool IsSocketException(const std::exception& e);

// "<class>: <message>", as an engine's failure line names an exception: the
// socket layer's, the engine's own (`Own`, called `ownName`), or another.
template<class Own> std::string ExceptionText(const std::exception& e, const char* ownName) {
    const char* name = IsSocketException(e)           ? "ESocketException"
                       : dynamic_cast<const Own*>(&e) ? ownName
                                                      : "Exception";
    return std::string(name) + ": " + e.what();
}

class TReplySession {
public:
    // Why a connection could not be made.
    struct ConnectFailure {
        enum class Stage {
            Lookup,  // the name lookup failed (also when Abort cancelled it)
            Start,   // starting the connect threw
            Connect, // the connect failed; the socket is closed after the hook
        };
        Stage stage;
        int error;                   // the socket error; for Start the socket's LastError (maybe 0)
        std::string text;            // Lookup and Connect: "<error text> (Winsock error #n)"
        const std::exception* cause; // Start: what was thrown
    };
    // Where the connection stands, for the owner's own state.
    enum class Phase {
        Connecting, // the address is known and the connect starts
        Up,         // the connection is up: the greeting is awaited
        Down,       // a failed connect was closed
    };
    // How the connection ended.
    struct End {
        int error;    // the socket error of the close
        int dropCode; // what Drop asked the request to end with, 0 otherwise
        bool wasOpen; // a connection closed; false when Drop found none to close
    };

    // What the session tells the protocol engine that owns it.  Each hook
    // may free the engine.
    class Owner {
    public:
        virtual void SessionConnectFailed(const ConnectFailure& failure) = 0;
        virtual void SessionPhase(Phase phase) = 0;
        // A complete line from the server and what it is to the reply rule.
        virtual void SessionLine(const std::string& line, TReplyFramer::Kind kind) = 0;
        // A line longer than the reader's limit came; the reader was reset.
        virtual void SessionLineTooLong() = 0;
        virtual void SessionEnded(const End& end) = 0;
        // The timer ran out.
        virtual void SessionTimeout() {}

    protected:
        ~Owner() = default;
    };

    // `maxLine` bounds a reply line (TLineReader); `acceptLF` lets a bare LF
    // end a line.
    TReplySession(Owner& owner, TReplyForm form, std::size_t maxLine, bool acceptLF = false);
    ~TReplySession();
    TReplySession(const TReplySession&) = delete;
    TReplySession& operator=(const TReplySession&) = delete;

    TWSocket& Socket() { return *socket_; }
    // The TCP connection is up (from its connect to its close).
    bool Connected() const { return connected_; }
    bool LookingUp() const { return lookingUp_; }

    // ---- connecting ----
    // Starts the name lookup of `host`; the connect goes to `port` from
    // `localAddr` when it succeeds.  Throws what the socket's DnsLookup
    // throws (the lookup then counts as not started).
    void Lookup(const std::string& host, const std::string& port, const std::string& localAddr);
    // Ends a lookup that could not start as if it had failed with `error`,
    // unless Abort came first.
    void FailLookup(int error);
    // Forgets a lookup that could not start, with no hook.
    void ForgetLookup() { lookingUp_ = false; }
    // Connects to `addr` without a lookup of its own (a SOCKS proxy that
    // resolves the name); a failure to start arrives as the Start stage.
    void ConnectTo(const std::string& addr, const std::string& port, const std::string& localAddr);

    // ---- commands and replies ----
    // Whether a bare LF ends a line too; takes effect with the next line.
    void SetAcceptLF(bool v) { reader_.SetAcceptLF(v); }
    // With it, a line longer than the limit is handed on cut to the limit
    // (its rest dropped) instead of SessionLineTooLong.
    void SetCutLongLines(bool v) { cutLongLines_ = v; }
    // Sends a command's bytes when the socket is connected; false when not.
    bool Send(const std::string& bytes);
    // The next lines, up to a lone ".", are a body (RFC 1939, 3).
    void ExpectBody() { framer_.ExpectBody(); }
    bool InBody() const { return framer_.InBody(); }
    // Forgets lines not handed out yet, a partial one and a body included.
    void ResetReader();

    // ---- ending ----
    // Drops the connection at once so that the running request ends with
    // `code` (a half-done exchange is never taken for a whole one): the
    // close reports SessionEnded with it, also when there was no
    // connection to close.
    void Drop(int code);
    // Closes gracefully; the close arrives as SessionEnded.
    void Close();
    // Cancels a lookup (its failure arrives as SessionConnectFailed), drops
    // the connection (its close arrives as SessionEnded) and stops the
    // timer, all before it returns; true when the session
    // still thought itself connected afterwards (no close was reported):
    // it is marked closed then, and the owner resets what a close resets.
    bool Abort();

    // ---- the timer ----
    // Calls SessionTimeout once after `ms` unless stopped; a close stops it.
    void StartTimer(int ms);
    void StopTimer();

    // ---- the request end ----
    // Runs `call` from the message loop, after what was posted before it;
    // dropped when the session is destroyed first.
    void Post(std::function<void()> call);

    // ---- securing the connection mid-session (STARTTLS, STLS, AUTH TLS) ----
    // Secures the socket and calls `done` with 0 when it is, or with a
    // socket error; it may call `done` later, from the message loop.
    using Upgrader = std::function<void(TWSocket& socket, std::function<void(int error)> done)>;
    void SetUpgrader(Upgrader upgrader) { upgrader_ = std::move(upgrader); }
    bool CanUpgrade() const { return bool(upgrader_); }
    // Called by the owner from its handling of the reply that agreed to the
    // upgrade, before the next command: no more lines are handed out until
    // the upgrader is done, then `resumed` runs with its result.  Refused
    // (false, nothing started) when the server sent bytes behind that
    // reply: they came before the handshake and must never pass for
    // protected ones (RFC 3207, 4.2 and 6).
    bool StartUpgrade(std::function<void(int error)> resumed);
    bool Upgrading() const { return upgrading_; }

private:
    void LookupDone(std::uint16_t error);
    // Forgets what the last connection left, for the next one.
    void Begin(const std::string& port, const std::string& localAddr);
    void StartConnect(const std::string& addr);
    void Failed(ConnectFailure::Stage stage, int error, const std::exception* cause = nullptr);
    void SocketConnected(std::uint16_t error);
    void DataAvailable();
    void SocketClosed(std::uint16_t error);
    void UpgradeDone(int error);

    Owner& owner_;
    std::unique_ptr<TWSocket> socket_;
    std::unique_ptr<HiddenWindow> window_; // carries what Post posts
    std::unique_ptr<QTimer> timer_;
    TLineReader reader_;
    TReplyFramer framer_;
    Upgrader upgrader_;
    std::function<void(int)> resumed_;

    std::string port_, localAddr_; // where the connect goes, from Lookup
    bool lookingUp_ = false;       // the name lookup is out
    bool connecting_ = false;      // the connect is out
    bool connected_ = false;       // the TCP connection is up
    bool upgrading_ = false;       // lines wait for the upgrader
    bool cutLongLines_ = false;    // a line too long goes on cut
    int dropCode_ = 0;             // the close ends the request with this
    TAlive alive_;                 // last: expires first
};

} // namespace qordex
