#pragma once
// What a TLS session is made of, shared by every engine and command that
// speaks TLS: the settings (one struct, filled from the options of a command
// or the controls of a window), the context made from them, a session that
// one connection hands to the next for resumption, and the description of
// a finished handshake that the engines print.
//
// Defaults are the safe ones: the peer's certificate is verified against
// the system's trust store and the host name, TLS 1.2 is the oldest version
// spoken, and SNI goes out for names.  Nothing here includes the library's
// headers, so engines see only these types.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;
struct ssl_session_st;

namespace qordex {

// Which side of the handshake a socket takes.
enum TTlsRole { tlsNone, tlsClient, tlsServer };

// The oldest protocol version a session accepts.
enum TTlsMinVersion { tlsVersion12, tlsVersion13 };

// A session one connection negotiated, to be offered by another (an FTPS
// data connection resumes its control connection's session; with TLS 1.3
// this is the ticket the server sent after the handshake).
class TTlsSession {
public:
    // Takes over one reference to `session`.
    explicit TTlsSession(ssl_session_st* session);
    ~TTlsSession();
    TTlsSession(const TTlsSession&) = delete;
    TTlsSession& operator=(const TTlsSession&) = delete;

    ssl_session_st* Handle() const { return session_; }
    // The session's identifier as the server gave it (may be empty for a
    // TLS 1.3 ticket the server keeps no state for).
    std::string Id() const;
    // "TLSv1.2", "TLSv1.3".
    std::string Version() const;
    // Whether a server could still resume it.
    bool Resumable() const;

private:
    ssl_session_st* session_;
};

struct TTlsSettings {
    // Skip verification of the peer's certificate; the handshake's
    // description still says what verification would have found.
    bool Insecure = false;
    // PEM file of trusted certificates used instead of the system's store.
    std::string CaFile;
    // The certificate (with its chain) and key in PEM: a client's
    // certificate for the client role, the server's for the server role.
    // A server without them uses the per-user self-signed certificate.
    std::string CertFile;
    std::string KeyFile;
    // The name checked against the server's certificate and sent as SNI;
    // empty means the socket's Addr.  An IPv4 literal is checked against
    // the certificate's IP addresses and sends no SNI (RFC 6066 section 3).
    std::string ServerName;
    // Application protocols, most wanted first ("h2", "http/1.1"): offered
    // by a client, picked from by a server (RFC 7301).  Empty: no ALPN.
    std::vector<std::string> Alpn;
    TTlsMinVersion MinVersion = tlsVersion12;
    // A session to resume (client role); a server that does not know it
    // any more makes a full handshake.
    std::shared_ptr<TTlsSession> ResumeSession;
};

// The library's context for one role and one set of files: trust store,
// own certificate, versions, ciphers.  Made once and shared by every
// connection that needs the same (a server's clients share its ticket keys
// through it).  Thread-safe once made.
class TTlsContext {
public:
    ~TTlsContext();
    TTlsContext(const TTlsContext&) = delete;
    TTlsContext& operator=(const TTlsContext&) = delete;

    // The context for `role` and these settings' files and versions; made
    // on first use and kept (a file that changed on disk makes a new one).
    // nullptr with `error` set when a file cannot be used.
    static std::shared_ptr<TTlsContext> Get(TTlsRole role, const TTlsSettings& settings,
                                            std::string& error);

    TTlsRole Role() const { return role_; }
    ssl_ctx_st* Handle() const { return ctx_; }
    // Server role: the certificate in use, whether it is the per-user
    // self-signed one, and its SHA-256 fingerprint ("AB:CD:...").
    const std::string& CertificateFile() const { return certFile_; }
    bool SelfSigned() const { return selfSigned_; }
    const std::string& Fingerprint() const { return fingerprint_; }

private:
    TTlsContext() = default;
    static std::shared_ptr<TTlsContext> Make(TTlsRole role, const TTlsSettings& settings,
                                             std::string& error);

    TTlsRole role_ = tlsNone;
    ssl_ctx_st* ctx_ = nullptr;
    std::string certFile_;
    bool selfSigned_ = false;
    std::string fingerprint_;
};

// What a finished handshake agreed on, for the log lines of the engines.
struct TTlsInfo {
    std::string Version;    // "TLSv1.3"
    std::string Cipher;     // "TLS_AES_256_GCM_SHA384"
    std::string Alpn;       // the application protocol agreed on, or empty
    bool Resumed = false;   // an earlier session was resumed
    bool Verified = false;  // the peer's certificate was checked and passed
    std::string VerifyNote; // why a certificate that was not checked would have failed
    // The peer's certificate (empty without one): RFC 2253 names and the
    // end of its validity, "2030-01-31 12:00:00 UTC".
    std::string Subject;
    std::string Issuer;
    std::string NotAfter;

    // The lines an engine prints: protocol and cipher, then the
    // certificate's subject, issuer and expiry, then any warning.
    std::vector<std::string> Lines() const;
};

// ALPN protocol names in the wire form of RFC 7301 section 3.1 (each name
// preceded by its length); empty when a name is empty or longer than 255.
std::string AlpnWireList(const std::vector<std::string>& names);
// The first of `ours` that the peer's wire-form list `offered` contains, as
// an index into `ours`; -1 when none (or the list is malformed).
int AlpnSelect(const std::vector<std::string>& ours, const std::uint8_t* offered,
               std::size_t length);

// ---- for the TLS layer -------------------------------------------------------

// What a connection's library object points back to: where a new session
// (a TLS 1.3 ticket arrives after the handshake) is kept, and the
// application protocols a server picks from.
struct TTlsLink {
    std::shared_ptr<TTlsSession> session;
    const std::vector<std::string>* alpn = nullptr;
    std::string sessionTag; // a server's mark, carried in the tickets it issues
    std::string resumedTag; // the mark of the ticket a client offered
};
// The library's per-connection slot that holds the TTlsLink.
int TlsLinkSlot();

} // namespace qordex
