#pragma once
// Certificates the TLS layer makes and reads itself: the self-signed
// certificate a server falls back to when it was given none, and the
// fingerprint a server prints at start so that a client can pin it.

#include <string>

namespace qordex {

struct TSelfSignedCertificate {
    std::string CertFile; // PEM certificate
    std::string KeyFile;  // PEM private key (ECDSA P-256), mode 0600
    std::string Fingerprint;
    bool Made = false; // made by this call (otherwise an earlier one was reused)
};

// The folder the per-user TLS files live in (made, mode 0700, on first use).
std::string TlsDataFolder();

// The self-signed certificate for `hostName` in `folder` (TlsDataFolder()
// when empty): made once, an ECDSA P-256 key and a certificate naming the
// host (and localhost and 127.0.0.1, for local use), and used again while
// it is readable, matches its key and has not expired.  Each file appears
// only whole.  Throws std::runtime_error when it can be neither read nor
// made.
TSelfSignedCertificate TlsSelfSignedCertificate(const std::string& hostName,
                                                const std::string& folder = {});

// SHA-256 fingerprint of the first certificate in a PEM file, as
// upper-case hexadecimal pairs joined by ':'; empty when it cannot be read.
std::string TlsCertificateFingerprint(const std::string& pemFile);

} // namespace qordex
