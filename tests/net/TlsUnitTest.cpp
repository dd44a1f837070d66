// The TLS pieces without a connection: ALPN lists, the description lines of
// a handshake, the error texts and the per-user self-signed certificate.

#include "TlsTestUtil.h"
#include "net/TlsCertificate.h"
#include "net/TlsSettings.h"
#include "net/WSocketErrorText.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace qordex;
using namespace qordex::test;

TEST(TlsAlpn, WireListAndSelection) {
    // Each name goes on the wire as one length byte followed by its bytes, so "h2" becomes 2 then
    // "h2", and "http/1.1" becomes 8 then its eight bytes.
    EXPECT_EQ(AlpnWireList({"h2", "http/1.1"}), std::string("\x02h2\x08http/1.1"));
    EXPECT_EQ(AlpnWireList({}), "");
    EXPECT_EQ(AlpnWireList({"h2", ""}), "") << "an empty name makes the list invalid";
    // A length byte holds at most 255, so a 256-byte name cannot be encoded and the whole list
    // comes back empty.
    EXPECT_EQ(AlpnWireList({std::string(256, 'x')}), "");

    // `pick` is the index into `ours` that AlpnSelect should return, or -1 when nothing fits or
    // the offered list is malformed.
    struct Case {
        std::vector<std::string> ours;
        std::string offered;
        int pick;
    };
    const Case cases[] = {
        {{"http/1.1"}, std::string("\x02h2\x08http/1.1"), 0},
        {{"h2", "http/1.1"}, std::string("\x08http/1.1\x02h2"), 0}, // our order wins
        {{"smtp"}, std::string("\x02h2"), -1},
        {{"h2"}, std::string("\x02h2\x09http/1.1"), -1}, // a length past the end
        {{"h2"}, std::string("\x00\x02h2", 4), -1},      // an empty name
        {{"h2"}, "", -1},
    };
    // The offered bytes are streamed into the failure message, so a failing case shows which input
    // it was.
    for (const Case& c : cases)
        EXPECT_EQ(AlpnSelect(c.ours, reinterpret_cast<const std::uint8_t*>(c.offered.data()),
                             c.offered.size()),
                  c.pick)
            << c.offered;
}

TEST(TlsInfo, LinesNameProtocolCertificateAndWarning) {
    TTlsInfo info;
    info.Version = "TLSv1.2";
    info.Cipher = "ECDHE-ECDSA-AES128-GCM-SHA256";
    // With only Version and Cipher set, Lines gives a single line; the fields left empty add
    // nothing.
    EXPECT_EQ(info.Lines(),
              std::vector<std::string>{"TLS TLSv1.2, cipher ECDHE-ECDSA-AES128-GCM-SHA256"});
    info.Resumed = true;
    info.Subject = "CN=example.org";
    info.Issuer = "CN=Some CA";
    info.NotAfter = "2030-01-31 12:00:00 UTC";
    info.VerifyNote = "certificate not verified (insecure mode): certificate has expired";
    // Resumed adds ", session resumed" to the first line, and each filled field (Subject, Issuer,
    // NotAfter, VerifyNote) adds one line with its own prefix, in that order.
    EXPECT_EQ(info.Lines(),
              (std::vector<std::string>{
                  "TLS TLSv1.2, cipher ECDHE-ECDSA-AES128-GCM-SHA256, session resumed",
                  "Certificate: CN=example.org", "Issuer: CN=Some CA",
                  "Expires: 2030-01-31 12:00:00 UTC",
                  "Warning: certificate not verified (insecure mode): certificate has expired"}));
}

TEST(TlsErrorText, TheLayersRange) {
    // The whole range from 20201 to 20207 has its own texts; its neighbours 20200 and 20208 fall
    // back to the generic text.
    EXPECT_EQ(WSocketErrorText(20201), "TLS handshake failed");
    EXPECT_EQ(WSocketErrorText(20202), "TLS certificate verification failed");
    EXPECT_EQ(WSocketErrorText(20203), "TLS connection cut");
    EXPECT_EQ(WSocketErrorText(20204), "Plaintext injected before the TLS handshake");
    EXPECT_EQ(WSocketErrorText(20205), "TLS certificate, key or CA file unusable");
    EXPECT_EQ(WSocketErrorText(20206), "TLS protocol error");
    EXPECT_EQ(WSocketErrorText(20207), "TLS handshake cut");
    EXPECT_EQ(WSocketErrorText(20200), "Not a WinSock error");
    EXPECT_EQ(WSocketErrorText(20208), "Not a WinSock error");
}

// Made once (key 0600, folder 0700), used again, made anew when a file is
// damaged; the fingerprint is the one the openssl command computes.
TEST(TlsSelfSigned, MadeOnceKeptPrivateAndFingerprinted) {
    TestPki scratch; // only for its temporary folder
    const std::string dir = scratch.Dir() + "/tls";
    const TSelfSignedCertificate first = TlsSelfSignedCertificate("myhost.example", dir);
    EXPECT_TRUE(first.Made);
    struct stat st {};
    ASSERT_EQ(::stat(first.KeyFile.c_str(), &st), 0);
    // The mask 0777 keeps only the permission bits, dropping the file-type bits that st_mode also
    // carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(first.CertFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(first.Fingerprint, TlsCertificateFingerprint(first.CertFile));
    // A SHA-256 digest is 32 bytes, written as two digits each with a separator between
    // neighbours: 64 + 31 = 95 characters.
    EXPECT_EQ(first.Fingerprint.size(), 32u * 3 - 1);

    // The openssl checks run only where the program is installed; without it the test still covers
    // the rest.
    if (HasProgram("openssl")) {
        const CommandResult r =
            qordex::test::Run({"openssl", "x509", "-in", first.CertFile, "-noout", "-fingerprint", "-sha256",
                 "-ext", "subjectAltName"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The fingerprint must appear verbatim in openssl's output, so its digits, case and
        // separators must match that command's format.
        EXPECT_NE(r.out.find(first.Fingerprint), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("DNS:myhost.example"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("DNS:localhost"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("IP Address:127.0.0.1"), std::string::npos) << r.out;
        const CommandResult k = qordex::test::Run({"openssl", "pkey", "-in", first.KeyFile, "-noout", "-text"});
        EXPECT_NE(k.out.find("prime256v1"), std::string::npos) << k.out;
    }

    // Valid files already in the folder are reused: nothing is made and the fingerprint stays the
    // same.
    const TSelfSignedCertificate again = TlsSelfSignedCertificate("myhost.example", dir);
    EXPECT_FALSE(again.Made);
    EXPECT_EQ(again.Fingerprint, first.Fingerprint);

    // A certificate that no longer parses triggers a new pair, and the new key gives a different
    // fingerprint.
    ASSERT_TRUE(WriteFile(first.CertFile, "-----BEGIN CERTIFICATE-----\ngarbage\n"));
    const TSelfSignedCertificate remade = TlsSelfSignedCertificate("myhost.example", dir);
    EXPECT_TRUE(remade.Made);
    EXPECT_NE(remade.Fingerprint, first.Fingerprint);
    // Nothing is left beside the files.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++entries;
    }
    // Exactly the key and the certificate: no temporary or backup file may survive the remake.
    EXPECT_EQ(entries, 2);
}

TEST(TlsSelfSigned, UnwritableFolderIsAnError) {
    TestPki scratch;
    // A plain file stands where a folder must be created, so making "tls" under it fails.
    const std::string file = scratch.Dir() + "/not-a-folder";
    ASSERT_TRUE(WriteFile(file, "x"));
    EXPECT_THROW(TlsSelfSignedCertificate("h", file + "/tls"), std::runtime_error);
}

// A server context without files uses the self-signed certificate and
// tells its fingerprint; files that do not exist are refused with a reason.
TEST(TlsContext, ServerFallsBackToSelfSignedAndRefusesMissingFiles) {
    TestPki scratch;
    ::setenv("XDG_DATA_HOME", scratch.Dir().c_str(), 1);
    // XDG_DATA_HOME points at the scratch folder, so the self-signed files land there; the prefix
    // check below proves it.
    TTlsSettings s;
    s.ServerName = "ctx-test.example";
    std::string error;
    auto ctx = TTlsContext::Get(tlsServer, s, error);
    ASSERT_TRUE(ctx) << error;
    EXPECT_TRUE(ctx->SelfSigned());
    EXPECT_EQ(ctx->Fingerprint(), TlsCertificateFingerprint(ctx->CertificateFile()));
    // rfind with position 0 only matches at the start, so this tests that the path begins with the
    // scratch folder.
    EXPECT_EQ(ctx->CertificateFile().rfind(scratch.Dir(), 0), 0u) << ctx->CertificateFile();
    // The same role and settings return the very same context pointer, not a new one.
    EXPECT_EQ(TTlsContext::Get(tlsServer, s, error), ctx) << "made once and shared";
    ::unsetenv("XDG_DATA_HOME");

    TTlsSettings bad;
    bad.CertFile = scratch.Dir() + "/none.pem";
    // A missing certificate file makes Get return nothing and name the file in the error.
    EXPECT_FALSE(TTlsContext::Get(tlsServer, bad, error));
    EXPECT_NE(error.find("none.pem"), std::string::npos) << error;

    // A key that does not belong to the certificate.
    const auto a = scratch.Leaf("a", "a", "DNS:a");
    const auto b = scratch.Leaf("b", "b", "DNS:b");
    TTlsSettings mixed;
    mixed.CertFile = a.cert;
    mixed.KeyFile = b.key;
    // The certificate of one leaf paired with the key of another must be refused, with the
    // mismatch stated in the error.
    EXPECT_FALSE(TTlsContext::Get(tlsServer, mixed, error));
    EXPECT_NE(error.find("key values mismatch"), std::string::npos) << error;
}
