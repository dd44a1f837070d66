// HTTP server speed: `qordex-cli http-server` and nginx (one worker) serve the
// same files from /dev/shm in turn, each pinned to CPU 1 while the load runs
// on CPU 0; the medians of the runs are compared.
//   - wrk, 50 kept connections, a 1 KiB file: requests per second;
//   - wrk, 1000 connections against ours: every request must succeed;
//   - curl downloading a 1 GiB file: MiB/s.
//
//   bench_http_server [--runs N] [--seconds S]

#include "BenchSupport.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace qordex::bench;
// Besides the big file's size, this is the byte count behind Download's MiB/s.
constexpr long long kBigSize = 1LL << 30;

bool OnPath(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command and returns its standard output.
std::string Capture(const std::string& command) {
    // popen runs the command through the shell, so redirections such as 2>&1 inside `command`
    // apply. If popen fails, the result is empty.
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Returns the first capture group of the first match as a double, or -1 when nothing matches:
// "Requests/sec:   41234.56" gives 41234.56.
double Number(const std::string& text, const char* pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? std::atof(m[1].str().c_str()) : -1;
}

// pid is -1 while no server is running.
struct Server {
    pid_t pid = -1;
    int port = 0;
};

// Sends SIGTERM and reaps the process. Setting pid to -1 makes a second call do nothing.
void Stop(Server& s) {
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        waitpid(s.pid, nullptr, 0);
    }
    s.pid = -1;
}

// Polls for at most 1000 × 10 ms = 10 s, then checks one last time for the result.
bool WaitOpen(int port) {
    for (int i = 0; i < 1000 && !PortOpen(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return PortOpen(port);
}

// taskset keeps the server on CPU 1, away from the load on CPU 0. If the port does not open, the
// server is stopped and pid -1 is returned.
Server StartOurs(const std::string& cli, const std::string& www) {
    Server s;
    s.port = FreePort();
    s.pid = Spawn({"taskset", "-c", "1", cli, "http-server", "--root", www, "--addr", "127.0.0.1",
                   "--port", std::to_string(s.port), "--max-clients", "0", "--backlog", "1024",
                   "--default-doc", "1k.bin"},
                  true);
    if (!WaitOpen(s.port))
        Stop(s);
    return s;
}

// The config is written again on each start with a new port. keepalive_requests is set very high
// so nginx does not close wrk's kept connections during a run.
Server StartNginx(const std::string& dir) {
    Server s;
    s.port = FreePort();
    std::ofstream c(dir + "/nginx.conf");
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 8192;\npid "
      << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
      << "events { worker_connections 4096; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << dir << "/tmp;\n  proxy_temp_path " << dir << "/tmp;\n"
      << "  fastcgi_temp_path " << dir << "/tmp;\n  uwsgi_temp_path " << dir << "/tmp;\n"
      << "  scgi_temp_path " << dir << "/tmp;\n  sendfile on;\n  keepalive_requests 1000000;\n"
      << "  server { listen 127.0.0.1:" << s.port << " backlog=1024; root " << dir << "/www; }\n}\n";
    // Closing flushes the config before nginx reads it.
    c.close();
    s.pid = Spawn({"taskset", "-c", "1", "nginx", "-e", dir + "/error.log", "-c", dir + "/nginx.conf"},
                  true);
    if (!WaitOpen(s.port))
        Stop(s);
    return s;
}

std::string Url(const Server& s, const char* path) {
    return "http://127.0.0.1:" + std::to_string(s.port) + path;
}

double KeepAliveRate(const Server& s, int seconds) {
    // One wrk thread with 50 connections on CPU 0. Error lines are echoed to standard error, but
    // the rate is still returned.
    const std::string out = Capture("taskset -c 0 wrk -t1 -c50 -d" + std::to_string(seconds) +
                                    "s -H 'Connection: keep-alive' " + Url(s, "/1k.bin") + " 2>&1");
    if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos)
        std::fprintf(stderr, "%s", out.c_str());
    return Number(out, R"(Requests/sec:\s+([0-9.]+))");
}

// The time covers curl's whole process. -w prints only the status code, and anything other than
// "200" gives -1.
double Download(const Server& s) {
    const auto start = Clock::now();
    const std::string code =
        Capture("taskset -c 0 curl -s -o /dev/null -w '%{http_code}' " + Url(s, "/big.bin"));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return code == "200" ? double(kBigSize) / (1024.0 * 1024.0) / secs : -1;
}

} // namespace

int main(int argc, char** argv) {
    qordex::bench::StartWatchdog("bench_http_server", 1200);
    // The defaults are 3 runs and 5 seconds per wrk run; both flags are raised to at least 1.
    int runs = 3, seconds = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
    }
    // A missing tool skips the bench with status 0.
    for (const char* p : {"nginx", "curl", "wrk", "taskset"}) {
        if (!OnPath(p)) {
            std::printf("http server: %s is not installed, skipped\n", p);
            return 0;
        }
    }
    const std::string self(argv[0]);
    const std::string cli = self.substr(0, self.rfind('/') + 1) + "qordex-cli";

    char dirTemplate[] = "/dev/shm/qordex-bench-httpsrv-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dirTemplate;
    const std::string www = dir + "/www";
    mkdir(www.c_str(), 0755);
    mkdir((dir + "/tmp").c_str(), 0755);
    {
        std::ofstream f(www + "/1k.bin", std::ios::binary);
        // 1 KiB of one repeated byte; --default-doc also points at this file.
        f << std::string(1024, 'q');
    }
    WriteNoiseFile(www + "/big.bin", kBigSize);

    std::vector<double> oursRate, nginxRate, oursMiB, nginxMiB;
    bool failed = false;
    // Both servers are started fresh in each run and are up at the same time.
    for (int r = 0; r < runs && !failed; ++r) {
        Server ours = StartOurs(cli, www);
        Server ng = StartNginx(dir);
        if (ours.pid < 0 || ng.pid < 0) {
            std::printf("http server: a server did not start (qordex %s, nginx %s)\n",
                        ours.pid < 0 ? "failed" : "ok", ng.pid < 0 ? "failed" : "ok");
            failed = true;
        } else {
            // Only one server works at a time: the other waits idle.
            oursRate.push_back(KeepAliveRate(ours, seconds));
            nginxRate.push_back(KeepAliveRate(ng, seconds));
            oursMiB.push_back(Download(ours));
            nginxMiB.push_back(Download(ng));
        }
        Stop(ours);
        Stop(ng);
    }

    // -1 means not measured: an earlier failure or a server that did not start.
    long long requests = -1, errors = -1;
    if (!failed) {
        Server ours = StartOurs(cli, www);
        if (ours.pid > 0) {
            // The shell raises its descriptor limit to 8192 so wrk can hold 1000 sockets, then
            // exec replaces the shell with wrk on CPU 0.
            const std::string out = Capture("sh -c 'ulimit -n 8192; exec taskset -c 0 wrk -t1 -c1000 -d" +
                                            std::to_string(seconds) + "s --timeout 10s " +
                                            Url(ours, "/1k.bin") + "' 2>&1");
            // Reads the total from wrk's "N requests in" line.
            requests = (long long)Number(out, R"((\d+) requests in)");
            errors = 0;
            std::smatch m;
            // The four socket-error counts are added together with the non-2xx/3xx responses
            // below.
            if (std::regex_search(out, m, std::regex(R"(connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
                errors += std::atoll(m[1].str().c_str()) + std::atoll(m[2].str().c_str()) +
                          std::atoll(m[3].str().c_str()) + std::atoll(m[4].str().c_str());
            if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))")))
                errors += std::atoll(m[1].str().c_str());
        }
        Stop(ours);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    if (failed)
        return 1;
    const double x = Median(oursRate), y = Median(nginxRate);
    // The ratio prints as 0 when nginx's median is not above 0.
    std::printf("http server, wrk 1 KiB keep-alive: qordex %.0f req/s, nginx %.0f req/s, ratio %.2f "
                "(goal >= 1.00)\n",
                x, y, y > 0 ? x / y : 0);
    std::printf("http server, 1000 connections: %lld requests, %lld errors\n", requests, errors);
    const double a = Median(oursMiB), b = Median(nginxMiB);
    std::printf("http server, 1 GiB download: qordex %.0f MiB/s, nginx %.0f MiB/s, ratio %.2f "
                "(target >= 0.80)\n",
                a, b, b > 0 ? a / b : 0);
    // The status is 0 whatever the figures; only a server that fails to start gives 1.
    return 0;
}
