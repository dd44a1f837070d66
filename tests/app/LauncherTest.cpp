/*
 * Tests the launcher window TMainForm with gtest and QTest. The tests cover the grid of tool
 * buttons built from ToolCatalog, the tool windows it adopts and their link back to it as host,
 * and the hide and tray check boxes. They also check the About window, the background under light
 * and dark palettes, Ctrl+Q confirmation while a serving tool is open, and the icons of opened
 * tools. Closed windows are freed only when posted DeferredDelete events are delivered, so tests
 * flush those events before checking that a window is gone. Windows left open are deleted by hand.
 */
#include "app/MainForm.h"
#include "app/ToolCatalog.h"
#include "base/Version.h"
#include "platform/MessageLoop.h"
#include "shell/AboutForm.h"
#include "shell/Glyphs.h"
#include "shell/Keyboard.h"
#include "shell/ToolForm.h"
#include "support/Drain.h"
#include "support/FakeTool.h"
#include "support/Palettes.h"
#include "support/ScriptedDialogs.h"
#include "support/WindowChecks.h"
#include "support/WindowHarness.h"
#include "support/Widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace qordex;
using namespace qordex::app;
using namespace qordex::shell;
using qordex::test::FakeTool;
using qordex::test::BestContrast;
using qordex::test::DarkPalette;
using qordex::test::PaletteScope;

TEST(Launcher, HasEighteenToolButtonsWithTheirCaptions) {
    test::FontScope font(8);
    TMainForm main;
    main.show();
    EXPECT_EQ(main.windowTitle(), "Qordex");
    // At least the panel's size, and the buttons in its three columns and
    // six rows, 120 x 32 at the least and 6 pixels apart, the first at (8, 8).
    EXPECT_GE(main.width(), 389);
    EXPECT_GE(main.height(), 262);
    ASSERT_EQ(ToolCatalog().size(), 18u);
    const QRect first = main.findChild<QToolButton*>("PingBt")->geometry();
    EXPECT_EQ(first.topLeft(), QPoint(8, 8));
    for (const ToolEntry& t : ToolCatalog()) {
        auto* bt = main.findChild<QToolButton*>(t.button);
        ASSERT_NE(bt, nullptr) << t.button.toStdString();
        EXPECT_EQ(qordex::test::Caption(bt), t.caption);
        // Catalog coordinates use a pitch of 126 by 38, that is 120 by 32 buttons 6 pixels apart.
        // x 134 and y 46 give column 1 and row 1, expected at (8 + width + 6, 8 + height + 6), so
        // the check follows the real button size.
        const int column = (t.x - 8) / 126, row = (t.y - 8) / 38;
        EXPECT_EQ(bt->geometry().topLeft(),
                  QPoint(8 + column * (first.width() + 6), 8 + row * (first.height() + 6)))
            << t.button.toStdString();
        EXPECT_EQ(bt->size(), first.size());
        EXPECT_GE(bt->width(), 120);
        EXPECT_GE(bt->height(), 32);
        // Entries without a create function belong to tools not built yet; their buttons are
        // disabled and carry a fixed tool tip.
        if (!t.create) {
            EXPECT_FALSE(bt->isEnabled());
            EXPECT_EQ(bt->toolTip(), "Not available yet");
        }
    }
    auto* hide = main.findChild<QCheckBox*>("HideWinCheck");
    auto* tray = main.findChild<QCheckBox*>("MiniToTrayCheck");
    ASSERT_TRUE(hide && tray);
    EXPECT_EQ((qordex::test::Caption(hide)), "Hide running utilities");
    EXPECT_EQ((qordex::test::Caption(tray)), "Minimize to Trayicon");
    // Both boxes start unchecked.
    EXPECT_FALSE(hide->isChecked());
    EXPECT_FALSE(tray->isChecked());
}

TEST(Launcher, ListHoldsOpenWindowsAndEachRemovesOnlyItself) {
    TMainForm main;
    QPointer<FakeTool> a = new FakeTool, b = new FakeTool, c = new FakeTool;
    for (FakeTool* t : {a.data(), b.data(), c.data()}) {
        // Windows join the list in adoption order, and the last one adopted for a class becomes
        // that class's current instance.
        main.Adopt(t);
        t->show();
    }
    EXPECT_EQ(main.ToolWindows().Count(), 3);
    EXPECT_EQ(main.CurrentInstance("TFake"), c.data());
    b->close();
    // close() only schedules the deletion; delivering the DeferredDelete events actually frees b.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(b.isNull()) << "a closed tool window is freed";
    auto left = main.ToolWindows().Windows();
    ASSERT_EQ(left.size(), 2u);
    // The remaining windows keep their adoption order.
    EXPECT_EQ(left[0], a.data());
    EXPECT_EQ(left[1], c.data());
    // Closing does not clear the current instance of the class.
    c->close();
    EXPECT_EQ(main.CurrentInstance("TFake"), c.data());
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(main.ToolWindows().Count(), 1);
    // A window freed without a close (the program ending) leaves the list too.
    delete a.data();
    // The count drops at once, with no posted event delivered in between.
    EXPECT_EQ(main.ToolWindows().Count(), 0);
}

TEST(Launcher, ToolWindowsReachTheLauncherOnlyAsTheirHost) {
    QPointer<FakeTool> alone = new FakeTool;
    EXPECT_EQ(alone->Host(), nullptr) << "a window opened without a launcher has no host";
    QPointer<FakeTool> first = new FakeTool(QStringLiteral("TForm3"));
    QPointer<FakeTool> second = new FakeTool(QStringLiteral("TForm3"));
    {
        TMainForm main;
        main.Adopt(first);
        main.Adopt(second);
        ASSERT_EQ(first->Host(), &main);
        // A secondary window of the first addresses the newest window of the class.
        EXPECT_EQ(first->Host()->CurrentInstance("TForm3"), second.data());
        // A class with no adopted window gives null.
        EXPECT_EQ(first->Host()->CurrentInstance("TForm9"), nullptr);
        // The temporary directory is reachable through the host as well.
        EXPECT_EQ(first->Host()->TempDirectory(), main.TempDirectory());
    }
    // The launcher went first (it closed them on its way): nothing reaches it.
    EXPECT_EQ(first->Host(), nullptr);
    // Flushing the deletions scheduled while the launcher was destroyed frees both windows.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull() && second.isNull());
    // alone was never adopted, so it is deleted by hand.
    delete alone.data();
}

TEST(Launcher, HideRunningUtilitiesHidesAndShowsListedWindows) {
    TMainForm main;
    main.show();
    auto* hide = main.findChild<QCheckBox*>("HideWinCheck");
    FakeTool* a = new FakeTool;
    main.Adopt(a);
    a->show();
    // Checking the box hides the listed windows at once.
    QTest::mouseClick(hide, Qt::LeftButton);
    EXPECT_TRUE(hide->isChecked());
    EXPECT_FALSE(a->isVisible());
    FakeTool* later = new FakeTool; // opened while checked: appears normally
    main.Adopt(later);
    later->show();
    EXPECT_TRUE(later->isVisible());
    // Unchecking shows both windows, including the one opened while the box was checked.
    QTest::mouseClick(hide, Qt::LeftButton);
    EXPECT_TRUE(a->isVisible());
    EXPECT_TRUE(later->isVisible());
    delete a;
    delete later;
    // Deleting both windows empties the list.
    EXPECT_EQ(main.ToolWindows().Count(), 0);
}

TEST(Launcher, CheckBoxesAboutButtonTrayAndTemporaryFolder) {
    TMainForm main;
    auto* hide = main.findChild<QCheckBox*>("HideWinCheck");
    auto* tray = main.findChild<QCheckBox*>("MiniToTrayCheck");
    auto* about = main.findChild<QPushButton*>("AboutBt");
    ASSERT_TRUE(hide && tray && about);
    main.show();
    // Under the buttons, in the panel's order: the two boxes, then About at the right.
    auto* last = main.findChild<QToolButton*>("TraceBt");
    // TraceBt is taken as the last button of the grid, so the boxes must lie below it.
    EXPECT_GT(hide->y(), last->geometry().bottom());
    EXPECT_EQ(hide->x(), 8);
    EXPECT_GT(tray->x(), hide->geometry().right());
    EXPECT_GT(about->x(), tray->geometry().right());
    EXPECT_GE(about->width(), 80);
    EXPECT_EQ(hide->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(tray->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ((qordex::test::Caption(about)), "About...");
    EXPECT_TRUE(about->isFlat());
    EXPECT_EQ(about->cursor().shape(), Qt::PointingHandCursor);
    // The pixel near the bottom-right corner samples the launcher's background, away from every
    // widget.
    EXPECT_EQ(main.grab().toImage().pixelColor(main.width() - 4, main.height() - 4),
              QColor(210, 220, 230));
    // The launcher offers no maximise button.
    EXPECT_FALSE(main.windowFlags() & Qt::WindowMaximizeButtonHint);
    auto* trayIcon = main.findChild<QSystemTrayIcon*>("TrayIcon");
    ASSERT_NE(trayIcon, nullptr);
    EXPECT_EQ(trayIcon->toolTip(), "Qordex, click to restore...");
    // The tray icon stays hidden until the launcher minimises to it.
    EXPECT_FALSE(trayIcon->isVisible());
    // The launcher and the tray show the program's icon.
    const QImage app = Glyph(GlyphKind::App).pixmap(32, 32).toImage();
    EXPECT_EQ(main.windowIcon().pixmap(32, 32).toImage(), app);
    EXPECT_EQ(trayIcon->icon().pixmap(32, 32).toImage(), app);
    ASSERT_FALSE(main.TempDirectory().empty());
    // The directory ends in "/" so that a file name can be appended directly.
    EXPECT_EQ(main.TempDirectory().back(), '/');
}

TEST(Launcher, MinimisingLeavesToolWindowsAndTrayClickRestores) {
    TMainForm main;
    main.show();
    auto* trayCheck = main.findChild<QCheckBox*>("MiniToTrayCheck");
    auto* trayIcon = main.findChild<QSystemTrayIcon*>("TrayIcon");
    ASSERT_TRUE(trayCheck && trayIcon);
    QPointer<FakeTool> tool = new FakeTool;
    main.Adopt(tool);
    tool->show();
    for (bool toTray : {false, true}) {
        // Both tray settings are tried in turn; the tray click at the end of each pass restores
        // the launcher for the next one.
        trayCheck->setChecked(toTray);
        main.setWindowState(Qt::WindowMinimized);
        ASSERT_TRUE(test::DrainQueue()); // the launcher hides itself from the loop
        EXPECT_TRUE(tool->isVisible()) << "tool windows stay on screen";
        EXPECT_FALSE(tool->isMinimized());
        // The launcher goes to the tray only when the box is checked and the desktop has a
        // notification area.
        if (toTray && QSystemTrayIcon::isSystemTrayAvailable()) {
            EXPECT_FALSE(main.isVisible());
            EXPECT_TRUE(trayIcon->isVisible());
        } else {
            // Without a notification area the launcher simply minimises.
            EXPECT_TRUE(main.isVisible());
            EXPECT_TRUE(main.isMinimized());
            EXPECT_FALSE(trayIcon->isVisible());
        }
        // The tray click restores the launcher in either case and hides the tray icon again.
        main.TrayIconClick();
        EXPECT_TRUE(main.isVisible());
        EXPECT_FALSE(main.isMinimized());
        EXPECT_FALSE(trayIcon->isVisible());
    }
    delete tool.data();
}

TEST(Launcher, UncheckingHideKeepsAMinimisedWindowMinimised) {
    TMainForm main;
    auto* hide = main.findChild<QCheckBox*>("HideWinCheck");
    QPointer<FakeTool> normal = new FakeTool, small = new FakeTool;
    for (FakeTool* t : {normal.data(), small.data()}) {
        main.Adopt(t);
        t->show();
    }
    // small is minimised before hiding, so the test covers that showing it again keeps that state.
    small->showMinimized();
    hide->click();
    EXPECT_FALSE(normal->isVisible());
    EXPECT_FALSE(small->isVisible());
    hide->click();
    EXPECT_TRUE(normal->isVisible());
    EXPECT_TRUE(small->isVisible());
    EXPECT_FALSE(normal->isMinimized());
    EXPECT_TRUE(small->isMinimized());
    delete normal.data();
    delete small.data();
}

TEST(AboutWindow, ContentAndCloseButton) {
    TMainForm main;
    main.show();
    bool seen = false;
    // The About window is modal: inspect and close it from inside its loop.
    QTimer::singleShot(0, [&] {
        auto* about = qobject_cast<TAboutForm*>(QApplication::activeModalWidget());
        // A failing ASSERT here returns only from the lambda; seen then stays false and the check
        // after AboutBtClick fails instead.
        ASSERT_NE(about, nullptr);
        seen = true;
        EXPECT_EQ(about->size(), QSize(365, 200));
        EXPECT_TRUE(about->windowFlags() & Qt::FramelessWindowHint);
        EXPECT_EQ(about->palette().color(QPalette::Window), QColor(235, 235, 235));
        auto* panel = about->findChild<QWidget*>("BakPanel");
        auto* icon = about->findChild<QLabel*>("IconImage");
        auto* name = about->findChild<QLabel*>("ProdNameLabel");
        auto* info = about->findChild<QLabel*>("InfoLabel");
        auto* close = about->findChild<QToolButton*>("CloseBt");
        ASSERT_TRUE(panel && icon && name && info && close);
        EXPECT_EQ(panel->geometry(), about->rect());
        EXPECT_EQ(icon->size(), QSize(128, 128));
        // The 128-pixel icon must equal the program glyph rendered at that size.
        EXPECT_EQ(icon->pixmap().toImage(), Glyph(GlyphKind::App).pixmap(128, 128).toImage());
        EXPECT_EQ(qordex::test::Caption(name), "Qordex");
        EXPECT_TRUE(name->font().bold() && name->font().italic());
        EXPECT_TRUE(info->wordWrap());
        // The version of this build; 4.0.0 reads "version 4.0 (build 040000)".
        const QString version = QStringLiteral("version %1.%2 (build %3%4%5)\n\n")
                                    .arg(kVersionMajor)
                                    .arg(kVersionMinor)
                                    .arg(kVersionMajor, 2, 10, QChar('0'))
                                    .arg(kVersionMinor, 2, 10, QChar('0'))
                                    .arg(kVersionPatch, 2, 10, QChar('0'));
        // Each number after "build" is padded to two digits with "0", so 4.12.3 would read
        // "version 4.12 (build 041203)", followed by a blank line; startsWith leaves the rest of
        // the text unchecked.
        EXPECT_TRUE(qordex::test::Caption(info).startsWith(version)) << info->text().toStdString();
        EXPECT_EQ(close->toolTip(), "Close");
        // Centred on the screen.
        const QRect screen = about->screen()->geometry();
        // A Manhattan distance of up to 2 allows for rounding of the centre.
        EXPECT_LE((about->geometry().center() - screen.center()).manhattanLength(), 2);
        // Closing through the button ends the modal loop, so AboutBtClick returns.
        close->click();
    });
    main.AboutBtClick();
    EXPECT_TRUE(seen);
    // No modal window remains, and the form has been destroyed rather than hidden.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(main.findChildren<TAboutForm*>().isEmpty()) << "destroyed when it closes";
}

// The launcher's own blue-grey under a light desktop, the desktop's dark
// ground with that hue under a dark one; the contrast of every caption is
// checked over every window in window_look_tests.
TEST(Launcher, BackgroundUnderALightAndADarkTheme) {
    for (bool dark : {false, true}) {
        // The dark palette applies only to the dark pass; the light pass uses the application's
        // own palette.
        PaletteScope palette(dark ? DarkPalette() : QApplication::palette());
        TMainForm main;
        main.show();
        const QImage shot = main.grab().toImage();
        const QColor background = shot.pixelColor(shot.width() - 4, shot.height() - 4);
        // In both themes the sampled colour must equal what LauncherBackground derives from the
        // launcher's palette.
        EXPECT_EQ(background.rgb(), LauncherBackground(main.palette()).rgb()) << dark;
        if (!dark) {
            EXPECT_EQ(background, QColor(210, 220, 230));
        } else {
            // Under the dark palette only darkness is required, not an exact colour.
            EXPECT_LT(background.lightness(), 100);
        }
        // A button of a tool not built yet is dimmed, yet legible.
        QRect dimmed = main.findChild<QToolButton*>("DNSBt")->geometry();
        dimmed.setLeft(dimmed.left() + 30);
        // The best contrast found in the narrowed rectangle must reach at least 2.0 against the
        // background.
        EXPECT_GE(BestContrast(shot, dimmed, background), 2.0) << "dark " << dark;
    }
}

namespace {

// A tool that serves clients while it is open.
class ServingTool : public FakeTool {
public:
    // Reporting true makes the launcher treat this window as a running server, which is what
    // Ctrl+Q asks about.
    bool Serving() const override { return true; }
};

} // namespace

TEST(Launcher, CtrlQEndsTheProgramAskingOnlyWhileAServerRuns) {
    {
        TMainForm main;
        main.show();
        // Key clicks go to the active window, so each Ctrl+Q waits for its target window to become
        // active first.
        main.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
        // dialogs records every message shown; answers are queued in messageAnswers before the key
        // that asks.
        test::ScriptedDialogs dialogs;
        QPointer<FakeTool> idle = new FakeTool;
        main.Adopt(idle);
        QTest::keyClick(&main, Qt::Key_Q, Qt::ControlModifier);
        // With only an idle tool open, the program ends without a question, which hides the
        // launcher.
        EXPECT_FALSE(main.isVisible()) << "nothing to ask";
        EXPECT_TRUE(dialogs.messages.isEmpty());
        delete idle.data();
    }
    TMainForm main;
    main.show();
    main.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
    test::ScriptedDialogs dialogs;
    QPointer<ServingTool> server = new ServingTool;
    main.Adopt(server);
    server->show();
    main.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
    // The No answer is queued before the keystroke that triggers the question.
    dialogs.messageAnswers.push_back(QMessageBox::No);
    QTest::keyClick(&main, Qt::Key_Q, Qt::ControlModifier);
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_EQ(dialogs.messages[0], "A server is running. Stop it and quit?");
    EXPECT_TRUE(main.isVisible()) << "the user said no";
    // Ctrl+Q in a tool window asks the launcher the same.
    server->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(server.data()));
    dialogs.messageAnswers.push_back(QMessageBox::Yes);
    // Ctrl+Q pressed in a tool window asks a second time and, answered Yes, ends the program
    // through the launcher.
    QTest::keyClick(server.data(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(dialogs.messages.size(), 2);
    EXPECT_FALSE(main.isVisible());
    delete server.data();
}

TEST(Launcher, EachToolWindowCarriesItsButtonsGlyph) {
    TMainForm main;
    for (const ToolEntry& t : ToolCatalog()) {
        if (!t.create)
            continue;
        // Only entries with a create function can be opened.
        QPointer<TToolForm> form = main.OpenTool(t.button);
        ASSERT_NE(form, nullptr) << t.button.toStdString();
        // The button's icon at 24 pixels is the reference that the window icon must match.
        const QImage want = main.findChild<QToolButton*>(t.button)->icon().pixmap(24).toImage();
        EXPECT_EQ(form->windowIcon().pixmap(24).toImage(), want) << t.button.toStdString();
        form->close();
        // Each window is freed before the next one opens.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
