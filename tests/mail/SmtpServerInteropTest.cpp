// qordex-cli smtp-server against real SMTP clients (Python's smtplib, swaks,
// curl), with every stored file parsed back by Python's email package: one
// file per message, none overwritten, each holding what the client sent.

#include "support/Process.h"
#include "support/TestData.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

using namespace qordex::test;

namespace {

// Used by Peer and by the inline scripts below.
const std::string kPython = "/usr/bin/python3";
// The Python helper that acts as the client in each mode, then checks what the server stored and
// prints "ok".
const std::string kPeer = QORDEX_SOURCE_DIR "/tests/mail/smtp_server_peer.py";

// The highest resident memory of a process so far, in kilobytes.
long PeakKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (in >> key) {
        if (key == "VmHWM:") {
            in >> value;
            break;
        }
        in.ignore(1 << 20, '\n');
    }
    return value;
}

// Each test gets its own temporary directory, a mail directory path under it, a free port and a
// server already past "Server started". Tests that need other options stop this server and start a
// new one on the same port.
class SmtpServerInterop : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    std::string dir;
    std::string port;
    std::unique_ptr<Background> server;

    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        dir = tmp.path().toStdString() + "/mail";
        port = std::to_string(FreeTcpPort());
        server = std::make_unique<Background>(std::vector<std::string>{
            BinPath("qordex-cli"), "smtp-server", "--addr", "127.0.0.1", "--port", port, "--dir",
            dir});
        ASSERT_TRUE(WaitForOutput(*server, "Server started", 20000)) << server->Output();
    }
    // Checks a clean exit only if the server still runs, so a test that stopped it itself skips
    // these checks.
    void TearDown() override {
        if (server && server->Running()) {
            server->Signal(SIGINT);
            EXPECT_EQ(server->Wait(20000), 0);
            EXPECT_NE(server->Output().find("Server closed."), std::string::npos);
        }
    }
    // Runs the helper script with a mode and its arguments; 300000 is Run's limit for these runs.
    CommandResult Peer(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kPython, kPeer};
        argv.insert(argv.end(), args.begin(), args.end());
        return qordex::test::Run(argv, {}, 300000);
    }
    // Writes into the temporary root, not the mail directory, so test inputs never count as stored
    // messages.
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = tmp.filePath(QString::fromStdString(name)).toStdString();
        EXPECT_TRUE(WriteFile(path, bytes));
        return path;
    }
    // Counts only regular files in the mail directory; subdirectories are not counted.
    int Files() { return int(QDir(QString::fromStdString(dir)).entryList(QDir::Files).size()); }
};

} // namespace

TEST_F(SmtpServerInterop, SmtplibMessagesWithDotsAndReset) {
    const CommandResult r = Peer({"smtplib", port, dir});
    EXPECT_EQ(r.status, 0) << r.out << r.err << server->Output();
    EXPECT_EQ(r.out, "ok\n");
}

// Waiting for exit 0 before restarting frees the port for the new server with its raised
// per-address limit.
TEST_F(SmtpServerInterop, ManyClientsAtOnce) {
    // Forty from one address: more than it may hold by default.
    server->Signal(SIGINT);
    ASSERT_EQ(server->Wait(20000), 0);
    server = std::make_unique<Background>(std::vector<std::string>{
        BinPath("qordex-cli"), "smtp-server", "--addr", "127.0.0.1", "--port", port, "--dir", dir,
        "--max-per-address", "40"});
    ASSERT_TRUE(WaitForOutput(*server, "Server started", 20000)) << server->Output();
    const CommandResult r = Peer({"many", port, dir, "40"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
}

// The leading-dot line checks dot transparency. The helper's check mode compares the stored
// subject and body with the given file.
TEST_F(SmtpServerInterop, Swaks) {
    if (!HasProgram("swaks"))
        GTEST_SKIP() << "swaks is not installed (scripts/install-deps.sh)";
    const std::string body = "hello from swaks\n.leading dot\n";
    const std::string bodyFile = Write("body.txt", body);
    const CommandResult r =
        qordex::test::Run({"swaks", "--server", "127.0.0.1:" + port, "--to", "a@b.c", "--from", "s@w.k",
             "--header", "Subject: swaks check", "--body", bodyFile},
            {}, 120000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const CommandResult check = Peer({"check", dir, "swaks check", bodyFile});
    EXPECT_EQ(check.out, "ok\n") << check.err;
    const auto names = QDir(QString::fromStdString(dir)).entryList(QDir::Files);
    ASSERT_EQ(names.size(), 1);
    // Each stored file name starts with the recipient address and a dash.
    EXPECT_TRUE(names[0].startsWith(QStringLiteral("a@b.c-")));
}

TEST_F(SmtpServerInterop, CurlUpload) {
    if (!HasProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    const std::string body = "sent by curl\n..two dots\n";
    const std::string bodyFile = Write("body.txt", body);
    // curl sends the file as the whole message, headers included. The "..two dots" line checks
    // that dot-stuffing survives in both directions.
    const std::string mail = Write("mail.txt", "Subject: curl check\n\n" + body);
    const CommandResult r =
        qordex::test::Run({"curl", "-sS", "smtp://127.0.0.1:" + port, "--mail-from", "c@u.rl", "--mail-rcpt",
             "dest@x.test", "-T", mail},
            {}, 120000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const CommandResult check = Peer({"check", dir, "curl check", bodyFile});
    EXPECT_EQ(check.out, "ok\n") << check.err;
}

TEST_F(SmtpServerInterop, HugeMessageIsStoredInBoundedMemory) {
    constexpr int kMegabytes = 48;
    // The helper sends a message of kMegabytes megabytes; the server stays running, so its pid is
    // still valid for PeakKb.
    const CommandResult r = Peer({"huge", port, std::to_string(kMegabytes)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const long peak = PeakKb(server->Pid());
    ASSERT_GT(peak, 0);
    // The message streams to its file: the server's memory stays far below
    // the message's size.  Under AddressSanitizer the peak is its shadow
    // memory and quarantine, so only the stored file is checked there.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak, 40 * 1024) << "peak resident " << peak << " kB";
#endif
    const auto names = QDir(QString::fromStdString(dir)).entryList(QDir::Files);
    ASSERT_EQ(names.size(), 1);
    // The envelope lines, the subject line, the blank line and kMegabytes
    // times 1024 lines of 1000 bytes.
    const std::string envelope =
        "X-Qordex-Envelope-From: <a@b.test>\r\nX-Qordex-Envelope-To: <huge@x.test>\r\n";
    // The two envelope lines are 36 and 37 bytes, so the expected size is 73 + 17 + 49,152,000 =
    // 49,152,090 bytes.
    EXPECT_EQ(QFileInfo(QDir(QString::fromStdString(dir)).filePath(names[0])).size(),
              qint64(envelope.size()) + 17 + qint64(kMegabytes) * 1024 * 1000);
}

TEST_F(SmtpServerInterop, EnvelopeIsKeptAndOrderIsEnforced) {
    const CommandResult r = Peer({"envelope", port, dir});
    EXPECT_EQ(r.status, 0) << r.out << r.err << server->Output();
    EXPECT_EQ(r.out, "ok\n");
}

// A client that says nothing is told so and dropped; and one address may
// not hold every connection (the server is started again with small limits).
TEST_F(SmtpServerInterop, SilentClientsAreClosedAndOneAddressIsCapped) {
    // Restarts with a 1-second idle timeout and at most three connections per address.
    server->Signal(SIGINT);
    ASSERT_EQ(server->Wait(20000), 0);
    server = std::make_unique<Background>(std::vector<std::string>{
        BinPath("qordex-cli"), "smtp-server", "--addr", "127.0.0.1", "--port", port, "--dir", dir,
        "--timeout", "1", "--max-per-address", "3"});
    ASSERT_TRUE(WaitForOutput(*server, "Server started", 20000)) << server->Output();
    const CommandResult r = Peer({"idle", port});
    EXPECT_EQ(r.status, 0) << r.out << r.err << server->Output();
    EXPECT_TRUE(WaitForOutput(*server, "Silent for 1 s: closing", 20000)) << server->Output();

    // Four connections from 127.0.0.1: the fourth is refused with 421.
    const CommandResult cap = qordex::test::Run(
        {kPython, "-c",
         "import socket, sys\n"
         "cs = [socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30)"
         " for _ in range(4)]\n"
         "print([c.makefile('rb').readline()[:4].decode() for c in cs])\n",
         port},
        {}, 60000);
    EXPECT_EQ(cap.status, 0) << cap.err;
    EXPECT_EQ(cap.out, "['220 ', '220 ', '220 ', '421 ']\n") << server->Output();
    EXPECT_TRUE(WaitForOutput(*server, "Refused 127.0.0.1: more than 3 connections", 20000));
}

// Each bad value must be a usage error for both options. "1e3" shows that only plain digits are
// accepted, and --port 0 stands in for the port.
TEST_F(SmtpServerInterop, BadTimeoutIsUsageError) {
    for (const char* option : {"--timeout", "--max-per-address"})
        for (const char* bad : {"-1", "x", "", "1e3"}) {
            const CommandResult r = qordex::test::Run(
                {BinPath("qordex-cli"), "smtp-server", "--port", "0", option, bad}, {}, 20000);
            EXPECT_EQ(r.status, 2) << option << " " << bad;
        }
    // Zero is tested only for --timeout, where it must also be rejected.
    const CommandResult zero =
        qordex::test::Run({BinPath("qordex-cli"), "smtp-server", "--timeout", "0"}, {}, 20000);
    EXPECT_EQ(zero.status, 2);
}

// A disk that fills mid-message: the client hears 452, no file at all is
// left (not even a hidden piece), and the next message that fits is stored.
TEST_F(SmtpServerInterop, FullDiskLeavesNoFileAndSays452) {
    // A 2 MiB tmpfs gives a disk that fills; mounting needs privileges, so the test skips where it
    // fails.
    const std::string mnt = tmp.path().toStdString() + "/small";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(mnt)));
    const CommandResult m = qordex::test::Run({"mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mnt});
    if (m.status != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << m.err;
    // The destructor unmounts on every exit from the test body, including a failed ASSERT.
    struct Unmount {
        std::string path;
        ~Unmount() { qordex::test::Run({"umount", path}); }
    } unmount{mnt};
    server->Signal(SIGINT);
    ASSERT_EQ(server->Wait(20000), 0);
    server = std::make_unique<Background>(std::vector<std::string>{
        BinPath("qordex-cli"), "smtp-server", "--addr", "127.0.0.1", "--port", port, "--dir", mnt});
    ASSERT_TRUE(WaitForOutput(*server, "Server started", 20000)) << server->Output();
    // The helper's full mode checks the 452 reply, that no file is left and that a later small
    // message is stored.
    const CommandResult r = Peer({"full", port, mnt, "4"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << server->Output();
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_NE(server->Output().find("No space left on device"), std::string::npos)
        << server->Output();
    EXPECT_NE(server->Output().find("Message dropped"), std::string::npos) << server->Output();
    // Stopping the server here, before Unmount's destructor runs, means it has exited before
    // umount on the normal path.
    server->Signal(SIGINT);
    EXPECT_EQ(server->Wait(20000), 0);
}
