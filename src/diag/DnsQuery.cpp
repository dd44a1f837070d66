#include "diag/DnsQuery.h"

#include "base/Text.h"
#include "net/WSocket.h"
#include "platform/SocketErrors.h"

#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qordex::diag {
namespace {

bool InRange(int i, std::size_t n) {
    return i >= 0 && std::size_t(i) < n;
}

} // namespace

TDnsQuery::TDnsQuery() : socket_(std::make_unique<TWSocket>()) {}

TDnsQuery::~TDnsQuery() {
    alive_.Expire();
    socket_->OnDataAvailable = nullptr;
    socket_->OnSessionConnected = nullptr;
    socket_->OnSessionClosed = nullptr;
}

void TDnsQuery::SetProto(const std::string& v) {
    const std::string lower = AsciiLower(v);
    if (lower != "tcp" && lower != "udp")
        throw EDnsQueryException("TDnsQuery accept only TCP or UDP protocol");
    proto_ = v;
}

bool TDnsQuery::MultiThreaded() const {
    return socket_->MultiThreaded();
}

void TDnsQuery::SetMultiThreaded(bool v) {
    socket_->SetMultiThreaded(v);
}

int TDnsQuery::MXLookup(const std::string& Domain) {
    return Lookup(Domain, kDnsTypeMx);
}

int TDnsQuery::ALookup(const std::string& Host) {
    return Lookup(Host, kDnsTypeA);
}

int TDnsQuery::PTRLookup(const std::string& DottedAddress) {
    return Lookup(ReverseDnsName(DottedAddress), kDnsTypePtr);
}

std::string TDnsQuery::BuildRequestHeader(std::uint16_t id) {
    return BuildDnsRequestHeader(id);
}

std::string TDnsQuery::BuildQuestionSection(const std::string& name, std::uint16_t qtype) {
    return BuildDnsQuestionSection(name, qtype);
}

int TDnsQuery::Lookup(const std::string& name, std::uint16_t qtype) {
    // A name that cannot be encoded is refused before anything changes.
    std::string question = BuildQuestionSection(name, qtype);
    ++requestId_;
    request_ = BuildRequestHeader(requestId_) + question;
    if (request_.size() > kMaxDnsQuery)
        throw EDnsQueryException("DNS request longer than 512 bytes");
    SendRequest();
    return requestId_;
}

void TDnsQuery::SendRequest(bool tcp) {
    ++generation_;
    responseLen_ = -1;
    framer_.Reset();
    readError_ = 0;
    pending_ = false;
    // Whatever the previous request left is discarded, unseen.
    socket_->OnDataAvailable = nullptr;
    socket_->OnSessionConnected = nullptr;
    socket_->OnSessionClosed = nullptr;
    socket_->Abort();

    socket_->OnDataAvailable = [this](TCustomWSocket* s, std::uint16_t e) {
        WSocketDataAvailable(s, e);
    };
    socket_->OnSessionConnected = [this](TCustomWSocket* s, std::uint16_t e) {
        WSocketSessionConnected(s, e);
    };
    socket_->OnSessionClosed = [this](TCustomWSocket*, std::uint16_t e) {
        WSocketSessionClosed(e);
    };
    udp_ = !tcp && AsciiLower(proto_) == "udp";
    pending_ = true;
    starting_ = true;
    const TLife life = alive_.Life();
    try {
        socket_->SetProto(udp_ ? "udp" : "tcp");
        socket_->SetPort(port_);
        socket_->SetAddr(addr_);
        socket_->Connect();
    } catch (...) {
        if (life.Alive()) {
            starting_ = false;
            pending_ = false;
        }
        throw;
    }
    if (life.Alive())
        starting_ = false;
}

void TDnsQuery::WSocketSessionConnected(TCustomWSocket*, std::uint16_t Error) {
    if (!pending_)
        return;
    if (Error != 0) {
        Finish(Error);
        return;
    }
    if (udp_) {
        // A connected datagram socket hears the server's ICMP port
        // unreachable (as 10061 on the next read) and takes datagrams from
        // the server alone.
        const auto port = ParseDecimal(socket_->PeerPort(), 1, 65535);
        if (auto peer = SockAddr::Parse(socket_->PeerAddr()); port && peer) {
            peer->SetPort(std::uint16_t(*port));
            ::connect(socket_->HSocket(), peer->Raw(), peer->Size());
        }
    }
    std::string out;
    if (!udp_) {
        out += char(request_.size() >> 8);
        out += char(request_.size() & 0xFF);
    }
    out += request_;
    try {
        socket_->Send(out.data(), int(out.size()));
    } catch (const ESocketException& e) {
        // Started by the caller: it hears of the failure itself.  From the
        // loop the request ends with the error instead.
        if (starting_)
            throw;
        Finish(std::uint16_t(e.ErrorCode() ? e.ErrorCode() : WSAECONNABORTED));
    }
}

void TDnsQuery::WSocketDataAvailable(TCustomWSocket*, std::uint16_t Error) {
    if (!pending_)
        return;
    if (Error != 0) {
        Finish(Error);
        return;
    }
    if (udp_)
        ReceiveDatagram();
    else
        ReceiveStream();
}

void TDnsQuery::ReceiveDatagram() {
    datagram_.resize(kMaxDnsMessage);
    SockAddr from;
    const int n = socket_->ReceiveFrom(datagram_.data(), int(datagram_.size()), from);
    if (n < 0) {
        // Nothing to wait for: the server's host said that no one listens.
        if (socket_->LastError() == WSAECONNREFUSED)
            Finish(WSAECONNREFUSED);
        return; // otherwise nothing waits after all, and the request stays out
    }
    // Only the server's own datagrams are answers.  The connected socket
    // takes no others; a socket whose connect failed takes anyone's.
    const bool fromServer = from.Text() == socket_->PeerAddr() &&
                            std::to_string(from.Port()) == socket_->PeerPort();
    if (!fromServer)
        return;
    TakeResponse(std::string_view(datagram_.data(), std::size_t(n)));
}

void TDnsQuery::ReceiveStream() {
    char buf[4096];
    const int want = int(std::min<std::size_t>(sizeof buf, framer_.Missing()));
    const int n = socket_->Receive(buf, want);
    if (n <= 0) {
        if (n < 0 && socket_->LastError() != WSAEWOULDBLOCK)
            readError_ = socket_->LastError();
        return; // the end of the stream arrives as the close
    }
    framer_.Feed(std::string_view(buf, std::size_t(n)));
    if (!framer_.Complete())
        return;
    const std::string message = framer_.Message();
    framer_.Reset(); // a message that is no response is skipped; the next may be
    TakeResponse(message);
}

bool TDnsQuery::TakeResponse(std::string_view msg) {
    DnsResponse decoded;
    if (!DecodeDnsResponse(msg, decoded))
        return false;
    if (udp_ && decoded.truncation && retryTruncated_) {
        // The whole answer comes over TCP; the part that came is not shown.
        pending_ = false;
        const unsigned generation = generation_;
        const TLife life = alive_.Life();
        // Not from inside the socket's own event: the retry reopens it.
        QTimer::singleShot(0, [this, life, generation] {
            if (life.Alive() && generation == generation_)
                RetryOverTcp();
        });
        return true;
    }
    r_ = std::move(decoded);
    responseLen_ = int(msg.size());
    // One answer per request: later datagrams or a close are not ours.
    pending_ = false;
    const TLife life = alive_.Life();
    socket_->Close();
    if (life.Dead())
        return true;
    TriggerRequestDone(0);
    return true;
}

void TDnsQuery::RetryOverTcp() {
    const TLife life = alive_.Life();
    const unsigned generation = generation_;
    if (!Fire(alive_, OnTruncated, this) || generation != generation_)
        return; // freed, or the handler started another lookup
    try {
        SendRequest(true);
    } catch (const ESocketException& e) {
        // Nobody called us: the request ends with the error instead.
        if (life.Alive())
            Finish(std::uint16_t(e.ErrorCode() ? e.ErrorCode() : WSAECONNABORTED));
    }
}

void TDnsQuery::WSocketSessionClosed(std::uint16_t Error) {
    if (!pending_)
        return;
    // The server went away before the whole answer came.
    int error = Error ? Error : readError_ ? readError_ : WSAECONNABORTED;
    Finish(std::uint16_t(error));
}

void TDnsQuery::Finish(std::uint16_t Error) {
    pending_ = false;
    TriggerRequestDone(Error);
}

void TDnsQuery::TriggerRequestDone(std::uint16_t Error) {
    if (auto handler = OnRequestDone)
        handler(this, Error);
}

std::string TDnsQuery::AnswerName(int i) const {
    return InRange(i, r_.answers.size()) ? r_.answers[std::size_t(i)].name : std::string();
}

int TDnsQuery::AnswerType(int i) const {
    return InRange(i, r_.answers.size()) ? r_.answers[std::size_t(i)].type : 0;
}

int TDnsQuery::AnswerClass(int i) const {
    return InRange(i, r_.answers.size()) ? r_.answers[std::size_t(i)].cls : 0;
}

std::uint32_t TDnsQuery::AnswerTTL(int i) const {
    return InRange(i, r_.answers.size()) ? r_.answers[std::size_t(i)].ttl : 0;
}

int TDnsQuery::AnswerTag(int i) const {
    return InRange(i, r_.answers.size()) ? r_.answers[std::size_t(i)].tag : -1;
}

int TDnsQuery::MXPreference(int i) const {
    return InRange(i, r_.mxPreference.size()) ? r_.mxPreference[std::size_t(i)] : 0;
}

std::string TDnsQuery::MXExchange(int i) const {
    return InRange(i, r_.mxExchange.size()) ? r_.mxExchange[std::size_t(i)] : std::string();
}

std::uint32_t TDnsQuery::Address(int i) const {
    return InRange(i, r_.addresses.size()) ? r_.addresses[std::size_t(i)] : 0;
}

std::string TDnsQuery::Hostname(int i) const {
    return InRange(i, r_.hostnames.size()) ? r_.hostnames[std::size_t(i)] : std::string();
}

} // namespace qordex::diag
