/*
 * Finds or makes a self-signed ECDSA certificate and key for each host name in a per-user folder,
 * and computes SHA-256 fingerprints of PEM certificates. TlsSelfSignedCertificate derives two file
 * names from the host and reuses them when Usable accepts the pair. Otherwise it generates a key,
 * builds and signs a certificate, encodes both to PEM in memory, and writes each file through
 * WriteWhole. The deleter structs let unique_ptr release the FILE, X509 and EVP_PKEY handles on
 * every return and throw path.
 */
#include "net/TlsCertificate.h"

#include <QDir>
#include <QStandardPaths>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace qordex {

namespace {

// Five times 365 is 1825 days; leap days are not added, so the term ends a day or two short of
// five calendar years.
constexpr long kValidDays = 5 * 365;

struct FileCloser {
    void operator()(FILE* f) const {
        if (f)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

X509Ptr ReadCertificate(const std::string& path) {
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return nullptr;
    return X509Ptr(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

PkeyPtr ReadKey(const std::string& path) {
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return nullptr;
    return PkeyPtr(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
}

std::string Fingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!X509_digest(cert, EVP_sha256(), md, &len))
        return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        if (i)
            out += ':';
        // Each byte becomes two upper-case digits, high nibble first, so 0xAB gives "AB". A
        // 32-byte digest gives 64 digits and 31 colons.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// A file name from a host name: letters, digits, '.', '-' and '_' stay.
std::string FileStem(const std::string& host) {
    std::string out;
    for (char c : host) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        out += keep ? c : '_';
    }
    // An empty stem or one with a leading dot gets "host" in front: ".x" gives "host.x", and "my
    // host:1" gives "my_host_1".
    if (out.empty() || out[0] == '.')
        out.insert(0, "host");
    return out;
}

// Writes `bytes` beside `path`, syncs and renames it into place, mode 0600.
void WriteWhole(const std::string& path, const std::string& bytes) {
    // The temporary name carries the process id, so two processes writing the same path never
    // share one temporary file. It sits in the same folder as the target, so the rename stays on
    // one file system and replaces the target in a single step.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + tmp + ": " + std::strerror(errno));
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += std::size_t(n);
    }
    // The write's errno is saved here because fsync and close may overwrite it before the message
    // is built.
    const int err = errno;
    if (ok && ::fsync(fd) < 0)
        ok = false;
    if (::close(fd) < 0)
        ok = false;
    // On any failure the temporary file is removed, and an existing target is left as it was.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) < 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(ok ? errno : err));
    }
}

std::string PemOf(int (*write)(BIO*, void*), void* what) {
    // A memory BIO collects the PEM text, which is copied out before BIO_free because the pointer
    // from BIO_get_mem_data points into the BIO's own buffer. Any failure gives an empty string.
    BIO* bio = BIO_new(BIO_s_mem());
    std::string out;
    if (bio && write(bio, what)) {
        char* p = nullptr;
        const long n = BIO_get_mem_data(bio, &p);
        out.assign(p, std::size_t(n));
    }
    BIO_free(bio);
    return out;
}

bool AddExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are both this certificate, so the authority key identifier can take its
    // key id from the subject key identifier added just before it.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

bool IsIpv4Literal(const std::string& s) {
    unsigned char buf[4];
    // inet_pton accepts only the full dotted form, so "127.1" and IPv6 literals are not treated as
    // IPv4 addresses.
    return !s.empty() && ::inet_pton(AF_INET, s.c_str(), buf) == 1;
}

// Still usable: readable, the key belongs to the certificate, and valid for
// at least another day.
bool Usable(const std::string& certFile, const std::string& keyFile, std::string& fingerprint) {
    X509Ptr cert = ReadCertificate(certFile);
    PkeyPtr key = ReadKey(keyFile);
    if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1)
        return false;
    const std::time_t soon = std::time(nullptr) + 24 * 3600;
    // X509_cmp_time returns 0 for a malformed time and a negative value when notAfter is at or
    // before the given time. Both cases reject the certificate, as does one that expires within
    // the next 24 hours.
    if (X509_cmp_time(X509_get0_notAfter(cert.get()), const_cast<std::time_t*>(&soon)) <= 0)
        return false;
    fingerprint = Fingerprint(cert.get());
    return !fingerprint.empty();
}

} // namespace

std::string TlsDataFolder() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dir.isEmpty())
        dir = QDir::homePath() + QStringLiteral("/.local/share");
    dir += QStringLiteral("/qordex/tls");
    // The mode is set on every call, so an existing folder with wider permissions is narrowed to
    // 0700.
    QDir().mkpath(dir);
    ::chmod(dir.toLocal8Bit().constData(), 0700);
    return dir.toStdString();
}

TSelfSignedCertificate TlsSelfSignedCertificate(const std::string& hostName,
                                                const std::string& folder) {
    const std::string host = hostName.empty() ? std::string("localhost") : hostName;
    std::string dir = folder.empty() ? TlsDataFolder() : folder;
    if (!folder.empty()) {
        QDir().mkpath(QString::fromStdString(dir));
        ::chmod(dir.c_str(), 0700);
    }
    TSelfSignedCertificate out;
    const std::string stem = dir + "/" + FileStem(host);
    out.CertFile = stem + "-cert.pem";
    out.KeyFile = stem + "-key.pem";
    // When Usable accepts the pair it also fills out.Fingerprint, so a reused certificate is
    // returned with Made still false.
    if (Usable(out.CertFile, out.KeyFile, out.Fingerprint))
        return out;

    PkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    if (!key || !cert)
        throw std::runtime_error("cannot make a key for the self-signed certificate");
    X509_set_version(cert.get(), 2); // v3, for the extensions
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F; // a positive serial number (RFC 5280 section 4.1.2.2)
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // notBefore lies an hour in the past, so a peer whose clock runs up to an hour behind still
    // sees the certificate as valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Qordex self-signed"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    std::string san = IsIpv4Literal(host) ? "IP:" + host : "DNS:" + host;
    if (host != "localhost")
        san += ",DNS:localhost";
    if (host != "127.0.0.1")
        san += ",IP:127.0.0.1";
    // The signature covers the extensions, so all of them are added before signing; the chain
    // stops at the first one that fails.
    const bool extOk = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                       AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
                       AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
                       AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
                       AddExtension(cert.get(), NID_authority_key_identifier, "keyid") &&
                       AddExtension(cert.get(), NID_subject_alt_name, san);
    if (!extOk || !X509_sign(cert.get(), key.get(), EVP_sha256()))
        throw std::runtime_error("cannot sign the self-signed certificate");

    const std::string keyPem = PemOf(
        [](BIO* b, void* k) {
            // No cipher is passed, so the key is written unencrypted and is protected only by the
            // file mode 0600.
            return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                            nullptr, nullptr);
        },
        key.get());
    const std::string certPem =
        PemOf([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); },
              cert.get());
    if (keyPem.empty() || certPem.empty())
        throw std::runtime_error("cannot encode the self-signed certificate");
    // The key first: a certificate on disk always has its key beside it.
    WriteWhole(out.KeyFile, keyPem);
    WriteWhole(out.CertFile, certPem);
    out.Fingerprint = Fingerprint(cert.get());
    out.Made = true;
    return out;
}

std::string TlsCertificateFingerprint(const std::string& pemFile) {
    X509Ptr cert = ReadCertificate(pemFile);
    return cert ? Fingerprint(cert.get()) : std::string();
}

} // namespace qordex
