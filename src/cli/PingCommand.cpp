// qordex-cli ping: the Ping tool without its window.  It prints the lines the
// window prints and, at the end or on Ctrl-C, the two summary lines.

#include "base/Text.h"
#include "cli/Command.h"
#include "diag/PingStats.h"
#include "diag/PingThread.h"
#include "platform/IcmpService.h"
#include "platform/MessageLoop.h"

#include <QCoreApplication>
#include <QObject>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qordex::cli {
namespace {

using diag::PingStats;
using diag::TPingThread;

void PrintHelp() {
    std::printf("Usage: qordex-cli ping [-c COUNT] [-i INTERVAL_MS] [-t TTL] [-W TIMEOUT_MS]\n"
                "                       [-s SIZE] [-b BULK] HOST\n\n"
                "Sends COUNT batches of BULK ICMP echo requests to HOST, INTERVAL_MS apart,\n"
                "prints one line per request as it ends and then the summary of the run.\n"
                "A batch goes out on the interval whatever answers are still outstanding;\n"
                "each request waits TIMEOUT_MS for its own answer.\n\n"
                "  -c COUNT       batches to send (default 4)\n"
                "  -i INTERVAL_MS time from one batch to the next in ms (default 500)\n"
                "  -t TTL         time to live of each request, 1..255 (default 40)\n"
                "  -W TIMEOUT_MS  time to wait for each reply in ms (default 1000)\n"
                "  -s SIZE        payload bytes, 0..65500 (default 56)\n"
                "  -b BULK        requests sent at once, 1..%d (default 1)\n"
                "  -h, --help     show this help\n\n"
                "Ctrl-C ends the run and prints the summary.  Exit status: 0 when a reply\n"
                "came, 1 when none did, 2 for bad usage.\n\n"
                "Without root, ICMP needs either the sysctl\n"
                "  net.ipv4.ping_group_range='0 2147483647'\n"
                "or the capability cap_net_raw on the program.\n",
                diag::kMaxBulk);
}

// Defaults used when an option is absent. The fields are long long so that the ParseDecimal result
// can be stored through a pointer in the option table without a cast. The table's bounds keep each
// value within int range before RunPing narrows it.
struct Options {
    long long count = 4;
    long long interval = 500;
    long long ttl = 40;
    long long timeout = 1000;
    long long size = 56;
    long long bulk = 1;
    std::string host;
};

// Parses the arguments; returns -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, Options& o) {
    // Each entry binds an option letter to the field it sets and to the inclusive range
    // ParseDecimal accepts. `what` is the message shown when the value is outside that range or is
    // not a number.
    struct Opt {
        char letter;
        long long* value;
        long long lo, hi;
        const char* what;
    } table[] = {
        {'c', &o.count, 1, 1000000000, "COUNT must be a whole number of at least 1"},
        {'i', &o.interval, 0, 86400000, "INTERVAL_MS must be a whole number from 0"},
        {'t', &o.ttl, 1, 255, "TTL must be a whole number from 1 to 255"},
        {'W', &o.timeout, 0, 86400000, "TIMEOUT_MS must be a whole number from 0"},
        {'s', &o.size, 0, qordex::kIcmpMaxPayload, "SIZE must be a whole number from 0 to 65500"},
        {'b', &o.bulk, 1, diag::kMaxBulk, "BULK must be a whole number from 1 to 100"},
    };
    // After "--", every word is taken as the host, even "-h" or "-c".
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!endOfOptions && (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h"))) {
            PrintHelp();
            return 0;
        }
        if (!endOfOptions && !std::strcmp(arg, "--")) {
            endOfOptions = true;
            continue;
        }
        // A lone "-" has arg[1] == '\0', so it falls through and is taken as the host. Only arg[1]
        // is matched against the table, so "-cx" is read as -c with value "x".
        if (!endOfOptions && arg[0] == '-' && arg[1] != '\0') {
            auto it = std::find_if(std::begin(table), std::end(table),
                                   [&](const Opt& t) { return t.letter == arg[1]; });
            if (it == std::end(table))
                return UsageError("ping", std::string("unknown option '") + arg + "'");
            // The value may be attached or may be the next word. For example, "-c5" gives "5". "-c
            // 5" consumes the next argv entry and gives "5". A trailing "-c" gives nullptr.
            const char* value = arg[2] ? arg + 2 : (i + 1 < argc ? argv[++i] : nullptr);
            if (!value)
                return UsageError("ping", std::string("option -") + it->letter + " needs a value");
            const auto parsed = ParseDecimal(value, it->lo, it->hi);
            if (!parsed)
                return UsageError("ping", std::string(it->what) + " (got '" + value + "')");
            *it->value = *parsed;
            continue;
        }
        // Only one host is allowed. A second word that is not an option is refused instead of
        // replacing the first.
        if (!o.host.empty())
            return UsageError("ping", std::string("more than one host given ('") + arg + "')");
        o.host = arg;
    }
    if (o.host.empty())
        return UsageError("ping", "no host given");
    // -1 is the only result meaning "go on". Every exit status is 0 or more, which RunPing tests
    // with rc >= 0.
    return -1;
}

int RunPing(int argc, char** argv) {
    Options o;
    if (int rc = ParseArgs(argc, argv, o); rc >= 0)
        return rc;

    // A socket that cannot open does not end the run. The requests are still sent and each one
    // reports its own failure.
    if (!IcmpEchoService::Open()) {
        // Each request will say "Unable to get ping handle"; say once how to fix it.
        std::fprintf(stderr,
                     "qordex-cli ping: no ICMP socket can be opened; allow one with\n"
                     "  sysctl -w net.ipv4.ping_group_range='0 2147483647'\n"
                     "or give the program the capability: setcap cap_net_raw+ep qordex-cli\n");
    }

    CatchInterrupt();
    auto interrupted = [] { return Interrupted(); };

    // The finished handlers are queued to this object's thread, so running and stats are touched
    // only here, while PumpUntil runs the loop.
    QObject sink; // the "window": lines and completions arrive on this thread
    // Only the threads of the first batch receive the relay. Threads started in later batches get
    // nullptr.
    auto relay = std::make_shared<diag::PingLineRelay>(
        &sink, [](const std::string& line) { PrintLine(line); });
    PingStats stats;
    std::vector<TPingThread*> running;

    auto startBatch = [&](bool first) {
        for (long long b = 0; b < o.bulk; ++b) {
            auto* w = new TPingThread(o.host, int(o.ttl), int(o.timeout), int(o.size),
                                      first ? relay : nullptr);
            // The handler removes the thread from running, prints its result line, adds it to
            // stats and then deletes it. It captures running and stats by reference, which is why
            // the abandoned threads are disconnected before RunPing leaves.
            QObject::connect(
                w, &QThread::finished, &sink,
                [&running, &stats, w] {
                    running.erase(std::remove(running.begin(), running.end(), w), running.end());
                    PrintLine(w->ResultLine());
                    stats.Add(w->Success(), w->RoundTrip());
                    delete w;
                },
                Qt::QueuedConnection);
            // The thread is added before start, so running.size() counts it before its finish can
            // be queued.
            running.push_back(w);
            w->start(QThread::LowestPriority);
        }
    };

    // Batches go out on the interval, not after the answers of the last one:
    // a lost request waits its own timeout without holding up the rest.
    // Only a run that outgrows kMaxOutstanding waits for answers to end.
    for (long long batch = 0; batch < o.count && !interrupted(); ++batch) {
        // The first batch leaves at once. Each later batch waits INTERVAL_MS while finished
        // requests are handled. A true result from PumpUntil ends the sending.
        if (batch > 0 && PumpUntil(interrupted, int(o.interval)))
            break;
        // With R requests outstanding and a batch size of B, the next batch starts only once R + B
        // <= kMaxOutstanding.
        PumpUntil([&] {
            return running.size() + std::size_t(o.bulk) <= std::size_t(diag::kMaxOutstanding) ||
                   interrupted();
        });
        // The wait above may have ended because of Ctrl-C and not because there was room, so this
        // check is needed before starting the batch.
        if (interrupted())
            break;
        startBatch(batch == 0);
    }
    // After the last batch, the run waits for every outstanding request, or for Ctrl-C.
    PumpUntil([&] { return running.empty() || interrupted(); });

    // running is non-empty here only after an interrupt.
    const bool abandoned = !running.empty();
    if (abandoned) {
        // Interrupted: requests still out are not waited for.
        relay->Detach();
        for (TPingThread* w : running) {
            QObject::disconnect(w, nullptr, &sink, nullptr);
            w->RequestStop();
        }
    }
    // The summary counts only the requests that finished. The abandoned ones are left out.
    PrintLine(stats.PacketLine());
    PrintLine(stats.TimeLine());
    // The exit status is 0 when at least one reply came, else 1.
    const int status = stats.Received() > 0 ? 0 : 1;
    if (abandoned) {
        // Workers blocked in a request cannot be joined now; leave at once.
        std::_Exit(FinishOutput("ping", status));
    }
    return status;
}

// The static Registration makes "ping" known, together with its description and RunPing as its
// entry point.
const Registration reg{"ping", "send ICMP echo requests to a host", RunPing};

} // namespace
} // namespace qordex::cli
