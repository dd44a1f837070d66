// The launcher.

#include "app/MainForm.h"
#include "app/ToolCatalog.h"
#include "base/Version.h"
#include "shell/Glyphs.h"

#include <QApplication>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void PrintHelp() {
    std::printf("Usage: qordex [OPTIONS]\n\n"
                "Opens the Qordex launcher, a small window with a button for each network\n"
                "tool; every click opens a new, independent window of that tool.\n\n"
                "Tools:\n");
    for (const auto& tool : qordex::app::ToolCatalog())
        std::printf("  %s\n", tool.caption.toUtf8().constData());
    std::printf("\nOptions:\n"
                "  -h, --help     show this help and exit\n"
                "  --version      show the version and exit\n\n"
                "The options of the Qt toolkit (-platform NAME, -display DISPLAY, -style NAME)\n"
                "are taken as well.  qordex-cli runs the same tools without their windows.\n");
}

// Standard output is the caller's: a text that did not get there is a failure.
int Finish() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    std::fprintf(stderr, "qordex: write error: %s\n", std::strerror(errno ? errno : EIO));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // Answered before the toolkit starts, so that they work without a display.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            PrintHelp();
            return Finish();
        }
        if (!std::strcmp(argv[i], "--version")) {
            std::printf("qordex %s\n", qordex::kVersion);
            return Finish();
        }
    }
    QApplication app(argc, argv);
    // The toolkit took its own options out of argv; anything left is a mistake.
    if (argc > 1) {
        std::fprintf(stderr, "qordex: %s '%s'\nTry 'qordex --help'.\n",
                     argv[1][0] == '-' ? "unknown option" : "unexpected argument", argv[1]);
        return 2;
    }
    QApplication::setApplicationName(QStringLiteral("Qordex"));
    QApplication::setApplicationVersion(QString::fromLatin1(qordex::kVersion));
    // Ties the windows to the desktop entry, so that docks and task switchers
    // show the menu's name and icon for them.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(qordex::kAppId));
    QApplication::setWindowIcon(qordex::shell::Glyph(qordex::shell::GlyphKind::App));
    // Closing the launcher ends the program (see TMainForm::closeEvent); a tool
    // window closing last while the launcher sits in the tray does not.
    QApplication::setQuitOnLastWindowClosed(false);
    qordex::app::TMainForm launcher;
    launcher.show();
    return app.exec();
}
