// qordex-cli: the tools without windows, for scripts and servers.

#include "base/Version.h"
#include "cli/Command.h"
#include "platform/MessageLoop.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstring>

using qordex::cli::Commands;

namespace {

// Writes the help to the stream given: stdout when help is asked for, stderr after a usage error.
void PrintHelp(FILE* out) {
    std::fprintf(out, "Usage: qordex-cli COMMAND [OPTIONS] [ARGS]\n\n"
                      "Runs a Qordex tool without its window and prints what the window shows.\n\n"
                      "Commands:\n");
    // auto deduces a value, so the sort orders a local copy and leaves the order of Commands()
    // itself unchanged.
    auto commands = Commands();
    std::sort(commands.begin(), commands.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    // Two spaces at least between a name and its summary, however long the name.
    int width = 0;
    for (const auto& c : commands)
        width = std::max(width, int(c.name.size()));
    for (const auto& c : commands)
        std::fprintf(out, "  %-*s  %s\n", width, c.name.c_str(), c.summary.c_str());
    std::fprintf(out, "\nOptions:\n"
                      "  -h, --help  show this help\n"
                      "  --version   show the version\n"
                      "\n'qordex-cli COMMAND --help' describes the options of a command.\n");
}

} // namespace

int main(int argc, char** argv) {
    qordex::UseLeanMessageLoop();
    QCoreApplication app(argc, argv);
    // A missing command prints the help to stderr and gives status 2.
    if (argc < 2) {
        PrintHelp(stderr);
        return 2;
    }
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") ||
        !std::strcmp(argv[1], "help")) {
        PrintHelp(stdout);
        return qordex::cli::FinishOutput("", 0);
    }
    if (!std::strcmp(argv[1], "--version")) {
        std::printf("qordex-cli %s\n", qordex::kVersion);
        return qordex::cli::FinishOutput("", 0);
    }
    for (const auto& c : Commands())
        if (c.name == argv[1])
            return qordex::cli::FinishOutput(c.name, c.run(argc - 1, argv + 1));
    // No registered name matched, so this is a usage error with status 2.
    std::fprintf(stderr, "qordex-cli: unknown command '%s'\n", argv[1]);
    PrintHelp(stderr);
    return 2;
}
