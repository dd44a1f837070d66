// Codec speed: 100 MiB of random bytes through `qordex-cli encode` and
// `qordex-cli decode` against coreutils `base64` and `base64 -d` on the same
// files in the same run, the two programs alternating; the medians and their
// ratios are printed (a ratio above 1 means qordex-cli is faster).
//
//   bench_codec [MiB] [runs]

#include "BenchSupport.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Makes the process environment, including the PATH used to find base64, available for
// posix_spawnp to pass to each child.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Unlike the shared qordex::bench::Median, this one returns the upper of the two middle values for
// an even count and does not average them: {0.4, 0.5, 0.6, 0.9} gives 0.6. An empty list gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Runs `argv` with standard output to `out`; returns its wall time in
// seconds, or a negative value when it failed.
double TimeRun(const std::vector<std::string>& argv, const std::string& out) {
    // The child's standard output is created or truncated at `out` with mode 0644, so every run
    // starts from an empty file. Standard error stays the bench's own.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The clock starts before the spawn, so process start-up counts in the measured time.
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp reports failure through its return value; when it is nonzero no child exists
    // and there is nothing to wait for.
    if (rc != 0)
        return -1;
    int status = 0;
    // The wait is retried when a signal interrupts it, so the time covers the child's whole run.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A death by signal or a nonzero exit gives -1, which main later counts as a failed run.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The fixed seed makes the data the same on every run of the bench. Each pass fills 64 Ki words
// (512 KiB) and writes the smaller of that and what remains, so the file is exactly `bytes` long:
// 100 MiB takes 200 passes.
bool WriteRandom(const std::string& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 gen(20240601);
    std::vector<std::uint64_t> block(1 << 16);
    for (std::size_t done = 0; done < bytes && out;) {
        for (auto& w : block)
            w = gen();
        const std::size_t n = std::min(bytes - done, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
        done += n;
    }
    // The stream's state after the last write reports a failed open or a failed write.
    return bool(out);
}

// The four-iterator std::equal also returns false when the lengths differ; a file that failed to
// open reads as empty.
bool SameFiles(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    return std::equal(std::istreambuf_iterator<char>(fa), {}, std::istreambuf_iterator<char>(fb),
                      {});
}

} // namespace

int main(int argc, char** argv) {
    qordex::bench::StartWatchdog("bench_codec", 600);
    // Arguments are the input size in MiB (default 100) and the runs per program (default 5).
    const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100;
    const int runs = argc > 2 ? int(std::strtol(argv[2], nullptr, 10)) : 5;
    // qordex-cli is taken from the folder of this bench's own executable, resolved through
    // /proc/self/exe, and not from PATH.
    const fs::path self = fs::canonical("/proc/self/exe");
    const std::string cli = (self.parent_path() / "qordex-cli").string();
    if (!fs::exists(cli)) {
        std::fprintf(stderr, "bench_codec: %s is not built\n", cli.c_str());
        return 1;
    }
    // Checks that base64 can be spawned and exits 0 before any file is made.
    if (TimeRun({"base64", "--version"}, "/dev/null") < 0) {
        std::fprintf(stderr, "bench_codec: coreutils base64 is not on PATH\n");
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    // The folder goes under TMPDIR when it is set and non-empty, else under /tmp; mkdtemp fills in
    // the XXXXXX inside the string's own buffer.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qordex-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("bench_codec: mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const std::string data = (dir / "data.bin").string();
    const std::string text = (dir / "data.b64").string();
    const std::string back = (dir / "back.bin").string();
    int status = 0;
    // The text to decode is made by base64 itself. mib << 20 turns MiB into bytes: 100 gives
    // 104857600.
    if (!WriteRandom(data, std::size_t(mib) << 20) || TimeRun({"base64", data}, text) < 0) {
        std::fprintf(stderr, "bench_codec: cannot prepare the input files in %s\n", dir.c_str());
        status = 1;
    } else if (TimeRun({cli, "decode", text}, back) < 0 || !SameFiles(back, data)) {
        std::fprintf(stderr, "bench_codec: qordex-cli decode does not give the bytes back\n");
        status = 1;
    } else {
        // Both read the same files from the page cache and write to /dev/null.
        std::vector<double> ourEnc, theirEnc, ourDec, theirDec;
        // Each pass runs the four commands in a fixed order, so the two programs alternate on the
        // same files.
        for (int i = 0; i < runs; ++i) {
            ourEnc.push_back(TimeRun({cli, "encode", data}, "/dev/null"));
            theirEnc.push_back(TimeRun({"base64", data}, "/dev/null"));
            ourDec.push_back(TimeRun({cli, "decode", text}, "/dev/null"));
            theirDec.push_back(TimeRun({"base64", "-d", text}, "/dev/null"));
        }
        // Both rates count the raw data size, also for decoding, which reads the larger base64
        // text.
        const double mb = double(mib);
        auto line = [mb](const char* what, const char* peer, const std::vector<double>& ours,
                         const std::vector<double>& theirs) {
            // The ratio is their time over ours: base64 at 0.40 s and qordex-cli at 0.20 s gives
            // 2.00.
            const double o = Median(ours), t = Median(theirs);
            std::printf("%-6s %3.0f MiB: qordex-cli %.3f s (%4.0f MiB/s), %-9s %.3f s (%4.0f MiB/s)"
                        ", ratio %.2f\n",
                        what, mb, o, o > 0 ? mb / o : 0, peer, t, t > 0 ? mb / t : 0,
                        o > 0 ? t / o : 0);
        };
        std::printf("median of %d alternating runs; ratio = base64 time / qordex-cli time\n", runs);
        line("encode", "base64", ourEnc, theirEnc);
        line("decode", "base64 -d", ourDec, theirDec);
        // A negative time from any run sets status 1, after the figures are printed.
        for (const auto* v : {&ourEnc, &theirEnc, &ourDec, &theirDec})
            if (std::any_of(v->begin(), v->end(), [](double s) { return s < 0; }))
                status = 1;
    }
    // The error_code overload keeps a failed removal from throwing; it does not change the exit
    // status.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
