// qordex-cli netinfo against the system's own view (iproute2, ss and
// /proc/net/snmp), on the machine for what only reads, and inside network
// namespaces made here for everything that changes the configuration.

#include "diag/IpHlpApi.h"
#include "platform/MessageLoop.h"
#include "support/NetNs.h"
#include "support/Process.h"

#include "support/TestData.h"
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

using namespace qordex::test;

namespace {

// Runs the netinfo subcommand of qordex-cli as a child process and compares what it prints with
// the system's own tools: ip -j for addresses, routes, links and neighbours, ss for sockets, and
// /proc/net/snmp for counters. The parsers turn both sides into sets or vectors of tuples, so
// order and spacing matter only where a printed row number is used later. Read-only tests run on
// the machine itself. NsFixture builds a namespace pair with a known link, two addresses, a
// gateway route and a static neighbour, so tests that add, delete or change configuration touch
// only that namespace. Cli runs the program inside a namespace when given one, and directly
// otherwise.
CommandResult Cli(const NetNs* ns, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BinPath("qordex-cli"), "netinfo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return qordex::test::Run(ns ? ns->Wrap(argv) : argv);
}

// QJsonDocument yields an empty array when the text is not JSON or is not an array. A failed
// command therefore gives no rows instead of an error.
QJsonArray JsonArray(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).array();
}

std::string Str(const QJsonValue& v) {
    return v.toString().toStdString();
}

// The format attribute lets the compiler check the arguments against the format string. vsnprintf
// cuts any output longer than 511 characters to fit buf.
std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string MaskOf(int prefix) {
    return qordex::diag::IpText(prefix == 0 ? 0 : htonl(~0u << (32 - prefix)));
}

// Address rows of GetIpAddrTable: (index, address, mask).
using AddrRow = std::tuple<int, std::string, std::string>;

std::set<AddrRow> CliAddrRows(const std::string& out) {
    std::set<AddrRow> rows;
    auto lines = SplitLines(out);
    for (size_t i = 3; i < lines.size(); ++i) {
        int index = 0;
        char addr[32], mask[32], bcast[32];
        unsigned reasm = 0;
        if (std::sscanf(lines[i].c_str(), "%d %31s %31s %31s %u", &index, addr, mask, bcast,
                        &reasm) == 5)
            rows.insert({index, addr, mask});
    }
    return rows;
}

// Builds the same rows from ip -j addr: every address of family inet on every link, keyed by the
// link's ifindex, with the prefix length turned into a mask by MaskOf. IPv6 entries are skipped.
std::set<AddrRow> IpAddrRows(const std::string& json) {
    std::set<AddrRow> rows;
    for (const auto& link : JsonArray(json)) {
        int index = link.toObject()["ifindex"].toInt();
        for (const auto& a : link.toObject()["addr_info"].toArray()) {
            auto o = a.toObject();
            if (Str(o["family"]) == "inet")
                rows.insert({index, Str(o["local"]), MaskOf(o["prefixlen"].toInt())});
        }
    }
    return rows;
}

// Maps each link name to its ifindex, from ip -j link run inside ns when one is given. Callers
// that use operator[] with a name absent here get 0, and IpRouteRows relies on that for routes
// without a device.
std::map<std::string, int> LinkIndexes(const NetNs* ns) {
    std::vector<std::string> argv = {"ip", "-j", "link"};
    auto r = qordex::test::Run(ns ? ns->Wrap(argv) : argv);
    std::map<std::string, int> out;
    for (const auto& l : JsonArray(r.out))
        out[Str(l.toObject()["ifname"])] = l.toObject()["ifindex"].toInt();
    return out;
}

// Route rows: (destination, mask, gateway, interface index).
using RouteRow = std::tuple<std::string, std::string, std::string, int>;

std::vector<RouteRow> CliRouteRows(const std::string& out) {
    std::vector<RouteRow> rows;
    auto lines = SplitLines(out);
    for (size_t i = 3; i < lines.size(); ++i) {
        char dst[32], mask[32], gw[32];
        int policy, index, age;
        if (std::sscanf(lines[i].c_str(), " %31s %31s %d %31s %d %d", dst, mask, &policy, gw,
                        &index, &age) == 6)
            rows.push_back({dst, mask, gw, index});
    }
    return rows;
}

std::set<RouteRow> IpRouteRows(const NetNs* ns) {
    std::vector<std::string> argv = {"ip", "-j", "-4", "route", "show", "table", "main"};
    auto r = qordex::test::Run(ns ? ns->Wrap(argv) : argv);
    auto links = LinkIndexes(ns);
    std::set<RouteRow> rows;
    for (const auto& v : JsonArray(r.out)) {
        auto o = v.toObject();
        std::string dst = Str(o["dst"]);
        int prefix = 32;
        if (dst == "default") {
            dst = "0.0.0.0";
            prefix = 0;
        } else if (auto slash = dst.find('/'); slash != std::string::npos) {
            prefix = std::stoi(dst.substr(slash + 1));
            dst.erase(slash);
        }
        std::string gw = o.contains("gateway") ? Str(o["gateway"]) : "0.0.0.0";
        rows.insert({dst, MaskOf(prefix), gw, links[Str(o["dev"])]});
    }
    return rows;
}

// TCP rows: (local, local port, remote, remote port, state).
using SockRow = std::tuple<std::string, int, std::string, int, int>;

// A port as the tables print it: in network byte order, read as a number.
int Stored(int port) {
    // On a little-endian host, 80 (0x0050) becomes 0x5000, which is 20480; on a big-endian host
    // htons leaves the number as it is.
    return htons(std::uint16_t(port));
}

// The rows of a printed TCP table, their ports back in host order.
std::vector<SockRow> CliTcpRows(const std::string& out) {
    std::vector<SockRow> rows;
    auto lines = SplitLines(out);
    for (size_t i = 3; i < lines.size(); ++i) {
        char local[32], remote[32];
        int lport, rport, state;
        // A row counts only when all five columns scan. The ports are swapped back with ntohs so
        // the rows can be compared with ss, which prints host order.
        if (std::sscanf(lines[i].c_str(), " %31s %d %31s %d %d", local, &lport, remote, &rport,
                        &state) == 5)
            rows.push_back({local, ntohs(std::uint16_t(lport)), remote,
                            ntohs(std::uint16_t(rport)), state});
    }
    return rows;
}

// Maps the state names ss prints to the numbers the CLI prints: 1 for CLOSE through 11 for
// TIME-WAIT. Any other name gives -1, which matches no CLI row.
int StateNumber(const std::string& ss) {
    static const std::map<std::string, int> states = {
        {"CLOSE", 1},   {"LISTEN", 2},     {"SYN-SENT", 3},   {"SYN-RECV", 4},
        {"ESTAB", 5},   {"FIN-WAIT-1", 6}, {"FIN-WAIT-2", 7}, {"CLOSE-WAIT", 8},
        {"CLOSING", 9}, {"LAST-ACK", 10},  {"TIME-WAIT", 11},
    };
    auto it = states.find(ss);
    return it == states.end() ? -1 : it->second;
}

void SplitEndpoint(const std::string& ep, std::string& addr, int& port) {
    auto colon = ep.rfind(':');
    addr = ep.substr(0, colon);
    std::string p = ep.substr(colon + 1);
    port = p == "*" ? 0 : std::stoi(p);
    if (addr == "*")
        addr = "0.0.0.0";
}

// Lists IPv4 TCP sockets in all states, listeners included, with numeric addresses and no header
// line. Lines with fewer than five fields are skipped.
std::set<SockRow> SsTcpRows(const NetNs* ns) {
    std::vector<std::string> argv = {"ss", "-4tanH"};
    auto r = qordex::test::Run(ns ? ns->Wrap(argv) : argv);
    std::set<SockRow> rows;
    for (const auto& line : SplitLines(r.out)) {
        std::istringstream in(line);
        std::string state, rq, sq, local, peer;
        if (!(in >> state >> rq >> sq >> local >> peer))
            continue;
        std::string la, ra;
        int lp, rp;
        SplitEndpoint(local, la, lp);
        SplitEndpoint(peer, ra, rp);
        rows.insert({la, lp, ra, rp, StateNumber(state)});
    }
    return rows;
}

// Sets up a namespace with a link d0 (address 02:00:00:00:00:11), two
// addresses on it, a route through a gateway and a static neighbour.  The
// link is one end of a veth pair whose other end, p0 (10.1.0.50), sits in a
// second namespace, so that address resolution has someone to answer.
class NsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        QORDEX_REQUIRE_NETNS(ns);
        QORDEX_REQUIRE_NETNS(peer);
        Sh("ip link add d0 address 02:00:00:00:00:11 type veth peer name p0 netns " + peer.Name() +
           " && ip link set d0 up && "
           "ip addr add 10.1.0.1/24 brd + dev d0 && ip addr add 10.1.0.2/24 dev d0 && "
           "ip route add 10.2.0.0/16 via 10.1.0.254 metric 5 && "
           "ip neigh add 10.1.0.9 lladdr 02:aa:bb:cc:dd:ee dev d0 nud permanent");
        auto r = peer.Exec("ip link set p0 up && ip addr add 10.1.0.50/24 dev p0");
        ASSERT_EQ(r.status, 0) << r.err;
        d0 = LinkIndexes(&ns)["d0"];
        ASSERT_GT(d0, 0);
    }
    // Runs a command inside ns and fails with the command and its error output when it exits
    // non-zero.
    void Sh(const std::string& cmd) {
        auto r = ns.Exec(cmd);
        ASSERT_EQ(r.status, 0) << cmd << ": " << r.err;
    }
    // Reads /proc/sys/net/ipv4/<name> as seen inside ns and keeps only the first line, without its
    // newline.
    std::string Sysctl(const std::string& name) {
        auto r = ns.Exec("cat /proc/sys/net/ipv4/" + name);
        return r.out.substr(0, r.out.find('\n'));
    }
    CommandResult C(const std::vector<std::string>& args) { return Cli(&ns, args); }

    NetNs ns;
    NetNs peer;
    // ifindex of d0 inside ns, set by SetUp.
    int d0 = 0;
};

} // namespace

// --- The machine's own view -----------------------------------------------------

TEST(NetInfoMachineTest, IpAddrTableListsTheAddressesOfIpAddr) {
    if (!HasProgram("ip"))
        GTEST_SKIP() << "iproute2 is not installed";
    // The CLI's table and ip's view are read back to back; an address that changed between the two
    // reads would make the sets differ.
    auto mine = Cli(nullptr, {"GetIpAddrTable"});
    auto theirs = qordex::test::Run({"ip", "-j", "-4", "addr"});
    ASSERT_EQ(mine.status, 0) << mine.err;
    auto lines = SplitLines(mine.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "GetIpAddrTable");
    EXPECT_EQ(lines[2], "Adapter N            Addr            Mask       BCastAddr ReasmSize");
    auto want = IpAddrRows(theirs.out);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(CliAddrRows(mine.out), want);
    // NumEntries must equal the number of IPv4 addresses ip reports, that is, the size of the set.
    EXPECT_EQ(lines[1], "NumEntries:" + std::to_string(want.size()));
}

TEST(NetInfoMachineTest, TcpAndUdpTablesShowOurSocketsWithTheirStoredPorts) {
    // Two sockets bound to the loopback address with port 0, so the kernel picks free ports, which
    // getsockname then reads back.
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(udp, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(tcp, 4), 0);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(tcp, reinterpret_cast<sockaddr*>(&sa), &len);
    int tcpPort = ntohs(sa.sin_port);
    len = sizeof sa;
    getsockname(udp, reinterpret_cast<sockaddr*>(&sa), &len);
    int udpPort = ntohs(sa.sin_port);

    // Both tables are taken while the sockets are open; the sockets are closed only afterwards.
    auto t = Cli(nullptr, {"GetTcpTable"});
    auto u = Cli(nullptr, {"GetUdpTable"});
    close(tcp);
    close(udp);
    ASSERT_EQ(t.status, 0) << t.err;
    auto tl = SplitLines(t.out);
    ASSERT_GE(tl.size(), 4u);
    EXPECT_EQ(tl[2], "   Local Address  Port  Remote Address  Port State");
    // The expected row as the CLI formats it: ports in network byte order through Stored, and
    // every column right-aligned to a fixed width.
    std::string row =
        Fmt(" %15s %5d %15s %5d %5d", "127.0.0.1", Stored(tcpPort), "0.0.0.0", 0, 2);
    EXPECT_NE(std::find(tl.begin(), tl.end(), row), tl.end()) << t.out;
    ASSERT_EQ(u.status, 0) << u.err;
    auto ul = SplitLines(u.out);
    ASSERT_GE(ul.size(), 4u);
    EXPECT_EQ(ul[2], "   Local Address Port");
    row = Fmt(" %15s %5d", "127.0.0.1", Stored(udpPort));
    EXPECT_NE(std::find(ul.begin(), ul.end(), row), ul.end()) << u.out;
}

TEST(NetInfoMachineTest, StatisticsMatchProcNetSnmp) {
    // /proc/net/snmp comes in pairs of lines, names then values, and both lines start with the
    // same section, such as Ip:. Each name is keyed with its section, so the Forwarding column of
    // the Ip pair becomes Ip:Forwarding.
    auto parse = [](const std::string& text) {
        std::map<std::string, long long> out;
        auto lines = SplitLines(text);
        for (size_t i = 0; i + 1 < lines.size(); i += 2) {
            std::istringstream n(lines[i]), v(lines[i + 1]);
            std::string section, s2, name;
            long long value;
            n >> section;
            v >> s2;
            while (n >> name && v >> value)
                out[section + name] = value;
        }
        return out;
    };
    // Snapshots are taken before and after the CLI runs. Counters that keep moving must fall
    // between the two, while settings such as forwarding and the default TTL must equal the later
    // one.
    auto before = parse(ReadFile("/proc/net/snmp"));
    auto ip = Cli(nullptr, {"GetIpStatistics"});
    auto tcp = Cli(nullptr, {"GetTcpStatistics"});
    auto icmp = Cli(nullptr, {"GetIcmpStatistics"});
    auto udp = Cli(nullptr, {"GetUdpStatistics"});
    auto after = parse(ReadFile("/proc/net/snmp"));
    ASSERT_EQ(ip.status, 0);
    // Checks that line i starts with label and returns the number after it; at() throws when the
    // output has fewer lines than expected.
    auto value = [](const std::vector<std::string>& lines, size_t i, const std::string& label) {
        EXPECT_EQ(lines.at(i).substr(0, label.size()), label);
        return std::stoll(lines.at(i).substr(label.size()));
    };
    auto il = SplitLines(ip.out);
    ASSERT_EQ(il.size(), 25u);
    EXPECT_EQ(value(il, 1, " dwForwarding: "), after["Ip:Forwarding"]);
    EXPECT_EQ(value(il, 3, " dwDefaultTTL: "), after["Ip:DefaultTTL"]);
    for (size_t i : {2, 4}) {
        long long v = value(il, i, " dwInReceives: ");
        EXPECT_GE(v, before["Ip:InReceives"]);
        EXPECT_LE(v, after["Ip:InReceives"]);
    }
    long long delivers = value(il, 10, " dwInDelivers: ");
    EXPECT_GE(delivers, before["Ip:InDelivers"]);
    EXPECT_LE(delivers, after["Ip:InDelivers"]);
    auto tl = SplitLines(tcp.out);
    ASSERT_EQ(tl.size(), 16u);
    EXPECT_EQ(value(tl, 2, " dwRtoMin:"), after["Tcp:RtoMin"]);
    EXPECT_EQ(value(tl, 4, " dwMaxConn:"), after["Tcp:MaxConn"]);
    long long opens = value(tl, 5, " dwActiveOpens:");
    EXPECT_GE(opens, before["Tcp:ActiveOpens"]);
    EXPECT_LE(opens, after["Tcp:ActiveOpens"]);
    auto cl = SplitLines(icmp.out);
    ASSERT_EQ(cl.size(), 29u);
    EXPECT_EQ(cl[1], " InStats");
    EXPECT_EQ(cl[15], " OutStats");
    long long echos = value(cl, 9, " dwEchos: ");
    EXPECT_GE(echos, before["Icmp:InEchos"]);
    EXPECT_LE(echos, after["Icmp:InEchos"]);
    auto ul = SplitLines(udp.out);
    ASSERT_EQ(ul.size(), 6u);
    const char* udpFields[][2] = {{" dwInDatagrams:", "Udp:InDatagrams"},
                                  {" dwNoPorts:", "Udp:NoPorts"},
                                  {" dwInErrors:", "Udp:InErrors"},
                                  {" dwOutDatagrams:", "Udp:OutDatagrams"}};
    for (size_t i = 0; i < 4; ++i) {
        long long v = value(ul, i + 1, udpFields[i][0]);
        EXPECT_GE(v, before[udpFields[i][1]]) << udpFields[i][0];
        EXPECT_LE(v, after[udpFields[i][1]]) << udpFields[i][0];
    }
}

TEST(NetInfoMachineTest, RouteTableMatchesIpRoute) {
    if (!HasProgram("ip"))
        GTEST_SKIP() << "iproute2 is not installed";
    auto mine = Cli(nullptr, {"GetIpForwardTable"});
    ASSERT_EQ(mine.status, 0) << mine.err;
    auto rows = CliRouteRows(mine.out);
    // Compared as sets, since the CLI's row order need not be ip's.
    EXPECT_EQ(std::set<RouteRow>(rows.begin(), rows.end()), IpRouteRows(nullptr));
}

// --- Inside a namespace -----------------------------------------------------------

TEST_F(NsFixture, TablesMatchIpAddrRouteAndNeigh) {
    auto a = C({"GetIpAddrTable"});
    ASSERT_EQ(a.status, 0) << a.err;
    auto addrs = CliAddrRows(a.out);
    EXPECT_EQ(addrs, IpAddrRows(ns.Exec("ip -j -4 addr").out));
    EXPECT_TRUE(addrs.count({d0, "10.1.0.2", "255.255.255.0"}));
    // The broadcast column carries the address's broadcast.
    EXPECT_NE(a.out.find(Fmt("%10d %15s %15s %15s %d", d0, "10.1.0.1", "255.255.255.0",
                             "10.1.0.255", 65535)),
              std::string::npos)
        << a.out;

    auto r = C({"GetIpForwardTable"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto routes = CliRouteRows(r.out);
    EXPECT_EQ(std::set<RouteRow>(routes.begin(), routes.end()), IpRouteRows(&ns));
    EXPECT_NE(r.out.find(Fmt(" %15s %15s %6d %15s %9d %10d %2d %2d %2d %2d %2d", "10.2.0.0",
                             "255.255.0.0", 0, "10.1.0.254", d0, 0, 5, -1, -1, -1, -1)),
              std::string::npos)
        << r.out;

    auto n = C({"GetIpNetTable"});
    ASSERT_EQ(n.status, 0) << n.err;
    auto neigh = JsonArray(ns.Exec("ip -j -4 neigh").out);
    // SetUp's permanent neighbour is the only IPv4 entry, so the CLI's table must hold exactly
    // one.
    ASSERT_EQ(neigh.size(), 1);
    EXPECT_EQ(Str(neigh[0].toObject()["dst"]), "10.1.0.9");
    // The physical address is each byte of 02:aa:bb:cc:dd:ee in decimal, run together: 2, 170,
    // 187, 204, 221, 238. ArpTypesFollowTheNeighbourStates builds it the same way. Type 4 is what
    // a permanent entry reads as.
    EXPECT_EQ(SplitLines(n.out), (std::vector<std::string>{"GetIpNetTable", "NumEntries:1",
                                                           "Adapter N " + std::to_string(d0),
                                                           "Phys. address: 2170187204221238",
                                                           "Address: 10.1.0.9 type: 4"}));
}

TEST_F(NsFixture, TcpAndUdpTablesMatchSs) {
    if (!HasProgram("ss") || !HasProgram("python3"))
        GTEST_SKIP() << "needs ss and python3";
    // One listener (on port 80) and one connection to it: three TCP rows;
    // one UDP socket.
    Background peer(
        ns.Wrap({"python3", "-c",
                 "import socket,sys,time\n"
                 "l=socket.socket(); l.bind(('127.0.0.1',80)); l.listen(1)\n"
                 "c=socket.create_connection(l.getsockname()); a,_=l.accept()\n"
                 "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); u.bind(('127.0.0.1',0))\n"
                 "print('ready',flush=True); time.sleep(30)\n"}));
    // Polls up to 500 times at 10 ms, about five seconds, for the script's ready line, so that the
    // sockets exist before the table is read.
    for (int i = 0; i < 500 && peer.Output().find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(peer.Output().find("ready"), std::string::npos);

    auto t = C({"GetTcpTable"});
    ASSERT_EQ(t.status, 0) << t.err;
    auto rows = CliTcpRows(t.out);
    // The listener, the connecting socket and the accepted one; the UDP socket belongs to the
    // other table.
    ASSERT_EQ(rows.size(), 3u) << t.out;
    // Three header lines and three rows.
    EXPECT_EQ(SplitLines(t.out).size(), 6u);
    EXPECT_EQ(SplitLines(t.out)[1], " NumEntries: 3");
    EXPECT_EQ(std::set<SockRow>(rows.begin(), rows.end()), SsTcpRows(&ns));
    // As the window shows it: port 80 in network byte order reads 20480.
    const auto tl = SplitLines(t.out);
    const std::string port80 = Fmt(" %15s %5d %15s %5d %5d", "127.0.0.1", 20480, "0.0.0.0", 0, 2);
    EXPECT_NE(std::find(tl.begin(), tl.end(), port80), tl.end()) << t.out;
    const auto help = C({"GetTcpTable", "--help"});
    // The command's help text must explain this byte order to the user.
    EXPECT_NE(help.out.find("port 80 reads 20480"), std::string::npos) << help.out;

    auto u = C({"GetUdpTable"});
    ASSERT_EQ(u.status, 0) << u.err;
    // The UDP socket's port was picked by the kernel, so the expected line is built from ss's view
    // of it.
    auto ss = SplitLines(ns.Exec("ss -4uanH").out);
    ASSERT_EQ(ss.size(), 1u);
    std::istringstream in(ss[0]);
    std::string state, rq, sq, local;
    in >> state >> rq >> sq >> local;
    std::string addr;
    int port;
    SplitEndpoint(local, addr, port);
    EXPECT_EQ(SplitLines(u.out),
              (std::vector<std::string>{"GetUdpTable", " NumEntries: 1", "   Local Address Port",
                                        Fmt(" %15s %5d", addr.c_str(), Stored(port))}));

    // Row n of the same order; killing a connection is not offered by Linux.
    auto s = C({"SetTcpEntry", "1"});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.out, "SetTcpEntry\n");
    EXPECT_EQ(s.err, "Function SetTcpEntry is not supported by the operating system.\n");
    // Row 4 is past the three rows; for that row the CLI exits 0 and prints nothing.
    s = C({"SetTcpEntry", "4"});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, "");
}

TEST_F(NsFixture, AddAndDeleteAnAddress) {
    auto r = C({"AddIPAddress", std::to_string(d0), "10.3.0.1", "255.255.255.0"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "AddIPAddress");
    EXPECT_EQ(lines[2], "NTEInstance: " + std::to_string(d0));
    EXPECT_TRUE(IpAddrRows(ns.Exec("ip -j -4 addr").out).count({d0, "10.3.0.1", "255.255.255.0"}));
    std::string context = lines[1].substr(std::string("NTEContext: ").size());
    // The new address gets the broadcast of its /24, which is 10.3.0.255.
    EXPECT_NE(ns.Exec("ip -j -4 addr show dev d0").out.find("\"broadcast\":\"10.3.0.255\""),
              std::string::npos);

    // The same address again is refused by the system.
    auto again = C({"AddIPAddress", std::to_string(d0), "10.3.0.1", "255.255.255.0"});
    EXPECT_EQ(again.status, 1);
    // A mask with holes is no mask.
    auto bad = C({"AddIPAddress", std::to_string(d0), "10.3.1.1", "255.0.255.0"});
    EXPECT_EQ(bad.err, "Function AddIPAddress. Invalid parameter\n");

    // Deleting by context removes the address. A second delete with the same context finds nothing
    // and is refused as an invalid parameter.
    r = C({"DeleteIPAddress", context});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "DeleteIPAddress\nDelete successful.\n");
    EXPECT_FALSE(IpAddrRows(ns.Exec("ip -j -4 addr").out).count({d0, "10.3.0.1", "255.255.255.0"}));
    r = C({"DeleteIPAddress", context});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Function DeleteIPAddress. Invalid parameter\n");
}

TEST_F(NsFixture, AMalformedMaskChangesNothing) {
    auto before = IpAddrRows(ns.Exec("ip -j -4 addr").out);
    // The mask ends in the letter O, not a zero, so it does not parse. The name line still goes to
    // stdout, the error goes to stderr, and no address is added.
    auto r = C({"AddIPAddress", std::to_string(d0), "10.3.0.1", "255.255.255.O"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "AddIPAddress\n");
    EXPECT_EQ(r.err, "Function AddIPAddress. Invalid parameter\n");
    EXPECT_EQ(IpAddrRows(ns.Exec("ip -j -4 addr").out), before);

    auto routes = IpRouteRows(&ns);
    // The mask ends in a dot with an empty last part. This command prints nothing on stdout before
    // refusing, unlike AddIPAddress.
    r = C({"CreateIpForwardEntry", "10.4.0.0", "255.255.0.", "10.1.0.254", std::to_string(d0)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Function CreateIpForwardEntry. Invalid parameter\n");
    EXPECT_EQ(IpRouteRows(&ns), routes);
}

TEST_F(NsFixture, CreateSetAndDeleteARoute) {
    auto r =
        C({"CreateIpForwardEntry", "10.4.0.0", "255.255.0.0", "10.1.0.254", std::to_string(d0)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "CreateIpForwardEntry\nSuccess\n");
    RouteRow want{"10.4.0.0", "255.255.0.0", "10.1.0.254", d0};
    ASSERT_TRUE(IpRouteRows(&ns).count(want));

    auto rows = CliRouteRows(C({"GetIpForwardTable"}).out);
    auto it = std::find(rows.begin(), rows.end(), want);
    ASSERT_NE(it, rows.end());
    // The row number is the 1-based position in the printed table.
    std::string n = std::to_string(it - rows.begin() + 1);

    r = C({"SetIpForwardEntry", n});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "SetIpForwardEntry\nSuccess\n");
    auto shown = JsonArray(ns.Exec("ip -j route show 10.4.0.0/16").out);
    ASSERT_EQ(shown.size(), 1);
    // Writing the row back leaves the route in place, with protocol static.
    EXPECT_EQ(Str(shown[0].toObject()["protocol"]), "static");

    r = C({"DeleteIpForwardEntry", n});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "DeleteIpForwardEntry\nSuccess\n");
    EXPECT_FALSE(IpRouteRows(&ns).count(want));

    // Rows outside the table.
    for (const std::string& bad : {std::string("0"), std::to_string(rows.size())}) {
        r = C({"DeleteIpForwardEntry", bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Invalid IP entry\n");
    }
}

// The row has no place for a route's preferred source or its kind: writing
// the row back keeps the source, and a blackhole in the table can be deleted.
TEST_F(NsFixture, RouteRowsKeepTheSourceAndKindOfTheirRoute) {
    // One route with a preferred source and a metric, and one blackhole without a device.
    Sh("ip route add 10.7.0.0/16 dev d0 src 10.1.0.2 metric 7 && "
       "ip route add blackhole 10.9.0.0/16");
    auto rowOf = [&](const RouteRow& want) {
        auto rows = CliRouteRows(C({"GetIpForwardTable"}).out);
        auto it = std::find(rows.begin(), rows.end(), want);
        return it == rows.end() ? std::string() : std::to_string(it - rows.begin() + 1);
    };
    std::string n = rowOf({"10.7.0.0", "255.255.0.0", "0.0.0.0", d0});
    ASSERT_NE(n, "");
    auto r = C({"SetIpForwardEntry", n});
    ASSERT_EQ(r.status, 0) << r.err;
    auto shown = JsonArray(ns.Exec("ip -j route show 10.7.0.0/16").out);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(Str(shown[0].toObject()["protocol"]), "static");
    EXPECT_EQ(Str(shown[0].toObject()["prefsrc"]), "10.1.0.2");
    EXPECT_EQ(shown[0].toObject()["metric"].toInt(), 7);

    // A blackhole has no device, so its row carries interface 0, the value IpRouteRows also gives
    // it.
    n = rowOf({"10.9.0.0", "255.255.0.0", "0.0.0.0", 0});
    ASSERT_NE(n, "");
    r = C({"DeleteIpForwardEntry", n});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "DeleteIpForwardEntry\nSuccess\n");
    EXPECT_EQ(JsonArray(ns.Exec("ip -j route show 10.9.0.0/16").out).size(), 0);
}

TEST_F(NsFixture, BestRouteAndInterfaceFollowTheKernel) {
    auto r = C({"GetBestRoute", "10.2.3.4"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[1], " dwForwardDest:10.2.0.0");
    EXPECT_EQ(lines[2], " dwForwardMask:255.255.0.0");
    EXPECT_EQ(lines[4], " dwForwardNextHop:10.1.0.254");
    EXPECT_EQ(lines[5], " dwForwardIfIndex:" + std::to_string(d0));
    EXPECT_EQ(lines[6], " dwForwardType:4");
    EXPECT_EQ(lines[10], " dwForwardMetric1:5");
    EXPECT_EQ(lines[14], " dwForwardMetric5:-1");
    auto b = C({"GetBestInterface", "10.1.0.77"});
    EXPECT_EQ(b.out, "GetBestInterface\nBestIfIndex: " + std::to_string(d0) + "\n");
    b = C({"GetBestInterface", "192.0.2.1"}); // no default route in here
    EXPECT_EQ(b.status, 1);

    // Type and origin as the system names them: a route through a gateway
    // is indirect, the link's own subnet direct; routes the kernel made are
    // local, those an administrator or a boot script made are management.
    const std::map<std::string, int> protocols = {
        {"kernel", 2}, {"boot", 3}, {"static", 3}, {"dhcp", 3}};
    struct Case {
        const char* dest;
        const char* route;
        int type;
    } cases[] = {{"10.2.3.4", "10.2.0.0/16", 4}, {"10.1.0.77", "10.1.0.0/24", 3}};
    for (const auto& c : cases) {
        auto shown = JsonArray(ns.Exec(std::string("ip -j route show ") + c.route).out);
        ASSERT_EQ(shown.size(), 1) << c.route;
        // ip leaves out the protocol of routes made at boot, its default.
        std::string proto = Str(shown[0].toObject()["protocol"]);
        if (proto.empty())
            proto = "boot";
        ASSERT_TRUE(protocols.count(proto)) << proto;
        auto best = SplitLines(C({"GetBestRoute", c.dest}).out);
        ASSERT_EQ(best.size(), 15u) << c.dest;
        EXPECT_EQ(best[6], " dwForwardType:" + std::to_string(c.type)) << c.dest;
        EXPECT_EQ(best[7], " dwForwardProto:" + std::to_string(protocols.at(proto))) << c.dest;
    }
}

TEST_F(NsFixture, ArpEntriesUseWhatTheUserGave) {
    // The hardware address is given with dashes and in lower case; ip must show it with colons, on
    // d0.
    auto r = C({"CreateIpNetEntry", "10.1.0.20", "02-12-34-56-78-9a"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "CreateIpNetEntry successful.\n");
    auto shown = JsonArray(ns.Exec("ip -j -4 neigh show 10.1.0.20").out);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(Str(shown[0].toObject()["lladdr"]), "02:12:34:56:78:9a");
    EXPECT_EQ(Str(shown[0].toObject()["dev"]), "d0");

    auto s = C({"SendARP", "10.1.0.20"});
    // SendARP answers from the entry just made and prints the address with dashes, in upper case.
    EXPECT_EQ(s.out, "SendARP\nMacAddr :02-12-34-56-78-9A\n");
    s = C({"SendARP", "10.1.0.1"}); // our own address: our link's address
    EXPECT_EQ(s.out, "SendARP\nMacAddr :02-00-00-00-00-11\n");
    // A real neighbour answers the kernel's probe.
    auto link = JsonArray(peer.Exec("ip -j link show p0").out);
    ASSERT_EQ(link.size(), 1);
    // p0's link address is not fixed by SetUp, so it is read from the peer namespace and rewritten
    // in SendARP's style, colons to dashes and upper case.
    std::string mac = Str(link[0].toObject()["address"]);
    for (auto& ch : mac)
        ch = ch == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    s = C({"SendARP", "10.1.0.50"});
    EXPECT_EQ(s.out, "SendARP\nMacAddr :" + mac + "\n") << s.err;
    // Nobody there: the failure is reported.
    s = C({"SendARP", "10.1.0.60"});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.out, "SendARP\n");

    r = C({"DeleteIpNetEntry", std::to_string(d0), "10.1.0.20"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "DeleteIpNetEntry successful.\n");
    EXPECT_EQ(JsonArray(ns.Exec("ip -j -4 neigh show 10.1.0.20").out).size(), 0);

    // Flushing d0's table also removes SetUp's permanent neighbour, as the empty listing from ip
    // shows.
    r = C({"FlushIpNetTable", std::to_string(d0)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "FlushIpNetTable successful.\n");
    EXPECT_EQ(JsonArray(ns.Exec("ip -j -4 neigh show dev d0").out).size(), 0);
    // Now the table is empty: the layer's "no data" error.
    r = C({"GetIpNetTable"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "GetIpNetTable\n");
    EXPECT_EQ(r.err, "Function GetIpNetTable. No adapter information exists for the local "
                     "computer.\n");
    r = C({"CreateIpNetEntry", "10.1.0.21", "zz"});
    EXPECT_EQ(r.err, "Function CreateIpNetEntry. Invalid parameter\n");
}

TEST_F(NsFixture, ProxyArpOnTheNamedInterface) {
    // A bridge adds a second interface, so the proxy entry can be seen to land on the named one
    // and not on d0.
    Sh("ip link add d1 type bridge && ip link set d1 up");
    int d1 = LinkIndexes(&ns)["d1"];
    auto r = C({"CreateProxyArpEntry", "10.1.0.77", "255.255.255.255", std::to_string(d1)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "CreateProxyArpEntry\n");
    auto shown = JsonArray(ns.Exec("ip -j neigh show proxy").out);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(Str(shown[0].toObject()["dst"]), "10.1.0.77");
    EXPECT_EQ(Str(shown[0].toObject()["dev"]), "d1");
    r = C({"DeleteProxyArpEntry", "10.1.0.77", "255.255.255.255", std::to_string(d1)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(JsonArray(ns.Exec("ip -j neigh show proxy").out).size(), 0);
    r = C({"CreateProxyArpEntry", "10.1.0.0", "255.255.255.0", std::to_string(d1)});
    EXPECT_EQ(r.err, "Function CreateProxyArpEntry is not supported by the operating system.\n");
}

TEST_F(NsFixture, InterfacesAndTheirAdminStatus) {
    // v0 and its peer v1 stay down, so v0's admin column reads 2.
    Sh("ip link add v0 type veth peer name v1");
    auto links = LinkIndexes(&ns);
    // A veth link runs at 10 Gbit/s: above 2^31, printed whole, and the
    // speed column is widened to hold it.
    auto r = C({"GetIfEntry", std::to_string(links["v0"])});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SplitLines(r.out),
              (std::vector<std::string>{
                  "GetIfEntry", "     Index Type   Mtu       Speed Admin",
                  Fmt("%10d %4d %5d %10llu %5d", links["v0"], 6, 1500, 10000000000ULL, 2),
                  " Description: v0"}));

    // Argument 0 takes d0 down: the printed row shows admin 2, and ip no longer lists the UP flag.
    // Argument 1 brings it back, printed as 1.
    r = C({"SetIfEntry", std::to_string(d0), "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SplitLines(r.out)[2], Fmt("%10d %4d %5d %10llu %5d", d0, 6, 1500, 10000000000ULL, 2));
    auto flags = ns.Exec("ip -j link show d0").out;
    EXPECT_EQ(flags.find("\"UP\""), std::string::npos) << flags;
    r = C({"SetIfEntry", std::to_string(d0), "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SplitLines(r.out)[2], Fmt("%10d %4d %5d %10llu %5d", d0, 6, 1500, 10000000000ULL, 1));

    auto t = C({"GetIfTable"});
    ASSERT_EQ(t.status, 0);
    const auto tl = SplitLines(t.out);
    EXPECT_EQ(tl[1], "Number of entries: " + std::to_string(links.size()));
    // Every column lines up: the loopback's speed (0) is as wide as v0's.
    for (std::size_t i = 2; i + 1 < tl.size(); i += 3) {
        EXPECT_EQ(tl[i], "     Index Type   Mtu       Speed Admin") << t.out;
        EXPECT_EQ(tl[i + 1].size(), tl[i].size()) << tl[i + 1];
    }
    auto n = C({"GetNumberOfInterfaces"});
    EXPECT_EQ(n.out, "GetNumberOfInterfaces\nNumber Of Interfaces: " +
                         std::to_string(links.size()) + "\n");
    // Looks d0 up by its name.
    auto i = C({"GetAdapterIndex", "d0"});
    EXPECT_EQ(i.out, "GetAdapterIndex\nAdapterIndex: " + std::to_string(d0) + "\n");
    auto m = C({"GetMACaddress"});
    // GetMACaddress prints the index in hexadecimal (%x), followed by the fixed address SetUp gave
    // d0.
    EXPECT_NE(m.out.find(Fmt("Lana %x = 02:00:00:00:00:11\n", d0)), std::string::npos) << m.out;
}

TEST_F(NsFixture, IpSettingsLeaveForwardingAlone) {
    // Forwarding is switched on first, so SetIpStatistics, which sets the default TTL, can be seen
    // to leave it on; it is then switched off to see it left off.
    Sh("echo 1 > /proc/sys/net/ipv4/ip_forward");
    auto r = C({"SetIpStatistics", "33"});
    ASSERT_EQ(r.status, 0) << r.err;
    // SetIpStatistics reads the current settings first, hence both names in the output.
    EXPECT_EQ(r.out, "GetIpStatistics\nSetIpStatistics\n");
    EXPECT_EQ(Sysctl("ip_default_ttl"), "33");
    EXPECT_EQ(Sysctl("ip_forward"), "1");
    Sh("echo 0 > /proc/sys/net/ipv4/ip_forward");
    r = C({"SetIpStatistics", "34"});
    EXPECT_EQ(Sysctl("ip_forward"), "0");
    r = C({"SetIpTTL", "77"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Sysctl("ip_default_ttl"), "77");
    // A TTL must fit in 8 bits. 300 is refused, and the earlier 77 stays.
    r = C({"SetIpTTL", "300"});
    EXPECT_EQ(r.err, "Function SetIpTTL. Invalid parameter\n");
    EXPECT_EQ(Sysctl("ip_default_ttl"), "77");
    r = C({"SetIpTTL", "x1"});
    // A value that is not a number is refused before any call, with its own message.
    EXPECT_EQ(r.err, "'x1' is not a valid integer value\n");

    // The router requests count; the last one withdrawn restores forwarding.
    int rc = ns.RunInside([] {
        using namespace qordex::diag;
        // Runs inside ns, where forwarding is off from above. Each non-zero return names the step
        // that failed, and 0 means every step passed.
        auto fwd = [] { return ReadFile("/proc/sys/net/ipv4/ip_forward"); };
        // Two requests switch forwarding on. Each UnenableRouter withdraws one and returns how
        // many remain, 1 then 0, and only the last turns forwarding off.
        EnableRouter();
        EnableRouter();
        if (fwd() != "1\n")
            return 1;
        if (UnenableRouter() != 1 || fwd() != "1\n")
            return 2;
        if (UnenableRouter() != 0 || fwd() != "0\n")
            return 3;
        // A withdrawal with none left must throw EIpHlpError with the parameter error text instead
        // of succeeding.
        try {
            UnenableRouter();
            return 4;
        } catch (const EIpHlpError& e) {
            return std::string(e.what()) == "System Error.  Code: 87.  The parameter is incorrect."
                       ? 0
                       : 5;
        }
    });
    EXPECT_EQ(rc, 0);
}

// The command line's request to forward is its own: it stands while the
// command runs, and every way of ending it withdraws it, as closing the
// window does.
TEST_F(NsFixture, CommandLineRouterRequestLastsUntilItIsInterrupted) {
    // Each signal gets a fresh command: ip_forward must be 0 before, 1 while the command runs, and
    // 0 again once the signal ends it with exit status 0.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        ASSERT_EQ(Sysctl("ip_forward"), "0");
        Background p(ns.Wrap({BinPath("qordex-cli"), "netinfo", "EnableRouter"}));
        // The Success line shows the request is in place before forwarding is read.
        ASSERT_TRUE(
            qordex::PumpUntil([&] { return p.Output() == "EnableRouter\nSuccess\n"; }, 20000))
            << p.Output();
        EXPECT_EQ(Sysctl("ip_forward"), "1");
        EXPECT_TRUE(p.Running()) << "the request holds while the command runs";
        ASSERT_TRUE(p.Signal(sig));
        EXPECT_EQ(p.Wait(20000), 0) << "signal " << sig;
        EXPECT_EQ(Sysctl("ip_forward"), "0") << "withdrawn on signal " << sig;
    }
    // Forwarding that was on before stays on.
    Sh("echo 1 > /proc/sys/net/ipv4/ip_forward");
    // With forwarding already on, ending the command must leave it on.
    Background p(ns.Wrap({BinPath("qordex-cli"), "netinfo", "EnableRouter"}));
    ASSERT_TRUE(qordex::PumpUntil([&] { return p.Output() == "EnableRouter\nSuccess\n"; }, 20000));
    ASSERT_TRUE(p.Signal(SIGINT));
    EXPECT_EQ(p.Wait(20000), 0);
    EXPECT_EQ(Sysctl("ip_forward"), "1");
}

TEST_F(NsFixture, DnsServersFromTheResolverConfiguration) {
    // `ip netns exec` shows /etc/netns/NAME/resolv.conf as /etc/resolv.conf.
    std::string dir = "/etc/netns/" + ns.Name();
    ASSERT_EQ(qordex::test::Run({"mkdir", "-p", dir}).status, 0);
    // Removes the per-namespace resolver directory when the test leaves, even through a failed
    // ASSERT, which returns early.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { qordex::test::Run({"rm", "-rf", dir}); }
    } cleanup{dir};
    {
        // The stream is closed at the end of the block, so the file is complete before the CLI
        // reads it.
        std::ofstream f(dir + "/resolv.conf");
        f << "search t.example\nnameserver 10.53.0.1\nnameserver 10.53.0.2\n";
    }
    auto r = C({"GetNetworkParams"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = SplitLines(r.out);
    // Two nameserver lines make 14 lines; with the single server below there are 12.
    ASSERT_EQ(lines.size(), 14u) << r.out;
    EXPECT_EQ(lines[2], "DomainName:t.example");
    // The first nameserver is the current one.
    EXPECT_EQ(lines[8], "CurrentDnsServer Address:10.53.0.1");
    EXPECT_EQ(lines[10], "DnsServer Address:10.53.0.1");
    EXPECT_EQ(lines[12], "DnsServer Address:10.53.0.2");

    auto a = C({"GetAdaptersInfo"});
    ASSERT_EQ(a.status, 0) << a.err;
    std::vector<std::string> dns;
    for (const auto& l : SplitLines(a.out))
        if (l.rfind("DnsServerList.IpAddress: ", 0) == 0)
            dns.push_back(l);
    // Every DnsServerList line in the adapter output, in order, must be one of the two configured
    // servers.
    EXPECT_EQ(dns, (std::vector<std::string>{"DnsServerList.IpAddress: 10.53.0.1",
                                             "DnsServerList.IpAddress: 10.53.0.2"}));
    auto al = SplitLines(a.out);
    ASSERT_GE(al.size(), 13u);
    EXPECT_EQ(al[1], "AdapterName: d0");
    EXPECT_EQ(al[6], "CurrentIpAddress.IpAddress:10.1.0.1");
    EXPECT_EQ(al[8], "-----------");
    EXPECT_EQ(al[9], "IpAddressList.IpAddress 10.1.0.1");

    // systemd's stub style "search ." names no domain; with no nameserver
    // line the resolver asks this machine, 127.0.0.1.
    {
        std::ofstream f(dir + "/resolv.conf");
        f << "search .\noptions edns0 trust-ad\n";
    }
    r = C({"GetNetworkParams"});
    ASSERT_EQ(r.status, 0) << r.err;
    lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 12u) << r.out;
    // A DomainName line must be present, but it must not be the bare dot.
    EXPECT_EQ(lines[2].rfind("DomainName:", 0), 0u);
    EXPECT_NE(lines[2], "DomainName:.");
    EXPECT_EQ(lines[8], "CurrentDnsServer Address:127.0.0.1");
    EXPECT_EQ(lines[10], "DnsServer Address:127.0.0.1");
}

TEST_F(NsFixture, RoundTripAndHops) {
    // The namespace's own address is one hop away.
    auto r = C({"GetRTTAndHopCount", "10.1.0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "HopCount: 1");
    EXPECT_EQ(lines[2].rfind("RTT: ", 0), 0u);
    // No route: the failure is reported, not printed as a result.
    r = C({"GetRTTAndHopCount", "192.0.2.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "GetRTTAndHopCount\n");
    EXPECT_EQ(r.err, "System Error.  Code: 1232.  The network location cannot be reached.\n");
}

TEST_F(NsFixture, HopCountThroughARouter) {
    // ns -- peer (forwarding) -- far: the far end is two hops away.
    NetNs far;
    QORDEX_REQUIRE_NETNS(far);
    auto r = peer.Exec("echo 1 > /proc/sys/net/ipv4/ip_forward && "
                       "ip link add q0 type veth peer name f0 netns " +
                       far.Name() + " && ip link set q0 up && ip addr add 10.8.0.1/24 dev q0");
    ASSERT_EQ(r.status, 0) << r.err;
    r = far.Exec("ip link set f0 up && ip addr add 10.8.0.2/24 dev f0 && "
                 "ip route add default via 10.8.0.1");
    ASSERT_EQ(r.status, 0) << r.err;
    Sh("ip route add 10.8.0.0/24 via 10.1.0.50");
    r = C({"GetRTTAndHopCount", "10.8.0.2"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "GetRTTAndHopCount");
    // Two hops: peer, then far.
    EXPECT_EQ(lines[1], "HopCount: 2");
}

TEST_F(NsFixture, ChangesWithoutPrivilegeAreDenied) {
    if (!HasProgram("setpriv"))
        GTEST_SKIP() << "setpriv is not installed";
    // Runs netinfo inside ns as user and group 65534 with no supplementary groups, so the command
    // runs without root's rights.
    auto asNobody = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"setpriv",        "--reuid=65534",       "--regid=65534",
                                         "--clear-groups", BinPath("qordex-cli"), "netinfo"};
        argv.insert(argv.end(), args.begin(), args.end());
        return qordex::test::Run(ns.Wrap(argv));
    };
    // Reading needs no privilege.
    auto r = asNobody({"GetIpAddrTable"});
    // If even a read fails, the CLI cannot run as that user here, so the test is skipped rather
    // than failed.
    if (r.status != 0)
        GTEST_SKIP() << "cannot run qordex-cli as nobody: " << r.err;
    const std::string denied = "System Error.  Code: 5.  Access is denied.\n";
    r = asNobody({"SetIpTTL", "50"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, denied);
    r = asNobody({"AddIPAddress", std::to_string(d0), "10.3.0.9", "255.255.255.0"});
    EXPECT_EQ(r.err, denied);
    r = asNobody({"SetIfEntry", std::to_string(d0), "0"});
    EXPECT_EQ(r.err, denied);
    r = asNobody({"EnableRouter"});
    // EnableRouter prints its name before the denied error.
    EXPECT_EQ(r.out, "EnableRouter\n");
    EXPECT_EQ(r.err, denied);
    // Without leave to open an ICMP socket (this namespace lets no group
    // ping) the round trip is denied, not reported as an unreachable host.
    if (Sysctl("ping_group_range") == "1\t0") {
        r = asNobody({"GetRTTAndHopCount", "10.1.0.1"});
        EXPECT_EQ(r.out, "GetRTTAndHopCount\n");
        EXPECT_EQ(r.err, denied);
    }
    // None of the denied calls may have changed a setting; the TTL and forwarding still hold the
    // namespace's starting values.
    EXPECT_EQ(Sysctl("ip_default_ttl"), "64");
    EXPECT_EQ(Sysctl("ip_forward"), "0");
}

TEST_F(NsFixture, InterfaceTableMatchesIpLink) {
    // A tun device has no hardware address: a virtual interface.
    bool tun = ns.Exec("ip tuntap add mode tun name t0").status == 0;
    auto r = C({"GetIfTable"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = SplitLines(r.out);
    // index, interface type, MTU, admin status
    std::set<std::tuple<int, int, int, int>> mine, theirs;
    for (size_t i = 3; i < lines.size(); i += 3) {
        int index, type, mtu, admin;
        unsigned long long speed;
        ASSERT_EQ(
            std::sscanf(lines[i].c_str(), "%d %d %d %llu %d", &index, &type, &mtu, &speed, &admin),
            5)
            << lines[i];
        mine.insert({index, type, mtu, admin});
    }
    // The system's link types in the platform's interface-type numbers.
    const std::map<std::string, int> types = {{"loopback", 24}, {"ether", 6}, {"none", 53}};
    std::set<std::string> seen;
    for (const auto& v : JsonArray(ns.Exec("ip -j link").out)) {
        auto o = v.toObject();
        // Admin status is 1 when ip lists the UP flag, and 2 otherwise.
        bool up = o["flags"].toArray().contains(QJsonValue("UP"));
        std::string linkType = Str(o["link_type"]);
        ASSERT_TRUE(types.count(linkType)) << linkType;
        seen.insert(linkType);
        theirs.insert({o["ifindex"].toInt(), types.at(linkType), o["mtu"].toInt(), up ? 1 : 2});
    }
    EXPECT_EQ(mine, theirs);
    // Loopback and ether always, plus none for the tun device when it was made.
    EXPECT_EQ(seen.size(), tun ? 3u : 2u);

    // The adapters are the interfaces but loopback, in the system's order.
    auto info = C({"GetInterfaceInfo"});
    ASSERT_EQ(info.status, 0) << info.err;
    std::vector<std::string> want = {"GetInterfaceInfo"};
    std::vector<std::string> adapters;
    for (const auto& v : JsonArray(ns.Exec("ip -j link").out)) {
        auto o = v.toObject();
        if (Str(o["link_type"]) == "loopback")
            continue;
        // Each adapter adds three lines, so adapters.size() / 3 + 1 is its number: 1 for the
        // first, 2 once three lines are in.
        adapters.push_back("Adapter N " + std::to_string(adapters.size() / 3 + 1));
        adapters.push_back(" Name: " + Str(o["ifname"]));
        adapters.push_back(" Index: " + std::to_string(o["ifindex"].toInt()));
    }
    // The count printed after the title is the number of links other than loopback.
    want.push_back("Number of adapters: " + std::to_string(adapters.size() / 3));
    want.insert(want.end(), adapters.begin(), adapters.end());
    EXPECT_EQ(SplitLines(info.out), want);
}

// Neighbour states in the platform's ARP entry types: static, dynamic and
// invalid (still resolving or failed).
TEST_F(NsFixture, ArpTypesFollowTheNeighbourStates) {
    // Four neighbours in other states beside SetUp's permanent one. Reachable and stale must read
    // as 3, incomplete and failed as 2, and permanent as 4.
    Sh("ip neigh add 10.1.0.30 lladdr 02:00:00:00:00:30 dev d0 nud reachable && "
       "ip neigh add 10.1.0.31 lladdr 02:00:00:00:00:31 dev d0 nud stale && "
       "ip neigh add 10.1.0.32 dev d0 nud incomplete && "
       "ip neigh add 10.1.0.33 dev d0 nud failed");
    auto r = C({"GetIpNetTable"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = SplitLines(r.out);
    ASSERT_GE(lines.size(), 2u);
    // The three lines of an entry: index, hardware address, address and type.
    using NeighRow = std::tuple<std::string, std::string, std::string>;
    std::set<NeighRow> mine, theirs;
    // Each entry fills three lines after the title and NumEntries.
    for (size_t i = 2; i + 2 < lines.size(); i += 3)
        mine.insert({lines[i], lines[i + 1], lines[i + 2]});
    const auto links = LinkIndexes(&ns);
    for (const auto& v : JsonArray(ns.Exec("ip -j -4 neigh").out)) {
        auto o = v.toObject();
        // ip gives the state as an array; its first element decides the type.
        std::string state = Str(o["state"].toArray().first());
        int type = state == "PERMANENT" ? 4 : state == "INCOMPLETE" || state == "FAILED" ? 2 : 3;
        std::string phys;
        // Each byte of the link address is printed in decimal and run together, so
        // 02:00:00:00:00:30 gives 2000048. Entries still resolving, or failed, have no address:
        // the split yields one empty part, which is skipped, and the line ends at the colon and
        // space.
        for (const auto& byte : QString::fromStdString(Str(o["lladdr"])).split(u':'))
            if (!byte.isEmpty())
                phys += std::to_string(byte.toInt(nullptr, 16));
        theirs.insert({"Adapter N " + std::to_string(links.at(Str(o["dev"]))),
                       "Phys. address: " + phys,
                       "Address: " + Str(o["dst"]) + " type: " + std::to_string(type)});
    }
    // SetUp's entry plus the four added here.
    EXPECT_EQ(theirs.size(), 5u);
    EXPECT_EQ(lines[1], "NumEntries:" + std::to_string(theirs.size()));
    EXPECT_EQ(mine, theirs);
}

// The counts at the end of the IP statistics are those of the system.
TEST_F(NsFixture, IpStatisticsCountInterfacesAddressesAndRoutes) {
    auto r = C({"GetIpStatistics"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 25u);
    // The last three lines are counts: the links ip lists, the IPv4 addresses, and the routes of
    // the main table, using the same views the other tests compare with.
    EXPECT_EQ(lines[22], " dwNumIf: " + std::to_string(LinkIndexes(&ns).size()));
    EXPECT_EQ(lines[23],
              " dwNumAddr: " + std::to_string(IpAddrRows(ns.Exec("ip -j -4 addr").out).size()));
    EXPECT_EQ(lines[24], " dwNumRoutes: " + std::to_string(IpRouteRows(&ns).size()));
    // dwForwarding is 1 while forwarding is on and 2 otherwise.
    EXPECT_EQ(lines[1], " dwForwarding: " + std::string(Sysctl("ip_forward") == "1" ? "1" : "2"));
    EXPECT_EQ(lines[3], " dwDefaultTTL: " + Sysctl("ip_default_ttl"));
}

TEST_F(NsFixture, CommandLineWatcherReportsAnAddress) {
    // The watcher prints one line on the first address change, then exits.
    Background watch(ns.Wrap({BinPath("qordex-cli"), "netinfo", "NotifyAddrChange"}));
    // The watcher may not listen yet when the first address comes: add
    // addresses until it reports one.
    for (int i = 0; i < 50 && watch.Running(); ++i) {
        ns.Exec("ip addr add 10.1.1." + std::to_string(i + 1) + "/32 dev d0");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The watcher must exit with status 0, having printed just its one line.
    EXPECT_EQ(watch.Wait(5000), 0);
    EXPECT_EQ(watch.Output(), "AddressChanged\n");
}

TEST(NetInfoEmptyNsTest, NoBufferPrintsNothing) {
    NetNs ns;
    QORDEX_REQUIRE_NETNS(ns);
    // A fresh namespace has only lo; flushing its addresses leaves it with no address at all.
    ASSERT_EQ(ns.Exec("ip addr flush dev lo").status, 0);
    for (const char* cmd : {"GetIpAddrTable", "GetIpForwardTable", "GetInterfaceInfo",
                            "GetTcpTable", "GetUdpTable"}) {
        // With nothing to list, each table command prints only its name and succeeds.
        auto r = Cli(&ns, {cmd});
        EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
        EXPECT_EQ(r.out, std::string(cmd) + "\n");
    }
    // No adapter at all is the layer's "no data" error.
    auto r = Cli(&ns, {"GetAdaptersInfo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "GetAdaptersInfo\n");
    EXPECT_EQ(r.err, "Function GetAdaptersInfo. No adapter information exists for the local "
                     "computer.\n");
}
