// Every server of qordex-cli under hostile clients (tests/cli/hostile_clients.py):
// resets before and after the greeting leave it serving, a burst of 1,000
// connects is answered in full, and a client that never reads its replies
// cannot grow the server's memory; once it reads, every reply is there.
// All clients come from 127.0.0.1, so the limits per address are lifted.

#include "support/Process.h"
#include "support/TestData.h"

#include <QTemporaryDir>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace qordex::test;

namespace {

struct ServerCase {
    const char* name;
    // qordex-cli arguments, given the port and a scratch folder.
    std::vector<std::string> (*args)(const std::string& port, const std::string& dir);
    const char* request; // sent by each client once connected (may be empty)
    const char* expect;  // the start of the greeting or answer ("#4": any 4 bytes)
    const char* floodPrefix;
    const char* floodRequest;
    long long floodCap;    // bytes a flood sends at most
    const char* floodToken; // counted in the replies ("=GREETING": exact echo, "-": none)
};

const ServerCase kServers[] = {
    {"http",
     [](const std::string& port, const std::string& dir) {
         return std::vector<std::string>{"http-server", "--root", dir, "--addr", "127.0.0.1",
                                         "--port", port, "--max-clients", "0"};
     },
     "GET /a.txt HTTP/1.0\\r\\n\\r\\n", "HTTP/1.", "",
     "GET /a.txt HTTP/1.1\\r\\nHost: x\\r\\nConnection: keep-alive\\r\\n\\r\\n", 8ll << 20, "HTTP/1.1 200"},
    {"ftp",
     [](const std::string& port, const std::string& dir) {
         return std::vector<std::string>{"ftp-server",    "--root",        dir,
                                         "--port",        port,            "--anonymous",
                                         "--max-clients", "2000",          "--max-per-address",
                                         "0"};
     },
     "", "220 ", "", "NOOP\\r\\n", 16ll << 20, "200 Ok."},
    {"smtp",
     [](const std::string& port, const std::string& dir) {
         return std::vector<std::string>{"smtp-server", "--addr", "127.0.0.1",
                                         "--port",      port,     "--dir",
                                         dir + "/mail", "--max-per-address", "0"};
     },
     "", "220 ", "HELO hostile\\r\\n", "NOOP\\r\\n", 16ll << 20, "250 OK \\r\\n"},
    {"tcp",
     [](const std::string& port, const std::string&) {
         return std::vector<std::string>{"tcp-server", "--port", port, "--echo", "--line-end",
                                         "none", "--banner", "hello"};
     },
     "", "hello", "", "0123456789abcdefghijklmnopqrstuvwxyz\\n", 96ll << 20, "=hello"},
    {"time",
     [](const std::string& port, const std::string&) {
         return std::vector<std::string>{"time-server", "--tcp", "--addr", "127.0.0.1", "--port",
                                         port};
     },
     "", "#4", "", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\\n", 96ll << 20, "-"},
};

void PrintTo(const ServerCase& c, std::ostream* os) {
    *os << c.name;
}

// Growth of the server's resident size that a non-reading client may cause
// at most: its replies are held back at 256 KiB, the rest waits with the
// system, which is not the server's memory.
constexpr long long kGrowthBound = 32ll << 20;

long long ResidentBytes(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return -1;
}

std::string Script() {
    return std::string(QORDEX_SOURCE_DIR) + "/tests/cli/hostile_clients.py";
}

class HostileClients : public ::testing::TestWithParam<ServerCase> {
protected:
    void SetUp() override {
        if (!HasProgram("/usr/bin/python3"))
            GTEST_SKIP() << "python3 missing";
        root = dir.path().toStdString();
        ASSERT_TRUE(WriteFile(root + "/a.txt", "hello from the root\n"));
        port = std::to_string(FreeTcpPort());
        log = root + "/server.log";
        std::string command = "exec '" + BinPath("qordex-cli") + "'";
        for (const std::string& a : GetParam().args(port, root))
            command += " '" + a + "'";
        command += " > '" + log + "' 2>&1";
        server = std::make_unique<Background>(std::vector<std::string>{"/bin/sh", "-c", command});
        ASSERT_TRUE(WaitForTcpPort(std::stoi(port), 10000)) << Log();
    }
    std::string Log() const { return ReadFile(log).substr(0, 4000); }
    CommandResult Client(std::vector<std::string> args, int timeoutMs = 120000) {
        args.insert(args.begin(), {"/usr/bin/python3", Script()});
        return qordex::test::Run(args, {}, timeoutMs);
    }

    QTemporaryDir dir;
    std::string root, port, log;
    std::unique_ptr<Background> server;
};

} // namespace

TEST_P(HostileClients, ResetsKeepItServing) {
    const ServerCase& s = GetParam();
    const CommandResult r = Client({"resets", port, "1000", s.request, s.expect});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "served 20 of 20\n") << r.err << Log();
    EXPECT_TRUE(server->Running()) << Log();
}

TEST_P(HostileClients, AThousandSimultaneousConnectsAreAllAnswered) {
    const ServerCase& s = GetParam();
    // Ten seconds is what a waiting user grants, not a speed figure.
    const CommandResult r = Client({"burst", port, "1000", s.request, s.expect, "10"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "answered 1000 of 1000\n") << r.err.substr(0, 2000) << Log();
    EXPECT_TRUE(server->Running()) << Log();
}

TEST_P(HostileClients, AClientThatNeverReadsCannotGrowItsMemory) {
    const ServerCase& s = GetParam();
    // Warm: one ordinary client first, so the baseline holds what any
    // client costs.
    const CommandResult warm = Client({"resets", port, "50", s.request, s.expect});
    ASSERT_EQ(warm.out, "served 1 of 1\n") << warm.err << Log();
    const long long before = ResidentBytes(server->Pid());
    ASSERT_GT(before, 0);

    Background flood({"/usr/bin/python3", Script(), "flood", port, s.floodPrefix, s.floodRequest,
                      std::to_string(s.floodCap), s.floodToken});
    ASSERT_TRUE(WaitForOutput(flood, "sent ", 300000)) << Log();
    const long long sent = std::stoll(flood.Output().substr(5));
    const long long after = ResidentBytes(server->Pid());
    // Under AddressSanitizer the resident size is mostly its quarantine of
    // freed blocks, so there only the stop in reading below is checked.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(after - before, kGrowthBound)
        << "resident " << before << " -> " << after << " after " << sent << " bytes sent";
#else
    (void)after;
#endif
    // A server that answers each input must stop reading; the time server
    // answers once and then only drains the input while it closes.
    if (std::string(s.floodToken) != "-") {
        EXPECT_LT(sent, s.floodCap) << "the server never stopped reading";
    }

    // Once the client reads, every reply comes, none lost.
    flood.Signal(SIGUSR1);
    ASSERT_EQ(flood.Wait(120000), 0) << Log();
    const std::string out = flood.Output();
    const std::size_t replies = out.find("replies ");
    ASSERT_NE(replies, std::string::npos) << out;
    const std::string counts = out.substr(replies + 8);
    const std::string got = counts.substr(0, counts.find(' '));
    const std::string wanted = counts.substr(counts.find("of ") + 3);
    EXPECT_EQ(got + "\n", wanted) << out << Log();
    EXPECT_TRUE(server->Running()) << Log();
}

INSTANTIATE_TEST_SUITE_P(EveryServer, HostileClients, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<ServerCase>& info) {
                             return std::string(info.param.name);
                         });
