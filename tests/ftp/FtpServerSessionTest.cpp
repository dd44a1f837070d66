// The FTP server (qordex-cli ftp-server) against raw clients on loopback:
// final replies that come without waiting for the client, refusals before
// any preliminary reply, listings of a named folder, time limits, the
// per-address cap, password guessing, uploads that end badly, and what
// each permission lets a client do.

#include "FtpSrvTestSupport.h"

#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace qordex::test;

namespace {

using Clock = std::chrono::steady_clock;

struct Root {
    QTemporaryDir dir;
    std::string path = dir.path().toStdString();
    std::string Path(const std::string& name) const { return path + "/" + name; }
};

// A listening socket for PORT, and the PORT command naming it.
struct ActivePort {
    int fd = -1;
    int port = 0;
    ActivePort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd, 1);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~ActivePort() { ::close(fd); }
    std::string Command() const {
        return "PORT 127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 255);
    }
    // The server's connection, or -1 when none came within `ms`.
    int Accept(int ms = 10000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return -1;
        const int d = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        timeval tv{20, 0};
        ::setsockopt(d, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return d;
    }
};

// Sends a reset instead of an end of stream when closed.
void CloseWithReset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// The "perm" fact of the entry `name` in an MLSD listing.
std::string PermOf(const std::string& listing, const std::string& name) {
    for (const std::string& line : SplitLines(listing)) {
        std::string l = line;
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        const std::size_t sp = l.find("; ");
        if (sp == std::string::npos || l.substr(sp + 2) != name)
            continue;
        const std::size_t at = l.find("perm=");
        if (at == std::string::npos || at > sp)
            return "(none)";
        return l.substr(at + 5, l.find(';', at) - at - 5);
    }
    return "(no entry)";
}

bool WaitFor(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        ::usleep(20000);
    }
    return true;
}

// A client that reads the whole data stream and then the reply, its data
// socket still open (RFC 959 allows either order): the 226 must come.
TEST(FtpServerSession, FinalReplyComesBeforeTheClientCloses) {
    Root r;
    WriteFile(r.Path("a.txt"), RandomBytes(300000, 1));
    ::mkdir(r.Path("sub").c_str(), 0755);
    OurFtpServer server(r.path);
    ASSERT_TRUE(server.Started()) << server.Log();
    FtpControl c(server.Port());
    ASSERT_TRUE(c.Login());
    EXPECT_EQ(c.Cmd("TYPE I").substr(0, 3), "200");
    struct Case {
        bool passive;
        std::string cmd;
    } cases[] = {{false, "RETR a.txt"}, {true, "RETR a.txt"}, {false, "LIST"}, {true, "NLST"},
                 {true, "MLSD sub"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cmd + (k.passive ? " passive" : " active"));
        ActivePort ap;
        int d = -1;
        if (k.passive) {
            d = c.Passive();
            ASSERT_GE(d, 0);
        } else {
            ASSERT_EQ(c.Cmd(ap.Command()), "200 Port command successful.");
        }
        EXPECT_EQ(c.Cmd(k.cmd).substr(0, 4), "150 ");
        if (!k.passive)
            d = ap.Accept();
        ASSERT_GE(d, 0);
        const std::string data = ReadToEnd(d); // to the server's end of stream
        if (k.cmd == "RETR a.txt") {
            EXPECT_EQ(data.size(), 300000u);
        }
        // Read with the socket's own time limit: a reply that never comes
        // fails the test instead of hanging it.
        EXPECT_EQ(c.Reply(), "226 File sent ok");
        ::close(d);
    }
}

TEST(FtpServerSession, RefusalsComeBeforeAnyPreliminaryReply) {
    Root r;
    WriteFile(r.Path("a.txt"), "a\n");
    ::mkdir(r.Path("sub").c_str(), 0755);
    WriteFile(r.Path("sub/in.txt"), "in\n");
    ::mkdir(r.Path("sub/deep").c_str(), 0755);
    OurFtpServer server(r.path, {"--allow", "get,put,mkd"});
    ASSERT_TRUE(server.Started()) << server.Log();
    FtpControl c(server.Port());
    ASSERT_TRUE(c.Login());
    // No PORT or PASV yet, and a refused PORT leaves none.
    EXPECT_EQ(c.Cmd("RETR a.txt"), "425 Use PORT or PASV first.");
    EXPECT_EQ(c.Cmd("PORT 127,0,0,1,0,80"), "501 Invalid PORT command.");
    for (const char* cmd : {"RETR a.txt", "LIST", "NLST", "MLSD", "STOR n.txt", "APPE a.txt", "STOU"})
        EXPECT_EQ(c.Cmd(cmd), "425 Use PORT or PASV first.") << cmd;
    // A missing file is refused before the 150 that makes clients truncate.
    const int d = c.Passive();
    ASSERT_GE(d, 0);
    EXPECT_EQ(c.Cmd("RETR nosuch"), "501 Cannot RETR. File not found: \"/nosuch\"");
    ::close(d);
    // MKD quotes the path as RFC 959 asks, doubling a quote inside it.
    EXPECT_EQ(c.Cmd("MKD say\"hi\""), "257 \"/say\"\"hi\"\"\": directory created.");
    EXPECT_EQ(c.Cmd("CWD say\"hi\""), "250 CWD command successful. \"/say\"\"hi\"\"/\" is current directory.");
    EXPECT_EQ(c.Cmd("PWD"), "257 \"/say\"\"hi\"\"/\" is current directory.");
    EXPECT_EQ(c.Cmd("CDUP").substr(0, 3), "250");
    // A folder's name lists its contents, in each listing's form.
    Transfer list = PassiveGet(c, "LIST sub");
    EXPECT_NE(list.data.find(" in.txt\r\n"), std::string::npos) << list.data;
    EXPECT_NE(list.data.find("drw"), std::string::npos);
    EXPECT_EQ(list.data.find(" sub\r\n"), std::string::npos) << list.data;
    EXPECT_EQ(list.last, "226 File sent ok");
    Transfer nlst = PassiveGet(c, "NLST sub");
    EXPECT_NE(nlst.data.find("in.txt\r\n"), std::string::npos) << nlst.data;
    EXPECT_NE(nlst.data.find("deep\r\n"), std::string::npos);
    Transfer mlsd = PassiveGet(c, "MLSD /sub");
    EXPECT_NE(mlsd.data.find("type=file;size=3;"), std::string::npos) << mlsd.data;
    EXPECT_NE(mlsd.data.find("type=dir;"), std::string::npos);
    EXPECT_NE(mlsd.data.find("; in.txt\r\n"), std::string::npos);
    // The file itself still describes itself, and a slash lists as before.
    EXPECT_NE(PassiveGet(c, "LIST a.txt").data.find(" a.txt\r\n"), std::string::npos);
    EXPECT_NE(PassiveGet(c, "LIST sub/").data.find(" in.txt\r\n"), std::string::npos);
}

TEST(FtpServerSession, AsciiTypeConvertsLineEnds) {
    Root r;
    WriteFile(r.Path("unix.txt"), "one\ntwo\n\nend");
    OurFtpServer server(r.path);
    ASSERT_TRUE(server.Started()) << server.Log();
    FtpControl c(server.Port());
    ASSERT_TRUE(c.Login());
    EXPECT_EQ(c.Cmd("TYPE A").substr(0, 3), "200");
    EXPECT_EQ(PassiveGet(c, "RETR unix.txt").data, "one\r\ntwo\r\n\r\nend");
    EXPECT_EQ(PassivePut(c, "STOR dos.txt", "x\r\ny\r\nbare\rcr\r\n").last, "226 File received ok");
    EXPECT_EQ(ReadFile(r.Path("dos.txt")), "x\ny\nbare\rcr\n");
    EXPECT_EQ(c.Cmd("TYPE I").substr(0, 3), "200");
    EXPECT_EQ(PassiveGet(c, "RETR unix.txt").data, "one\ntwo\n\nend");
    EXPECT_EQ(PassivePut(c, "STOR raw.txt", "x\r\n").last, "226 File received ok");
    EXPECT_EQ(ReadFile(r.Path("raw.txt")), "x\r\n");
}

TEST(FtpServerSession, PermissionsOfTheDefaults) {
    Root r;
    WriteFile(r.Path("keep.txt"), "precious\n");
    ::mkdir(r.Path("sub").c_str(), 0755);
    WriteFile(r.Path("sub/s.txt"), "s\n");
    {
        // Default --allow (get,put,rename): folders can be entered, new files
        // stored, but an existing one cannot be emptied by an upload.
        OurFtpServer server(r.path);
        ASSERT_TRUE(server.Started()) << server.Log();
        FtpControl c(server.Port());
        ASSERT_TRUE(c.Login());
        EXPECT_EQ(c.Cmd("CWD sub"), "250 CWD command successful. \"/sub/\" is current directory.");
        EXPECT_EQ(c.Cmd("CDUP").substr(0, 3), "250");
        const int d = c.Passive();
        EXPECT_EQ(c.Cmd("STOR keep.txt"), "501 Permission Denied");
        ::close(d);
        EXPECT_EQ(ReadFile(r.Path("keep.txt")), "precious\n");
        EXPECT_EQ(PassivePut(c, "STOR fresh.txt", "new\n").last, "226 File received ok");
        EXPECT_EQ(PassivePut(c, "APPE keep.txt", "more\n").last, "226 File received ok");
        EXPECT_EQ(ReadFile(r.Path("keep.txt")), "precious\nmore\n");
        // Going on from the end of a file replaces nothing.
        EXPECT_EQ(c.Cmd("REST 14").substr(0, 3), "350");
        EXPECT_EQ(PassivePut(c, "STOR keep.txt", "tail\n").last, "226 File received ok");
        EXPECT_EQ(ReadFile(r.Path("keep.txt")), "precious\nmore\ntail\n");
        const std::string mlsd = PassiveGet(c, "MLSD").data;
        EXPECT_EQ(PermOf(mlsd, "keep.txt"), "afr") << mlsd;
        EXPECT_EQ(PermOf(mlsd, "sub"), "cefl") << mlsd;
    }
    {
        OurFtpServer server(r.path, {"--allow", "get,put,overwrite"});
        ASSERT_TRUE(server.Started()) << server.Log();
        FtpControl c(server.Port());
        ASSERT_TRUE(c.Login());
        EXPECT_EQ(PassivePut(c, "STOR keep.txt", "replaced\n").last, "226 File received ok");
        EXPECT_EQ(ReadFile(r.Path("keep.txt")), "replaced\n");
    }
    {
        // Anonymous and read-only: perm= tells only what may be done.
        OurFtpServer server(r.path, {"--anonymous"});
        ASSERT_TRUE(server.Started()) << server.Log();
        FtpControl c(server.Port());
        ASSERT_TRUE(c.Login("anonymous", "x@"));
        EXPECT_EQ(c.Cmd("CWD sub").substr(0, 3), "250");
        const std::string mlsd = PassiveGet(c, "MLSD").data;
        EXPECT_EQ(PermOf(mlsd, "s.txt"), "r") << mlsd;
        EXPECT_EQ(PermOf(mlsd, "."), "el") << mlsd;
        const std::string mlst = c.Cmd("MLST s.txt");
        EXPECT_NE(mlst.find(";perm=r;"), std::string::npos) << mlst;
    }
}

TEST(FtpServerSession, TimeLimits) {
    Root r;
    WriteFile(r.Path("a.txt"), RandomBytes(1 << 20, 2));
    OurFtpServer server(r.path, {"--login-timeout", "1", "--idle-timeout", "2", "--data-timeout", "1"});
    ASSERT_TRUE(server.Started()) << server.Log();
    {
        FtpControl silent(server.Port());
        EXPECT_EQ(silent.Reply(), "421 Timeout.");
        EXPECT_TRUE(silent.ClosedByPeer());
    }
    {
        FtpControl idle(server.Port());
        ASSERT_TRUE(idle.Login());
        EXPECT_EQ(idle.Reply(), "421 Timeout.");
        EXPECT_TRUE(idle.ClosedByPeer());
    }
    FtpControl c(server.Port());
    ASSERT_TRUE(c.Login());
    // A passive port nobody comes to is given back.
    const std::string pasv = c.Cmd("PASV");
    ASSERT_EQ(pasv.substr(0, 3), "227");
    int n[6] = {};
    std::sscanf(pasv.c_str() + pasv.find('('), "(%d,%d,%d,%d,%d,%d)", &n[0], &n[1], &n[2], &n[3],
                &n[4], &n[5]);
    const int port = n[4] * 256 + n[5];
    EXPECT_TRUE(WaitFor(
        [&] {
            const int fd = ConnectTcp(port);
            if (fd >= 0)
                ::close(fd);
            return fd < 0;
        },
        10000))
        << "the passive port still listens";
    // A transfer whose data connection never comes fails with its reason.
    EXPECT_EQ(c.Cmd("PASV").substr(0, 3), "227");
    EXPECT_EQ(c.Cmd("RETR a.txt").substr(0, 3), "150");
    EXPECT_EQ(c.Reply(), "501 Cannot RETR. Data connection timed out");
    // An upload whose client sends nothing stalls: it is given up.
    const int d = c.Passive();
    ASSERT_GE(d, 0);
    EXPECT_EQ(c.Cmd("STOR up.bin").substr(0, 3), "150");
    EXPECT_EQ(c.Reply(), "426 Connection closed; Data connection timed out.");
    ::close(d);
    EXPECT_EQ(c.Cmd("NOOP").substr(0, 3), "200"); // the session goes on
}

// 300 connections that never log in cannot lock others out: beyond ten
// per address they are turned away at once, and a real client logs in.
TEST(FtpServerSession, SilentFloodLeavesRoomForOthers) {
    Root r;
    OurFtpServer server(r.path);
    ASSERT_TRUE(server.Started()) << server.Log();
    std::vector<int> flood;
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        const int fd = ConnectTcp(server.Port());
        ASSERT_GE(fd, 0);
        flood.push_back(fd);
    }
    int greeted = 0;
    for (int fd : flood) {
        char buf[256];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        const std::string text = got > 0 ? std::string(buf, std::size_t(got)) : std::string();
        refused += text.rfind("421 ", 0) == 0;
        greeted += text.rfind("220 ", 0) == 0;
    }
    EXPECT_EQ(greeted, 10);
    EXPECT_EQ(refused, 290);
    EXPECT_NE(server.Log().find("421 Too many connections from your address."), std::string::npos);
    const auto start = Clock::now();
    FtpControl other(server.Port(), "127.0.0.2");
    EXPECT_EQ(other.Greeting(), "220 FTP Server ready.");
    EXPECT_TRUE(other.Login());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    for (int fd : flood)
        ::close(fd);
}

TEST(FtpServerSession, PasswordGuessingIsSlowedAndCut) {
    Root r;
    OurFtpServer server(r.path);
    ASSERT_TRUE(server.Started()) << server.Log();
    FtpControl c(server.Port(), "127.0.0.3");
    // A pipeline of guesses: each reply waits, and the third ends it.
    std::string burst;
    for (int i = 0; i < 20; ++i)
        burst += "USER u\r\nPASS guess" + std::to_string(i) + "\r\n";
    c.SendRaw(burst);
    std::vector<std::string> replies;
    for (;;) {
        const std::string rep = c.Reply();
        if (rep.empty())
            break;
        replies.push_back(rep);
    }
    const std::vector<std::string> want = {
        "331 Password required for u.", "530 Login incorrect.",
        "331 Password required for u.", "530 Login incorrect.",
        "331 Password required for u.", "421 Too many failed logins, closing the connection."};
    EXPECT_EQ(replies, want);
    const std::string log = server.Log();
    EXPECT_NE(log.find(" 127.0.0.3 Login failed for user 'u'"), std::string::npos) << log;
    EXPECT_EQ(log.find("guess"), std::string::npos) << "a password reached the log";
    EXPECT_NE(log.find("< 127.0.0.3 PASS ****"), std::string::npos);
    // Others still get in, and so does this address with the password.
    FtpControl good(server.Port(), "127.0.0.3");
    EXPECT_TRUE(good.Login());
}

// An upload that does not end with the client's own close is not a file
// received: a reset, or a client that vanished with its control connection.
TEST(FtpServerSession, CutUploadsAreNeverReportedReceived) {
    Root r;
    OurFtpServer server(r.path);
    ASSERT_TRUE(server.Started()) << server.Log();
    FtpControl c(server.Port());
    ASSERT_TRUE(c.Login());
    EXPECT_EQ(c.Cmd("TYPE I").substr(0, 3), "200");
    const std::string part = RandomBytes(200000, 5);
    int d = c.Passive();
    ASSERT_GE(d, 0);
    EXPECT_EQ(c.Cmd("STOR reset.bin").substr(0, 3), "150");
    ASSERT_EQ(::send(d, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
    EXPECT_TRUE(WaitFor([&] { return ReadFile(r.Path("reset.bin")).size() == part.size(); }, 10000));
    CloseWithReset(d);
    const std::string reply = c.Reply();
    EXPECT_EQ(reply.substr(0, 4), "426 ") << reply;
    EXPECT_EQ(ReadFile(r.Path("reset.bin")), part); // kept, for REST

    // A client that vanished mid-upload, as a killed one does: its control
    // connection ends without a QUIT and its data connection with an
    // ordinary end of stream.  (A killed process's system may send the two
    // ends in either order; closing the control one first makes the order
    // the test's.)
    const int port = server.Port();
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        FtpControl k(port, "127.0.0.4");
        k.Login();
        k.Cmd("TYPE I");
        const int kd = k.Passive("127.0.0.4");
        k.Cmd("STOR killed.bin");
        ::send(kd, part.data(), part.size(), MSG_NOSIGNAL);
        char byte;
        ::close(go[1]);
        (void)!::read(go[0], &byte, 1); // the server has taken the bytes
        ::close(k.Fd());
        ::_exit(0); // the data connection ends with the process
    }
    ::close(go[0]);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(r.Path("killed.bin")).size() == part.size(); }, 10000));
    (void)!::write(go[1], "x", 1);
    ::close(go[1]);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(WaitFor([&] { return server.Log().find("127.0.0.4 disconnected") != std::string::npos; },
                        10000));
    const std::string log = server.Log();
    EXPECT_EQ(log.find("127.0.0.4 226"), std::string::npos) << log;
    EXPECT_NE(log.find("> 127.0.0.4 426 Connection closed;"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(r.Path("killed.bin")).size(), part.size());
}

} // namespace
