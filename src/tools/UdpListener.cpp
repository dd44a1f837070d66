/*
 * Listens for UDP datagrams on all IPv4 addresses. It drops datagrams whose sender the filter
 * rejects, and hands each accepted one to OnDatagram as a sender line plus text entries. A filter
 * text naming a loopback address stands for this machine, covering the 127 range and every local
 * interface address.
 */
#include "tools/UdpListener.h"

#include "platform/IpHelper.h"
#include "tools/UdpDatagram.h"

#include <algorithm>
#include <arpa/inet.h>

namespace qordex {

SenderFilter SenderFilter::FromText(const std::string& text) {
    SenderFilter f;
    const std::uint32_t addr = WSocketResolveHost(text);
    // A name that does not resolve leaves the default filter in place.
    if (addr == 0)
        return f;
    if (addr != htonl(INADDR_LOOPBACK)) {
        f.kind_ = OneAddress;
        f.addr_ = addr;
        return f;
    }
    f.kind_ = ThisMachine;
    try {
        for (const ipsys::Addr4& a : ipsys::Addresses4())
            f.local_.push_back(a.local);
    } catch (const ipsys::IpSysError&) {
        // Without the interface list the loopback range still counts.
    }
    return f;
}

bool SenderFilter::Accepts(std::uint32_t addrNetOrder) const {
    switch (kind_) {
    case AnySender:
        return true;
    case OneAddress:
        return addrNetOrder == addr_;
    case ThisMachine:
        return (ntohl(addrNetOrder) >> 24) == 127 ||
               std::find(local_.begin(), local_.end(), addrNetOrder) != local_.end();
    }
    return false;
}

TUdpListener::TUdpListener() {
    WSocket.SetProto("udp");
    WSocket.SetAddr("0.0.0.0");
    WSocket.SetPort("600");
    WSocket.OnSessionConnected = [this](TCustomWSocket*, std::uint16_t) {
        if (OnStarted)
            OnStarted();
    };
    WSocket.OnSessionClosed = [this](TCustomWSocket*, std::uint16_t) {
        if (OnClosed)
            OnClosed();
    };
    WSocket.OnDataAvailable = [this](TCustomWSocket* s, std::uint16_t) { DataAvailable(s); };
}

void TUdpListener::Start(const std::string& port, const std::string& filterText) {
    // The filter is rebuilt on every Start, so it can change between sessions.
    filter_ = SenderFilter::FromText(filterText);
    try {
        WSocket.SetProto("udp");
        WSocket.SetAddr("0.0.0.0");
        WSocket.SetPort(port);
        WSocket.Listen();
    } catch (const ESocketException&) {
        // Whatever step failed, the next Start must find the socket closed.
        if (WSocket.State() != wsClosed || WSocket.HSocket() != INVALID_SOCKET)
            WSocket.Abort();
        // The exception is rethrown after the cleanup, so the caller still sees why Start failed.
        throw;
    }
}

void TUdpListener::Stop() {
    WSocket.Close();
}

void TUdpListener::DataAvailable(TCustomWSocket* sender) {
    char buf[kDatagramBufferSize];
    SockAddr from;
    const int n = sender->ReceiveFrom(buf, sizeof buf, from);
    // Failed reads and rejected senders are dropped without a callback.
    if (n < 0 || !filter_.Accepts(from.V4Addr()))
        return;
    const std::string line = SenderLine(from.V4Addr(), htons(from.Port()));
    const std::vector<std::string> entries = DatagramEntries({buf, std::size_t(n)}, LineEnd);
    if (OnDatagram)
        OnDatagram(line, entries);
}

} // namespace qordex
