#pragma once
// Pieces of the TLS tests: a certificate authority made in the test (and
// certificates from it, valid or not), a relay that forwards a connection
// and can cut it after a number of bytes, and TLS record parsing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qordex::test {

// A test CA and certificates issued by it (or by a second, unknown CA, or
// by nobody), in a temporary folder removed with the object.
class TestPki {
public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    enum class Issuer { Ca, UnknownCa, Self };
    struct Files {
        std::string cert;
        std::string key;
    };

    const std::string& Dir() const { return dir_; }
    // The CA's certificate: the trust anchor of the tests.
    const std::string& CaFile() const { return caCert_; }
    // A server certificate named `cn` with the subjectAltName entries
    // `san` ("DNS:localhost,IP:127.0.0.1"), valid from `fromDays` to
    // `toDays` days from now.
    Files Leaf(const std::string& name, const std::string& cn, const std::string& san,
               int fromDays = -1, int toDays = 365, Issuer issuer = Issuer::Ca);

private:
    std::string dir_;
    std::string caCert_;
    struct Impl;
    Impl* impl_;
};

// Forwards one connection from its own port to 127.0.0.1:upstream, both
// ways.  After `downLimit` bytes from the upstream it closes both sides.
// Records what passed in each direction.
class TcpRelay {
public:
    explicit TcpRelay(int upstreamPort, std::size_t downLimit = SIZE_MAX);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int Port() const { return port_; }
    std::string Down(); // bytes from the upstream to the client
    std::string Up();   // bytes from the client to the upstream
    bool Done() const { return done_; }

private:
    void Run();

    int listenFd_ = -1;
    int port_ = 0;
    int upstream_;
    std::size_t limit_;
    std::mutex lock_;
    std::string down_, up_;
    std::atomic<bool> done_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct TlsRecord {
    int type = 0;       // 20 change cipher spec, 21 alert, 22 handshake, 23 data
    std::size_t length = 0;
    std::size_t end = 0; // offset just after the record in the stream
};
// The whole records at the front of a TLS byte stream.
std::vector<TlsRecord> ParseRecords(const std::string& stream);

} // namespace qordex::test
