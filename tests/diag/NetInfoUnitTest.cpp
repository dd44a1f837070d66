// The pieces of the IP helper layer that need no network: error texts,
// the parsers of the proc files and the resolver configuration, and the
// command table the window builds its pages from.

#include "diag/IpHlpApi.h"
#include "diag/NetInfoCommands.h"
#include "platform/IpHelper.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <set>

using namespace qordex::diag;
using namespace qordex::ipsys;
using qordex::test::BinPath;
using qordex::test::Run;

// Each case builds the error for one operation name and checks the whole text. Codes with an
// operation-specific message put the name passed to the constructor into it ("Function
// GetIfTable..."). Any other code falls back to "System Error.  Code: N." followed by the known
// text, or by nothing for an unknown code such as 4242. Code() must return the number unchanged
// either way.
TEST(EIpHlpErrorTest, MessagesNameTheOperation) {
    struct Case {
        unsigned long code;
        const char* text;
    } cases[] = {
        {50, "Function GetIfTable is not supported by the operating system."},
        {87, "Function GetIfTable. Invalid parameter"},
        {232, "Function GetIfTable. No adapter information exists for the local computer."},
        {5, "System Error.  Code: 5.  Access is denied."},
        {1168, "System Error.  Code: 1168.  Element not found."},
        {4242, "System Error.  Code: 4242."},
    };
    // Streaming c.code into each expectation makes a failing case name its code.
    for (const auto& c : cases) {
        EIpHlpError e("GetIfTable", c.code);
        EXPECT_STREQ(e.what(), c.text) << c.code;
        EXPECT_EQ(e.Code(), c.code);
    }
    // The router operations report every code as the general error.
    EXPECT_STREQ(EIpHlpError::OsError(87).what(),
                 "System Error.  Code: 87.  The parameter is incorrect.");
}

// POSIX errno values become the platform's error constants. EPERM and EACCES both give the
// access-denied code, so the mapping does not have to be one to one.
TEST(EIpHlpErrorTest, ErrnoMapsToThePlatformCodes) {
    EXPECT_EQ(ErrnoToIpHlp(EPERM), kErrorAccessDenied);
    EXPECT_EQ(ErrnoToIpHlp(EACCES), kErrorAccessDenied);
    EXPECT_EQ(ErrnoToIpHlp(EINVAL), kErrorInvalidParameter);
    EXPECT_EQ(ErrnoToIpHlp(EOPNOTSUPP), kErrorNotSupported);
    EXPECT_EQ(ErrnoToIpHlp(ENOENT), kErrorNotFound);
    EXPECT_EQ(ErrnoToIpHlp(EEXIST), kErrorObjectAlreadyExists);
}

TEST(ProcParsersTest, SocketTableGivesRealPortsAndAddresses) {
    const std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0  "
        "      0 1 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0202000A:D431 0100000A:01BB 01 00000000:00000000 00:00000000 00000000     0  "
        "      0 2 1 0000000000000000 100 0 0 10 0\n"
        "garbage line\n";
    // Only the two numbered entries become rows, so any unparsable line is dropped rather than
    // producing a partial row.
    auto rows = ParseSocketTable(text);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Ip4ToText(rows[0].local), "127.0.0.1");
    EXPECT_EQ(rows[0].localPort, 80); // not 20480
    EXPECT_EQ(rows[0].state, 10);
    EXPECT_EQ(Ip4ToText(rows[1].local), "10.0.2.2");
    EXPECT_EQ(rows[1].localPort, 54321);
    EXPECT_EQ(Ip4ToText(rows[1].remote), "10.0.0.1");
    EXPECT_EQ(rows[1].remotePort, 443);
}

// Each section comes as a line of names followed by a line of values under the same prefix, and
// the parser pairs them by position. The values must hold more than 32 bits (12345678901) and keep
// a negative sign (MaxConn -1).
TEST(ProcParsersTest, SnmpSectionsPairNamesWithValues) {
    const std::string text = "Ip: Forwarding DefaultTTL InReceives\n"
                             "Ip: 2 64 12345678901\n"
                             "Tcp: RtoAlgorithm MaxConn\n"
                             "Tcp: 1 -1\n";
    auto t = ParseSnmp(text);
    EXPECT_EQ(t["Ip"]["Forwarding"], 2);
    EXPECT_EQ(t["Ip"]["DefaultTTL"], 64);
    EXPECT_EQ(t["Ip"]["InReceives"], 12345678901LL);
    EXPECT_EQ(t["Tcp"]["MaxConn"], -1);
}

// Comment lines and text after ';' are dropped, and nameservers keep file order. The domain is the
// first word of the last "domain" or "search" line. A lone "." as the first search word means no
// domain, but "search . lan" still yields "lan". A bare "nameserver" with no address and an
// "options" line add nothing, and empty text gives an empty list and an empty domain.
TEST(ProcParsersTest, ResolverConfKeepsServerOrderAndDomain) {
    struct Case {
        const char* text;
        std::vector<std::string> servers;
        const char* domain;
    } cases[] = {
        {"# comment\nnameserver 10.0.0.1\nnameserver 10.0.0.2 ; x\nsearch a.example b.example\n",
         {"10.0.0.1", "10.0.0.2"},
         "a.example"},
        // "domain" and "search" exclude each other: the last one wins.
        {"domain d.example\nsearch s.example t.example\nnameserver 1.1.1.1\n",
         {"1.1.1.1"},
         "s.example"},
        {"search s.example\ndomain d.example\n", {}, "d.example"},
        // systemd's stub: the root as the only search domain means none.
        {"nameserver 127.0.0.53\nsearch .\n", {"127.0.0.53"}, ""},
        {"search . lan\n", {}, "lan"},
        {"domain d.example\nsearch .\n", {}, ""},
        {"", {}, ""},
        {"nameserver\noptions ndots:2\n", {}, ""},
    };
    // Streaming the config text into the expectation lets a failing case show which input broke.
    for (const auto& c : cases) {
        auto conf = ParseResolverConf(c.text);
        EXPECT_EQ(conf.nameservers, c.servers) << c.text;
        EXPECT_EQ(conf.domain, c.domain) << c.text;
    }
}

// MaskToPrefix counts the leading one bits and gives -1 when ones follow a zero, as in
// 255.0.255.0. The edge cases are 0 giving 0 and all ones giving 32. PrefixToMask(20) sets 20 ones
// and 12 zeros; the third byte is then 11110000, which is 240, so the result is 255.255.240.0.
TEST(ProcParsersTest, MasksAndPrefixes) {
    // m is reused, and TextToIp4 fills it through the reference only when it returns true.
    uint32_t m;
    ASSERT_TRUE(TextToIp4("255.255.255.0", m));
    EXPECT_EQ(MaskToPrefix(m), 24);
    ASSERT_TRUE(TextToIp4("255.0.255.0", m));
    EXPECT_EQ(MaskToPrefix(m), -1);
    EXPECT_EQ(MaskToPrefix(0), 0);
    EXPECT_EQ(MaskToPrefix(0xFFFFFFFFu), 32);
    EXPECT_EQ(Ip4ToText(PrefixToMask(20)), "255.255.240.0");
    // A dotted address needs all four parts, so "10.0.0" is rejected.
    EXPECT_FALSE(TextToIp4("10.0.0", m));
}

// Pages are collected in order of first appearance, and a new entry is added only when the page
// changes. If a page came back after another page, it would appear twice and the comparison with
// want would fail, so each page must form one contiguous run. Captions and buttons must be unique,
// so each set has as many members as the table.
TEST(NetInfoTableTest, PagesAndButtonsInOrder) {
    const auto& t = NetInfoCommands();
    ASSERT_EQ(t.size(), 41u); // 45 buttons less the four notification buttons
    std::vector<std::string> pages;
    std::set<std::string> captions, buttons;
    for (const auto& c : t) {
        if (pages.empty() || pages.back() != c.page)
            pages.push_back(c.page);
        captions.insert(c.caption);
        buttons.insert(c.button);
        EXPECT_NE(c.run, nullptr);
    }
    EXPECT_EQ(captions.size(), t.size());
    EXPECT_EQ(buttons.size(), t.size());
    // There is no "Notification" page here, because the table holds none of its four buttons.
    std::vector<std::string> want = {"Network Configuration",
                                     "Managing Network Adapters",
                                     "Managing Interfaces",
                                     "IP Addresses",
                                     "Using the ARP",
                                     "IP and ICMP",
                                     "Routing",
                                     "TCP UDP Statistic",
                                     "Router"};
    EXPECT_EQ(pages, want);
    EXPECT_EQ(t.front().button, "BtNetworkParams");
    // Index 4 is the fifth entry: one on the first page, then four on the adapters page, so it is
    // that page's last button.
    EXPECT_EQ(t[4].caption, "GetMACaddress");
    EXPECT_EQ(t[4].button, "GetMACBt");
    // Index 11 follows the one entry of the first page, the four of the adapters page and the six
    // of the interfaces page, so it is the first button of "IP Addresses".
    EXPECT_EQ(t[11].button, "BGetIpAddrTable");
    EXPECT_EQ(t.back().caption, "UnenableRouter");
    EXPECT_EQ(t.back().button, "BtUnenableRouter");
}

namespace {

// Answers prompts from a list and records everything.
class ScriptIO : public NetInfoIO {
public:
    // Answers are handed out in list order, one per Ask. Once they run out, every further Ask
    // returns nullopt, which the commands take as a cancel.
    explicit ScriptIO(std::vector<std::string> answers) : answers_(std::move(answers)) {}
    void Line(const std::string& line) override { lines.push_back(line); }
    // The prompt is recorded before the answer is looked up, so a cancelled question still shows
    // up in prompts.
    std::optional<std::string> Ask(const std::string& prompt) override {
        prompts.push_back(prompt);
        if (next_ >= answers_.size())
            return std::nullopt;
        return answers_[next_++];
    }
    void Error(const std::string& message) override { errors.push_back(message); }
    // These are left public so the tests can compare what a command wrote, asked and reported.
    std::vector<std::string> lines, prompts, errors;

private:
    std::vector<std::string> answers_;
    // Index of the next answer to hand out; it only grows.
    size_t next_ = 0;
};

// Linear search of the table by caption. An unknown caption throws rather than returning
// something, so a misspelt caption fails the test with its name.
const NetInfoCommand& Command(const std::string& caption) {
    for (const auto& c : NetInfoCommands())
        if (c.caption == caption)
            return c;
    throw std::runtime_error("no command " + caption);
}

} // namespace

// Each block uses a fresh ScriptIO, so the recorded lines and prompts belong to one run.
TEST(NetInfoCommandTest, PromptsCancelAndConversionErrors) {
    {
        // Cancel at the first prompt: only the lines written before asking.
        ScriptIO io({});
        Command("GetAdapterIndex").run(io);
        EXPECT_EQ(io.lines, std::vector<std::string>{"GetAdapterIndex"});
        EXPECT_EQ(io.prompts, std::vector<std::string>{"Input the name of adapter"});
    }
    {
        // GetIfEntry asks before it writes anything, so ending at the first answer leaves lines
        // empty.
        ScriptIO io({""}); // an empty answer ends the action too
        Command("GetIfEntry").run(io);
        EXPECT_TRUE(io.lines.empty());
    }
    {
        // The conversion error leaves the command as an exception. The caption line written before
        // the question stays.
        ScriptIO io({"12x"});
        try {
            Command("SetIpTTL").run(io);
            FAIL() << "no conversion error";
        } catch (const EConvertError& e) {
            EXPECT_STREQ(e.what(), "'12x' is not a valid integer value");
        }
        EXPECT_EQ(io.lines, std::vector<std::string>{"SetIpTTL"});
    }
    {
        // Row 0 is reported through Error, not thrown, and nothing is written.
        ScriptIO io({"0"});
        Command("DeleteIpForwardEntry").run(io);
        EXPECT_EQ(io.errors, std::vector<std::string>{"Invalid IP entry"});
        EXPECT_TRUE(io.lines.empty());
    }
    {
        // The unsupported operations fail with the layer's own text.
        ScriptIO io({"1", ""});
        EXPECT_THROW(Command("IpReleaseAddress").run(io), EIpHlpError);
        EXPECT_EQ(io.lines, std::vector<std::string>{"IpReleaseAddress"});
        EXPECT_EQ(io.prompts.size(), 2u);
    }
}

// --list prints one line per table entry plus two for the notification operations. Each line
// starts with the caption, followed by the entry's questions.
TEST(NetInfoCliTest, ListsEveryOperationWithItsQuestions) {
    auto r = qordex::test::Run({BinPath("qordex-cli"), "netinfo", "--list"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = qordex::test::SplitLines(r.out);
    ASSERT_EQ(lines.size(), NetInfoCommands().size() + 2);
    for (std::size_t i = 0; i < NetInfoCommands().size(); ++i) {
        const NetInfoCommand& c = NetInfoCommands()[i];
        EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), c.caption);
        // Questions may end in spaces; find_last_not_of(' ') + 1 trims them before the search.
        for (const std::string& q : c.questions)
            EXPECT_NE(lines[i].find(q.substr(0, q.find_last_not_of(' ') + 1)), std::string::npos)
                << c.caption << " names \"" << q << '"';
    }
    // The notification operations come last, with their optional argument aligned in a column.
    EXPECT_EQ(lines[lines.size() - 2], "NotifyAddrChange       [SECONDS]");
    EXPECT_EQ(lines.back(), "NotifyRouteChange      [SECONDS]");
    // Exact equality proves that an operation without questions gets no trailing padding.
    EXPECT_EQ(lines[lines.size() - 3], "UnenableRouter") << "no question, no padding";
    // An unknown operation is a usage error, which gives exit status 2.
    r = qordex::test::Run({BinPath("qordex-cli"), "netinfo", "NoSuchThing"});
    EXPECT_EQ(r.status, 2);
    // The short caption runs the operation. Its stdout line and its stderr message use the full
    // function name, and the failure gives status 1.
    r = qordex::test::Run({BinPath("qordex-cli"), "netinfo", "GetUniDirAdapterInfo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "GetUniDirectionalAdapterInfo\n");
    EXPECT_EQ(r.err,
              "Function GetUniDirectionalAdapterInfo is not supported by the operating system.\n");
}

// A missing answer is no cancel on the command line: the operation does not
// run and the command says which question went unanswered.
TEST(NetInfoCliTest, MissingEmptyOrExtraAnswersAreUsageErrors) {
    // Every case is rejected before anything runs: status 2, empty stdout. stderr starts with the
    // program name and the message. A missing answer names the first question left without one,
    // and extra answers are counted against the number the operation takes.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"GetIfEntry"}, "netinfo GetIfEntry: needs an answer to \"Input interface index\""},
        {{"CreateIpNetEntry", "10.77.0.60"},
         "netinfo CreateIpNetEntry: needs an answer to \"Input physical address\""},
        {{"CreateProxyArpEntry", "10.77.0.61", "255.255.255.255"},
         "netinfo CreateProxyArpEntry: needs an answer to \"Input interface index\""},
        {{"DeleteIpForwardEntry"},
         "netinfo DeleteIpForwardEntry: needs an answer to \"Input Row #\""},
        {{"GetIfEntry", "1", "2"}, "netinfo GetIfEntry: takes 1 answer, got 2"},
        {{"SetIfEntry", "1", "1", "1"}, "netinfo SetIfEntry: takes 2 answers, got 3"},
        {{"GetIfTable", "extra"}, "netinfo GetIfTable: takes no arguments, got 1"},
        {{"EnableRouter", "now"}, "netinfo EnableRouter: takes no arguments, got 1"},
        {{"GetIfEntry", ""}, "netinfo GetIfEntry: empty answer to \"Input interface index\""},
        {{"CreateIpNetEntry", "10.77.0.60", ""},
         "netinfo CreateIpNetEntry: empty answer to \"Input physical address\""},
        {{"NotifyAddrChange", "1", "2"}, "netinfo NotifyAddrChange: takes one argument at most"},
        {{"--list", "GetIfTable"}, "netinfo: --list takes no arguments"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {BinPath("qordex-cli"), "netinfo"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = qordex::test::Run(argv);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0] << ": nothing ran";
        // rfind with position 0 can only match at the start, so this checks that stderr begins
        // with the message.
        EXPECT_EQ(r.err.rfind("qordex-cli " + c.message + "\n", 0), 0u) << r.err;
    }
    // An adapter name may be empty; "--" lets an answer begin with a dash.
    auto r = qordex::test::Run({BinPath("qordex-cli"), "netinfo", "IpReleaseAddress", "1", ""});
    EXPECT_EQ(r.status, 1) << "the empty name reaches the operation";
    EXPECT_EQ(r.err, "Function IpReleaseAddress is not supported by the operating system.\n");
    // "--" ends option parsing, so "-h" is taken as the adapter name rather than a request for
    // help.
    r = qordex::test::Run({BinPath("qordex-cli"), "netinfo", "GetAdapterIndex", "--", "-h"});
    EXPECT_EQ(r.out, "GetAdapterIndex\n");
    EXPECT_EQ(r.status, 1) << "no adapter is called -h";
}

// Writing to /dev/full always fails with ENOSPC. Each mode, help included, must report that and
// exit 1 rather than 0. The path is quoted so that spaces in it stay one word for the shell.
TEST(NetInfoCliTest, OutputThatCannotBeWrittenIsAFailure) {
    const std::string cli = BinPath("qordex-cli");
    for (const char* args : {"GetIfTable", "GetIpForwardTable", "--list", "GetIfEntry --help"}) {
        auto r = qordex::test::Shell("'" + cli + "' netinfo " + args + " > /dev/full");
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.err, "qordex-cli netinfo: write error: No space left on device\n") << args;
    }
}

// Help lists ANSWER1..ANSWERn in the usage line, one per question. The third line is the summary,
// and each question appears trimmed and numbered from 1.
TEST(NetInfoCliTest, OperationHelpDescribesItAndItsQuestions) {
    for (const NetInfoCommand& c : NetInfoCommands()) {
        const auto r = qordex::test::Run({BinPath("qordex-cli"), "netinfo", c.caption, "--help"});
        EXPECT_EQ(r.status, 0) << c.caption;
        const auto lines = qordex::test::SplitLines(r.out);
        ASSERT_GE(lines.size(), 4u) << c.caption;
        std::string usage = "Usage: qordex-cli netinfo " + c.caption;
        for (std::size_t i = 1; i <= c.questions.size(); ++i)
            usage += " ANSWER" + std::to_string(i);
        EXPECT_EQ(lines[0], usage);
        EXPECT_FALSE(c.summary.empty()) << c.caption;
        EXPECT_EQ(lines[2], c.summary);
        for (std::size_t i = 0; i < c.questions.size(); ++i)
            EXPECT_NE(
                r.out.find(std::to_string(i + 1) + ". " +
                           c.questions[i].substr(0, c.questions[i].find_last_not_of(' ') + 1)),
                std::string::npos)
                << c.caption;
    }
    // "-h" works as well as "--help". NotifyRouteChange has no question, only an optional SECONDS
    // argument.
    const auto w = qordex::test::Run({BinPath("qordex-cli"), "netinfo", "NotifyRouteChange", "-h"});
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.out.rfind("Usage: qordex-cli netinfo NotifyRouteChange [SECONDS]\n", 0), 0u);
}

// The questions of the table are the ones each operation asks, in order:
// answered up to one of them and cancelled there, nothing has changed yet.
TEST(NetInfoCommandTest, EveryOperationAsksTheQuestionsOfItsTable) {
    // Picks a well-formed answer from the wording of the question. Masks are checked first, so a
    // question that mentions both a mask and an address gets the mask. Anything not matched gets
    // "1".
    auto sample = [](const std::string& q) -> std::string {
        if (q.find("mask") != std::string::npos || q.find("Mask") != std::string::npos)
            return "255.255.255.255";
        if (q.find("ddress") != std::string::npos || q.find("IP") != std::string::npos ||
            q == "Next Hop")
            return "10.77.0.60";
        if (q.find("physical") != std::string::npos)
            return "02-00-00-00-00-01";
        if (q.find("name") != std::string::npos)
            return "lo";
        return "1";
    };
    // For a command with n questions, k runs from 0 to n-1. Answering k questions and cancelling
    // the next must show exactly the first k+1 prompts.
    for (const NetInfoCommand& c : NetInfoCommands()) {
        for (std::size_t k = 0; k < c.questions.size(); ++k) {
            std::vector<std::string> answers;
            for (std::size_t i = 0; i < k; ++i)
                answers.push_back(sample(c.questions[i]));
            ScriptIO io(answers);
            // A thrown error is ignored here; only the sequence of prompts is under test.
            try {
                c.run(io);
            } catch (const std::exception&) {
                // SendARP goes on without its answer, and fails.
            }
            // The cast gives the iterator arithmetic a signed offset.
            EXPECT_EQ(io.prompts,
                      std::vector<std::string>(c.questions.begin(),
                                               c.questions.begin() + std::ptrdiff_t(k + 1)))
                << c.caption << " answered " << k;
        }
    }
}

// Text that is no dotted address is the operation's invalid parameter, before
// anything is written or changed; read as 255.255.255.255 it would pass as a
// mask and quietly narrow a subnet to one host.
TEST(NetInfoCommandTest, MalformedAddressesAreInvalidParameters) {
    // lines holds what each operation writes before it rejects the address. Some write their
    // caption before asking, others write nothing. prompts.size() equal to the number of answers
    // shows that the bad answer ended the questions.
    struct Case {
        const char* command;
        std::vector<std::string> answers;
        std::vector<std::string> lines; // written before the failure
        const char* function;
    } cases[] = {
        {"GetBestRoute", {"abc"}, {"GetBestRoute"}, "GetBestRoute"},
        {"GetBestInterface", {"10.0.0.256"}, {}, "GetBestInterface"},
        {"GetRTTAndHopCount", {"1.2.3"}, {}, "GetRTTAndHopCount"},
        {"CreateIpNetEntry", {"10.1.0.x"}, {}, "CreateIpNetEntry"},
        {"DeleteIpNetEntry", {"1", "host"}, {}, "DeleteIpNetEntry"},
        {"CreateIpForwardEntry", {"10.4.0.0", "255.255.0.x"}, {}, "CreateIpForwardEntry"},
        {"CreateIpForwardEntry", {"10.4.0.0", "255.255.0.0", "gw"}, {}, "CreateIpForwardEntry"},
        {"CreateProxyArpEntry",
         {"10.1.0.77", "255.255.255.255.0"},
         {"CreateProxyArpEntry"},
         "CreateProxyArpEntry"},
        {"DeleteProxyArpEntry", {"-1"}, {"DeleteProxyArpEntry"}, "DeleteProxyArpEntry"},
    };
    for (const auto& c : cases) {
        ScriptIO io(c.answers);
        try {
            Command(c.command).run(io);
            ADD_FAILURE() << c.command << ": no error";
        } catch (const EIpHlpError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Function ") + c.function + ". Invalid parameter")
                << c.command;
        }
        EXPECT_EQ(io.lines, c.lines) << c.command;
        EXPECT_EQ(io.prompts.size(), c.answers.size()) << c.command << ": asked no further";
    }
    {
        // An address no echo can go to.
        ScriptIO io({"0.0.0.0"});
        try {
            Command("GetRTTAndHopCount").run(io);
            ADD_FAILURE() << "no error";
        } catch (const EIpHlpError& e) {
            EXPECT_STREQ(e.what(), "Function GetRTTAndHopCount. Invalid parameter");
        }
        EXPECT_EQ(io.lines, std::vector<std::string>{"GetRTTAndHopCount"});
    }
    // Spaces around an address are no part of it.
    ScriptIO io({" 127.0.0.1 "});
    Command("GetBestInterface").run(io);
    EXPECT_EQ(io.lines, (std::vector<std::string>{"GetBestInterface", "BestIfIndex: 1"}));
}

// Negative and oversized numbers end in a clear error and change nothing.
TEST(NetInfoCommandTest, OddNumbersAreClearErrors) {
    // An empty error means the command must not throw. lines shows whether the caption was written
    // before the rejection.
    const std::string invalid = ". Invalid parameter";
    struct Case {
        const char* command;
        std::vector<std::string> answers;
        std::string error; // empty: no exception
        std::vector<std::string> lines;
    } cases[] = {
        {"GetIfEntry", {"-1"}, "Function GetIfEntry" + invalid, {"GetIfEntry"}},
        {"GetIfEntry",
         {"99999999999999999999"},
         "'99999999999999999999' is not a valid integer value",
         {}},
        {"GetIfEntry", {"2147483648"}, "'2147483648' is not a valid integer value", {}},
        {"SetIfEntry", {"-2147483648", "1"}, "Function SetIfEntry" + invalid, {"SetIfEntry"}},
        {"SetIfEntry", {"1", "7"}, "Function SetIfEntry" + invalid, {"SetIfEntry"}},
        {"FlushIpNetTable", {"-1"}, "Function FlushIpNetTable" + invalid, {}},
        {"AddIPAddress",
         {"-1", "10.9.9.9", "255.255.255.0"},
         "Function AddIPAddress" + invalid,
         {"AddIPAddress"}},
        {"SetIpTTL", {"-64"}, "Function SetIpTTL" + invalid, {"SetIpTTL"}},
        {"SetIpTTL", {"0"}, "Function SetIpTTL" + invalid, {"SetIpTTL"}},
        {"SetTcpEntry", {"-1"}, "", {}},
        {"SetTcpEntry", {"+"}, "'+' is not a valid integer value", {}},
    };
    for (const auto& c : cases) {
        ScriptIO io(c.answers);
        std::string error;
        try {
            Command(c.command).run(io);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.command << " " << c.answers[0];
        EXPECT_EQ(io.lines, c.lines) << c.command << " " << c.answers[0];
    }
    // A negative row gets the same reported message as row 0, again without an exception.
    ScriptIO io({"-1"});
    Command("DeleteIpForwardEntry").run(io);
    EXPECT_EQ(io.errors, std::vector<std::string>{"Invalid IP entry"});
}
