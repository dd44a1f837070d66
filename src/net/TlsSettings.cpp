/*
 * Builds OpenSSL contexts for the client and server roles, caches them by settings and file
 * stamps, and installs callbacks that tie a handshake to its TTlsLink. Each callback reads the
 * link from the SSL object's ex-data slot given by TlsLinkSlot and does nothing when no link is
 * attached, so the link must be set before the handshake starts. Client contexts hand each new
 * session to the link as a TTlsSession that owns one SSL_SESSION reference. Server contexts choose
 * ALPN through AlpnSelect and mark session tickets with the link's tag.
 */
#include "net/TlsSettings.h"

#include "net/TlsCertificate.h"
#include "net/WSocketLib.h"

#include <map>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <tuple>

namespace qordex {

namespace {

// TLS 1.2 suites with ephemeral elliptic-curve key exchange only; TLS 1.3
// suites are all ephemeral, and the groups below leave out finite-field DH.
constexpr const char* kServerCiphers = "ECDHE+AESGCM:ECDHE+CHACHA20:ECDHE+AES:!aNULL:!eNULL";
constexpr const char* kGroups = "X25519:P-256:P-384:P-521";

std::string LastLibraryError(const std::string& what) {
    // The newest queued error supplies the reason, and the queue is then emptied so a later
    // message cannot pick up a stale error. With nothing queued, only the caller's text is
    // returned.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (!e)
        return what;
    const char* reason = ERR_reason_error_string(e);
    return what + ": " + (reason ? reason : "unknown error");
}

// Size and change time of a file, so that a context follows its files.
std::string Stamp(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) < 0)
        return path;
    // A part of the key looks like "cert.pem|1184|<seconds>.<nanoseconds>". Replacing or editing
    // the file changes it and forces a new context; a missing file gives just the path.
    return path + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec);
}

int NewSession(SSL* ssl, SSL_SESSION* session) {
    auto* link = static_cast<TTlsLink*>(SSL_get_ex_data(ssl, TlsLinkSlot()));
    if (!link)
        return 0;
    // The latest one wins: with TLS 1.3 each ticket is a session of its own.
    link->session = std::make_shared<TTlsSession>(session);
    // Returning 1 tells the library that the callback keeps the session reference, which
    // TTlsSession frees in its destructor. The link's previous session is released when its last
    // owner lets go.
    return 1; // the reference is ours now
}

int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
    auto* link = static_cast<TTlsLink*>(SSL_get_ex_data(ssl, TlsLinkSlot()));
    if (!link || !link->alpn || link->alpn->empty())
        return SSL_TLSEXT_ERR_NOACK;
    const int pick = AlpnSelect(*link->alpn, in, inlen);
    if (pick < 0)
        return SSL_TLSEXT_ERR_NOACK; // go on without an application protocol
    // Point into the client's list, which lives as long as the callback.
    std::size_t i = 0;
    const std::string& want = (*link->alpn)[std::size_t(pick)];
    // AlpnSelect has already checked every length byte, so this walk stays inside the client's
    // list.
    while (i < inlen) {
        const std::size_t len = in[i];
        if (len == want.size() && want.compare(0, len, reinterpret_cast<const char*>(in + i + 1),
                                               len) == 0) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

// A ticket carries the mark of the connection that issued it, so that a
// server can tell which session a later connection resumed.
int GenerateTicket(SSL* ssl, void*) {
    auto* link = static_cast<TTlsLink*>(SSL_get_ex_data(ssl, TlsLinkSlot()));
    // The tag is attached to the session before the ticket is sealed, so it returns inside the
    // ticket. An empty tag leaves the ticket unmarked.
    if (link && !link->sessionTag.empty())
        SSL_SESSION_set1_ticket_appdata(SSL_get0_session(ssl), link->sessionTag.data(),
                                        link->sessionTag.size());
    return 1;
}

SSL_TICKET_RETURN DecryptTicket(SSL* ssl, SSL_SESSION* session, const unsigned char*, size_t,
                                SSL_TICKET_STATUS status, void*) {
    // The mark is read now: the tickets this connection issues next carry
    // its own.
    auto* link = static_cast<TTlsLink*>(SSL_get_ex_data(ssl, TlsLinkSlot()));
    if (link && session &&
        (status == SSL_TICKET_SUCCESS || status == SSL_TICKET_SUCCESS_RENEW)) {
        void* tag = nullptr;
        size_t len = 0;
        if (SSL_SESSION_get0_ticket_appdata(session, &tag, &len) == 1 && tag)
            link->resumedTag.assign(static_cast<const char*>(tag), len);
    }
    // What the library does without a callback.
    switch (status) {
    case SSL_TICKET_SUCCESS:
        return SSL_TICKET_RETURN_USE;
    case SSL_TICKET_SUCCESS_RENEW:
        return SSL_TICKET_RETURN_USE_RENEW;
    case SSL_TICKET_FATAL_ERR_MALLOC:
    case SSL_TICKET_FATAL_ERR_OTHER:
        return SSL_TICKET_RETURN_ABORT;
    default:
        // Any other status, such as a ticket that could not be decrypted, leads to a full
        // handshake and a fresh ticket.
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
}

} // namespace

int TlsLinkSlot() {
    // The index is allocated once per process on the first call, and the static's initialization
    // is thread-safe, so every call returns the same slot.
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

// ---- sessions ----------------------------------------------------------------

TTlsSession::TTlsSession(ssl_session_st* session) : session_(session) {}

TTlsSession::~TTlsSession() {
    SSL_SESSION_free(session_);
}

std::string TTlsSession::Id() const {
    unsigned int len = 0;
    const unsigned char* id = SSL_SESSION_get_id(session_, &len);
    return std::string(reinterpret_cast<const char*>(id), len);
}

std::string TTlsSession::Version() const {
    switch (SSL_SESSION_get_protocol_version(session_)) {
    case TLS1_2_VERSION:
        return "TLSv1.2";
    case TLS1_3_VERSION:
        return "TLSv1.3";
    default:
        return "unknown";
    }
}

bool TTlsSession::Resumable() const {
    return SSL_SESSION_is_resumable(session_) == 1;
}

// ---- contexts ------------------------------------------------------------------

TTlsContext::~TTlsContext() {
    SSL_CTX_free(ctx_);
}

std::shared_ptr<TTlsContext> TTlsContext::Get(TTlsRole role, const TTlsSettings& settings,
                                              std::string& error) {
    // Loading a trust store or a certificate costs far more than a handshake:
    // contexts are kept per role, files and versions.  A handful is enough.
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<TTlsContext>> cache;
    // The parts are joined by newlines. The server name is included only for a server without a
    // certificate, since in that case the name selects the self-signed certificate.
    const std::string key = std::to_string(int(role)) + "\n" + Stamp(settings.CaFile) + "\n" +
                            Stamp(settings.CertFile) + "\n" + Stamp(settings.KeyFile) + "\n" +
                            std::to_string(int(settings.MinVersion)) + "\n" +
                            (role == tlsServer && settings.CertFile.empty() ? settings.ServerName
                                                                            : std::string());
    // The lock is held across Make, so two threads asking for the same new key build the context
    // only once.
    const std::lock_guard<std::mutex> guard(lock);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    // A failed build is not cached, so the next call tries again; Make has already filled in
    // error.
    auto made = Make(role, settings, error);
    if (!made)
        return nullptr;
    // Once 16 entries are held, the whole cache is dropped rather than trimmed. Contexts already
    // handed out stay alive through their shared pointers.
    if (cache.size() >= 16)
        cache.clear();
    cache.emplace(key, made);
    return made;
}

std::shared_ptr<TTlsContext> TTlsContext::Make(TTlsRole role, const TTlsSettings& settings,
                                               std::string& error) {
    // Earlier errors are cleared so that LastLibraryError reports only this build's failures.
    ERR_clear_error();
    std::shared_ptr<TTlsContext> c(new TTlsContext());
    c->role_ = role;
    c->ctx_ = SSL_CTX_new(role == tlsServer ? TLS_server_method() : TLS_client_method());
    if (!c->ctx_) {
        error = LastLibraryError("cannot make a TLS context");
        return nullptr;
    }
    SSL_CTX* ctx = c->ctx_;
    // Any minimum other than tlsVersion13 becomes TLS 1.2, so older versions are never negotiated.
    SSL_CTX_set_min_proto_version(ctx, settings.MinVersion == tlsVersion13 ? TLS1_3_VERSION
                                                                           : TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set1_groups_list(ctx, kGroups);

    std::string certFile = settings.CertFile;
    // Without a separate key file, the key is read from the certificate file, which must then hold
    // both.
    std::string keyFile = settings.KeyFile.empty() ? settings.CertFile : settings.KeyFile;
    if (role == tlsServer) {
        if (certFile.empty()) {
            try {
                // The self-signed certificate is named after ServerName or the local host name,
                // which is why Get puts that name in the key.
                const std::string host =
                    settings.ServerName.empty() ? GetLocalHostName() : settings.ServerName;
                const TSelfSignedCertificate self = TlsSelfSignedCertificate(host);
                certFile = self.CertFile;
                keyFile = self.KeyFile;
                c->selfSigned_ = true;
            } catch (const std::exception& e) {
                error = std::string("no certificate for the TLS server: ") + e.what();
                return nullptr;
            }
        }
        // The cipher list governs TLS 1.2 only, and the server's order of preference is applied
        // instead of the client's.
        SSL_CTX_set_cipher_list(ctx, kServerCiphers);
        SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
        static const unsigned char sidContext[] = "qordex";
        // sizeof minus one leaves out the terminating zero, so the context id is six bytes.
        SSL_CTX_set_session_id_context(ctx, sidContext, sizeof sidContext - 1);
        SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
        SSL_CTX_set_session_ticket_cb(ctx, GenerateTicket, DecryptTicket, nullptr);
    } else {
        if (!settings.CaFile.empty()) {
            if (SSL_CTX_load_verify_locations(ctx, settings.CaFile.c_str(), nullptr) != 1) {
                error = LastLibraryError("cannot read the CA file " + settings.CaFile);
                return nullptr;
            }
        } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            error = LastLibraryError("cannot read the system's trust store");
            return nullptr;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // Sessions are handed to the socket that made them, not kept here:
        // which one to resume is the engine's choice.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        // With no internal store, the session the callback hands to the link is the only copy
        // kept.
        SSL_CTX_sess_set_new_cb(ctx, NewSession);
    }
    if (!certFile.empty()) {
        // A client context given a certificate loads it the same way, as its client certificate.
        if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
            error = LastLibraryError("cannot read the certificate " + certFile);
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            error = LastLibraryError("cannot use the key " + keyFile);
            return nullptr;
        }
        if (SSL_CTX_check_private_key(ctx) != 1) {
            error = LastLibraryError("the key " + keyFile + " does not match the certificate");
            return nullptr;
        }
        c->certFile_ = certFile;
        c->fingerprint_ = TlsCertificateFingerprint(certFile);
    }
    return c;
}

// ---- handshake description ---------------------------------------------------

std::vector<std::string> TTlsInfo::Lines() const {
    std::vector<std::string> out;
    // For example, "TLSv1.3", cipher "TLS_AES_128_GCM_SHA256", ALPN "h2" and a resumed session
    // give "TLS TLSv1.3, cipher TLS_AES_128_GCM_SHA256, ALPN h2, session resumed".
    std::string first = "TLS " + Version + ", cipher " + Cipher;
    if (!Alpn.empty())
        first += ", ALPN " + Alpn;
    if (Resumed)
        first += ", session resumed";
    out.push_back(first);
    if (!Subject.empty()) {
        out.push_back("Certificate: " + Subject);
        out.push_back("Issuer: " + Issuer);
        out.push_back("Expires: " + NotAfter);
    }
    if (!VerifyNote.empty())
        out.push_back("Warning: " + VerifyNote);
    return out;
}

// ---- ALPN ------------------------------------------------------------------------

std::string AlpnWireList(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        // One empty name, or one longer than 255 bytes, makes the whole list empty, because each
        // length must fit in one byte.
        if (n.empty() || n.size() > 255)
            return {};
        // Each name follows its length byte: {"h2","http/1.1"} gives 2, "h2", 8, "http/1.1",
        // twelve bytes in all.
        out += char(static_cast<unsigned char>(n.size()));
        out += n;
    }
    return out;
}

int AlpnSelect(const std::vector<std::string>& ours, const std::uint8_t* offered,
               std::size_t length) {
    // The whole list must be well formed before any name of it counts.
    for (std::size_t i = 0; i < length;) {
        const std::size_t len = offered[i];
        // A zero length or an entry running past the end rejects the whole list. An empty list
        // passes this check and then matches nothing.
        if (len == 0 || i + 1 + len > length)
            return -1;
        i += 1 + len;
    }
    // Our list is the outer loop, so our preference wins: with ours {"h2","http/1.1"} and a client
    // offering http/1.1 then h2, the result is 0.
    for (std::size_t k = 0; k < ours.size(); ++k) {
        for (std::size_t i = 0; i < length;) {
            const std::size_t len = offered[i];
            if (len == ours[k].size() &&
                ours[k].compare(0, len, reinterpret_cast<const char*>(offered + i + 1), len) == 0)
                return int(k);
            i += 1 + len;
        }
    }
    return -1;
}

} // namespace qordex
