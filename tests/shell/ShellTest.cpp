/*
 * Drives the shell windows through FakeTool: the program icon at each size the build renders, the
 * first-show and close hooks of a tool frame, the Clear and Save buttons of its output pane with
 * ScriptedDialogs answering the file dialog, filter string conversion, and a secondary form
 * writing into its opener. ScriptedDialogs installs itself for its lifetime, so each saving test
 * creates one before clicking.
 */
#include "platform/MessageLoop.h"
#include "shell/AboutForm.h"
#include "shell/Dialogs.h"
#include "shell/Glyphs.h"
#include "shell/Memo.h"
#include "shell/SecondaryForm.h"
#include "shell/ToolForm.h"
#include "support/FakeTool.h"
#include "support/ScriptedDialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace qordex;
using namespace qordex::shell;
using qordex::test::FakeTool;

namespace {

QString ReadFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromUtf8(f.readAll());
}

QImage At32(const QIcon& icon) {
    // Icons are compared as 32x32 ARGB32 images, so two icons match exactly when their pixels do.
    return icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// The program's icon is rendered from its SVG by the build, at every size the
// icon theme gets; the tool windows and the secondary windows show it.
TEST(AppIcon, EverySizeIsThereAndTheWindowsShowIt) {
    const QIcon app = Glyph(GlyphKind::App);
    for (int size : AppIconSizes()) {
        // Each size must exist as a resource PNG of exactly that size and also be offered by the
        // App glyph.
        const QPixmap pix(QStringLiteral(":/qordex/icons/%1.png").arg(size));
        EXPECT_EQ(pix.size(), QSize(size, size)) << size;
        EXPECT_TRUE(app.availableSizes().contains(QSize(size, size))) << size;
    }
    EXPECT_FALSE(At32(app).isNull());
    FakeTool tool;
    EXPECT_EQ(At32(tool.windowIcon()), At32(app));
    TSecondaryForm list("TListForm", &tool);
    EXPECT_EQ(At32(list.windowIcon()), At32(app));
}

TEST(ToolFrame, FirstShowRunsOnceAndCloseShutsDown) {
    FakeTool* t = new FakeTool;
    t->show();
    t->hide();
    t->show();
    // Only the first show counts; showing again after hide leaves firstShows at 1.
    EXPECT_EQ(t->firstShows, 1);
    QPointer<FakeTool> guard = t;
    int* shutdowns = &t->shutdowns;
    (void)shutdowns;
    t->close();
    // close runs shutdown once but only schedules deletion; guard stays valid until the deferred
    // deletes are delivered just below.
    EXPECT_EQ(guard->shutdowns, 1);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

TEST(ToolFrame, ClearEmptiesTheOutputPane) {
    FakeTool t;
    t.memo->AddLine("one");
    QTest::mouseClick(t.findChild<QToolButton*>("ClearBt"), Qt::LeftButton);
    EXPECT_TRUE(t.memo->Lines().isEmpty());
}

TEST(ToolFrame, SaveAppendsTxtOnlyWhenTheNameHasNoExtension) {
    struct Case {
        const char* chosen;
        const char* written;
    } cases[] = {
        {"report", "report.txt"},
        {"report.txt", "report.txt"},
        {"report.log", "report.log"},
        {"archive.tar.gz", "archive.tar.gz"},
        {"sub.dir/report", "sub.dir/report.txt"},
    };
    QTemporaryDir dir;
    // The sub.dir case needs this folder, and its dot shows the extension check looks only at the
    // file name, not the folder.
    QDir().mkpath(dir.filePath("sub.dir"));
    for (const Case& c : cases) {
        FakeTool t;
        t.host->setText("example.org");
        t.memo->AddLine("first line");
        t.memo->AddLine("second line");
        test::ScriptedDialogs dialogs;
        dialogs.fileAnswers.push_back(dir.filePath(c.chosen));
        QTest::mouseClick(t.findChild<QToolButton*>("SaveBt"), Qt::LeftButton);
        ASSERT_EQ(dialogs.presets.size(), 1);
        // The dialog is preset with the host text plus .txt, whatever name is finally chosen.
        EXPECT_EQ(dialogs.presets[0], "example.org.txt");
        EXPECT_EQ(ReadFile(dir.filePath(c.written)), "first line\nsecond line\n") << c.chosen;
    }
}

TEST(ToolFrame, CancelledSaveWritesNothingAndSaveReplacesAFile) {
    QTemporaryDir dir;
    FakeTool t;
    t.memo->AddLine("new");
    test::ScriptedDialogs dialogs;
    dialogs.fileAnswers.push_back(std::nullopt);
    t.SaveBtClick();
    // A nullopt answer is a Cancel, so nothing is written.
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
    QFile old(dir.filePath("out.txt"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old content that is longer\n");
    old.close();
    dialogs.fileAnswers.push_back(dir.filePath("out.txt"));
    t.SaveBtClick();
    // The old content is longer than the new, so a leftover tail would show if the file were not
    // truncated.
    EXPECT_EQ(ReadFile(dir.filePath("out.txt")), "new\n");
}

TEST(Dialogs, FilterConversion) {
    EXPECT_EQ(ToQtFilter(kShortFilter), "Text (*.txt);;All (*.*)");
    EXPECT_EQ(ToQtFilter(kLongFilter), "Text (*.txt);;Htm (*.htm);;Html (*.html);;All (*.*)");
}

TEST(SecondaryForm, WritesIntoItsOpenerAndNowhereOnceItClosed) {
    auto* opener = new FakeTool;
    TSecondaryForm list("TListForm", opener);
    EXPECT_TRUE(list.WithOpener<FakeTool>([](FakeTool& t) { t.host->setText("chosen"); }));
    EXPECT_EQ(opener->host->text(), "chosen");
    // Once the opener is deleted, WithOpener returns false without calling the function.
    delete opener;
    EXPECT_FALSE(list.WithOpener<FakeTool>([](FakeTool&) { FAIL() << "opener is gone"; }));
}
