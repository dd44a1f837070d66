// What both programs answer before they do any work: --version and --help,
// also without a display, and a refusal of words they do not know.

#include "base/Version.h"
#include "support/Process.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

using namespace qordex;
using namespace qordex::test;

namespace {

// Runs a program of this build with no display at all.
CommandResult Headless(const std::string& program, const std::string& args) {
    return Shell("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" + BinPath(program) +
                 "' " + args);
}

} // namespace

TEST(FrontEnds, VersionAndHelpNeedNoDisplay) {
    struct Case {
        std::string program, args, firstLine;
    } cases[] = {
        {"qordex", "--version", std::string("qordex ") + kVersion},
        {"qordex-cli", "--version", std::string("qordex-cli ") + kVersion},
        {"qordex", "--help", "Usage: qordex [OPTIONS]"},
        {"qordex", "-h", "Usage: qordex [OPTIONS]"},
        {"qordex-cli", "--help", "Usage: qordex-cli COMMAND [OPTIONS] [ARGS]"},
    };
    for (const auto& c : cases) {
        const auto r = Headless(c.program, c.args);
        EXPECT_EQ(r.status, 0) << c.program << " " << c.args << ": " << r.err;
        EXPECT_EQ(SplitLines(r.out).at(0), c.firstLine) << c.program << " " << c.args;
        EXPECT_EQ(r.err, "") << c.program << " " << c.args;
    }
}

TEST(FrontEnds, AVersionThatCannotBeWrittenIsAFailure) {
    for (const std::string program : {"qordex", "qordex-cli"}) {
        const auto r = Headless(program, "--version > /dev/full");
        EXPECT_EQ(r.status, 1) << program;
        EXPECT_NE(r.err.find("write error"), std::string::npos) << program << ": " << r.err;
    }
}

TEST(FrontEnds, TheLauncherRefusesWhatItDoesNotKnow) {
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--bogus", "qordex: unknown option '--bogus'"},
        {"-style fusion stray", "qordex: unexpected argument 'stray'"},
    };
    for (const auto& c : cases) {
        const auto r = Shell("QT_QPA_PLATFORM=offscreen '" + BinPath("qordex") + "' " + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The manual page and the completion read the command list from this help:
// every name has two spaces at least before its summary, however long.
TEST(FrontEnds, EveryCommandNameStandsApartFromItsSummary) {
    const auto r = Headless("qordex-cli", "--help");
    bool inList = false;
    int listed = 0;
    for (const auto& line : SplitLines(r.out)) {
        if (line == "Commands:") {
            inList = true;
            continue;
        }
        if (!inList)
            continue;
        if (line.empty())
            break;
        const auto nameEnd = line.find(' ', 2);
        ASSERT_NE(nameEnd, std::string::npos) << line;
        EXPECT_EQ(line.compare(nameEnd, 2, "  "), 0) << line;
        ++listed;
    }
    EXPECT_GE(listed, 20);
}
