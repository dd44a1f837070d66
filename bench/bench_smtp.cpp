// SMTP client sending rate: aiosmtpd's Sink on loopback takes 1,000 small
// mails over one connection, from Python's smtplib and from our client in
// turn, for three rounds; the medians are compared.
//
//   bench_smtp [--rounds N] [--mails N]

#include "BenchSupport.h"
#include "mail/SmtpProt.h"
#include "platform/MessageLoop.h"

#include <QCoreApplication>
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace qordex;
using namespace qordex::mail;
using namespace qordex::bench;

// Every child below runs this interpreter by absolute path, so the bench depends on nothing in
// PATH.
const char* const kPython = "/usr/bin/python3";

// smtplib sends the mails; it prints the seconds the connection took.
double SmtplibRound(int port, int mails) {
    // The Python timer starts just before connecting and stops after quit, so interpreter start-up
    // and imports stay out of the figure, as they do for OurRound; the doubled backslashes become
    // \r\n escapes in the Python source.
    const std::string script =
        "import smtplib,sys,time\n"
        "msg=('From: a@example.org\\r\\nTo: b@example.org\\r\\nSubject: bench\\r\\n\\r\\n'\n"
        "     'line one\\r\\nline two\\r\\nline three\\r\\n')\n"
        "t=time.perf_counter()\n"
        "s=smtplib.SMTP('127.0.0.1'," +
        std::to_string(port) +
        ")\n"
        "for i in range(" +
        std::to_string(mails) +
        "): s.sendmail('a@example.org',['b@example.org'],msg)\n"
        "s.quit()\n"
        "print(time.perf_counter()-t)\n";
    // The child's output arrives through this pipe and is read from fds[0].
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = Spawn({kPython, "-c", script}, true, fds[1]);
    // The parent closes its copy of the write end at once, so that read returns 0 when the child
    // exits and the loop below ends.
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, std::size_t(n));
    close(fds[0]);
    int status = 0;
    // A failed spawn (pid < 0) is never waited on and falls through to the -1 below.
    if (pid > 0)
        waitpid(pid, &status, 0);
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    // The child prints one float such as "0.42", which becomes the round's seconds.
    return std::atof(out.c_str());
}

// Our client: Open, the mails one after the other, Quit, on one connection.
double OurRound(int port, int mails) {
    TSmtpCli smtp;
    smtp.SetHost("127.0.0.1");
    smtp.SetPort(std::to_string(port));
    smtp.SetSignOn("bench");
    smtp.SetFromName("a@example.org");
    smtp.SetRcptName({"b@example.org"});
    smtp.SetHdrFrom("a@example.org");
    smtp.SetHdrTo("b@example.org");
    smtp.SetHdrSubject("bench");
    smtp.SetMailMessage({"line one", "line two", "line three"});
    int sent = 0;
    bool done = false, failed = false;
    // Each finished request starts the next one: Open done → Mail, each Mail done → next Mail or
    // Quit, Quit done → stop. With mails = 2: Open, Mail (sent 1), Mail (sent 2), Quit. An error
    // on Quit is not counted as a failure, since every mail was already accepted.
    smtp.OnRequestDone = [&](TCustomSmtpClient*, TSmtpRequest rq, std::uint16_t error) {
        if (error != 0 && rq != smtpQuit) {
            failed = true;
            done = true;
            return;
        }
        if (rq == smtpQuit) {
            done = true;
            return;
        }
        if (rq == smtpMail)
            ++sent;
        if (sent < mails)
            smtp.Mail();
        else
            smtp.Quit();
    };
    const auto start = Clock::now();
    smtp.Open();
    // The callbacks run only while the message loop is pumped, so this wait drives the whole
    // round.
    PumpUntil([&] { return done; }, 600000);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    // A round is failed on an error, on a timeout (done still false) or when fewer mails went out
    // than asked.
    return failed || !done || sent != mails ? -1 : s;
}

} // namespace

int main(int argc, char** argv) {
    qordex::bench::StartWatchdog("bench_smtp", 600);
    QCoreApplication app(argc, argv);
    int rounds = 3, mails = 1000;
    for (int i = 1; i < argc; ++i) {
        // A flag with no value after it is ignored; zero, negative or non-numeric values become 1.
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--mails") && i + 1 < argc)
            mails = std::max(1, std::atoi(argv[++i]));
    }
    // A missing aiosmtpd is a skip with status 0, not a failure.
    if (std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0) {
        std::printf("smtp: python3-aiosmtpd is not installed, skipped\n");
        return 0;
    }
    const int port = FreePort();
    const pid_t server =
        Spawn({kPython, "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port), "-c",
               "aiosmtpd.handlers.Sink"},
              true);
    // Up to 1000 × 10 ms, about 10 s, for the server to listen; if it never does, the first
    // counted round fails.
    for (int i = 0; i < 1000 && !PortOpen(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // A short round each first, so that neither side pays for the server's
    // warming up (Python's first connections are slow).
    SmtplibRound(port, 100);
    OurRound(port, 100);
    std::vector<double> ours, theirs;
    bool failed = false;
    for (int r = 0; r < rounds; ++r) {
        const double b = SmtplibRound(port, mails);
        const double a = OurRound(port, mails);
        // One failed round ends the loop, but the server is still stopped below before returning
        // 1.
        if (a < 0 || b < 0) {
            std::printf("smtp: a round failed (qordex %s, smtplib %s)\n", a < 0 ? "failed" : "ok",
                        b < 0 ? "failed" : "ok");
            failed = true;
            break;
        }
        // Rate is mails / seconds: 1000 mails in 0.5 s gives 2000 mails/s.
        std::printf("smtp round %d: qordex %.0f mails/s, smtplib %.0f mails/s\n", r + 1, mails / a,
                    mails / b);
        ours.push_back(mails / a);
        theirs.push_back(mails / b);
    }
    if (server > 0) {
        // SIGTERM, then waitpid, so the server is reaped before main returns.
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    if (failed)
        return 1;
    std::printf("smtp, %d small mails on one connection to aiosmtpd: qordex %.0f mails/s, "
                "smtplib %.0f mails/s\n",
                mails, Median(ours), Median(theirs));
    // Above 1.00 means our client sent faster than smtplib.
    std::printf("smtp ratio: %.2f\n", Median(ours) / Median(theirs));
    return 0;
}
