/*
 * Implements interactive network diagnostic commands on top of the IP helper wrappers, and exposes
 * them as one static command table. Each Run handler asks its inputs through NetInfoIO::Ask, calls
 * one or more wrappers, and prints the result line by line with NetInfoIO::Line. A cancelled or
 * empty answer ends a handler quietly, after NetInfoIO::Cancelled for prompts read through
 * AskText. Text that is no integer throws EConvertError and text that is no IPv4 address throws
 * EIpHlpError; both reach the caller of the handler. Commands that pick a route or TCP row by
 * number read the sorted table anew, so the number counts in the same order the listing commands
 * print.
 */
#include "diag/NetInfoCommands.h"

#include "base/Text.h"
#include "diag/IpHlpApi.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdarg>
#include <cstdio>

namespace qordex::diag {

namespace {

// GetRTTAndHopCount tries this many hops at most.
constexpr uint32_t kRttMaxHops = 15;

// The format attribute makes the compiler check each call's arguments against its printf-style
// format string, as the calls below use %u, %llu and %s directly.
std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats into a 512-byte stack buffer first and falls back to a heap string only when the output
// is longer, so short lines cost no allocation.
std::string Fmt(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length the full output needs, not counting the terminating zero, even
    // when it had to cut the text at 511 characters.
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // A negative result is an encoding error; the line then comes out empty instead of holding
    // partial text.
    if (n < 0)
        return {};
    // A length of exactly 512 does not fit, because the terminating zero needs one more byte; for
    // example n = 511 fits and is returned here.
    if (static_cast<size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<size_t>(n));
    // One extra byte leaves room for the terminating zero that vsnprintf always writes.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up ap, so the argument list has to be started again before the
    // second pass.
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    // Dropping the terminating zero leaves a string whose size() is the formatted length n.
    out.resize(static_cast<size_t>(n));
    return out;
}

// Decimal text of any integer field, so the field dumps below need no format string per type.
template<typename T> std::string Num(T v) {
    return std::to_string(v);
}

// Text fields end at their first zero character, as the platform's do.
std::string Text(const std::string& s) {
    // When there is no zero character, find returns npos and substr keeps the whole string.
    return s.substr(0, s.find('\0'));
}

// An answer, or nullopt when the user cancelled or left it empty.
std::optional<std::string> AskText(NetInfoIO& io, const char* prompt) {
    // Ask gives nullopt when the user cancels; an empty answer is treated the same way below.
    auto answer = io.Ask(prompt);
    // Cancelled is told the prompt in both cases, so the user learns which question ended the
    // command.
    if (!answer || answer->empty()) {
        io.Cancelled(prompt);
        return std::nullopt;
    }
    return answer;
}

// A decimal integer within [lo, hi]; anything else is the conversion error.
std::optional<long long> AskInt(NetInfoIO& io, const char* prompt, long long lo = INT_MIN,
                                long long hi = INT_MAX) {
    // Cancellation passes straight through as nullopt, so a caller can only tell cancel from a
    // value, never from an error.
    auto answer = AskText(io, prompt);
    if (!answer)
        return std::nullopt;
    // Only the trimmed text is parsed, so " 42 " gives 42; a value outside [lo, hi] fails the same
    // way as text that is no number.
    if (auto v = ParseDecimal(TrimView(*answer), lo, hi))
        return v;
    // The message is built from the untrimmed answer, exactly as the user typed it.
    throw EConvertError(NotAnIntegerMessage(*answer));
}

// Indexes are read in the default int range and then converted, so -1 becomes 4294967295
// (0xFFFFFFFF) and 5 stays 5.
std::optional<uint32_t> AskIndex(NetInfoIO& io, const char* prompt) {
    auto v = AskInt(io, prompt);
    if (!v)
        return std::nullopt;
    return static_cast<uint32_t>(*v);
}

// Dotted IPv4: text that is no address becomes the all-ones address.
uint32_t ToAddr(const std::string& text) {
    // The address comes back in network byte order, as s_addr holds it.
    in_addr a;
    // inet_pton returns 1 only for a full dotted IPv4 address; 0 for other text and -1 for a bad
    // family both give INADDR_NONE.
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : INADDR_NONE;
}

// Dotted IPv4 for operation `function`.  Text that is no address is that
// operation's invalid parameter, raised before anything changes: read as the
// all-ones address it would pass as a valid mask and quietly turn a subnet
// into a single host.
std::optional<uint32_t> AskAddr(NetInfoIO& io, const char* prompt, const char* function) {
    // The answer is trimmed here before parsing, unlike ToAddr, which takes the text as its caller
    // passes it.
    auto answer = AskText(io, prompt);
    if (!answer)
        return std::nullopt;
    in_addr a;
    // Earlier prompts of the same command have already been answered when this throws, but the
    // command has called no wrapper yet.
    if (::inet_pton(AF_INET, Trim(*answer).c_str(), &a) != 1)
        throw EIpHlpError(function, kErrorInvalidParameter);
    return a.s_addr;
}

// "00-1A-2B-3C-4D-5E" or with colons; empty when the text is no address.
std::string ParseHardwareAddress(const std::string& text) {
    // Bytes are collected in a std::string; an empty text gives an empty result because the loop
    // never runs.
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // Reads one pair of hex digits per byte; a negative value from HexDigitValue marks a
        // character that is no hex digit.
        const int hi = HexDigitValue(text[i]);
        // A lone digit at the end, as in "00-1", gets lo = -1 and rejects the whole text.
        const int lo = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
        if (hi < 0 || lo < 0)
            return {};
        // Two digits make one byte: "1A" is 1 * 16 + 10 = 26.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        // The text may end right after a pair; this is the only way to finish with a result.
        if (i == text.size())
            break;
        // After each pair but the last there must be exactly one separator; '-' and ':' may even
        // be mixed, so "00-1A:2B" parses to three bytes.
        if (text[i] != '-' && text[i] != ':')
            return {};
        ++i;
        // A separator at the very end, as in "00-1A-", rejects the text.
        if (i == text.size())
            return {};
    }
    return out;
}

// The speed column is 10 wide, and wider when a speed of the table needs
// it (10 Gbit/s and more): a row never runs into the next column.
int SpeedWidth(const std::vector<MIB_IFROW>& rows) {
    // 10 is the minimum width; an 11-digit speed widens every row of the table to 11, so all rows
    // still line up.
    int width = 10;
    for (const auto& r : rows)
        width = std::max(width, int(std::to_string(r.dwSpeed).size()));
    return width;
}

// Prints one interface as a header line, a value line and a description line; the header is
// repeated for each row.
void IfRowLines(NetInfoIO& io, const MIB_IFROW& r, int speedWidth) {
    // %*s takes its width from speedWidth, so the "Speed" heading stays as wide as the speed
    // values below it.
    io.Line(Fmt("     Index Type   Mtu %*s Admin", speedWidth, "Speed"));
    // Speeds above 2^31 bit/s are common: the column is 64-bit.
    io.Line(Fmt("%10u %4u %5u %*llu %5u", r.dwIndex, r.dwType, r.dwMtu, speedWidth,
                static_cast<unsigned long long>(r.dwSpeed), r.dwAdminStatus));
    // The description ends at its first zero character.
    io.Line(" Description: " + Text(r.bDescr));
}

// A single row sizes its speed column from itself alone.
void IfRowLines(NetInfoIO& io, const MIB_IFROW& r) {
    IfRowLines(io, r, SpeedWidth({r}));
}

// The platform's 32-bit port field as it is stored: the port in network byte
// order in its low 16 bits, so that port 80 reads 20480.
unsigned StoredPort(uint32_t port) {
    // Keeps only the low 16 bits and passes them through htons; on a little-endian host the two
    // bytes swap, so 0x0050 (80) shows as 0x5000 (20480).
    return htons(static_cast<uint16_t>(port));
}

// Prints each counter of the IPv4 statistics record on its own line, labelled with its field name.
void IpStatsLines(NetInfoIO& io, const MIB_IPSTATS& s) {
    io.Line(" dwForwarding: " + Num(s.dwForwarding));
    io.Line(" dwInReceives: " + Num(s.dwInReceives));
    io.Line(" dwDefaultTTL: " + Num(s.dwDefaultTTL));
    io.Line(" dwInReceives: " + Num(s.dwInReceives));
    io.Line(" dwInHdrErrors: " + Num(s.dwInHdrErrors));
    io.Line(" dwInAddrErrors: " + Num(s.dwInAddrErrors));
    io.Line(" dwForwDatagrams: " + Num(s.dwForwDatagrams));
    io.Line(" dwInUnknownProtos: " + Num(s.dwInUnknownProtos));
    io.Line(" dwInDiscards: " + Num(s.dwInDiscards));
    io.Line(" dwInDelivers: " + Num(s.dwInDelivers));
    io.Line(" dwOutRequests: " + Num(s.dwOutRequests));
    io.Line(" dwRoutingDiscards: " + Num(s.dwRoutingDiscards));
    io.Line(" dwOutDiscards: " + Num(s.dwOutDiscards));
    io.Line(" dwOutNoRoutes: " + Num(s.dwOutNoRoutes));
    io.Line(" dwReasmTimeout: " + Num(s.dwReasmTimeout));
    io.Line(" dwReasmReqds: " + Num(s.dwReasmReqds));
    io.Line(" dwReasmOks: " + Num(s.dwReasmOks));
    io.Line(" dwReasmFails: " + Num(s.dwReasmFails));
    io.Line(" dwFragOks: " + Num(s.dwFragOks));
    io.Line(" dwFragFails: " + Num(s.dwFragFails));
    io.Line(" dwFragCreates: " + Num(s.dwFragCreates));
    io.Line(" dwNumIf: " + Num(s.dwNumIf));
    io.Line(" dwNumAddr: " + Num(s.dwNumAddr));
    io.Line(" dwNumRoutes: " + Num(s.dwNumRoutes));
}

// Prints one direction of ICMP counters; RunGetIcmpStatistics calls it once for incoming and once
// for outgoing.
void IcmpStatsLines(NetInfoIO& io, const MIBICMPSTATS& s) {
    io.Line(" dwMsgs: " + Num(s.dwMsgs));
    io.Line(" dwErrors: " + Num(s.dwErrors));
    io.Line(" dwDestUnreachs: " + Num(s.dwDestUnreachs));
    io.Line(" dwTimeExcds: " + Num(s.dwTimeExcds));
    io.Line(" dwParmProbs: " + Num(s.dwParmProbs));
    io.Line(" dwSrcQuenchs: " + Num(s.dwSrcQuenchs));
    io.Line(" dwRedirects: " + Num(s.dwRedirects));
    io.Line(" dwEchos: " + Num(s.dwEchos));
    io.Line(" dwEchoReps: " + Num(s.dwEchoReps));
    io.Line(" dwTimestamps: " + Num(s.dwTimestamps));
    io.Line(" dwTimestampReps: " + Num(s.dwTimestampReps));
    io.Line(" dwAddrMasks: " + Num(s.dwAddrMasks));
    io.Line(" dwAddrMaskReps: " + Num(s.dwAddrMaskReps));
}

// --- Network Configuration -------------------------------------------------

void RunGetNetworkParams(NetInfoIO& io) {
    // The caption is printed before the call, so it appears even when the call throws or returns
    // nothing.
    io.Line("GetNetworkParams");
    auto p = GetNetworkParams();
    if (!p)
        return;
    io.Line("HostName:" + Text(p->HostName));
    io.Line("DomainName:" + Text(p->DomainName));
    io.Line("NodeType:" + Num(p->NodeType));
    io.Line("ScopeId:" + Text(p->ScopeId));
    io.Line("EnableRouting:" + Num(p->EnableRouting));
    io.Line("EnableProxy:" + Num(p->EnableProxy));
    io.Line("EnableDns:" + Num(p->EnableDns));
    // The current DNS server is optional; its absence is printed as "nil" instead of being left
    // out.
    if (p->CurrentDnsServer) {
        io.Line("CurrentDnsServer Address:" + Text(p->CurrentDnsServer->IpAddress));
        io.Line("CurrentDnsServer Mask:" + Text(p->CurrentDnsServer->IpMask));
    } else {
        io.Line("CurrentDnsServer:nil");
    }
    // The whole DNS server list follows the current server, so the current one may appear twice.
    for (const auto& s : p->DnsServerList) {
        io.Line("DnsServer Address:" + Text(s.IpAddress));
        io.Line("DnsServer Mask:" + Text(s.IpMask));
    }
}

// --- Managing Network Adapters ----------------------------------------------

void RunGetAdaptersInfo(NetInfoIO& io) {
    // Errors from GetAdaptersInfo itself are not caught here and end the command.
    io.Line("GetAdaptersInfo");
    auto list = GetAdaptersInfo();
    if (!list)
        return;
    for (const auto& a : *list) {
        io.Line("AdapterName: " + Text(a.AdapterName));
        io.Line("Description: " + Text(a.Description));
        io.Line("Index: " + Num(a.Index));
        io.Line("Type: " + Num(a.Type));
        io.Line("DhcpEnabled: " + Num(a.DhcpEnabled ? 1 : 0));
        if (a.CurrentIpAddress) {
            io.Line("CurrentIpAddress.IpAddress:" + Text(a.CurrentIpAddress->IpAddress));
            io.Line("CurrentIpAddress.IpMask:" + Text(a.CurrentIpAddress->IpMask));
        } else {
            io.Line("CurrentIpAddress: nil");
        }
        for (const auto& ip : a.IpAddressList) {
            io.Line("-----------");
            io.Line("IpAddressList.IpAddress " + Text(ip.IpAddress));
            io.Line("IpAddressList.IpMask " + Text(ip.IpMask));
        }
        io.Line("-----------");
        io.Line("GetPerAdapterInfo");
        // Only the per-adapter query is guarded, so an error for one adapter is shown with
        // io.Error and the loop goes on with the next adapter.
        try {
            auto per = GetPerAdapterInfo(a.Index);
            // An adapter without per-adapter data prints only the "GetPerAdapterInfo" caption.
            if (!per)
                continue;
            io.Line("AutoconfigEnabled: " + Num(per->AutoconfigEnabled));
            io.Line("AutoconfigActive: " + Num(per->AutoconfigActive));
            // "nil" is printed only when the current DNS server list is empty; otherwise each of
            // its entries is printed.
            if (per->CurrentDnsServer.empty())
                io.Line("CurrentDnsServer: nil");
            for (const auto& s : per->CurrentDnsServer) {
                io.Line("CurrentDnsServer.IpAddress: " + Text(s.IpAddress));
                io.Line("CurrentDnsServer.IpMask: " + Text(s.IpMask));
            }
            for (const auto& s : per->DnsServerList) {
                io.Line("DnsServerList.IpAddress: " + Text(s.IpAddress));
                io.Line("DnsServerList.IpMask: " + Text(s.IpMask));
            }
        } catch (const EIpHlpError& e) {
            io.Error(e.what());
        }
    }
}

// The name is passed exactly as typed; AskText has already ended the command if it was empty.
void RunGetAdapterIndex(NetInfoIO& io) {
    io.Line("GetAdapterIndex");
    auto name = AskText(io, "Input the name of adapter");
    if (!name)
        return;
    io.Line("AdapterIndex: " + Num(GetAdapterIndex(*name)));
}

// Prints only the count the wrapper returns.
void RunGetUniDirAdapterInfo(NetInfoIO& io) {
    io.Line("GetUniDirectionalAdapterInfo");
    io.Line("Number of UniDirectional adapters: " + Num(GetUniDirectionalAdapterInfo()));
}

// Reads each adapter's hardware address through NetBIOS: list the LAN adapter numbers, reset each
// one, then ask for its status.
void RunGetMACaddress(NetInfoIO& io) {
    io.Line("GetMACaddress");
    std::vector<unsigned char> lanas;
    // Without the list of adapter numbers nothing further can be asked, so a failure prints the
    // error code in hex and ends the command.
    unsigned char err = NetbiosLanaEnum(lanas);
    if (err != kNrcGoodRet) {
        io.Line(Fmt("LanaEnum err=%2.2x", err));
        return;
    }
    // Adapters are reset one after another; any failing reset stops the command and skips all
    // adapters after it.
    for (size_t i = 0; i < lanas.size(); ++i) {
        // The reset comes before the status query of the same adapter.
        err = NetbiosReset(lanas[i]);
        if (err != kNrcGoodRet) {
            // The error line names the position in the list, in decimal, while the success line
            // names the adapter number in hex.
            io.Line(Fmt("Reset Lana %d err=%2.2x", static_cast<int>(i), err));
            return;
        }
        // The placeholder stays when the status call fails or returns fewer than six bytes, so
        // every reset adapter still gets one line.
        std::string mac;
        std::string text = "??:??:??:??:??:??";
        // Only the first six bytes are printed; any further bytes are ignored.
        if (NetbiosAdapterStatus(lanas[i], mac) == kNrcGoodRet && mac.size() >= 6) {
            const auto* b = reinterpret_cast<const unsigned char*>(mac.data());
            text = Fmt("%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x", b[0], b[1], b[2], b[3], b[4], b[5]);
        }
        // %x shows the adapter number in hex, so adapter 10 prints as "Lana a".
        io.Line(Fmt("Lana %x = %s", lanas[i], text.c_str()));
    }
}

// --- Managing Interfaces ----------------------------------------------------

void RunGetNumberOfInterfaces(NetInfoIO& io) {
    // Prints only the count the wrapper returns.
    io.Line("GetNumberOfInterfaces");
    io.Line("Number Of Interfaces: " + Num(GetNumberOfInterfaces()));
}

// An empty result prints only the caption.
void RunGetInterfaceInfo(NetInfoIO& io) {
    io.Line("GetInterfaceInfo");
    auto info = GetInterfaceInfo();
    if (!info)
        return;
    io.Line("Number of adapters: " + Num(info->Adapter.size()));
    // Adapters are numbered from 1 in the output, while Index is the system's own interface index.
    for (size_t i = 0; i < info->Adapter.size(); ++i) {
        io.Line("Adapter N " + Num(i + 1));
        io.Line(" Name: " + Text(info->Adapter[i].Name));
        io.Line(" Index: " + Num(info->Adapter[i].Index));
    }
}

// The prompt comes before the caption, so a cancelled command prints nothing at all.
void RunGetFriendlyIfIndex(NetInfoIO& io) {
    auto index = AskIndex(io, "Input interface index");
    if (!index)
        return;
    // The index passed is the converted value, so an input of -1 is asked about as 4294967295.
    io.Line("GetFriendlyIfIndex");
    io.Line("FriendlyIfIndex: " + Num(GetFriendlyIfIndex(*index)));
}

// The table is fetched unsorted, in the order the wrapper returns it.
void RunGetIfTable(NetInfoIO& io) {
    io.Line("GetIfTable");
    auto table = GetIfTable(false);
    if (!table)
        return;
    io.Line("Number of entries: " + Num(table->size()));
    // One width for the whole table, so every interface's speed lines up, even though each row
    // prints its own header.
    const int width = SpeedWidth(*table);
    for (const auto& r : *table)
        IfRowLines(io, r, width);
}

// The prompt comes before the caption, so cancelling prints nothing.
void RunGetIfEntry(NetInfoIO& io) {
    auto index = AskIndex(io, "Input interface index");
    if (!index)
        return;
    io.Line("GetIfEntry");
    // Only dwIndex is set before the call; the printed fields are whatever GetIfEntry leaves in
    // row.
    MIB_IFROW row;
    row.dwIndex = *index;
    // A failing call is expected to throw, since its result is not checked before printing.
    GetIfEntry(row);
    IfRowLines(io, row);
}

// Both answers are read before anything is changed; cancelling either leaves the interface as it
// was.
void RunSetIfEntry(NetInfoIO& io) {
    io.Line("SetIfEntry");
    auto index = AskIndex(io, "Input interface index");
    if (!index)
        return;
    auto status = AskInt(io, "Input interface admin status (0 - down, 1- up)");
    if (!status)
        return;
    // Only dwIndex and dwAdminStatus are set; -1 as status becomes 4294967295 through the cast.
    MIB_IFROW row;
    row.dwIndex = *index;
    // The prompt's 0 is the platform's "down" (2); 1 and 2 are taken as they are.
    row.dwAdminStatus = *status == 0 ? kIfAdminDown : static_cast<uint32_t>(*status);
    // SetIfEntry sees this partly filled row; the state shown afterwards comes from a separate
    // read.
    SetIfEntry(row);
    // A fresh row read back after the change shows the status as the system now reports it, not as
    // it was asked for.
    MIB_IFROW back;
    back.dwIndex = *index;
    GetIfEntry(back);
    IfRowLines(io, back);
}

// --- IP Addresses -------------------------------------------------------------

void RunGetIpAddrTable(NetInfoIO& io) {
    // An empty result prints only the caption.
    io.Line("GetIpAddrTable");
    auto table = GetIpAddrTable(false);
    if (!table)
        return;
    io.Line("NumEntries:" + Num(table->size()));
    io.Line("Adapter N            Addr            Mask       BCastAddr ReasmSize");
    // Widths 10 and 15 match the header above; a dotted address needs at most 15 characters.
    for (const auto& r : *table)
        io.Line(Fmt("%10u %15s %15s %15s %u", r.dwIndex, IpText(r.dwAddr).c_str(),
                    IpText(r.dwMask).c_str(), IpText(r.dwBCastAddr).c_str(), r.dwReasmSize));
}

// All three answers are checked before AddIPAddress is called, so a bad mask adds nothing.
void RunAddIPAddress(NetInfoIO& io) {
    io.Line("AddIPAddress");
    auto index = AskIndex(io, "Input adapter index");
    if (!index)
        return;
    auto addr = AskAddr(io, "Input new adapter IP address", "AddIPAddress");
    if (!addr)
        return;
    auto mask = AskAddr(io, "Input new adapter IP mask", "AddIPAddress");
    if (!mask)
        return;
    // Both are filled by AddIPAddress; the context printed is the number DeleteIPAddress asks for.
    uint32_t context = 0, instance = 0;
    // Address and mask are passed in network byte order, as inet_pton gave them.
    AddIPAddress(*addr, *mask, *index, context, instance);
    io.Line("NTEContext: " + Num(context));
    io.Line("NTEInstance: " + Num(instance));
}

// The success line follows only when DeleteIPAddress returns normally.
void RunDeleteIPAddress(NetInfoIO& io) {
    io.Line("DeleteIPAddress");
    // A context is a 32-bit value: accept it signed or unsigned.
    auto context = AskInt(io, "Input NTEContext", INT_MIN, UINT_MAX);
    if (!context)
        return;
    // Both -1 and 4294967295 reach DeleteIPAddress as 0xFFFFFFFF.
    DeleteIPAddress(static_cast<uint32_t>(*context));
    io.Line("Delete successful.");
}

// Unlike RunIpRenewAddress, this command accepts an empty adapter name.
void RunIpReleaseAddress(NetInfoIO& io) {
    io.Line("IpReleaseAddress");
    auto index = AskIndex(io, "Input adapter index");
    if (!index)
        return;
    // Only a cancelled answer ends the command here; no Cancelled call is made in that case.
    auto name = io.Ask("Input adapter name"); // an empty name is accepted
    if (!name)
        return;
    // The index and name travel together as one adapter record.
    IpReleaseAddress({*index, *name});
    io.Line("Release successful.");
}

// No caption and no success line are printed; only an exception reports a failure.
void RunIpRenewAddress(NetInfoIO& io) {
    auto index = AskIndex(io, "Input adapter index");
    if (!index)
        return;
    // AskText treats an empty name as cancelled, so renew always gets a name.
    auto name = AskText(io, "Input adapter name");
    if (!name)
        return;
    // Index and name go together as one adapter record, as in RunIpReleaseAddress.
    IpRenewAddress({*index, *name});
}

// --- Using the ARP ------------------------------------------------------------

void RunGetIpNetTable(NetInfoIO& io) {
    // The table is fetched unsorted.
    io.Line("GetIpNetTable");
    auto table = GetIpNetTable(false);
    if (!table)
        return;
    io.Line("NumEntries:" + Num(table->size()));
    for (const auto& r : *table) {
        io.Line("Adapter N " + Num(r.dwIndex));
        // Bytes are written in decimal with no separator, so bytes 0, 26 and 43 print as "02643".
        std::string phys;
        // Every byte of the stored hardware address is printed, however long it is.
        for (unsigned char b : r.bPhysAddr)
            phys += Num(static_cast<unsigned>(b));
        io.Line("Phys. address: " + phys);
        io.Line("Address: " + IpText(r.dwAddr) + " type: " + Num(r.dwType));
    }
}

// No caption is printed; the only output is the success line or an exception.
void RunCreateIpNetEntry(NetInfoIO& io) {
    auto addr = AskAddr(io, "Input adapter IP address", "CreateIpNetEntry");
    if (!addr)
        return;
    // The entry gets the hardware address the user names, on the interface
    // that reaches the address.
    auto hw = AskText(io, "Input physical address");
    if (!hw)
        return;
    // Every field the call needs is filled below: address, hardware address, interface and type.
    MIB_IPNETROW row;
    row.dwAddr = *addr;
    // The text is trimmed before parsing, so surrounding blanks are accepted.
    row.bPhysAddr = ParseHardwareAddress(Trim(*hw));
    // An empty result covers both unparsable text and an empty string; a single pair such as "AB"
    // is still accepted as one byte.
    if (row.bPhysAddr.empty())
        throw EIpHlpError("CreateIpNetEntry", kErrorInvalidParameter);
    // The interface is looked up only after both answers are valid, so bad input never triggers
    // the lookup.
    row.dwIndex = GetBestInterface(*addr);
    // The entry is always created as static.
    row.dwType = kIpNetTypeStatic;
    CreateIpNetEntry(row);
    io.Line("CreateIpNetEntry successful.");
}

// No caption is printed; the index is the one the user names, not a looked-up interface.
void RunDeleteIpNetEntry(NetInfoIO& io) {
    auto index = AskIndex(io, "Input adapter index");
    if (!index)
        return;
    auto addr = AskAddr(io, "Input adapter address", "DeleteIpNetEntry");
    if (!addr)
        return;
    // Only the interface and the address identify the entry; no hardware address is given.
    MIB_IPNETROW row;
    row.dwIndex = *index;
    row.dwAddr = *addr;
    DeleteIpNetEntry(row);
    io.Line("DeleteIpNetEntry successful.");
}

// No caption is printed; the index is taken as converted, so -1 means interface 4294967295.
void RunFlushIpNetTable(NetInfoIO& io) {
    auto index = AskIndex(io, "Input adapter index");
    if (!index)
        return;
    // Every entry of the interface goes, with no further question.
    FlushIpNetTable(*index);
    io.Line("FlushIpNetTable successful.");
}

// No address check here: text that is no address also becomes INADDR_NONE and is sent as such.
void RunSendARP(NetInfoIO& io) {
    // Cancelling goes on with an empty address.
    auto answer = io.Ask("Input destination IP");
    // Trimming happens only for an answer; a cancel gives an empty string, which ToAddr turns into
    // INADDR_NONE.
    uint32_t dest = ToAddr(answer ? Trim(*answer) : std::string());
    io.Line("SendARP");
    // A source address of 0 leaves the choice of source to SendARP.
    std::string mac = SendARP(dest, 0);
    std::string text;
    // Bytes are printed in upper-case hex pairs joined by '-', so 0x00, 0x1A, 0x2B give
    // "00-1A-2B"; an empty reply prints "MacAddr :" alone.
    for (size_t i = 0; i < mac.size(); ++i) {
        if (i)
            text += "-";
        text += Fmt("%02X", static_cast<unsigned char>(mac[i]));
    }
    io.Line("MacAddr :" + text);
}

// Shared by the create and delete commands; the caption is also the operation named by the error
// for an address that does not parse.
void ProxyArp(NetInfoIO& io, const char* caption, bool create) {
    io.Line(caption);
    // The prompts come in the order the table lists them: address, mask, then interface index.
    auto addr = AskAddr(io, "Input adapter IP address", caption);
    if (!addr)
        return;
    auto mask = AskAddr(io, "Input adapter IP mask", caption);
    if (!mask)
        return;
    // The entry belongs on the interface the user names.
    auto index = AskIndex(io, "Input interface index");
    if (!index)
        return;
    // No success line is printed; a failure can only show as an exception.
    if (create)
        CreateProxyArpEntry(*addr, *mask, *index);
    else
        DeleteProxyArpEntry(*addr, *mask, *index);
}

// Same prompts as the delete command; only the final call differs.
void RunCreateProxyArpEntry(NetInfoIO& io) {
    ProxyArp(io, "CreateProxyArpEntry", true);
}
void RunDeleteProxyArpEntry(NetInfoIO& io) {
    ProxyArp(io, "DeleteProxyArpEntry", false);
}

// --- IP and ICMP --------------------------------------------------------------

void RunGetIpStatistics(NetInfoIO& io) {
    // The caption is printed before the counters are read.
    io.Line("GetIpStatistics");
    IpStatsLines(io, GetIpStatistics());
}

// The record is read once, so incoming and outgoing counters come from the same call.
void RunGetIcmpStatistics(NetInfoIO& io) {
    io.Line("GetIcmpStatistics");
    MIB_ICMP s = GetIcmpStatistics();
    // Each block is headed by its direction and uses the same field list.
    io.Line(" InStats");
    IcmpStatsLines(io, s.icmpInStats);
    io.Line(" OutStats");
    IcmpStatsLines(io, s.icmpOutStats);
}

// The TTL is asked before the statistics are read, so a cancel reads nothing.
void RunSetIpStatistics(NetInfoIO& io) {
    io.Line("GetIpStatistics");
    auto ttl = AskInt(io, "Input new TTL");
    if (!ttl)
        return;
    // The counters are read fresh and written back, so every field but these two keeps its current
    // value.
    MIB_IPSTATS s = GetIpStatistics();
    // Only the TTL changes: forwarding stays as it is.
    s.dwForwarding = 0xFFFFFFFFu;
    // A negative TTL wraps through the cast: -1 becomes 4294967295.
    s.dwDefaultTTL = static_cast<uint32_t>(*ttl);
    io.Line("SetIpStatistics");
    SetIpStatistics(s);
}

// No success line; a failure shows only as an exception.
void RunSetIpTTL(NetInfoIO& io) {
    io.Line("SetIpTTL");
    auto ttl = AskInt(io, "Input new TTL");
    if (!ttl)
        return;
    // The same cast as RunSetIpStatistics, so -1 reaches the call as 4294967295.
    SetIpTTL(static_cast<uint32_t>(*ttl));
}

// --- Routing ------------------------------------------------------------------

void RunGetIpForwardTable(NetInfoIO& io) {
    // An empty result prints only the caption.
    io.Line("GetIpForwardTable");
    // Sorted, as the row numbers of the route actions count in this order.
    auto table = GetIpForwardTable(true);
    if (!table)
        return;
    io.Line(" dwNumEntries:" + Num(table->size()));
    io.Line("     Destination            Mask Policy         Gateway Interface       Age Metric");
    // After the age come the five metrics in order, all under the "Metric" heading.
    for (const auto& r : *table)
        io.Line(Fmt(" %15s %15s %6u %15s %9u %10u %2d %2d %2d %2d %2d",
                    IpText(r.dwForwardDest).c_str(), IpText(r.dwForwardMask).c_str(),
                    r.dwForwardPolicy, IpText(r.dwForwardNextHop).c_str(), r.dwForwardIfIndex,
                    r.dwForwardAge, r.dwForwardMetric1, r.dwForwardMetric2, r.dwForwardMetric3,
                    r.dwForwardMetric4, r.dwForwardMetric5));
}

// All four answers are read before the caption, so cancelling prints nothing.
void RunCreateIpForwardEntry(NetInfoIO& io) {
    auto dest = AskAddr(io, "Input destination address", "CreateIpForwardEntry");
    if (!dest)
        return;
    auto mask = AskAddr(io, "Input Mask", "CreateIpForwardEntry");
    if (!mask)
        return;
    auto hop = AskAddr(io, "Next Hop", "CreateIpForwardEntry");
    if (!hop)
        return;
    auto index = AskIndex(io, "Interface index");
    if (!index)
        return;
    // The caption appears only after every answer is valid.
    io.Line("CreateIpForwardEntry");
    // Every field of the row is set below; only address, mask, next hop and interface come from
    // the user.
    MIB_IPFORWARDROW row;
    row.dwForwardDest = *dest;
    row.dwForwardMask = *mask;
    row.dwForwardPolicy = 0;
    row.dwForwardNextHop = *hop;
    row.dwForwardIfIndex = *index;
    // Type and protocol are fixed values for every route created here.
    row.dwForwardType = 3;
    row.dwForwardProto = 2;
    row.dwForwardAge = 0;
    row.dwForwardNextHopAS = 0;
    row.dwForwardMetric1 = 1;
    // Metric 1 is 1; metrics 2 to 5 are all assigned -1 in the fields' own type.
    row.dwForwardMetric2 = row.dwForwardMetric3 = row.dwForwardMetric4 = row.dwForwardMetric5 = -1;
    CreateIpForwardEntry(row);
    io.Line("Success");
}

// Row n (1-based) of the sorted route table, or nullopt after the error.
std::optional<MIB_IPFORWARDROW> AskRouteRow(NetInfoIO& io) {
    // A cancelled answer ends without the error line; only a number outside the table gives one.
    auto n = AskInt(io, "Input Row # ");
    if (!n)
        return std::nullopt;
    // The table is read anew here, so n counts in the table as it is now, not as it was when last
    // listed.
    auto table = GetIpForwardTable(true);
    size_t count = table ? table->size() : 0;
    // With no table, count is 0 and every n is rejected; so *table is only read when it holds at
    // least n rows. For 3 rows, 0 and 4 are rejected and 1 picks the first.
    if (*n < 1 || static_cast<unsigned long long>(*n) > count) {
        io.Error("Invalid IP entry");
        return std::nullopt;
    }
    // Row 1 is index 0; the row is returned as a copy.
    return (*table)[static_cast<size_t>(*n - 1)];
}

// The row is removed exactly as it was read, with every field unchanged.
void RunDeleteIpForwardEntry(NetInfoIO& io) {
    auto row = AskRouteRow(io);
    if (!row)
        return;
    io.Line("DeleteIpForwardEntry");
    DeleteIpForwardEntry(*row);
    io.Line("Success");
}

// Only three fields of the chosen row change; destination, mask, next hop, interface and metrics
// stay as read.
void RunSetIpForwardEntry(NetInfoIO& io) {
    auto row = AskRouteRow(io);
    if (!row)
        return;
    // Protocol, policy and age are overwritten with fixed values before the row is written back.
    row->dwForwardProto = 3;
    row->dwForwardPolicy = 0;
    row->dwForwardAge = 1;
    io.Line("SetIpForwardEntry");
    SetIpForwardEntry(*row);
    io.Line("Success");
}

// The caption is printed before the prompt, unlike RunGetBestInterface.
void RunGetBestRoute(NetInfoIO& io) {
    io.Line("GetBestRoute");
    auto dest = AskAddr(io, "Input Destination Address", "GetBestRoute");
    if (!dest)
        return;
    // A source address of 0 leaves the choice of source to GetBestRoute.
    MIB_IPFORWARDROW r = GetBestRoute(*dest, 0);
    io.Line(" dwForwardDest:" + IpText(r.dwForwardDest));
    io.Line(" dwForwardMask:" + IpText(r.dwForwardMask));
    io.Line(" dwForwardPolicy:" + Num(r.dwForwardPolicy));
    io.Line(" dwForwardNextHop:" + IpText(r.dwForwardNextHop));
    io.Line(" dwForwardIfIndex:" + Num(r.dwForwardIfIndex));
    io.Line(" dwForwardType:" + Num(r.dwForwardType));
    io.Line(" dwForwardProto:" + Num(r.dwForwardProto));
    io.Line(" dwForwardAge:" + Num(r.dwForwardAge));
    io.Line(" dwForwardNextHopAS:" + Num(r.dwForwardNextHopAS));
    io.Line(" dwForwardMetric1:" + Num(r.dwForwardMetric1));
    io.Line(" dwForwardMetric2:" + Num(r.dwForwardMetric2));
    io.Line(" dwForwardMetric3:" + Num(r.dwForwardMetric3));
    io.Line(" dwForwardMetric4:" + Num(r.dwForwardMetric4));
    io.Line(" dwForwardMetric5:" + Num(r.dwForwardMetric5));
}

// The prompt comes before the caption, so cancelling prints nothing.
void RunGetBestInterface(NetInfoIO& io) {
    auto dest = AskAddr(io, "Input Destination Address", "GetBestInterface");
    if (!dest)
        return;
    io.Line("GetBestInterface");
    io.Line("BestIfIndex: " + Num(GetBestInterface(*dest)));
}

// Measures with at most kRttMaxHops hops; the result is printed only when the call reports
// success.
void RunGetRTTAndHopCount(NetInfoIO& io) {
    auto dest = AskAddr(io, "Input Destination Address", "GetRTTAndHopCount");
    if (!dest)
        return;
    io.Line("GetRTTAndHopCount");
    // Both start at 0 and are filled by the call.
    uint32_t hops = 0, rtt = 0;
    // A failed measurement is reported, not printed as a result.
    unsigned long error = kErrorHostUnreachable;
    // error keeps kErrorHostUnreachable unless the call stores its own code, so the thrown error
    // always names a code.
    if (!GetRTTAndHopCount(*dest, hops, kRttMaxHops, rtt, &error))
        throw EIpHlpError("GetRTTAndHopCount", error);
    io.Line("HopCount: " + Num(hops));
    io.Line("RTT: " + Num(rtt));
}

// --- TCP UDP Statistic --------------------------------------------------------

void RunGetTcpStatistics(NetInfoIO& io) {
    // Each TCP counter is printed on its own line, labelled with its field name.
    io.Line("GetTcpStatistics");
    MIB_TCPSTATS s = GetTcpStatistics();
    io.Line(" dwRtoAlgorithm:" + Num(s.dwRtoAlgorithm));
    io.Line(" dwRtoMin:" + Num(s.dwRtoMin));
    io.Line(" dwRtoMax:" + Num(s.dwRtoMax));
    io.Line(" dwMaxConn:" + Num(s.dwMaxConn));
    io.Line(" dwActiveOpens:" + Num(s.dwActiveOpens));
    io.Line(" dwPassiveOpens:" + Num(s.dwPassiveOpens));
    io.Line(" dwAttemptFails:" + Num(s.dwAttemptFails));
    io.Line(" dwEstabResets:" + Num(s.dwEstabResets));
    io.Line(" dwCurrEstab:" + Num(s.dwCurrEstab));
    io.Line(" dwInSegs:" + Num(s.dwInSegs));
    io.Line(" dwOutSegs:" + Num(s.dwOutSegs));
    io.Line(" dwRetransSegs:" + Num(s.dwRetransSegs));
    io.Line(" dwInErrs:" + Num(s.dwInErrs));
    io.Line(" dwOutRsts:" + Num(s.dwOutRsts));
    io.Line(" dwNumConns:" + Num(s.dwNumConns));
}

// Each UDP counter is printed on its own line, labelled with its field name.
void RunGetUdpStatistics(NetInfoIO& io) {
    io.Line("GetUdpStatistics");
    MIB_UDPSTATS s = GetUdpStatistics();
    io.Line(" dwInDatagrams:" + Num(s.dwInDatagrams));
    io.Line(" dwNoPorts:" + Num(s.dwNoPorts));
    io.Line(" dwInErrors:" + Num(s.dwInErrors));
    io.Line(" dwOutDatagrams:" + Num(s.dwOutDatagrams));
    io.Line(" dwNumAddrs:" + Num(s.dwNumAddrs));
}

// An empty result prints only the caption.
void RunGetTcpTable(NetInfoIO& io) {
    io.Line("GetTcpTable");
    // The same order as SetTcpEntry counts its rows in.
    auto table = GetTcpTable(true);
    if (!table)
        return;
    io.Line(" NumEntries: " + Num(table->size()));
    io.Line("   Local Address  Port  Remote Address  Port State");
    // The port columns show StoredPort, which on a little-endian host swaps the port's two bytes;
    // the state is the raw number.
    for (const auto& r : *table)
        io.Line(Fmt(" %15s %5u %15s %5u %5u", IpText(r.dwLocalAddr).c_str(),
                    StoredPort(r.dwLocalPort), IpText(r.dwRemoteAddr).c_str(),
                    StoredPort(r.dwRemotePort), r.dwState));
}

// Sorted as the TCP listing is; an empty result prints only the caption.
void RunGetUdpTable(NetInfoIO& io) {
    io.Line("GetUdpTable");
    auto table = GetUdpTable(true);
    if (!table)
        return;
    io.Line(" NumEntries: " + Num(table->size()));
    io.Line("   Local Address Port");
    for (const auto& r : *table)
        io.Line(Fmt(" %15s %5u", IpText(r.dwLocalAddr).c_str(), StoredPort(r.dwLocalPort)));
}

// No caption is printed until a row is found; a cancel or an out-of-range number ends with no
// output at all.
void RunSetTcpEntry(NetInfoIO& io) {
    auto n = AskInt(io, "Input Row # ");
    if (!n)
        return;
    // Read anew, sorted as RunGetTcpTable prints it, so n refers to the current list.
    auto table = GetTcpTable(true);
    size_t count = table ? table->size() : 0;
    // As in AskRouteRow, no table means count 0, so *table is read only when it holds at least n
    // rows.
    if (*n < 1 || static_cast<unsigned long long>(*n) > count)
        return;
    io.Line("SetTcpEntry");
    // Row 1 is index 0; the row is copied so that only its state changes.
    MIB_TCPROW row = (*table)[static_cast<size_t>(*n - 1)];
    // The delete-TCB state asks SetTcpEntry to end that connection; address and port fields stay
    // as read to name it.
    row.dwState = kTcpStateDeleteTcb;
    SetTcpEntry(row);
    io.Line("Success");
}

// --- Router -------------------------------------------------------------------

void RunEnableRouter(NetInfoIO& io) {
    // "Success" follows only when EnableRouter returns normally.
    io.Line("EnableRouter");
    EnableRouter();
    io.Line("Success");
}

// Prints the count UnenableRouter returns.
void RunUnenableRouter(NetInfoIO& io) {
    io.Line("UnEnableRouter");
    // The count comes straight from the call.
    io.Line(" Count: " + Num(UnenableRouter()));
}

} // namespace

// Builds the command table once, on first call, and returns the same object every time after that.
const std::vector<NetInfoCommand>& NetInfoCommands() {
    // Prompts used by several commands are shared as constants, so each one is spelled identically
    // in every entry that lists it.
    static const std::string kIfIndex = "Input interface index";
    static const std::string kAdapterIndex = "Input adapter index";
    static const std::string kDestination = "Input Destination Address";
    static const std::string kRow = "Input Row # ";
    static const std::string kTtl = "Input new TTL";
    // Each entry gives the command name, a second identifier, its group, its handler, the prompts
    // the handler asks in that order, and a help text. Entries with no prompts belong to handlers
    // that ask nothing.
    static const std::vector<NetInfoCommand> table{
        {"GetNetworkParams",
         "BtNetworkParams",
         "Network Configuration",
         RunGetNetworkParams,
         {},
         "Shows the host and domain names, the node type, the routing, proxy and DNS flags "
         "and the DNS servers."},
        {"GetAdaptersInfo",
         "BtGetAdaptersInfo",
         "Managing Network Adapters",
         RunGetAdaptersInfo,
         {},
         "Lists every adapter with its addresses and its own DNS servers."},
        {"GetAdapterIndex",
         "BtGetAdapterIndex",
         "Managing Network Adapters",
         RunGetAdapterIndex,
         {"Input the name of adapter"},
         "Shows the interface index of the adapter named."},
        {"GetUniDirAdapterInfo",
         "BtGetUniDirAdapterInfo",
         "Managing Network Adapters",
         RunGetUniDirAdapterInfo,
         {},
         "Counts the receive-only adapters."},
        {"GetMACaddress",
         "GetMACBt",
         "Managing Network Adapters",
         RunGetMACaddress,
         {},
         "Shows the hardware address of every adapter."},
        {"GetNumberOfInterfaces",
         "BtGetNumberOfInterfaces",
         "Managing Interfaces",
         RunGetNumberOfInterfaces,
         {},
         "Counts the interfaces."},
        {"GetInterfaceInfo",
         "BtGetInterfaceInfo",
         "Managing Interfaces",
         RunGetInterfaceInfo,
         {},
         "Lists the name and index of every adapter."},
        {"GetFriendlyIfIndex",
         "BtGetFriendlyIfIndex",
         "Managing Interfaces",
         RunGetFriendlyIfIndex,
         {kIfIndex},
         "Shows the short form of an interface index."},
        {"GetIfTable",
         "BtGetIfTable",
         "Managing Interfaces",
         RunGetIfTable,
         {},
         "Shows the row of every interface: index, type, MTU, speed and admin status."},
        {"GetIfEntry",
         "BtGetIfEntry",
         "Managing Interfaces",
         RunGetIfEntry,
         {kIfIndex},
         "Shows the row of one interface."},
        {"SetIfEntry",
         "BtSetIfEntry",
         "Managing Interfaces",
         RunSetIfEntry,
         {kIfIndex, "Input interface admin status (0 - down, 1- up)"},
         "Takes an interface down (0) or up (1) and shows its row."},
        {"GetIpAddrTable",
         "BGetIpAddrTable",
         "IP Addresses",
         RunGetIpAddrTable,
         {},
         "Lists every IPv4 address with its interface, mask and broadcast address."},
        {"AddIPAddress",
         "BtAddIPAddress",
         "IP Addresses",
         RunAddIPAddress,
         {kAdapterIndex, "Input new adapter IP address", "Input new adapter IP mask"},
         "Adds an IPv4 address to an adapter and shows its context number."},
        {"DeleteIPAddress",
         "BtDeleteIPAddress",
         "IP Addresses",
         RunDeleteIPAddress,
         {"Input NTEContext"},
         "Removes the address that AddIPAddress gave this context."},
        {"IpReleaseAddress",
         "BtIpReleaseAddress",
         "IP Addresses",
         RunIpReleaseAddress,
         {kAdapterIndex, "Input adapter name"},
         "Releases the DHCP lease of an adapter (the name may be empty)."},
        {"IpRenewAddress",
         "BtIpRenewAddress",
         "IP Addresses",
         RunIpRenewAddress,
         {kAdapterIndex, "Input adapter name"},
         "Renews the DHCP lease of an adapter."},
        {"GetIpNetTable",
         "BtGetIpNetTable",
         "Using the ARP",
         RunGetIpNetTable,
         {},
         "Lists the ARP table."},
        {"CreateIpNetEntry",
         "BtCreateIpNetEntry",
         "Using the ARP",
         RunCreateIpNetEntry,
         {"Input adapter IP address", "Input physical address"},
         "Adds a static ARP entry for the address, with the hardware address given "
         "(00-11-22-33-44-55), on the interface that reaches it."},
        {"DeleteIpNetEntry",
         "BtDeleteIpNetEntry",
         "Using the ARP",
         RunDeleteIpNetEntry,
         {kAdapterIndex, "Input adapter address"},
         "Removes an ARP entry."},
        {"FlushIpNetTable",
         "BtFlushIpNetTable",
         "Using the ARP",
         RunFlushIpNetTable,
         {kAdapterIndex},
         "Removes every ARP entry of an interface."},
        {"SendARP",
         "BtSendARP",
         "Using the ARP",
         RunSendARP,
         {"Input destination IP"},
         "Asks a neighbour for its hardware address."},
        {"CreateProxyArpEntry",
         "BtCreateProxyArpEntry",
         "Using the ARP",
         RunCreateProxyArpEntry,
         {"Input adapter IP address", "Input adapter IP mask", kIfIndex},
         "Answers ARP requests for the address on the interface."},
        {"DeleteProxyArpEntry",
         "BtDeleteProxyArpEntry",
         "Using the ARP",
         RunDeleteProxyArpEntry,
         {"Input adapter IP address", "Input adapter IP mask", kIfIndex},
         "Stops answering ARP requests for the address on the interface."},
        {"GetIpStatistics",
         "BtGetIpStatistics",
         "IP and ICMP",
         RunGetIpStatistics,
         {},
         "Shows the IPv4 counters."},
        {"GetIcmpStatistics",
         "BtGetIcmpStatistics",
         "IP and ICMP",
         RunGetIcmpStatistics,
         {},
         "Shows the ICMP counters, incoming and outgoing."},
        {"SetIpStatistics",
         "BtSetIpStatistics",
         "IP and ICMP",
         RunSetIpStatistics,
         {kTtl},
         "Sets the default time to live through the statistics record."},
        {"SetIpTTL",
         "BtSetIpTTL",
         "IP and ICMP",
         RunSetIpTTL,
         {kTtl},
         "Sets the default time to live."},
        {"GetIpForwardTable",
         "BtGetIpForwardTable",
         "Routing",
         RunGetIpForwardTable,
         {},
         "Lists the routes, sorted; the row numbers of the route operations count in this order."},
        {"CreateIpForwardEntry",
         "BtCreateIpForwardEntry",
         "Routing",
         RunCreateIpForwardEntry,
         {"Input destination address", "Input Mask", "Next Hop", "Interface index"},
         "Adds a route."},
        {"DeleteIpForwardEntry",
         "BtDeleteIpForwardEntry",
         "Routing",
         RunDeleteIpForwardEntry,
         {kRow},
         "Removes route number n of GetIpForwardTable."},
        {"SetIpForwardEntry",
         "BtSetIpForwardEntry",
         "Routing",
         RunSetIpForwardEntry,
         {kRow},
         "Writes route number n of GetIpForwardTable back as a static route."},
        {"GetBestRoute",
         "BtGetBestRoute",
         "Routing",
         RunGetBestRoute,
         {kDestination},
         "Shows the route the system takes to the address."},
        {"GetBestInterface",
         "BtGetBestInterface",
         "Routing",
         RunGetBestInterface,
         {kDestination},
         "Shows the interface the system sends to the address through."},
        {"GetRTTAndHopCount",
         "BtGetRTTAndHopCount",
         "Routing",
         RunGetRTTAndHopCount,
         {kDestination},
         "Measures the hops and the round trip to the address (15 hops at most)."},
        {"GetTcpStatistics",
         "BtGetTcpStatistics",
         "TCP UDP Statistic",
         RunGetTcpStatistics,
         {},
         "Shows the TCP counters."},
        {"GetUdpStatistics",
         "BtGetUdpStatistics",
         "TCP UDP Statistic",
         RunGetUdpStatistics,
         {},
         "Shows the UDP counters."},
        {"GetTcpTable",
         "BtGetTcpTable",
         "TCP UDP Statistic",
         RunGetTcpTable,
         {},
         "Lists the TCP connections; the ports as the window shows them (port 80 reads 20480)."},
        {"GetUdpTable",
         "BtGetUdpTable",
         "TCP UDP Statistic",
         RunGetUdpTable,
         {},
         "Lists the UDP endpoints; the ports as the window shows them (port 53 reads 13568)."},
        {"SetTcpEntry",
         "BtSetTcpEntry",
         "TCP UDP Statistic",
         RunSetTcpEntry,
         {kRow},
         "Ends TCP connection number n of GetTcpTable."},
        {"EnableRouter",
         "BtEnableRouter",
         "Router",
         RunEnableRouter,
         {},
         "Asks for IPv4 forwarding; the request stands until it is withdrawn."},
        {"UnenableRouter",
         "BtUnenableRouter",
         "Router",
         RunUnenableRouter,
         {},
         "Withdraws one request for IPv4 forwarding made by this program."},
    };
    // A function-local static is built once, even when the first calls come from several threads
    // at the same time.
    return table;
}

} // namespace qordex::diag
