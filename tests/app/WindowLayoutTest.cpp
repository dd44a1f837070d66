// Every window at an 8, 11 and 14-point desktop font (and, through ctest, at
// QT_SCALE_FACTOR 1, 1.5 and 2): no button, label or check box shows less
// than its caption, no two controls cover each other, with the proxy panel
// closed and open, and the window at least as large as its tool was drawn.

#include "shell/Memo.h"
#include "shell/ToolForm.h"
#include "support/AllWindows.h"
#include "support/WindowChecks.h"
#include "support/WindowHarness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QTest>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace qordex;
using namespace qordex::test;
using ::testing::IsEmpty;

namespace {

struct Look {
    QString window;
    int points;
};

std::vector<Look> Looks() {
    std::vector<Look> looks;
    for (const QString& name : AllWindowNames())
        for (int points : {8, 11, 14})
            looks.push_back({name, points});
    return looks;
}

[[maybe_unused]] void PrintTo(const Look& look, std::ostream* os) {
    *os << look.window.toStdString();
}

std::string Named(const ::testing::TestParamInfo<Look>& info) {
    QString name = info.param.window;
    name.replace(u'-', u'_');
    return name.toStdString() + "_" + std::to_string(info.param.points) + "pt";
}

std::vector<std::string> Lines(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

class EveryWindow : public ::testing::TestWithParam<Look> {};

} // namespace

TEST_P(EveryWindow, ShowsEveryCaptionWholeAndNothingOverlaps) {
    if (PlacedByPositions(GetParam().window))
        GTEST_SKIP() << "placed by positions, not laid out yet";
    FontScope font(GetParam().points);
    OpenWindow w(GetParam().window);
    EXPECT_THAT(Lines(CutCaptions(w.get())), IsEmpty());
    EXPECT_THAT(Lines(Overlaps(w.get())), IsEmpty());
    // The layout's minimum holds: nothing is squeezed below what it needs.
    EXPECT_GE(w->width(), w->minimumSizeHint().width());
    EXPECT_GE(w->height(), w->minimumSizeHint().height());
    if (auto* tool = qobject_cast<shell::TToolForm*>(w.get()); tool && tool->ToolSize().isValid()) {
        EXPECT_GE(w->width(), tool->ToolSize().width()) << "opens at its drawn size or larger";
        EXPECT_GE(w->height(), tool->ToolSize().height());
    }
    auto* proxy = w->findChild<QAbstractButton*>(QStringLiteral("ProxyBt"));
    if (!proxy)
        return;
    proxy->click();
    OpenWindow::Settle();
    auto* panel = w->findChild<QWidget*>(QStringLiteral("ProxyPanel"));
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(panel->isVisible());
    EXPECT_THAT(Lines(CutCaptions(w.get())), IsEmpty()) << "with the proxy panel open";
    EXPECT_THAT(Lines(Overlaps(w.get())), IsEmpty()) << "with the proxy panel open";
    proxy->click();
    OpenWindow::Settle();
    EXPECT_FALSE(panel->isVisible());
}

// Output panes keep the bottom edge of their frame at every scale: at 1.5
// the text area used to cover the row the frame draws it in.
TEST(PaneFrames, KeepTheirBottomEdge) {
    for (const QString& name : AllWindowNames()) {
        OpenWindow w(name);
        const QImage shot = w->grab().toImage();
        const qreal ratio = shot.devicePixelRatio();
        const int ground = w->palette().color(QPalette::Window).lightness();
        for (auto* memo : w->findChildren<shell::TMemo*>()) {
            if (!memo->isVisible() || memo->height() < 20)
                continue;
            const QRect g(memo->mapTo(w.get(), QPoint(0, 0)), memo->size());
            const int x = int(ratio * g.center().x());
            const int below = int(ratio * (g.bottom() + 1)); // first device row past it
            bool edge = false;
            for (int y = below - 3; y < below && y < shot.height(); ++y)
                edge = edge || shot.pixelColor(x, y).lightness() < ground - 25;
            EXPECT_TRUE(edge) << name.toStdString() << " " << memo->objectName().toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AtEachFontSize, EveryWindow, ::testing::ValuesIn(Looks()), Named);
