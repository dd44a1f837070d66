/*
 * Runs a traceroute as a chain of short worker threads driven from the owner's event loop.
 * ReadTraceSettings validates the four fields, and TraceReportLines formats the finished table.
 * DefaultTraceProbes supplies blocking resolve, per-TTL ICMP probe and reverse-lookup functions.
 * TTraceRun first resolves the target in a worker. It then runs rounds that probe every
 * still-pending hop in parallel, trims the rows past the first hop that reached the target, and
 * reverse-resolves each row's address. Each worker's queued finished signal reaches WorkerDone,
 * which frees the worker and dispatches on its Kind. Cancel ends the run and fires OnDone.
 */
#include "diag/Trace.h"

#include "base/Text.h"
#include "diag/Icmp.h"
#include "diag/Ping.h"
#include "diag/PingThread.h"
#include "platform/AsyncLookup.h"

#include <QCoreApplication>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>

namespace qordex::diag {
namespace {

// Counts TTraceThread objects from construction to destruction; LiveCount reads it.
std::atomic<int> g_live{0};

// A field read as a whole number within [lo, hi].  Below lo it is either
// clamped (Tries and Timeout: a negative value means none) or refused.
std::optional<std::string> ReadField(const char* name, const std::string& text, long long lo,
                                     long long hi, bool clampLow, int& out) {
    const std::string trimmed = Trim(text);
    // The whole int range is parsed first, so a number that is merely out of bounds gets the range
    // message instead of NotAnIntegerMessage. On any error `out` is left untouched.
    const auto any = ParseDecimal(trimmed, -0x80000000LL, 0x7fffffffLL);
    if (!any)
        return NotAnIntegerMessage(text);
    // Example: "-5" for Tries per hop, with lo 0 and clamping on, sets 0 and reports no error.
    if (*any < lo && clampLow) {
        out = int(lo);
        return std::nullopt;
    }
    if (*any < lo || *any > hi)
        return std::string(name) + " must be from " + std::to_string(lo) + " to " +
               std::to_string(hi) + " ('" + text + "')";
    out = int(*any);
    return std::nullopt;
}

std::string Dotted(std::uint32_t addr) {
    // Zeroed, so if inet_ntop fails the result is an empty string. `addr` is taken as an s_addr,
    // in network byte order.
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} // namespace

std::variant<TraceSettings, std::string> ReadTraceSettings(const std::string& hops,
                                                           const std::string& tries,
                                                           const std::string& timeout,
                                                           const std::string& size) {
    // Fields are checked in order and the first error is returned, so later fields are not
    // validated.
    TraceSettings s;
    // Above 255 the TTL wraps and every extra row would start a thread of its own.
    if (auto e = ReadField("Hops", hops, 0, kTraceMaxHops, false, s.hops))
        return *e;
    if (auto e = ReadField("Tries per hop", tries, 0, 0x7fffffff, true, s.tries))
        return *e;
    if (auto e = ReadField("Time out", timeout, 0, 0x7fffffff, true, s.timeout))
        return *e;
    if (auto e = ReadField("Packet size", size, 0, kIcmpMaxPayload, false, s.size))
        return *e;
    return s;
}

std::vector<std::string> TraceReportLines(const std::string& host, const std::string& lookupLabel,
                                          const std::vector<TraceRow>& rows) {
    std::vector<std::string> lines;
    lines.push_back("Traceroute to " + host + " at " + lookupLabel);
    lines.emplace_back();
    lines.emplace_back(" Hop       IP address   Time  Host name");
    lines.emplace_back();
    for (const TraceRow& r : rows) {
        const std::string hop = std::to_string(r.hop);
        // The same as "%4s  %15s  %5s  %s": wider cells are not cut.
        auto pad = [](const std::string& s, std::size_t w) {
            // Right-aligns without truncating, for example hop "7" at width 4 becomes "   7".
            return s.size() >= w ? s : std::string(w - s.size(), ' ') + s;
        };
        lines.push_back(pad(hop, 4) + "  " + pad(r.address, 15) + "  " + pad(r.time, 5) + "  " +
                        r.hostName);
    }
    return lines;
}

TraceProbes DefaultTraceProbes() {
    TraceProbes p;
    p.resolve = [](const std::string& host) -> std::optional<std::string> {
        const LookupResult r = ResolveHostBlocking(host);
        if (r.error != 0 || r.addrs.empty())
            return std::nullopt;
        // Only the first address of the result is used.
        return Dotted(r.addrs.front().V4Addr());
    };
    p.probe = [](const std::string& target, int ttl, int timeout, int size) {
        TraceProbeResult out;
        try {
            // A fresh TPing for each probe, so parallel probes share no ICMP state.
            TPing ping;
            ping.SetTTL(ttl);
            ping.SetSize(size);
            ping.SetTimeout(timeout);
            ping.SetAddress(target);
            // Any answer counts: a router's report says where the probe died.
            if (ping.Ping() != 0) {
                const IcmpEchoReply reply = ping.Reply();
                out.success = true;
                // The reply's address, not the target, so a router's report names the hop where
                // the TTL ran out.
                out.address = DottedIp(reply.Address);
                out.roundTrip = reply.RoundTripTime;
            }
        } catch (const std::exception&) {
            // No ICMP socket for this user: an unanswered probe.
        }
        return out;
    };
    p.reverse = [](const std::string& address) -> std::optional<std::string> {
        in_addr a{};
        // Text that is not an IPv4 address gives nullopt without a lookup, and NameDone then shows
        // the address itself.
        if (inet_pton(AF_INET, address.c_str(), &a) != 1)
            return std::nullopt;
        const LookupResult r = ResolveAddrBlocking(SockAddr::V4(a.s_addr));
        if (r.error != 0 || r.name.empty())
            return std::nullopt;
        return r.name;
    };
    return p;
}

TTraceThread::TTraceThread(Kind kind, int hop, std::function<void(TraceOutcome&)> job)
    : kind_(kind), hop_(hop), job_(std::move(job)) {
    ++g_live;
}

TTraceThread::~TTraceThread() {
    // Blocks until the thread has ended, so deleting a running worker waits for its job.
    wait();
    --g_live;
}

int TTraceThread::LiveCount() {
    return g_live;
}

void TTraceThread::run() {
    // Runs on the worker thread. `outcome` may be read only after `finished`, which WorkerDone
    // waits for.
    job_(outcome);
}

TTraceRun::TTraceRun(TraceProbes probes, QObject* parent)
    : QObject(parent), probes_(std::move(probes)) {}

TTraceRun::~TTraceRun() {
    DetachWorkers();
}

bool TTraceRun::Complete() const {
    return std::any_of(rows_.begin(), rows_.end(),
                       [](const TraceRow& r) { return r.result == kTraceComplete; });
}

bool TTraceRun::Start(const std::string& host, const TraceSettings& settings) {
    // An empty host or a run already in progress is refused; nothing changes and false is
    // returned.
    if (running_ || host.empty())
        return false;
    running_ = true;
    settings_ = settings;
    settings_.tries = std::max(0, settings_.tries);
    settings_.timeout = std::max(0, settings_.timeout);
    target_.clear();
    rows_.clear();
    // One row per hop, each starting with the round-1 marker "..1".
    for (int hop = 1; hop <= settings_.hops; ++hop)
        rows_.push_back({hop, "", "", "", "..1"});
    Table();
    round_ = 0;
    SetLabel(kTraceLookingUp);
    auto resolve = probes_.resolve;
    // Only a copy of the resolve function goes into the job, so the job does not touch this
    // object.
    StartWorker(TTraceThread::Kind::TargetLookup, 0, [resolve, host](TraceOutcome& w) {
        if (auto addr = resolve(host)) {
            w.success = true;
            w.text = *addr;
        }
    });
    return true;
}

void TTraceRun::StartWorker(TTraceThread::Kind kind, int hop,
                            std::function<void(TraceOutcome&)> job) {
    auto* w = new TTraceThread(kind, hop, std::move(job));
    // Queued, so WorkerDone always runs on this object's thread, after the worker's run() has
    // returned.
    connect(
        w, &QThread::finished, this, [this, w] { WorkerDone(w); }, Qt::QueuedConnection);
    workers_.push_back(w);
    w->start(QThread::LowestPriority);
}

void TTraceRun::WorkerDone(TTraceThread* worker) {
    // A worker let go is no longer listed; its completion is not ours.
    auto it = std::find(workers_.begin(), workers_.end(), worker);
    // A worker that was detached was removed from workers_ and disconnected, so it returns here
    // without being freed twice.
    if (it == workers_.end())
        return;
    workers_.erase(it);
    // It has ended: `finished` was its last act.  The outcome is copied first.
    const TTraceThread::Kind kind = worker->WorkKind();
    const int hop = worker->Hop();
    const TraceOutcome outcome = worker->outcome;
    delete worker;
    // The worker is freed even when its result is then thrown away because the run has stopped or
    // the application is closing.
    if (QCoreApplication::closingDown() || !running_)
        return;
    switch (kind) {
    case TTraceThread::Kind::TargetLookup:
        TargetFound(outcome.success, outcome.text);
        break;
    case TTraceThread::Kind::Probe:
        ProbeDone(hop, outcome);
        break;
    case TTraceThread::Kind::NameLookup:
        NameDone(hop, outcome);
        break;
    }
}

void TTraceRun::TargetFound(bool success, const std::string& address) {
    // An unresolved target empties the table and ends the run through Cancel, which fires OnDone.
    if (!success) {
        SetLabel(kTraceUnknownAddress);
        rows_.clear();
        Table();
        Cancel();
        return;
    }
    target_ = address;
    SetLabel(address);
    StartRound();
}

// Each round probes only rows still Pending. With Tries 3, rounds 1 to 3 start probes and round 4
// starts none, which ends the probing. With Tries 0, the first round starts nothing.
void TTraceRun::StartRound() {
    probesStarted_ = 0;
    probesFinished_ = 0;
    ++round_;
    if (settings_.tries >= round_) {
        const std::string state = ".." + std::to_string(round_);
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            if (!rows_[i].Pending())
                continue;
            rows_[i].result = state;
            Row(int(i));
            ++probesStarted_;
            auto probe = probes_.probe;
            const std::string target = target_;
            const TraceSettings s = settings_;
            const int hop = rows_[i].hop;
            StartWorker(TTraceThread::Kind::Probe, hop, [=](TraceOutcome& w) {
                const TraceProbeResult r = probe(target, hop, s.timeout, s.size);
                w.success = r.success;
                w.text = r.address;
                w.roundTrip = r.roundTrip;
            });
        }
    }
    // A round that started probes continues in ProbeDone; otherwise the probing is over.
    if (probesStarted_ > 0)
        return;
    // The rounds are over: nothing beyond the first row that reached the target.
    auto first = std::find_if(rows_.begin(), rows_.end(),
                              [this](const TraceRow& r) { return r.address == target_; });
    // Example: with 30 hops and the target answering at hop 8, rows 9 to 30 are removed. If no row
    // has the target's address, every row stays.
    if (first != rows_.end() && first + 1 != rows_.end()) {
        rows_.erase(first + 1, rows_.end());
        Table();
    }
    StartNameLookups();
}

// A failed probe before the last round leaves the row at its "..n" marker, so the next round
// retries it. The next round starts only after every probe of this round is counted, even one
// whose row is no longer found, so rounds never overlap.
void TTraceRun::ProbeDone(int hop, const TraceOutcome& worker) {
    const int index = RowOfHop(hop);
    if (index >= 0) {
        TraceRow& row = rows_[std::size_t(index)];
        if (worker.success) {
            row.address = worker.text;
            row.time = std::to_string(worker.roundTrip);
            row.result = worker.text == target_ ? kTraceComplete : kTraceNext;
            Row(index);
        } else if (settings_.tries == round_) {
            row.address = kTraceUnknown;
            row.time.clear();
            row.hostName.clear();
            row.result = kTraceTimeOut;
            Row(index);
        }
    }
    if (++probesFinished_ == probesStarted_)
        StartRound();
}

void TTraceRun::StartNameLookups() {
    namesStarted_ = 0;
    namesFinished_ = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        TraceRow& row = rows_[i];
        // Unknown rows get the unknown name directly, without a worker.
        if (row.address == kTraceUnknown) {
            row.hostName = kTraceUnknown;
            Row(int(i));
            continue;
        }
        // A row never probed (Tries 0) has no address to look up.
        if (row.address.empty())
            continue;
        row.hostName = kTraceLookingUp;
        Row(int(i));
        ++namesStarted_;
        auto reverse = probes_.reverse;
        const std::string address = row.address;
        StartWorker(TTraceThread::Kind::NameLookup, row.hop, [reverse, address](TraceOutcome& w) {
            if (auto name = reverse(address)) {
                w.success = true;
                w.text = *name;
            }
        });
    }
    // With no names to look up, the run ends at once.
    if (namesStarted_ == 0)
        Cancel();
}

void TTraceRun::NameDone(int hop, const TraceOutcome& worker) {
    const int index = RowOfHop(hop);
    if (index >= 0) {
        TraceRow& row = rows_[std::size_t(index)];
        // A failed reverse lookup shows the address as the name.
        row.hostName = worker.success ? worker.text : row.address;
        Row(index);
    }
    // The last name finished is the normal end of the run.
    if (++namesFinished_ == namesStarted_)
        Cancel();
}

int TTraceRun::RowOfHop(int hop) const {
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].hop == hop)
            return int(i);
    return -1;
}

void TTraceRun::Cancel() {
    // Guards against a second OnDone, for example from the destructor after the run already ended.
    if (!running_)
        return;
    DetachWorkers();
    running_ = false;
    // The handler is copied first, so it may reset OnDone while it runs.
    if (auto h = OnDone)
        h();
}

void TTraceRun::DetachWorkers() {
    // Detached workers keep running but are disconnected, so WorkerDone never sees them;
    // DetachThread deletes each one once it has finished.
    for (TTraceThread* w : workers_) {
        if (w->isRunning())
            w->setPriority(QThread::NormalPriority);
        disconnect(w, nullptr, this, nullptr);
        DetachThread(w);
    }
    workers_.clear();
}

void TTraceRun::SetLabel(const std::string& label) {
    lookupLabel_ = label;
    // Copied before the call, like the other notification handlers, so a handler may replace
    // itself.
    if (auto h = OnLabel)
        h(label);
}

void TTraceRun::Table() {
    if (auto h = OnTable)
        h();
}

void TTraceRun::Row(int index) {
    if (auto h = OnRow)
        h(index);
}

} // namespace qordex::diag
