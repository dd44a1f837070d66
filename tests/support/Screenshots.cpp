// `make screenshots`: every window at an 11-point font, under the default
// (light) palette and a dark one, as FOLDER/NAME.png and FOLDER/NAME-dark.png.

#include "support/AllWindows.h"
#include "support/Palettes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    // The final 0 keeps a platform already set in the environment; only when none is set does
    // rendering go offscreen.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QFont font = QApplication::font();
    font.setPointSize(11);
    QApplication::setFont(font);
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.exists() && !QDir().mkpath(out.path())) {
        std::fprintf(stderr, "screenshots: cannot make %s\n", argv[1]);
        return 1;
    }
    // The starting palette is saved before any change so the light pass uses it.
    const QPalette light = QApplication::palette();
    int failed = 0;
    for (bool dark : {false, true}) {
        QApplication::setPalette(dark ? qordex::test::DarkPalette() : light);
        for (const qordex::test::WindowEntry& entry : qordex::test::AllWindows()) {
            QWidget* w = entry.make();
            // Delete-on-close is turned off so the explicit delete below is the only one.
            w->setAttribute(Qt::WA_DeleteOnClose, false);
            w->show();
            // Events are processed so the shown window is laid out and painted before it is
            // grabbed.
            QApplication::processEvents();
            const QString path =
                out.filePath(entry.name + (dark ? QStringLiteral("-dark") : QString()) + ".png");
            if (!w->grab().save(path)) {
                std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(path));
                ++failed;
            }
            delete w;
            // Processing again delivers deferred deletes and other events the window posted before
            // the next one opens.
            QApplication::processEvents();
        }
    }
    // Every window is still tried after a failed write, and any failure makes the exit status 1.
    return failed ? 1 : 0;
}
