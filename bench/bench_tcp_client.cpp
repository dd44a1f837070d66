// TCP client speed: 100 MiB of random bytes through a socat echo server
// (each connection echoed by its own cat, which cannot deadlock on bulk
// data), sent and read back by `qordex-cli tcp-client` and by `nc -N` (or
// socat's own client when nc is missing), taking turns.  Every run's output
// must have the SHA-256 of the input.
//
//   bench_tcp_client [MiB] [runs]

#include "BenchSupport.h"
#include "crypto/Digest.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace qordex;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how fast a TCP client moves bytes: a file of random bytes on tmpfs goes through a local
// socat echo server via qordex-cli tcp-client and via a second client (nc -N, or socat as a
// client), and each client's output file must hash to the input's SHA-256. main writes the input,
// starts the echo server and waits for its port, then runs the two clients in alternating order
// through Timed. Timed spawns each client with its files as standard input and output, and adds
// its pid to the shared bench::Spawned list. Each rate is MiB divided by seconds, and the medians
// and their ratio are printed at the end. Any failure or differing hash gives exit status 1.
constexpr const char* kName = "bench_tcp_client";

// A file that cannot be opened yields an empty string. The whole file is held in memory so it can
// be hashed.
std::string ReadWhole(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// True only when the shell finds the program and exits with 0.
bool OnPath(const char* program) {
    const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs `argv` with `in` as standard input and `out` as standard output;
// seconds taken, or a negative value when it failed.
double Timed(const std::vector<std::string>& argv, const std::string& in, const std::string& out) {
    // argv must not be empty. The pointers point into argv's strings, which outlive the spawn.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp needs the argument array to end with a null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The client's standard error is discarded so it does not mix with the bench output.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn, so process start-up counts in the time.
    const auto t0 = Clock::now();
    pid_t pid = -1;
    const bool started = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (!started)
        return -1;
    {
        // The pid goes into the shared list, under its mutex, before the wait.
        std::lock_guard lock(bench::SpawnedMutex());
        bench::Spawned().push_back(pid);
    }
    int status = 0;
    // Retries when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // A nonzero exit or a death by signal gives -1, even though a time was measured.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: %s failed (status %d)\n", kName, argv[0].c_str(), status);
        return -1;
    }
    return s;
}

// Takes the rates by value, so sorting leaves the caller's order alone. After the sort, front and
// back are the minimum and maximum, so the vector must not be empty.
void Summary(const char* who, std::vector<double> rates) {
    std::sort(rates.begin(), rates.end());
    std::printf("  %-11s: %.0f MiB/s median, range %.0f to %.0f\n", who, bench::Median(rates),
                rates.front(), rates.back());
}

} // namespace

int main(int argc, char** argv) {
    bench::StartWatchdog(kName, 600);
    // atoll gives 0 for text that is not a number, and the check below rejects it.
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 100;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string cli = QORDEX_BIN_DIR "/qordex-cli";
    if (mib <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: %s [MiB] [runs]\n", kName);
        return 2;
    }
    if (!OnPath("socat")) {
        std::printf("%s: socat is not installed, skipped\n", kName);
        return 0;
    }
    const bool haveNc = OnPath("nc");
    const char* other = haveNc ? "nc -N" : "socat";

    const std::string dir = bench::MakeShmDir("tcpcli");
    if (dir.empty()) {
        std::fprintf(stderr, "%s: no tmpfs for the files\n", kName);
        return 1;
    }
    const std::string in = dir + "/in", outOurs = dir + "/ours", outOther = dir + "/other";
    int status = 0;
    // Shifting by 20 turns MiB into bytes: 100 becomes 104857600.
    if (!bench::WriteNoiseFile(in, mib << 20)) {
        std::fprintf(stderr, "%s: cannot write %s\n", kName, in.c_str());
        status = 1;
    }
    // On a write failure status is 1, so the empty hash is never compared.
    const std::string want = status == 0 ? crypto::Sha256(ReadWhole(in)) : std::string();

    const int port = bench::FreePort();
    // fork gives each connection its own cat process.
    const pid_t echo = bench::Spawn({"socat",
                                     "TCP4-LISTEN:" + std::to_string(port) +
                                         ",bind=127.0.0.1,reuseaddr,fork,backlog=16",
                                     "EXEC:cat"},
                                    true);
    // Polls at most 200 times, 25 ms apart, which is about 5 seconds.
    for (int i = 0; i < 200 && echo > 0 && !bench::PortOpen(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (echo <= 0 || !bench::PortOpen(port)) {
        std::fprintf(stderr, "%s: the socat echo did not start\n", kName);
        status = 1;
    }

    const std::string p = std::to_string(port);
    const std::vector<std::string> ours = {cli, "tcp-client", "--wait", "30", "127.0.0.1", p};
    const std::vector<std::string> theirs =
        haveNc ? std::vector<std::string>{"nc", "-N", "127.0.0.1", p}
               : std::vector<std::string>{"socat", "-", "TCP4:127.0.0.1:" + p};
    std::vector<double> oursRate, otherRate;
    bool sameBytes = true;
    const double size = double(mib);
    for (int r = 0; r < runs && status == 0; ++r) {
        // Taking turns, the one that goes first changing each run.
        for (int turn = 0; turn < 2 && status == 0; ++turn) {
            // Run 0 goes ours then theirs, and run 1 goes theirs then ours, so neither client
            // always goes first.
            const bool mine = (turn == 0) == (r % 2 == 0);
            const std::string& out = mine ? outOurs : outOther;
            const double s = Timed(mine ? ours : theirs, in, out);
            // Catches Timed's -1 failure.
            if (s <= 0) {
                status = 1;
                break;
            }
            const bool same = crypto::Sha256(ReadWhole(out)) == want;
            if (!same)
                std::fprintf(stderr, "%s: %s gave other bytes back in run %d\n", kName,
                             mine ? "qordex-cli" : other, r + 1);
            sameBytes = sameBytes && same;
            (mine ? oursRate : otherRate).push_back(size / s);
            // Timed truncates the file anyway; removing it frees the tmpfs space before the next
            // client runs.
            std::remove(out.c_str());
        }
        // Both vectors have a new entry here, because both turns of this run succeeded.
        if (status == 0)
            std::printf("run %d: qordex-cli %.0f MiB/s, %s %.0f MiB/s\n", r + 1, oursRate.back(),
                        other, otherRate.back());
    }

    // Stops the echo server, then reaps it.
    if (echo > 0) {
        ::kill(echo, SIGTERM);
        ::waitpid(echo, nullptr, 0);
    }
    std::remove(in.c_str());
    ::rmdir(dir.c_str());
    if (status != 0 || oursRate.empty()) {
        std::printf("%s: FAILED\n", kName);
        return 1;
    }
    // A ratio above 1 means qordex-cli was faster. Both vectors are non-empty when this line is
    // reached.
    const double ratio = bench::Median(oursRate) / bench::Median(otherRate);
    std::printf("TCP client, %lld MiB of random bytes through a socat echo (EXEC:cat), "
                "%d runs each:\n",
                mib, runs);
    Summary("qordex-cli", oursRate);
    Summary(other, otherRate);
    std::printf("  tcp client ratio: %.2f (median qordex-cli / %s; target 0.90); "
                "SHA-256 of every output %s\n",
                ratio, other, sameBytes ? "equal to the input's" : "DIFFERS");
    // Exits with 1 if any output's hash differed, even when every run finished.
    return sameBytes ? 0 : 1;
}
