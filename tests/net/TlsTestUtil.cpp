/*
 * Builds a throwaway PKI in a fresh temporary directory: a test CA, a second CA whose certificate
 * is never written out, and leaf certificates signed by either CA or by themselves, each written
 * as a PEM certificate and key pair. All keys are P-256 EC keys and all certificates are signed
 * with SHA-256. TcpRelay accepts one loopback connection on a port of its own, forwards bytes both
 * ways to an upstream port on a thread, records them under a mutex for Up and Down, and ends both
 * sides once a downstream byte limit is reached. ParseRecords splits a captured byte string into
 * TLS records by their five-byte headers.
 */
#include "TlsTestUtil.h"

#include "platform/TempDir.h"

#include <arpa/inet.h>
#include <cstdio>
#include <filesystem>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qordex::test {

namespace {

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // The issuer is set so that "keyid" can copy the issuer's subject key identifier. For a
    // self-signed certificate the issuer is the certificate itself.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        throw std::runtime_error("bad extension " + value);
    // X509_add_ext stores its own copy, so the extension is freed just after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* MakeCert(const std::string& cn, const std::string& san, int fromDays, int toDays,
               EVP_PKEY* key, X509* issuerCert, EVP_PKEY* issuerKey, bool ca, long serial) {
    X509* cert = X509_new();
    // Version 2 is the zero-based encoding of X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // The day offsets are relative to now: -1 puts notBefore a day back, and -30 with -1 yields a
    // certificate that expired yesterday.
    X509_time_adj_ex(X509_getm_notBefore(cert), fromDays, 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(cert), toDays, 0, nullptr);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // With no issuer certificate, the issuer name is the certificate's own subject, which makes it
    // self-signed.
    X509_set_issuer_name(cert, issuerCert ? X509_get_subject_name(issuerCert) : name);
    X509_set_pubkey(cert, key);
    X509* issuer = issuerCert ? issuerCert : cert;
    AddExt(cert, issuer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    // The subject key identifier is added before the authority key identifier, because a
    // self-signed certificate's keyid is read from itself.
    AddExt(cert, issuer, NID_subject_key_identifier, "hash");
    AddExt(cert, issuer, NID_authority_key_identifier, "keyid");
    if (ca)
        AddExt(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!san.empty())
        AddExt(cert, issuer, NID_subject_alt_name, san);
    // Signed with the issuer's key when there is one, otherwise with the certificate's own key.
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

void WritePem(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "wb");
    PEM_write_X509(f, cert);
    std::fclose(f);
}

void WritePem(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // The key is written without encryption, so openssl and Python load it with no passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

} // namespace

struct TestPki::Impl {
    EVP_PKEY* caKey = nullptr;
    X509* ca = nullptr;
    EVP_PKEY* otherKey = nullptr;
    X509* other = nullptr;
    // The two CAs use serials 1 and 2, and leaves take 101, 102, and so on through the
    // pre-increment in Leaf.
    long serial = 100;
    ~Impl() {
        X509_free(ca);
        X509_free(other);
        EVP_PKEY_free(caKey);
        EVP_PKEY_free(otherKey);
    }
};

TestPki::TestPki() : impl_(new Impl) {
    std::string tmpl = SystemTempDirectory() + "qordex-pki-XXXXXX";
    // mkdtemp replaces the XXXXXX in place inside the string's buffer, which becomes the
    // directory's path.
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    impl_->caKey = EVP_EC_gen("P-256");
    impl_->ca = MakeCert("Qordex Test CA", "", -1, 3650, impl_->caKey, nullptr, nullptr, true, 1);
    impl_->otherKey = EVP_EC_gen("P-256");
    impl_->other =
        MakeCert("Unknown Test CA", "", -1, 3650, impl_->otherKey, nullptr, nullptr, true, 2);
    caCert_ = dir_ + "/ca.pem";
    WritePem(caCert_, impl_->ca);
}

TestPki::~TestPki() {
    delete impl_;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing in the destructor.
    std::filesystem::remove_all(dir_, ec);
}

TestPki::Files TestPki::Leaf(const std::string& name, const std::string& cn, const std::string& san,
                             int fromDays, int toDays, Issuer issuer) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    // Issuer::Self leaves both issuerCert and issuerKey null, so MakeCert signs the leaf with its
    // own key.
    X509* issuerCert = issuer == Issuer::Ca ? impl_->ca : issuer == Issuer::UnknownCa ? impl_->other : nullptr;
    EVP_PKEY* issuerKey = issuer == Issuer::Ca ? impl_->caKey : issuer == Issuer::UnknownCa ? impl_->otherKey : nullptr;
    X509* cert = MakeCert(cn, san, fromDays, toDays, key, issuerCert, issuerKey, false, ++impl_->serial);
    // Files are named dir/name-cert.pem and dir/name-key.pem, so reusing a name overwrites the
    // earlier pair.
    Files f{dir_ + "/" + name + "-cert.pem", dir_ + "/" + name + "-key.pem"};
    WritePem(f.cert, cert);
    WritePem(f.key, key);
    // Once written, the in-memory certificate and key are freed, and only the files remain.
    X509_free(cert);
    EVP_PKEY_free(key);
    return f;
}

// ---- relay -----------------------------------------------------------------------

TcpRelay::TcpRelay(int upstreamPort, std::size_t downLimit)
    : upstream_(upstreamPort), limit_(downLimit) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // sin_port stays 0 from sa{}, so the kernel picks a port, and getsockname then reads which one
    // it chose.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listenFd_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The thread starts only after port_ is set, so Run never sees an unset port.
    thread_ = std::thread([this] { Run(); });
}

TcpRelay::~TcpRelay() {
    // Run polls in 50 steps and checks stop_ between them, so the join ends soon after this flag
    // is set.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

std::string TcpRelay::Down() {
    std::lock_guard<std::mutex> g(lock_);
    return down_;
}

std::string TcpRelay::Up() {
    std::lock_guard<std::mutex> g(lock_);
    return up_;
}

void TcpRelay::Run() {
    pollfd lp{listenFd_, POLLIN, 0};
    // Waits for a single client, re-checking stop_ after each empty 50-step poll. Only one
    // connection is ever relayed.
    while (!stop_ && ::poll(&lp, 1, 50) == 0) {
    }
    if (stop_) {
        done_ = true;
        return;
    }
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(std::uint16_t(upstream_));
    if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        if (client >= 0)
            ::close(client);
        ::close(server);
        done_ = true;
        return;
    }
    std::size_t sentDown = 0;
    bool open = true;
    bool clientOpen = true, serverOpen = true;
    char buf[65536];
    while (open && !stop_ && (clientOpen || serverOpen)) {
        pollfd p[2] = {{client, short(clientOpen ? POLLIN : 0), 0},
                       {server, short(serverOpen ? POLLIN : 0), 0}};
        if (::poll(p, 2, 50) <= 0)
            continue;
        if (p[0].revents) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) {
                // EOF from the client is passed on as a half-close toward the server, so traffic
                // in the other direction keeps flowing.
                clientOpen = false;
                ::shutdown(server, SHUT_WR);
            } else {
                {
                    std::lock_guard<std::mutex> g(lock_);
                    // Upstream bytes are recorded before they are forwarded.
                    up_.append(buf, std::size_t(n));
                }
                ::send(server, buf, std::size_t(n), MSG_NOSIGNAL);
            }
        }
        if (p[1].revents) {
            const ssize_t n = ::recv(server, buf, sizeof buf, 0);
            if (n <= 0) {
                serverOpen = false;
                ::shutdown(client, SHUT_WR);
            } else {
                // With a limit of 1000, sentDown at 900 and 300 bytes read, take is 100: sentDown
                // reaches 1000 and the relay stops.
                const std::size_t take = std::min<std::size_t>(std::size_t(n), limit_ - sentDown);
                {
                    std::lock_guard<std::mutex> g(lock_);
                    down_.append(buf, take);
                }
                ::send(client, buf, take, MSG_NOSIGNAL);
                sentDown += take;
                if (sentDown >= limit_)
                    open = false; // the cut: both sides end here
            }
        }
    }
    ::close(client);
    ::close(server);
    done_ = true;
}

std::vector<TlsRecord> ParseRecords(const std::string& s) {
    std::vector<TlsRecord> out;
    std::size_t at = 0;
    while (at + 5 <= s.size()) {
        // Bytes 3 and 4 hold the record length in big-endian order, so values 0x01 and 0x02 give
        // 258.
        const std::size_t len = (std::size_t(std::uint8_t(s[at + 3])) << 8) | std::uint8_t(s[at + 4]);
        // A record whose body is not fully in s is dropped, along with everything after it.
        if (at + 5 + len > s.size())
            break;
        // The third field is the offset just past the record's body.
        out.push_back({std::uint8_t(s[at]), len, at + 5 + len});
        at += 5 + len;
    }
    return out;
}

} // namespace qordex::test
