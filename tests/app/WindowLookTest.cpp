// Every window under the default (light) desktop palette and a dark one:
// every caption and field text reads on its ground, and the grounds follow
// the desktop (a dark desktop gives dark windows throughout, no patchwork).

#include "support/AllWindows.h"
#include "support/Palettes.h"
#include "support/WindowChecks.h"
#include "support/WindowHarness.h"

#include <QApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace qordex;
using namespace qordex::test;
using ::testing::IsEmpty;

namespace {

struct Look {
    QString window;
    bool dark;
};

std::vector<Look> Looks() {
    std::vector<Look> looks;
    for (const QString& name : AllWindowNames())
        for (bool dark : {false, true})
            looks.push_back({name, dark});
    return looks;
}

[[maybe_unused]] void PrintTo(const Look& look, std::ostream* os) {
    *os << look.window.toStdString();
}

std::string Named(const ::testing::TestParamInfo<Look>& info) {
    QString name = info.param.window;
    name.replace(u'-', u'_');
    return name.toStdString() + (info.param.dark ? "_dark" : "_light");
}

std::vector<std::string> Lines(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

class EveryWindow : public ::testing::TestWithParam<Look> {};

} // namespace

TEST_P(EveryWindow, ReadsOnTheDesktopsPalette) {
    PaletteScope palette(GetParam().dark ? DarkPalette() : QApplication::palette());
    OpenWindow w(GetParam().window);
    EXPECT_THAT(Lines(ForeignGrounds(w.get(), GetParam().dark)), IsEmpty());
    EXPECT_THAT(Lines(UnreadableTexts(w.get())), IsEmpty());
}

// The raw socket tools keep the colours they were drawn in (a blue-grey
// ground, lighter fields) on a light desktop; on a dark one they are dark.
TEST(ToolColours, KeptWhereTheyRead) {
    for (const char* name : {"tcpclient", "tcp-server", "udplistener", "broadcast"}) {
        for (bool dark : {false, true}) {
            PaletteScope palette(dark ? DarkPalette() : QApplication::palette());
            OpenWindow w(QString::fromLatin1(name));
            const QPalette p = w->palette();
            if (!dark) {
                EXPECT_EQ(p.color(QPalette::Window), QColor(210, 220, 230)) << name;
                EXPECT_EQ(p.color(QPalette::Base), QColor(237, 239, 243)) << name;
            } else {
                EXPECT_LT(p.color(QPalette::Window).lightness(), 100) << name;
                EXPECT_LT(p.color(QPalette::Base).lightness(), 100) << name;
                EXPECT_GT(p.color(QPalette::Text).lightness(), 180) << name;
            }
        }
    }
}

// A desktop that turns dark while a window is open turns the window dark too.
TEST(PaletteChange, ReachesAnOpenWindow) {
    for (const char* name : {"tcpclient", "launcher", "smtp"}) {
        OpenWindow w(QString::fromLatin1(name));
        {
            PaletteScope palette(DarkPalette());
            OpenWindow::Settle();
            EXPECT_THAT(Lines(ForeignGrounds(w.get(), true)), IsEmpty()) << name;
        }
        OpenWindow::Settle();
        EXPECT_THAT(Lines(ForeignGrounds(w.get(), false)), IsEmpty()) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(LightAndDark, EveryWindow, ::testing::ValuesIn(Looks()), Named);
