// The time client and time server windows, driven through their controls
// inside a network namespace (the ports are fixed), with fake clocks, and
// looked at under a dark desktop palette.

#include "time/ui/TimeCUnit.h"
#include "time/ui/TimeSUnit.h"

#include "shell/Memo.h"
#include "support/Palettes.h"
#include "time/TimeTestSupport.h"
#include "support/Widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace qordex;
using namespace qordex::test;
using namespace qordex::timetools;
using qordex::shell::TMemo;

namespace {

// Finds the named button, failing the test when it is missing, and clicks it where QTest clicks by
// default, the widget's centre.
void Click(QWidget* form, const char* name) {
    QTest::mouseClick(Find<QAbstractButton>(form, name), Qt::LeftButton);
}

void Tick(QCheckBox* box) {
    // Clicks 6 pixels in from the left edge at half height, at the indicator's side of the box
    // rather than its centre.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

using TimeWindows = InNamespaceTest;

TEST_F(TimeWindows, ClientAsksAndSynchronizes) {
    auto peer = StartTimePeer(ns_, {});
    ASSERT_TRUE(peer);
    FakeClock clock(0);
    // Held through a QPointer, so the final delete does nothing if the window has already freed
    // itself.
    QPointer<TForm9> form = new TForm9(nullptr, clock);
    form->show();
    auto* memo = Find<TMemo>(form, "Memo1");
    auto* timeEdit = Find<QLineEdit>(form, "TimeEdit");
    auto* getTime = Find<QPushButton>(form, "GetTimeBt");
    auto* getDay = Find<QPushButton>(form, "GetDayTimeBt");
    auto* cancel = Find<QPushButton>(form, "CancelBt");
    auto* sync = Find<QCheckBox>(form, "SyncCheck");
    EXPECT_EQ(Find<QComboBox>(form, "Addr")->count(), 11);
    EXPECT_EQ(qordex::test::Caption(sync), "Synchonize local clock");
    EXPECT_FALSE(cancel->isEnabled());
    // Points the request at the peer running inside the namespace.
    Find<QComboBox>(form, "Addr")->setEditText("127.0.0.1");

    // Pumps events until the window's tool is no longer busy, and returns false if kWaitMs passes
    // first.
    auto idle = [&] { return PumpUntil([&] { return !form->Tool().Busy(); }, kWaitMs); };

    Click(form, "GetTimeBt");
    ASSERT_TRUE(idle());
    EXPECT_EQ(memo->Lines(), (QStringList{"Connecting to port 37", "Session connected",
                                          "Get Time OK", "Session closed"}));
    EXPECT_TRUE(qordex::test::Caption(timeEdit).contains("00:00:00")) << qordex::test::Caption(timeEdit).toStdString();
    EXPECT_TRUE(getTime->isEnabled() && getDay->isEnabled() && !cancel->isEnabled());
    // Without SyncCheck a request never sets the local clock.
    EXPECT_EQ(clock.sets, 0);

    // UDP Daytime: the line end stays in the field.
    QTest::mouseClick(Find<QRadioButton>(form, "UDPradio"), Qt::LeftButton);
    Click(form, "GetDayTimeBt");
    ASSERT_TRUE(idle());
    EXPECT_EQ(qordex::test::Caption(timeEdit), "Mon Jan  1 00:00:00 2024\r\n");

    // Synchronize: DayTime stays off after every request.
    Tick(sync);
    // Ticking Synchronize turns DayTime off at once, before any request.
    EXPECT_FALSE(getDay->isEnabled());
    Click(form, "GetTimeBt");
    // Checked before waiting, while the request is still in flight.
    EXPECT_TRUE(cancel->isEnabled());
    ASSERT_TRUE(idle());
    // With Synchronize ticked, the fake clock now holds the time the peer answered with.
    EXPECT_EQ(clock.NowUtc().seconds, 1704067200);
    EXPECT_FALSE(getDay->isEnabled());
    EXPECT_TRUE(getTime->isEnabled());
    Tick(sync);
    EXPECT_TRUE(getDay->isEnabled());

    // Cancel while nobody answers.
    peer.reset();
    // A peer started with --silent; the test waits for it to print "udp 37", so Cancel hits a
    // request that has reached it.
    auto silent = StartTimePeer(ns_, {"--silent"});
    ASSERT_TRUE(silent);
    // Cleared so that only this request's lines are compared.
    memo->Clear();
    Click(form, "GetTimeBt");
    EXPECT_EQ(qordex::test::Caption(timeEdit), "");
    ASSERT_TRUE(WaitForOutput(*silent, "udp 37", kWaitMs));
    Click(form, "CancelBt");
    EXPECT_EQ(qordex::test::Caption(timeEdit), "aborted");
    // A cancelled request logs no "Get Time OK".
    EXPECT_EQ(memo->Lines(),
              (QStringList{"Connecting to port 37", "Session connected", "Session closed"}));
    EXPECT_TRUE(getTime->isEnabled() && !cancel->isEnabled());

    // Closing the window during a request cancels it.
    Click(form, "GetTimeBt");
    // Closing runs while the request started just before is still pending; processEvents lets the
    // close handling run before the window is freed.
    form->close();
    QApplication::processEvents();
    delete form.data();
}

TEST_F(TimeWindows, ClientProxyPanelAndADarkDesktop) {
    const QPalette saved = QApplication::palette();
    QApplication::setPalette(DarkPalette());
    FakeClock clock;
    TForm9 form(nullptr, clock);
    form.show();
    auto* panel = Find<QWidget>(&form, "ProxyPanel");
    // The proxy panel stays hidden until ProxyBt is clicked.
    EXPECT_FALSE(panel->isVisible());
    Click(&form, "ProxyBt");
    EXPECT_TRUE(panel->isVisible());
    Find<TMemo>(&form, "Memo1")->AddLine("Get Time OK");
    Find<QLineEdit>(&form, "TimeEdit")->setText("2024-01-01 00:00:00");
    QApplication::processEvents();
    // The window follows the dark desktop: light text on its dark fields.
    const QPalette p = Find<QLineEdit>(&form, "TimeEdit")->palette();
    // Lightness is on a 0 to 255 scale: text above 180, base below 100.
    EXPECT_GT(p.color(QPalette::Text).lightness(), 180);
    EXPECT_LT(p.color(QPalette::Base).lightness(), 100);
    QApplication::setPalette(saved);
}

TEST_F(TimeWindows, ServerStartsCountsAndStops) {
    FakeClock clock;
    TForm10 form(nullptr, clock);
    form.show();
    auto* memo = Find<TMemo>(&form, "Memo1");
    auto* start = Find<QPushButton>(&form, "StartBt");
    auto* tcp = Find<QCheckBox>(&form, "CheckBox1");
    auto* udp = Find<QCheckBox>(&form, "CheckBox2");
    auto* tcpCount = Find<QLabel>(&form, "TCPConnects");
    auto* udpCount = Find<QLabel>(&form, "UDPConnects");
    EXPECT_EQ(qordex::test::Caption(Find<QLabel>(&form, "Label4")), "GetTime - 32bit - port 37");

    // Both boxes unchecked: nothing to start.
    Tick(tcp);
    Tick(udp);
    EXPECT_FALSE(start->isEnabled());
    Tick(udp);
    EXPECT_TRUE(start->isEnabled());
    Tick(tcp);

    Click(&form, "StartBt");
    EXPECT_EQ(memo->Lines(), (QStringList{"Waiting for socket", "Server started"}));
    EXPECT_EQ(qordex::test::Caption(start), "Stop");
    // StartTag reads 1 while the server runs and 0 once it is stopped.
    EXPECT_EQ(form.StartTag(), 1);

    auto ask = [&](const std::vector<std::string>& args) { return RunTimeClients(ns_, args); };
    EXPECT_EQ(ask({"burst", "127.0.0.1", "3"}), "answer e93c7f00\nok\n");
    EXPECT_EQ(ask({"udp", "127.0.0.1", "0"}), "ok\n");
    // The count labels follow the queries served: three TCP clients and one datagram.
    EXPECT_EQ(qordex::test::Caption(tcpCount), "3");
    EXPECT_EQ(qordex::test::Caption(udpCount), "1");

    // A second click on the same button stops the server.
    Click(&form, "StartBt");
    EXPECT_EQ(memo->Lines().last(), "Server closed.");
    EXPECT_EQ(qordex::test::Caption(start), "Start");

    // A port that cannot be opened: the window stays stopped.
    const int taken = HoldTcpPort37();
    ASSERT_GE(taken, 0);
    memo->Clear();
    Click(&form, "StartBt");
    ::close(taken);
    EXPECT_EQ(memo->Lines(), (QStringList{"Waiting for socket", "Error 10048 in function Bind"}));
    EXPECT_EQ(qordex::test::Caption(start), "Start");
    // A failed start leaves the tag at 0 and the server not running.
    EXPECT_EQ(form.StartTag(), 0);
    EXPECT_FALSE(form.TimeServ1().IsRunning());

}

} // namespace
