// qordex-cli ftp against real servers from Debian, vsftpd and pyftpdlib, in
// passive and active mode: every command, transfers checked by SHA-256, and
// transfers cut by a killed server and then resumed.

#include "support/FtpPeers.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace qordex::test;

namespace {

// Returns -1 when stat fails, for example before the file has been created, so the KillWhen
// predicates below treat a missing file as a transfer that has not started.
long long FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

std::vector<std::string> Cli(int port, const std::vector<std::string>& args, bool active,
                             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {BinPath("qordex-cli"), "ftp",    "--server",
                                     "127.0.0.1",           "--port", std::to_string(port)};
    if (active)
        argv.push_back("--active");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// SetUp fills in only one of vsftpd or pyftpd, chosen by name. The other stays null, and the peer
// object owns the server's lifetime for the test.
struct Peer {
    std::string name;
    std::unique_ptr<VsftpdPeer> vsftpd;
    std::unique_ptr<PyftpdPeer> pyftpd;
    std::string uploadDir;   // where uploads go, as the server names it
    std::string uploadLocal; // the same folder on disk
    // Empty for vsftpd, so no --user or --password is passed to it. For pyftpdlib it holds the
    // credentials the server was started with.
    std::vector<std::string> login;
};

// The parameter is (server name, active mode). SetUp reads only the name; Ftp and the failed-get
// cases read the mode flag when building argv.
class FtpInteropTest : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
protected:
    QTemporaryDir local;
    QTemporaryDir served;
    Peer peer;

    // A GTEST_SKIP here ends SetUp and skips the test body when the chosen server is not
    // available. The served folder gets mode 0755 whether or not it ends up used.
    void SetUp() override {
        const auto& [server, active] = GetParam();
        (void)active;
        ::chmod(served.path().toLocal8Bit().constData(), 0755);
        peer.name = server;
        if (server == "vsftpd") {
            peer.vsftpd = std::make_unique<VsftpdPeer>();
            if (!peer.vsftpd->Available())
                GTEST_SKIP() << peer.vsftpd->SkipReason();
            // vsftpd brings its own root and upload folder. Fixtures are written straight into
            // root_ on disk.
            root_ = peer.vsftpd->Root();
            peer.uploadDir = "upload";
            peer.uploadLocal = peer.vsftpd->UploadDir();
            port_ = peer.vsftpd->Port();
        } else {
            // pyftpdlib serves the temporary folder itself, so any file written under root_ is
            // visible to the server without a transfer.
            root_ = served.path().toStdString();
            peer.pyftpd = std::make_unique<PyftpdPeer>(root_, "qordex", "s3cret");
            if (!peer.pyftpd->Available())
                GTEST_SKIP() << peer.pyftpd->SkipReason();
            ::mkdir((root_ + "/upload").c_str(), 0777);
            peer.uploadDir = "upload";
            peer.uploadLocal = root_ + "/upload";
            // These must match the user and password given to the PyftpdPeer just above, because
            // Ftp appends them to every command line.
            peer.login = {"--user", "qordex", "--password", "s3cret"};
            port_ = peer.pyftpd->Port();
        }
    }
    // Runs one CLI command in the current mode with the peer's login and a Run limit of 120000,
    // twice the 60000 used for the failure cases. The result carries the status, out and err.
    CommandResult Ftp(const std::vector<std::string>& args) {
        return qordex::test::Run(Cli(port_, args, std::get<1>(GetParam()), peer.login), {}, 120000);
    }
    // Downloads land here and uploads are read from here, kept apart from the served folder so
    // each side can be checked on disk.
    std::string Local(const std::string& name) {
        return local.filePath(name.c_str()).toStdString();
    }

    std::string root_;
    int port_ = 0;
};

TEST_P(FtpInteropTest, TransfersKeepEveryByte) {
    // Three sizes: empty, one byte past 64 KiB, and 20 MiB plus 3 (20971523). Each is checked for
    // get, put and SIZE.
    for (long long size : {0LL, 65537LL, 20LL * 1024 * 1024 + 3}) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size) + ".bin";
        // The seed is the size itself, so each file has different content. MakeFile returns the
        // SHA-256 that every copy is compared against.
        const std::string sha = MakeFile(root_ + "/" + name, size, unsigned(size));
        ::chmod((root_ + "/" + name).c_str(), 0644);

        auto r = Ftp({"get", name, Local(name)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(FileSha256(Local(name)), sha);

        r = Ftp({"put", Local(name), peer.uploadDir + "/" + name});
        ASSERT_EQ(r.status, 0) << r.err;
        // The upload is checked on disk through uploadLocal, not by reading it back over FTP.
        EXPECT_EQ(FileSha256(peer.uploadLocal + "/" + name), sha);

        r = Ftp({"size", name});
        EXPECT_EQ(r.status, 0) << r.err;
        // Exact text, trailing newline included. For the 65537-byte file the expected output is
        // "File size is 65537 bytes\n".
        EXPECT_EQ(r.out, "File size is " + std::to_string(size) + " bytes\n");
    }
}

TEST_P(FtpInteropTest, EveryCommand) {
    MakeFile(root_ + "/seen.txt", 10, 1);
    ::chmod((root_ + "/seen.txt").c_str(), 0644);
    // Every path the tests create lives under the writable upload folder. root_ is only read.
    const std::string up = peer.uploadDir;

    auto r = Ftp({"ls"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("seen.txt"), std::string::npos) << r.out;
    r = Ftp({"dir"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("seen.txt"), std::string::npos) << r.out;
    // The server sends listing lines ending in CR LF. Stdout must carry no CR at all.
    EXPECT_EQ(r.out.find('\r'), std::string::npos); // this system's line ends on stdout

    ASSERT_EQ(Ftp({"mkdir", up + "/d"}).status, 0);
    struct stat st {};
    // mkdir is confirmed on disk through the server's upload folder. After rmdir below, the same
    // stat must fail.
    EXPECT_EQ(::stat((peer.uploadLocal + "/d").c_str(), &st), 0);
    MakeFile(Local("x"), 1000, 3);
    ASSERT_EQ(Ftp({"put", Local("x"), up + "/d/x"}).status, 0);
    r = Ftp({"rename", up + "/d/x", up + "/d/y"});
    ASSERT_EQ(r.status, 0) << r.err;
    // --dir changes the working folder before the command, so a bare ls lists the folder d, where
    // the renamed file y must appear.
    r = Ftp({"--dir", up + "/d", "ls"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find('y'), std::string::npos);
    r = Ftp({"dir", up + "/d"});
    // The space before y separates the file name from the other columns of the long listing.
    EXPECT_NE(r.out.find(" y"), std::string::npos) << r.out;
    ASSERT_EQ(Ftp({"del", up + "/d/y"}).status, 0);
    ASSERT_EQ(Ftp({"rmdir", up + "/d"}).status, 0);
    EXPECT_NE(::stat((peer.uploadLocal + "/d").c_str(), &st), 0);

    r = Ftp({"quote", "NOOP"});
    EXPECT_EQ(r.status, 0) << r.err;
    // quote prints the raw server reply on stdout, and NOOP answers with code 200.
    EXPECT_EQ(r.out.substr(0, 4), "200 ");
    r = Ftp({"quote", "XQZY"});
    EXPECT_EQ(r.status, 1);
    // rfind(prefix, 0) == 0 is a starts-with test. Stderr must begin with the 500 code followed by
    // the server's own reply.
    EXPECT_EQ(r.err.rfind("Error = 500 (500 ", 0), 0u) << r.err;

    // Failures say why, and a missing file is not a success.
    r = Ftp({"get", "missing.bin", Local("missing.bin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error = 550 (550 ", 0), 0u) << r.err;
    // With -v the dialogue goes to stderr, with "> " before each sent command and "< " before each
    // reply.
    r = Ftp({"-v", "del", "missing.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("> DELE missing.bin"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("< 550 "), std::string::npos) << r.err;
}

// Every get that fails before the transfer starts leaves the local file
// exactly as it was, whatever the reason.
TEST_P(FtpInteropTest, AFailedGetKeepsTheLocalFile) {
    ::mkdir((root_ + "/folder").c_str(), 0755);
    const std::string keep = Local("keep.txt");
    // The port comes from FreeTcpPort and no server is started on it here, so connecting to it is
    // the "no server" case.
    const int closed = FreeTcpPort();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int port;
    } cases[] = {
        {"missing file", {"get", "nosuch.bin", keep}, port_},
        {"a folder", {"get", "folder", keep}, port_},
        {"missing, resumed", {"--resume", "get", "nosuch.bin", keep}, port_},
        {"wrong password", {"--user", "nobody", "--password", "wrong", "get", "seen.txt", keep}, port_},
        {"no server", {"get", "seen.txt", keep}, closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rewritten on every pass, so each case starts from the same content and any change to
        // keep.txt belongs to that case alone.
        WriteFile(keep, "keep me\n");
        std::vector<std::string> argv = Cli(c.port, c.args, std::get<1>(GetParam()), peer.login);
        const auto r = qordex::test::Run(argv, {}, 60000);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(ReadFile(keep), "keep me\n");
        // The error text must not mention Winsock.
        EXPECT_EQ(r.err.find("Winsock"), std::string::npos) << r.err;
    }
}

// TYPE A: CR LF on the wire, LF on disk.  vsftpd moves the bytes as they
// are in ASCII type (its defaults), so it shows what went over the wire;
// pyftpdlib converts on its side too.
TEST_P(FtpInteropTest, AsciiTypeAndTheNewCommands) {
    // Served content depends on the server. vsftpd keeps CR LF in the file, while pyftpdlib stores
    // LF and adds CR LF itself. Either way the ASCII download must arrive with LF only.
    const bool vsftpd = peer.name == "vsftpd";
    WriteFile(root_ + "/text.txt", vsftpd ? "one\r\ntwo\r\n" : "one\ntwo\n");
    ::chmod((root_ + "/text.txt").c_str(), 0644);
    auto r = Ftp({"--ascii", "get", "text.txt", Local("text.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Local("text.txt")), "one\ntwo\n");
    WriteFile(Local("up.txt"), "a\nb\n");
    r = Ftp({"--ascii", "put", Local("up.txt"), peer.uploadDir + "/up.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // For vsftpd the upload shows the CR LF that went over the wire, because vsftpd stores the
    // bytes unchanged.
    EXPECT_EQ(ReadFile(peer.uploadLocal + "/up.txt"), vsftpd ? "a\r\nb\r\n" : "a\nb\n");
    // Binary moves the same bytes untouched.
    r = Ftp({"get", "text.txt", Local("raw.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without --ascii the download must equal the served file byte for byte, CR included for
    // vsftpd.
    EXPECT_EQ(ReadFile(Local("raw.txt")), ReadFile(root_ + "/text.txt"));

    WriteFile(Local("more.bin"), "more");
    r = Ftp({"append", Local("more.bin"), peer.uploadDir + "/up.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // append adds "more" after the existing ASCII upload, so the result is the earlier content
    // followed by those four bytes.
    EXPECT_EQ(ReadFile(peer.uploadLocal + "/up.txt"), std::string(vsftpd ? "a\r\nb\r\n" : "a\nb\n") + "more");
    r = Ftp({"cd", peer.uploadDir});
    ASSERT_EQ(r.status, 0) << r.err;
    // cd prints the new working folder, which must start with /upload.
    EXPECT_EQ(r.out.substr(0, 7), "/upload") << r.out;
    r = Ftp({"--dir", peer.uploadDir, "pwd"});
    EXPECT_EQ(r.out.substr(0, 7), "/upload") << r.out;
    r = Ftp({"cd", "nosuchdir"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error = 550 (550 ", 0), 0u) << r.err;
    // delete is accepted as well as del. The file must be gone from disk afterwards.
    r = Ftp({"delete", peer.uploadDir + "/up.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(::access((peer.uploadLocal + "/up.txt").c_str(), F_OK) == 0);
    // MLSD is tried only against pyftpdlib. Its output lines must end in LF and carry type=file
    // facts.
    if (!vsftpd) {
        r = Ftp({"mlsd"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("text.txt\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("type=file"), std::string::npos) << r.out;
    }

    // A multi-line reply is printed whole; a refusal carries the server's text.
    r = Ftp({"quote", "FEAT"});
    ASSERT_EQ(r.status, 0) << r.err;
    // FEAT gives a multi-line reply. It needs at least an opening "211-" line, one feature line
    // and a closing "211 " line, all printed without CR.
    const auto lines = SplitLines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines.front().substr(0, 4), "211-");
    EXPECT_EQ(lines.back().substr(0, 4), "211 ");
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    r = Ftp({"size", "nosuch.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error = 550 (550 ", 0), 0u) << r.err;
    // Longer than the prefix with an empty reply text, so the server's explanation after 550 must
    // be included.
    EXPECT_GT(r.err.size(), std::string("Error = 550 (550 )\n").size()) << r.err;
}

TEST_P(FtpInteropTest, AFullDiskIsAFailure) {
    // Writing to /dev/full fails for lack of space. The test is skipped where that device is not
    // writable.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "/dev/full is not there";
    // Both a 1 KiB and a 1 MiB download must report the failed local write as status 1 with a 550
    // error.
    for (long long size : {1024LL, 1024LL * 1024}) {
        MakeFile(root_ + "/full.bin", size, 5);
        ::chmod((root_ + "/full.bin").c_str(), 0644);
        const auto r = Ftp({"get", "full.bin", "/dev/full"});
        EXPECT_EQ(r.status, 1) << size;
        EXPECT_NE(r.err.find("Error = 550"), std::string::npos) << r.err;
    }
}

// Four instances, every server in both modes, with names like vsftpd_active and pyftpdlib_passive.
INSTANTIATE_TEST_SUITE_P(Servers, FtpInteropTest,
                         ::testing::Combine(::testing::Values("vsftpd", "pyftpdlib"),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param) +
                                    (std::get<1>(info.param) ? "_active" : "_passive");
                         });

// A throttled server killed in the middle of a transfer: the command fails,
// what arrived stays, and --resume against a fresh server finishes the copy.
class FtpCutTest : public ::testing::Test {
protected:
    QTemporaryDir local, served;
    void SetUp() override {
        // Checked up front, because every test here starts pyftpdlib servers.
        if (qordex::test::Run({"/usr/bin/python3", "-c", "import pyftpdlib"}).status != 0)
            GTEST_SKIP() << "python3-pyftpdlib is not installed";
        ::chmod(served.path().toLocal8Bit().constData(), 0755);
    }
    std::string Served(const char* n) { return served.filePath(n).toStdString(); }
    std::string Local(const char* n) { return local.filePath(n).toStdString(); }
    // Fixed credentials u and p match every PyftpdPeer these tests create, and --timeout 30 is
    // set.
    static std::vector<std::string> Cli(int port, std::vector<std::string> args) {
        std::vector<std::string> argv = {
            BinPath("qordex-cli"), "ftp",    "--server", "127.0.0.1",  "--port",
            std::to_string(port),  "--user", "u",        "--password", "p",
            "--timeout",           "30"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // Waits until `grown` says the transfer is under way, then kills the server.
    static void KillWhen(PyftpdPeer& server, const std::function<bool()>& grown) {
        // Polls every 20 ms for up to 30 seconds. If the predicate never holds, the ASSERT returns
        // from this helper only, so the kill is skipped and the test is marked failed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!grown() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(grown()) << "the transfer never started";
        server.Process().Signal(SIGKILL);
    }
};

TEST_F(FtpCutTest, ADownloadCutByAKilledServerResumes) {
    // 3 MiB plus 777 bytes (3146505), so the end does not fall on a 64 KiB boundary.
    const long long size = 3 * 1024 * 1024 + 777;
    const std::string sha = MakeFile(Served("big.bin"), size, 11);
    {
        // The fourth argument, 256 * 1024, applies only to this throttled server. The fresh server
        // below is built without it.
        PyftpdPeer slow(served.path().toStdString(), "u", "p", 256 * 1024);
        ASSERT_TRUE(slow.Available()) << slow.SkipReason();
        // The get runs in the background while KillWhen watches the local file grow past 100000
        // bytes.
        Background get(Cli(slow.Port(), {"get", "big.bin", Local("big.bin")}));
        KillWhen(slow, [&] { return FileSize(Local("big.bin")) > 100000; });
        // The block ends here, so the slow server is destroyed before the fresh one starts on the
        // same folder.
        EXPECT_EQ(get.Wait(30000), 1);
    }
    long long partial = FileSize(Local("big.bin"));
    ASSERT_GT(partial, 0);
    ASSERT_LT(partial, size);
    // When the partial length is a multiple of 65536, 12345 bytes are cut off so the resume starts
    // mid-block. Example: 131072 becomes 118727.
    if (partial % 65536 == 0) {
        // Go on from inside a block, where the buffered stream must keep
        // the bytes it did not receive again.
        partial -= 12345;
        ASSERT_EQ(::truncate(Local("big.bin").c_str(), partial), 0);
    }
    PyftpdPeer fresh(served.path().toStdString(), "u", "p");
    ASSERT_TRUE(fresh.Available());
    const auto r = qordex::test::Run(
        Cli(fresh.Port(), {"-v", "--resume", "get", "big.bin", Local("big.bin")}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The REST offset must equal the local file's length, so the resume continues exactly where
    // the kept bytes end.
    EXPECT_NE(r.err.find("> REST " + std::to_string(partial)), std::string::npos) << r.err;
    // The final hash must match the served file, which proves the bytes before and after the cut
    // join up without a gap or a repeat.
    EXPECT_EQ(FileSha256(Local("big.bin")), sha);
}

TEST_F(FtpCutTest, AnUploadCutByAKilledServerResumes) {
    const long long size = 3 * 1024 * 1024 + 555;
    const std::string sha = MakeFile(Local("up.bin"), size, 12);
    {
        PyftpdPeer slow(served.path().toStdString(), "u", "p", 256 * 1024);
        ASSERT_TRUE(slow.Available()) << slow.SkipReason();
        Background put(Cli(slow.Port(), {"put", Local("up.bin"), "up.bin"}));
        KillWhen(slow, [&] { return FileSize(Served("up.bin")) > 100000; });
        EXPECT_EQ(put.Wait(30000), 1);
    }
    // For an upload, the resume point is the size the server kept. The REST check below expects
    // exactly that number.
    const long long partial = FileSize(Served("up.bin"));
    ASSERT_GT(partial, 0);
    ASSERT_LT(partial, size);
    PyftpdPeer fresh(served.path().toStdString(), "u", "p");
    ASSERT_TRUE(fresh.Available());
    const auto r =
        qordex::test::Run(Cli(fresh.Port(), {"-v", "--resume", "put", Local("up.bin"), "up.bin"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("> REST " + std::to_string(partial)), std::string::npos) << r.err;
    EXPECT_EQ(FileSha256(Served("up.bin")), sha);
}

// Each malformed command line must exit with status 2, and --help must exit with 0.
TEST(FtpCliUsage, BadUsageExits2) {
    const std::vector<std::vector<std::string>> cases = {
        {"ls"},                                        // no server
        {"--server", "h"},                             // no command
        {"--server", "h", "frobnicate"},               // unknown command
        {"--server", "h", "get"},                      // missing argument
        {"--server", "h", "rename", "a"},              // missing argument
        {"--server", "h", "--port", "99999", "ls"},    // bad port
        {"--server", "h", "--timeout", "x", "ls"},     // bad timeout
        {"--server", "h", "--socks", "nocolon", "ls"}, // bad proxy
        {"--server", "h", "--socks-level", "6", "ls"}, // bad level
        {"--server", "h", "quote", "NOOP\r\nDELE x"},  // a smuggled command
        {"--server", "h", "--bogus", "ls"},            // unknown option
    };
    for (const auto& args : cases) {
        // No --port is given, so only the options in each case reach the CLI.
        std::vector<std::string> argv = {BinPath("qordex-cli"), "ftp"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = qordex::test::Run(argv);
        EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args) << r.err;
    }
    EXPECT_EQ(qordex::test::Run({BinPath("qordex-cli"), "ftp", "--help"}).status, 0);
}

} // namespace

namespace {

// Through SOCKS proxies from Debian: the control and the data connections
// both go through the proxy (passive mode is forced), to pyftpdlib.
class FtpSocksTest : public ::testing::Test {
protected:
    QTemporaryDir local, served, proxyDir;
    std::unique_ptr<PyftpdPeer> ftp;
    std::unique_ptr<Background> proxy;
    // Picked when the fixture is constructed. The proxy is told to listen here and the CLI's
    // --socks points at it.
    int proxyPort = FreeTcpPort();
    std::string sha;

    void SetUp() override {
        ::chmod(served.path().toLocal8Bit().constData(), 0755);
        // 300017 bytes with seed 21. The returned hash checks both the download and the re-upload.
        sha = MakeFile(served.filePath("s.bin").toStdString(), 300000 + 17, 21);
        ftp = std::make_unique<PyftpdPeer>(served.path().toStdString(), "u", "p");
        if (!ftp->Available())
            GTEST_SKIP() << ftp->SkipReason();
    }
    // Returns false when nothing accepts on proxyPort within 10000. The Background process stays
    // in proxy either way.
    bool StartProxy(const std::vector<std::string>& argv) {
        proxy = std::make_unique<Background>(argv);
        return WaitForTcpPort(proxyPort, 10000);
    }
    // --active is passed on purpose. RoundTrip expects PASV anyway, because a proxy forces passive
    // mode.
    CommandResult Ftp(std::vector<std::string> socks, std::vector<std::string> args) {
        std::vector<std::string> argv = {BinPath("qordex-cli"),
                                         "ftp",
                                         "--server",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(ftp->Port()),
                                         "--user",
                                         "u",
                                         "--password",
                                         "p",
                                         "--active",
                                         "--socks",
                                         "127.0.0.1:" + std::to_string(proxyPort)};
        // Proxy options such as --socks-user or --socks-level go after --socks and before the
        // command.
        argv.insert(argv.end(), socks.begin(), socks.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return qordex::test::Run(argv, {}, 60000);
    }
    // A download, a listing and an upload, all through the proxy.
    void RoundTrip(const std::vector<std::string>& socks) {
        const std::string got = local.filePath("s.bin").toStdString();
        auto r = Ftp(socks, {"-v", "get", "s.bin", got});
        ASSERT_EQ(r.status, 0) << r.err;
        // The "> PASV" line in the -v output is the proof that passive mode was used.
        EXPECT_NE(r.err.find("> PASV"), std::string::npos) << "a proxy forces passive mode";
        EXPECT_EQ(FileSha256(got), sha);
        r = Ftp(socks, {"ls"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("s.bin"), std::string::npos);
        r = Ftp(socks, {"put", got, "back.bin"});
        ASSERT_EQ(r.status, 0) << r.err;
        // back.bin is read on the server's disk, so the upload through the proxy is checked
        // without another transfer.
        EXPECT_EQ(FileSha256(served.filePath("back.bin").toStdString()), sha);
    }
};

TEST_F(FtpSocksTest, Microsocks5WithAndWithoutPassword) {
    if (!HasProgram("microsocks"))
        GTEST_SKIP() << "microsocks is not installed (scripts/install-deps.sh installs it)";
    {
        ASSERT_TRUE(StartProxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort)}));
        RoundTrip({});
        // Stops the unauthenticated proxy before the authenticated one is started on the same
        // port.
        proxy.reset();
    }
    ASSERT_TRUE(StartProxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort), "-u",
                            "alice", "-P", "s3cret"}));
    RoundTrip({"--socks-user", "alice", "--socks-pass", "s3cret"});
    // A wrong proxy password must fail with status 1 and an error that mentions SOCKS.
    const auto r = Ftp({"--socks-user", "alice", "--socks-pass", "guess"}, {"ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("SOCKS"), std::string::npos) << r.err;
}

TEST_F(FtpSocksTest, DanteVersions4And5) {
    if (!HasProgram("danted"))
        GTEST_SKIP() << "dante-server is not installed (scripts/install-deps.sh installs it)";
    const std::string conf = proxyDir.filePath("danted.conf").toStdString();
    const std::string log = proxyDir.filePath("danted.log").toStdString();
    std::ofstream(conf) << "logoutput: " << log << "\ninternal: 127.0.0.1 port = " << proxyPort
                        << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
    // If dante does not start, the test is skipped when not running as root and fails otherwise.
    if (!StartProxy({"danted", "-f", conf, "-p", proxyDir.filePath("danted.pid").toStdString(),
                     "-N", "1"})) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "dante does not start without root";
        FAIL() << "dante did not start";
    }
    // The same round trip is run with SOCKS 5 and then SOCKS 4, against the same proxy.
    for (const char* level : {"5", "4"}) {
        SCOPED_TRACE(level);
        RoundTrip({"--socks-level", level});
    }
}

} // namespace
