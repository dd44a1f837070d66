// FTP server speed: a 1 GiB file on tmpfs fetched to /dev/null by curl from
// qordex-cli ftp-server and from vsftpd, alternating, in pairs (the ratio is
// the median of the per-pair ratios); then 200 clients at once, each
// logging in and fetching a 1 MiB file over PASV, checked by SHA-256; then
// a tree of 500 small files mirrored by lftp from each server, alternating
// (median and range of the runs; the ratio is vsftpd's time over ours).
//
//   bench_ftp_server [pairs]

#include "BenchSupport.h"
#include "support/FtpPeers.h"
#include "support/Process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qordex::test;
using qordex::bench::MakeShmDir;
using qordex::bench::Median;
using qordex::bench::WriteNoiseFile;
using Clock = std::chrono::steady_clock;

namespace {

// Besides the file's size, this is the byte count that Fetch divides by for its MiB/s.
constexpr long long kFileSize = 1LL << 30;
// Mirror compares the count of entries it gets with this number.
constexpr int kSmallFiles = 500;

// Seconds of one lftp mirror of /small into a fresh folder; 0 when it
// failed or did not bring every file.
double Mirror(int port, const std::string& login, const std::string& into) {
    // The target is removed first, so every run downloads the whole tree.
    Run({"rm", "-rf", "--", into});
    const auto start = Clock::now();
    // cmd:fail-exit makes lftp exit nonzero when a command fails, and net:max-retries 1 limits
    // retrying, so a failure shows in the status.
    const CommandResult r = Run({"lftp", "-u", login, "-e",
                                 "set cmd:fail-exit yes; set net:max-retries 1; mirror /small " +
                                     into + "; quit",
                                 "ftp://127.0.0.1:" + std::to_string(port)},
                                {}, 300000);
    // The time is taken before the files are counted, so the check is not part of the measurement.
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    // The folder is passed as $0 to sh, so its path is not spliced into the script text.
    const CommandResult count = Run({"sh", "-c", "ls \"$0\" | wc -l", into});
    // A zero exit status is not enough: the copied folder must also hold exactly kSmallFiles
    // entries.
    if (r.status != 0 || std::atoi(count.out.c_str()) != kSmallFiles) {
        std::fprintf(stderr, "bench_ftp_server: lftp mirror failed: %s\n", r.err.c_str());
        return 0;
    }
    return s;
}

// MiB/s of one curl download; 0 when it failed.
double Fetch(const std::string& url, const std::string& login) {
    const auto start = Clock::now();
    const CommandResult r =
        Run({"curl", "-sS", "-u", login, "-o", "/dev/null", url}, {}, 60000);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.status != 0) {
        std::fprintf(stderr, "bench_ftp_server: curl %s failed: %s\n", url.c_str(), r.err.c_str());
        return 0;
    }
    return double(kFileSize) / (1 << 20) / s;
}

} // namespace

int main(int argc, char** argv) {
    qordex::bench::StartWatchdog("bench_ftp_server", 1200);
    // At least one pair is run; the default is 5.
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (::geteuid() != 0 || !HasProgram("curl")) {
        std::printf("ftp server: skipped (needs root for vsftpd, and curl)\n");
        return 0;
    }
    const std::string dir = MakeShmDir("ftpsrv");
    if (dir.empty()) {
        std::printf("ftp server: skipped (no tmpfs at /dev/shm)\n");
        return 0;
    }
    if (!WriteNoiseFile(dir + "/big.bin", kFileSize) ||
        !WriteNoiseFile(dir + "/m.bin", 1 << 20)) {
        std::printf("ftp server: skipped (cannot write the files to %s)\n", dir.c_str());
        Run({"rm", "-rf", "--", dir});
        return 0;
    }
    ::chmod((dir + "/big.bin").c_str(), 0644);
    ::chmod((dir + "/m.bin").c_str(), 0644);

    const int port = FreeTcpPort();
    // sh sends the server's standard output to /dev/null, then exec turns that same process into
    // qordex-cli. A limit of 400 clients leaves room for the 200 concurrent clients of the later
    // test.
    Background ours({"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/null",
                     std::string(QORDEX_BIN_DIR) + "/qordex-cli", "ftp-server", "--root", dir,
                     "--port", std::to_string(port), "--user", "u", "--password", "p",
                     "--max-clients", "400", "--max-per-address", "0"});
    // The server must be accepting connections before any measurement starts.
    if (!WaitForTcpPort(port, 10000)) {
        std::printf("ftp server: skipped (qordex-cli ftp-server did not start)\n");
        Run({"rm", "-rf", "--", dir});
        return 0;
    }
    double median = 0, qordex = 0, vsftpd = 0;
    {
        VsftpdPeer peer(dir);
        if (!peer.Available()) {
            std::printf("ftp server: skipped (%s)\n", peer.SkipReason().c_str());
            Run({"rm", "-rf", "--", dir});
            return 0;
        }
        const std::string ourUrl = "ftp://127.0.0.1:" + std::to_string(port) + "/big.bin";
        const std::string theirUrl = "ftp://127.0.0.1:" + std::to_string(peer.Port()) + "/big.bin";
        std::vector<double> ratios, q, v;
        // Here qordex is always fetched first in each pair.
        for (int i = 0; i < pairs; ++i) {
            const double a = Fetch(ourUrl, "u:p");
            // qordex uses the account u/p given on its command line, while vsftpd is reached with
            // an anonymous login.
            const double b = Fetch(theirUrl, "anonymous:bench@");
            // Only pairs in which both downloads succeeded count.
            if (a > 0 && b > 0) {
                ratios.push_back(a / b);
                q.push_back(a);
                v.push_back(b);
            }
        }
        median = Median(ratios);
        qordex = Median(q);
        vsftpd = Median(v);
    }
    std::printf("ftp server: 1 GiB to curl, qordex %.0f MiB/s, vsftpd %.0f MiB/s, ratio %.2f "
                "(target >= 0.90)\n",
                qordex, vsftpd, median);

    // Python script: 200 threads each connect with a 60 s timeout, log in as u/p, read m.bin into
    // memory and compare its SHA-256 with the expected hash. A lock guards the two counters, and
    // the script prints "ok errors".
    const std::string script = R"PY(
import ftplib, hashlib, io, sys, threading
port = int(sys.argv[1]); want = sys.argv[2]
ok = 0; errors = 0; lock = threading.Lock()
def one():
    global ok, errors
    try:
        f = ftplib.FTP(); f.connect('127.0.0.1', port, timeout=60); f.login('u', 'p')
        b = io.BytesIO(); f.retrbinary('RETR m.bin', b.write); f.quit()
        good = hashlib.sha256(b.getvalue()).hexdigest() == want
    except Exception:
        good = False
    with lock:
        if good: ok += 1
        else: errors += 1
threads = [threading.Thread(target=one) for _ in range(200)]
for t in threads: t.start()
for t in threads: t.join()
print(ok, errors)
)PY";
    // The port and the expected hash reach the script as sys.argv[1] and sys.argv[2].
    const CommandResult r = Run({"/usr/bin/python3", "-c", script, std::to_string(port),
                                 FileSha256(dir + "/m.bin")},
                                {}, 120000);
    // When the output cannot be parsed, for example because Python did not run, all 200 clients
    // count as errors.
    int ok = 0, errors = 200;
    if (std::sscanf(r.out.c_str(), "%d %d", &ok, &errors) != 2)
        ok = 0, errors = 200;
    std::printf("ftp server: 200 concurrent clients, %d ok, %d errors\n", ok, errors);

    // Many small files: each costs a PASV, a RETR and its final reply, so
    // any wait between the data's end and the 226 shows here.
    if (!HasProgram("lftp")) {
        std::printf("ftp server, 500 small files with lftp mirror: skipped (no lftp)\n");
    } else {
        ::mkdir((dir + "/small").c_str(), 0755);
        // The files f0.txt to f499.txt go into /small, which Mirror copies.
        for (int i = 0; i < kSmallFiles; ++i) {
            const std::string f = dir + "/small/f" + std::to_string(i) + ".txt";
            WriteNoiseFile(f, 100 + i * 7);
            ::chmod(f.c_str(), 0644);
        }
        // This second vsftpd peer is started after /small exists; the first one's block has
        // already ended.
        VsftpdPeer peer(dir);
        std::vector<double> q, v;
        const std::string into = dir + ".mirror";
        // At least five rounds run even when `pairs` is smaller.
        for (int i = 0; i < std::max(pairs, 5); ++i) {
            // lftp's -u takes the user and the password separated by a comma.
            const double a = Mirror(port, "u,p", into);
            // When vsftpd is unavailable, its side records no times, and its median and the ratio
            // print as 0.
            const double b = peer.Available() ? Mirror(peer.Port(), "anonymous,bench@", into) : 0;
            if (a > 0)
                q.push_back(a);
            if (b > 0)
                v.push_back(b);
        }
        Run({"rm", "-rf", "--", into});
        // Prints the smallest and largest time as "min-max", or "0.00-0.00" when no run succeeded.
        auto range = [](std::vector<double> x) {
            std::sort(x.begin(), x.end());
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.2f-%.2f", x.empty() ? 0 : x.front(),
                          x.empty() ? 0 : x.back());
            return std::string(buf);
        };
        // The ratio is vsftpd's time over ours: 2.00 s against 1.80 s gives 1.11.
        const double mq = Median(q), mv = Median(v);
        std::printf("ftp server, 500 small files with lftp mirror: qordex %.2f s, vsftpd %.2f s, "
                    "ratio %.2f (target >= 0.9); ranges over %zu/%zu runs: qordex %s s, "
                    "vsftpd %s s\n",
                    mq, mv, mq > 0 ? mv / mq : 0.0, q.size(), v.size(), range(q).c_str(),
                    range(v).c_str());
    }
    Run({"rm", "-rf", "--", dir});
    // The status is always 0: these figures are printed, and no target is enforced.
    return 0;
}
