#pragma once
// The multi-client TCP server: a listening TWSocket that accepts every
// incoming connection into a new client object (of a class the application
// chooses), greets it with a banner, and destroys it once its session ended.
//
// With TlsRole tlsServer the server speaks implicit TLS: each client takes
// the server's role (tlsClient turns the roles round), TlsSettings and TlsContext (set them before Listen; one
// context shares its session tickets among the clients) and makes the
// handshake from its first byte; its OnTlsDone reports the end of it, the
// banner goes out once it succeeded, and a failed one closes the client.
//
// Lifetimes: the server owns its clients.  A client lives from its accepted
// connection until the server has handled the notice its session end
// posted; OnClientDisconnect therefore always runs from the loop, after the
// client's own OnSessionClosed, and the client is freed right after it.
// Applications drop a client with Close, CloseLater or Abort, never by
// freeing it.  Stopping the server (Close) leaves its clients alone; freeing
// the server frees them without OnClientDisconnect.
//
// Hostile clients: a connection that is already dead when it is accepted
// (reset while it waited in the queue) is closed once and forgotten, with
// no client object and no event; a burst of connections is taken in passes
// of kAcceptBatch; a client whose unsent output grows past MaxSendBacklog
// is not read until its output has drained.

#include "net/WSocket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qordex {

class TCustomWSocketServer;

// One accepted connection of a server.
class TWSocketClient : public TWSocket {
public:
    TWSocketClient();
    ~TWSocketClient() override;

    // The greeting sent when the connection is adopted (followed by
    // LineEnd); copied from the server and changeable in OnClientConnect.
    // Empty sends nothing.
    const std::string& Banner() const { return banner_; }
    void SetBanner(const std::string& v) { banner_ = v; }

    // The owning server (set when the server creates the client).
    TCustomWSocketServer* Server() const { return server_; }
    // The server's name + "Client" + the running client number.
    const std::string& Name() const { return name_; }
    // The running number of this client at its server (1, 2, 3, ...).
    int ClientNumber() const { return number_; }

    // The peer captured when the connection was adopted; still readable
    // after the session ended ("error" before any connection).
    std::string GetPeerAddr() override;
    std::string GetPeerPort() override;

    void Dup(TSocket h) override;

    // Sends Banner + LineEnd unless Banner is empty.
    virtual void SendBanner();

    // Output queued and not yet taken by the system beyond which the client
    // is no longer read (PauseReceive), so that a peer that sends requests
    // and never reads the answers cannot fill our memory; reading resumes
    // when the output has drained.  0 or less: no limit.
    static constexpr long long kDefaultMaxSendBacklog = 256 * 1024;
    long long MaxSendBacklog() const { return maxSendBacklog_; }
    void SetMaxSendBacklog(long long v);
    // Reading waits for the output to drain.
    bool HeldForBacklog() const { return heldForBacklog_; }

    int Send(const void* Data, int Len) override;
    using TWSocket::Send;

protected:
    // Reports the end of the session to the server (once), then raises the
    // client's own OnSessionClosed.
    void TriggerSessionClosed(int error) override;
    // Both watch the send backlog: reading stops after a data event that
    // left too much output queued, and resumes once it has drained.
    bool TriggerDataAvailable(int error) override;
    void TriggerDataSent(int error) override;
    void ResetDefaults() override;
    // Pauses reading when the output queued is over MaxSendBacklog.
    void WatchSendBacklog();

private:
    friend class TCustomWSocketServer;

    std::string banner_;
    TCustomWSocketServer* server_ = nullptr;
    std::string name_;
    int number_ = 0;
    std::string peerAddr_, peerPort_;
    TSockAddrIn acceptedPeer_{};  // the peer accept reported (family 0: none)
    bool closeReported_ = false; // the session end was posted to the server
    long long maxSendBacklog_ = kDefaultMaxSendBacklog;
    bool heldForBacklog_ = false; // reading paused until the output drains
};

// Makes the client object for one accepted connection.
using TWSocketClientClass = std::function<std::unique_ptr<TWSocketClient>()>;

class TCustomWSocketServer : public TWSocket {
public:
    TCustomWSocketServer();
    // Frees every client, last first, without OnClientDisconnect.
    ~TCustomWSocketServer() override;

    // ---- events (Sender is the server) ----
    // A client object was made, before it holds its connection: the place to
    // set its options and handlers that must see the adoption.
    std::function<void(TCustomWSocket* Sender, TWSocketClient* Client)> OnClientCreate;
    // A client is connected and about to be greeted; the handler assigns the
    // client's events, may change its Banner, or close it (no banner then).
    std::function<void(TCustomWSocket* Sender, TWSocketClient* Client, std::uint16_t Error)>
        OnClientConnect;
    // A client's session ended; always from the loop, after the client's
    // own OnSessionClosed.  The client is freed right after the handler,
    // which must not keep it.
    std::function<void(TCustomWSocket* Sender, TWSocketClient* Client, std::uint16_t Error)>
        OnClientDisconnect;

    // ---- properties ----
    const std::string& Banner() const { return banner_; }
    void SetBanner(const std::string& v) { banner_ = v; }
    const std::string& BannerTooBusy() const { return bannerTooBusy_; }
    void SetBannerTooBusy(const std::string& v) { bannerTooBusy_ = v; }
    // Simultaneous clients served; 0 or less means no limit.  The client
    // over the limit reads BannerTooBusy and is closed.
    int MaxClients() const { return maxClients_; }
    void SetMaxClients(int v) { maxClients_ = v; }
    // The client class; by default a plain TWSocketClient.
    void SetClientClass(TWSocketClientClass factory);
    template<class T> void SetClientClass() {
        SetClientClass([] { return std::unique_ptr<TWSocketClient>(new T()); });
    }
    // Names the clients: Name + "Client" + number.
    const std::string& Name() const { return name_; }
    void SetName(const std::string& v) { name_ = v; }

    // The live clients, in the order they came.
    virtual int ClientCount() const { return int(clients_.size()); }
    // The client at `index`, or nullptr when out of range.
    virtual TWSocketClient* Client(int index) const;
    // Whether `client` is one of the live clients.
    bool IsClient(const TWSocketClient* client) const;

    // Accepting stopped for lack of descriptors and resumes shortly.
    bool AcceptBackoff() const { return backoff_; }
    // Milliseconds accepting rests after running out of descriptors.
    static constexpr int kAcceptBackoffMs = 100;
    // Connections taken per notification at most: a burst empties the
    // system's queue in few passes, and the loop still runs between them.
    static constexpr int kAcceptBatch = 64;
    // The listen queue a server asks for by default: long enough for a
    // burst of connects (the system caps it at net.core.somaxconn).
    static constexpr int kDefaultListenBacklog = 511;
    // Connections accepted dead and dropped without a client object.
    long long DeadDropped() const { return deadDropped_; }

protected:
    void WndProc(unsigned msg, WPARAM wParam, LPARAM lParam) override;
    void TriggerSessionAvailable(int error) override;
    void ResetDefaults() override;

    virtual void TriggerClientCreate(TWSocketClient* client);
    virtual void TriggerClientConnect(TWSocketClient* client, int error);
    virtual void TriggerClientDisconnect(TWSocketClient* client, int error);

private:
    friend class TWSocketClient;

    enum class Pending { Taken, Dropped, None };
    // Takes one pending connection, surviving descriptor exhaustion and
    // connections that died in the queue: Taken with `h` and `peer` set,
    // Dropped for a dead one (closed), None when nothing more can be taken
    // now (empty queue, accepting rests, or the listener failed).
    Pending AcceptPending(TSocket& h, TSockAddrIn& peer);
    // Makes the client object of one accepted connection and greets it;
    // false when the server went away or stopped listening meanwhile.
    bool AdoptConnection(TSocket h, const TSockAddrIn& peer, const LifeCheck& life);
    void StartBackoff(int error);
    void EndBackoff();
    void ClientEnded(std::uint64_t id, int error);
    void Remove(TWSocketClient* client);
    TWSocketClient* FindById(std::uint64_t id) const;

    std::vector<TWSocketClient*> clients_; // owned; removed by each destructor
    TWSocketClientClass clientClass_;
    std::string banner_ = "Welcome to TcpSrv";
    std::string bannerTooBusy_ = "Sorry, too many clients";
    std::string name_;
    int maxClients_ = 0;
    int clientNumber_ = 0;   // running count of accepted connections
    bool backoff_ = false;   // accepting rests after EMFILE/ENFILE
    bool exhausted_ = false; // the shortage was reported; reset by a good accept
    unsigned backoffRound_ = 0;
    long long deadDropped_ = 0;
};

class TWSocketServer : public TCustomWSocketServer {};

} // namespace qordex
