// qordex-cli dns: the DNS tool without its window.  A raw query (a, mx, ptr)
// prints the request ID and then the lines the window prints for the
// response; lookup and reverse print the system resolver's result lines.

#include "base/Text.h"
#include "cli/Command.h"
#include "diag/DnsQuery.h"
#include "diag/DnsReport.h"
#include "diag/DnsServers.h"
#include "diag/IpHlpError.h"
#include "net/WSocket.h"
#include "net/WSocketErrorText.h"
#include "platform/MessageLoop.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qordex::cli {
namespace {

using diag::TDnsQuery;

// Flushes each line, so the request ID and the response lines show while the command is still
// waiting.
void PrintLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PrintLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        PrintLine(line);
}

// Socket messages carry a CR LF before their error text.
std::string OneLine(std::string text) {
    // Replaces every CR LF pair, so "A\r\nB\r\nC" becomes "A: B: C" and the message stays on one
    // stderr line.
    for (std::size_t p; (p = text.find("\r\n")) != std::string::npos;)
        text.replace(p, 2, ": ");
    return text;
}

// Prints the message on one line under "qordex-cli dns:" and gives exit status 1.
int Fail(const std::string& message) {
    std::fprintf(stderr, "qordex-cli dns: %s\n", OneLine(message).c_str());
    return 1;
}

void PrintHelp() {
    std::printf("Usage: qordex-cli dns [--server ADDR|default] [--port N] [--tcp] [--timeout MS]\n"
                "                      [--keep-truncated] a|mx|ptr NAME\n"
                "       qordex-cli dns [--timeout MS] lookup NAME\n"
                "       qordex-cli dns [--timeout MS] reverse ADDR\n"
                "       qordex-cli dns --servers\n\n"
                "a, mx and ptr send one query to a DNS server and print the decoded response\n"
                "and its byte dump; ptr takes a dotted IPv4 address.  lookup and reverse ask\n"
                "the system resolver.  --servers prints the reference list of DNS servers,\n"
                "its cells separated by a tab.\n\n"
                "  --server ADDR   server to ask, a name or dotted address (default: the first\n"
                "                  IPv4 DNS server of this machine, as the window proposes)\n"
                "  --port N        server port or service name (default 53)\n"
                "  --tcp           query over TCP instead of UDP\n"
                "  --keep-truncated  show a truncated UDP answer (TC bit) as it came; by\n"
                "                  default the query goes again over TCP, once, after the\n"
                "                  line \"Truncated, retrying in TCP mode.\"\n"
                "  --timeout MS    how long to wait for the answer (default 5000)\n"
                "  -h, --help      show this help\n\n"
                "Names in answers are shown as dig shows them: a byte outside \"!\" to \"~\" as\n"
                "\\DDD (decimal), and a dot or a backslash inside a label after a backslash.\n\n"
                "Exit status: 0 when a response was decoded (whatever its response code) or\n"
                "a lookup found the host; 1 on an error, no answer, a name that cannot be\n"
                "queried or a server that cannot be resolved; 2 for bad usage.\n");
}

// Holds what ParseArgs reads. "default" is only replaced by a real server in RunQuery. `timeout`
// is in milliseconds. `kind` is the first operand and `name` the second; an unset `name` tells "no
// name given" apart from an empty name.
struct Options {
    std::string server = "default";
    std::string port = "53";
    bool tcp = false;
    bool keepTruncated = false;
    long long timeout = 5000;
    bool servers = false;
    std::string kind;
    std::optional<std::string> name;
};

// Parses the arguments; returns -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, Options& o) {
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!endOfOptions && arg.size() > 1 && arg[0] == '-') {
            // Reports a missing value itself and returns nullptr. Its caller then returns 2,
            // because the lambda cannot pass UsageError's status on.
            auto value = [&](const char* what) -> const char* {
                if (i + 1 >= argc) {
                    UsageError("dns", "option " + arg + " needs " + what);
                    return nullptr;
                }
                return argv[++i];
            };
            if (arg == "-h" || arg == "--help") {
                PrintHelp();
                return 0;
            } else if (arg == "--") {
                endOfOptions = true;
            } else if (arg == "--servers") {
                o.servers = true;
            } else if (arg == "--tcp") {
                o.tcp = true;
            } else if (arg == "--keep-truncated") {
                o.keepTruncated = true;
            } else if (arg == "--server") {
                const char* v = value("an address");
                if (!v)
                    return 2;
                o.server = v;
            } else if (arg == "--port") {
                const char* v = value("a port");
                if (!v)
                    return 2;
                o.port = v;
                try {
                    // The port is resolved as a number or service name for the protocol chosen so
                    // far, only to check it. A failure is reported as bad usage, not as a network
                    // error.
                    WSocketResolvePort(o.port, o.tcp ? "tcp" : "udp");
                } catch (const ESocketException&) {
                    return UsageError("dns", "PORT must be a port number or service name (got '" +
                                                 o.port + "')");
                }
            } else if (arg == "--timeout") {
                const char* v = value("a time in ms");
                if (!v)
                    return 2;
                // From 0 to 86400000 ms (one day), so the int conversions later in this file keep
                // the value.
                const auto ms = ParseDecimal(v, 0, 86400000);
                if (!ms)
                    return UsageError(
                        "dns", std::string("MS must be a whole number from 0 (got '") + v + "')");
                o.timeout = *ms;
            } else {
                return UsageError("dns", "unknown option '" + arg + "'");
            }
            continue;
        }
        // The first operand is the query kind, the second the name, and a third is refused.
        if (o.kind.empty())
            o.kind = arg;
        else if (!o.name)
            o.name = arg;
        else
            return UsageError("dns", "more than one name given ('" + arg + "')");
    }
    // --servers takes no operand. Its check comes before the others, so "--servers" alone never
    // complains about a missing query.
    if (o.servers) {
        if (!o.kind.empty())
            return UsageError("dns", "--servers takes no query");
        return -1;
    }
    if (o.kind.empty())
        return UsageError("dns", "no query given (a, mx, ptr, lookup or reverse)");
    // The kind is checked only after every word has been read, so an option error later in the
    // line is reported first.
    if (o.kind != "a" && o.kind != "mx" && o.kind != "ptr" && o.kind != "lookup" &&
        o.kind != "reverse")
        return UsageError("dns", "unknown query '" + o.kind + "' (a, mx, ptr, lookup or reverse)");
    if (!o.name)
        return UsageError("dns", "no name given");
    return -1;
}

int PrintServers() {
    // Three cells per row, separated by tabs: address, domain name and description.
    for (const diag::DnsServerRow& row : diag::DnsServerRows())
        PrintLine(std::string(row.address) + "\t" + row.domainName + "\t" + row.description);
    return 0;
}

// Reports that no answer came in time, giving the timeout in milliseconds.
int NoAnswer(long long timeout) {
    std::fprintf(stderr, "qordex-cli dns: no answer within %lld ms\n", timeout);
    return 1;
}

int RunResolver(const Options& o) {
    TWSocket socket;
    std::optional<int> done;
    // The callback prints the result lines before setting `done`. The wait below ends only after
    // the output for this lookup is complete.
    socket.OnDnsLookupDone = [&](TCustomWSocket*, std::uint16_t error) {
        PrintLines(diag::DnsLookupLines(socket, error));
        done = error;
    };
    PrintLine(diag::kWaitingForDns);
    // The second argument picks a reverse lookup (address to name) over a name lookup.
    diag::StartResolverLookup(socket, o.kind == "reverse", *o.name);
    // PumpUntil returns false when the timeout passes before `done` is set.
    if (!PumpUntil([&] { return done.has_value(); }, int(o.timeout)))
        return NoAnswer(o.timeout);
    // Lines were printed in either case; only a zero error code counts as having found the host.
    return *done == 0 ? 0 : 1;
}

int RunQuery(const Options& o) {
    std::string server = o.server;
    // "default" is replaced by the machine's own DNS server. Failing to read it ends the command
    // with status 1, before any query is built.
    if (server == "default") {
        try {
            server = diag::DefaultDnsServer();
        } catch (const diag::EIpHlpError& e) {
            return Fail(e.what());
        }
    }
    TDnsQuery query;
    query.SetPort(o.port);
    query.SetAddr(server);
    query.SetProto(o.tcp ? "tcp" : "udp");
    // Retrying over TCP is on unless --keep-truncated was given. OnTruncated below prints the line
    // that comes before that retry.
    query.SetRetryTruncated(!o.keepTruncated);
    std::optional<int> done;
    query.OnRequestDone = [&](TDnsQuery* q, std::uint16_t error) {
        PrintLines(diag::DnsResponseLines(*q, error));
        done = error;
    };
    query.OnTruncated = [](TDnsQuery*) { PrintLine(diag::kTruncatedRetrying); };
    int id = 0;
    // A name that cannot be queried throws EDnsQueryException. A server that cannot be used throws
    // ESocketException, whose message gets the server name in front.
    try {
        if (o.kind == "a")
            id = query.ALookup(*o.name);
        else if (o.kind == "mx")
            id = query.MXLookup(*o.name);
        else
            id = query.PTRLookup(*o.name);
    } catch (const diag::EDnsQueryException& e) {
        return Fail(e.what());
    } catch (const ESocketException& e) {
        return Fail("server " + server + ": " + e.what());
    }
    // The request ID returned by the lookup is printed before the wait for the response begins.
    PrintLine(diag::DnsRequestIdLine(id));
    if (!PumpUntil([&] { return done.has_value(); }, int(o.timeout)))
        return NoAnswer(o.timeout);
    // The response lines, with their error number, are already on standard output. This adds the
    // meaning of that number on stderr and gives status 1.
    if (*done != 0)
        // "Error #N" says which; this says what it means, and to whom.
        return Fail("server " + server + " port " + o.port + ": " + WSocketErrorText(*done));
    return 0;
}

int RunDns(int argc, char** argv) {
    Options o;
    // ParseArgs returns -1 to go on, and 0 or 2 to stop with that status.
    if (int rc = ParseArgs(argc, argv, o); rc >= 0)
        return rc;
    if (o.servers)
        return PrintServers();
    // lookup and reverse use the system resolver. The other kinds left after ParseArgs (a, mx and
    // ptr) send a raw query.
    if (o.kind == "lookup" || o.kind == "reverse")
        return RunResolver(o);
    return RunQuery(o);
}

// A namespace-scope object: its constructor adds "dns" to Commands() during static initialization.
const Registration reg{"dns", "query a DNS server, or look up names through the system", RunDns};

} // namespace
} // namespace qordex::cli
