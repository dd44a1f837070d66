// The Traceroute window driven through its controls, on probes that answer
// from a model of the network: fields checked before anything starts, the
// table as it fills, Save, closing with workers out, and pictures.

#include "diag/Trace.h"
#include "diag/ui/TraceUnit.h"
#include "platform/MessageLoop.h"
#include "support/ScriptedDialogs.h"
#include "support/TestData.h"
#include "support/Widgets.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <atomic>
#include <gtest/gtest.h>

using namespace qordex;
using namespace qordex::diag;

namespace {

// Drives the traceroute form TForm16 through its child widgets, found by object name, with probes
// that answer from Model instead of the network. TraceWindow builds the form from Model::Probes,
// shows it and looks up each control. A test then types into fields, clicks, and pumps the message
// loop with WaitIdle until Start is enabled again. Model's atomic counter and hold flag are shared
// with the worker threads the form starts, so a test can count the probes issued and keep them
// blocked.
template<class T> T* Find(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
}

// Three routers, then 10.9.0.1; router 2 stays silent.  `hold` keeps every
// probe waiting until it is cleared.
struct Model {
    // Every probe call polls this in a 2 ms sleep loop, so while it is true each probe blocks on
    // its worker thread; that is how probes are kept outstanding across Cancel and close.
    std::atomic<bool> hold{false};
    // Incremented on entry to each probe, before the hold wait, so it counts probes started rather
    // than finished; tests compare it before and after a click to show no probe ran.
    std::atomic<int> probes{0};
    TraceProbes Probes() {
        TraceProbes p;
        // Only "target.test" resolves. Any other name gives nullopt, which is the unknown-host
        // case.
        p.resolve = [](const std::string& h) -> std::optional<std::string> {
            if (h != "target.test")
                return std::nullopt;
            return std::string("10.9.0.1");
        };
        p.probe = [this](const std::string& target, int ttl, int, int) {
            ++probes;
            while (hold)
                QThread::msleep(2);
            TraceProbeResult r;
            if (ttl == 2)
                return r;
            r.success = true;
            r.roundTrip = 3;
            r.address = ttl >= 4 ? target : "10.0.0." + std::to_string(ttl);
            return r;
        };
        p.reverse = [](const std::string& a) -> std::optional<std::string> {
            if (a == "10.0.0.3")
                return std::nullopt;
            return "n-" + a;
        };
        return p;
    }
};

struct TraceWindow {
    QPointer<TForm16> form;
    QLineEdit *host, *hops, *tries, *timeout, *packet;
    QLabel* label;
    QPushButton *start, *cancel;
    QTreeWidget* list;

    // The probe lambda captures the Model by pointer, so the Model must outlive the window and its
    // worker threads. Find only records a failure for a missing name and returns null.
    explicit TraceWindow(Model& m) : form(new TForm16(m.Probes())) {
        form->show();
        host = Find<QLineEdit>(*form, "HostEdit");
        hops = Find<QLineEdit>(*form, "HopsEdit");
        tries = Find<QLineEdit>(*form, "TriesEdit");
        timeout = Find<QLineEdit>(*form, "TimeoutEdit");
        packet = Find<QLineEdit>(*form, "PacketEdit");
        label = Find<QLabel>(*form, "LookupLabel");
        start = Find<QPushButton>(*form, "StartBt");
        cancel = Find<QPushButton>(*form, "CancelBt");
        list = Find<QTreeWidget>(*form, "TraceList");
    }
    // delete on a null QPointer does nothing, which covers a form that already deleted itself.
    // Sending DeferredDelete events runs pending deleteLater calls now, not during a later test.
    ~TraceWindow() {
        delete form.data();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Reads the five columns of top-level row i. A missing row gives an empty list, so a
    // comparison fails instead of crashing.
    QStringList Row(int i) const {
        QStringList cells;
        if (QTreeWidgetItem* item = list->topLevelItem(i))
            for (int c = 0; c < 5; ++c)
                cells << item->text(c);
        return cells;
    }
    // Start being enabled again marks the end of a trace. Waits at most 60000 ms and returns false
    // on timeout.
    bool WaitIdle() {
        return PumpUntil([this] { return start->isEnabled(); }, 60000);
    }
};

TEST(TraceWindow, Defaults) {
    Model m;
    TraceWindow w(m);
    EXPECT_EQ(w.form->windowTitle(), "Traceroute");
    EXPECT_EQ(qordex::test::Caption(w.hops), "40");
    EXPECT_EQ(qordex::test::Caption(w.tries), "4");
    EXPECT_EQ(qordex::test::Caption(w.timeout), "1000");
    EXPECT_EQ(qordex::test::Caption(w.packet), "56");
    EXPECT_TRUE(w.start->isEnabled());
    EXPECT_FALSE(w.cancel->isEnabled());
    ASSERT_EQ(w.list->columnCount(), 5);
    const QStringList heads = {"Hop", "IP address", "Time", "Host name", "Result"};
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(w.list->headerItem()->text(c), heads[c]);
}

// A first real trace fills the table, so a refused start can be shown to leave the rows alone.
// Each case makes one field bad, clears the captured messages and snapshots the probe count. The
// click must then raise exactly the expected message and change nothing else. The field's old text
// is put back so that later cases fail only on their own field.
TEST(TraceWindow, ABadFieldStartsNothingAndLeavesTheControlsUsable) {
    test::ScriptedDialogs dialogs;
    Model m;
    TraceWindow w(m);
    w.host->setText("target.test");
    QTest::mouseClick(w.start, Qt::LeftButton); // a first trace fills the table
    ASSERT_TRUE(w.WaitIdle());
    const int rows = w.list->topLevelItemCount();
    struct {
        QLineEdit* field;
        const char* text;
        const char* message;
    } cases[] = {
        {w.hops, "256", "Hops must be from 0 to 255 ('256')"},
        {w.tries, "x", "'x' is not a valid integer value"},
        {w.timeout, "1.5", "'1.5' is not a valid integer value"},
        {w.packet, "70000", "Packet size must be from 0 to 65500 ('70000')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const QString old = c.field->text();
        c.field->setText(c.text);
        dialogs.messages.clear();
        const int before = m.probes;
        QTest::mouseClick(w.start, Qt::LeftButton);
        EXPECT_EQ(dialogs.messages, QStringList{c.message});
        EXPECT_TRUE(w.start->isEnabled());
        EXPECT_TRUE(w.host->isEnabled());
        EXPECT_FALSE(w.cancel->isEnabled());
        EXPECT_EQ(w.list->topLevelItemCount(), rows) << "the table was touched";
        EXPECT_EQ(m.probes, before);
        c.field->setText(old);
    }
}

// The hop limit is 10, but the model completes at hop 4, so exactly four rows appear. The silent
// TTL 2 gives the row with "Unknown" cells and an empty time. Pressing Return in the host field
// starts the trace just as Start does.
TEST(TraceWindow, ATraceFillsTheTableAndSaves) {
    test::ScriptedDialogs dialogs;
    Model m;
    TraceWindow w(m);
    w.host->setText("target.test");
    w.hops->setText("10");
    w.tries->setText("2");
    QTest::keyClick(w.host, Qt::Key_Return);
    EXPECT_FALSE(w.start->isEnabled());
    EXPECT_TRUE(w.cancel->isEnabled());
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(qordex::test::Caption(w.label), "10.9.0.1");
    ASSERT_EQ(w.list->topLevelItemCount(), 4);
    EXPECT_EQ(w.Row(0), (QStringList{"1", "10.0.0.1", "3", "n-10.0.0.1", "next"}));
    EXPECT_EQ(w.Row(1), (QStringList{"2", "Unknown", "", "Unknown", "time out"}));
    EXPECT_EQ(w.Row(2), (QStringList{"3", "10.0.0.3", "3", "10.0.0.3", "next"}));
    EXPECT_EQ(w.Row(3), (QStringList{"4", "10.9.0.1", "3", "n-10.9.0.1", "complete"}));

    QTemporaryDir dir;
    // The scripted dialog answers "out", yet the file is read back as "out.txt", so the save step
    // appends the extension. The saved text drops the Result column.
    dialogs.fileAnswers.push_back(dir.filePath("out"));
    w.form->SaveBtClick();
    EXPECT_EQ(dialogs.presets, QStringList{"target.test.txt"});
    EXPECT_EQ(test::ReadFile(dir.filePath("out.txt").toStdString()),
              "Traceroute to target.test at 10.9.0.1\n\n"
              " Hop       IP address   Time  Host name\n\n"
              "   1         10.0.0.1      3  n-10.0.0.1\n"
              "   2          Unknown         Unknown\n"
              "   3         10.0.0.3      3  10.0.0.3\n"
              "   4         10.9.0.1      3  n-10.9.0.1\n");
}

TEST(TraceWindow, AnUnknownHostEmptiesTheTable) {
    Model m;
    TraceWindow w(m);
    w.host->setText("nowhere.test");
    QTest::mouseClick(w.start, Qt::LeftButton);
    ASSERT_TRUE(w.WaitIdle());
    EXPECT_EQ(qordex::test::Caption(w.label), "ERROR unknown address.");
    EXPECT_EQ(w.list->topLevelItemCount(), 0);
    EXPECT_TRUE(w.host->isEnabled());
}

// With hold set, every probe blocks. After the first Start the test waits until 40 probes are in
// flight, then cancels. Start comes back at once, with the first row showing "..1". A second trace
// adds 40 more blocked probes, and the form is closed while they are out. Clearing hold afterwards
// lets all 80 return, and TTraceThread::LiveCount must fall to zero, so the threads finish after
// their form is gone.
TEST(TraceWindow, CancelAndCloseWithProbesOut) {
    Model m;
    m.hold = true;
    {
        TraceWindow w(m);
        w.host->setText("target.test");
        QTest::mouseClick(w.start, Qt::LeftButton);
        ASSERT_TRUE(PumpUntil([&] { return m.probes == 40; }, 60000));
        QTest::mouseClick(w.cancel, Qt::LeftButton);
        EXPECT_TRUE(w.start->isEnabled());
        EXPECT_EQ(w.Row(0)[4], "..1");
        QTest::mouseClick(w.start, Qt::LeftButton); // a second trace while the first's probes wait
        ASSERT_TRUE(PumpUntil([&] { return m.probes == 80; }, 60000));
        w.form->close(); // closing with 40 probes of its own out
    }
    m.hold = false;
    ASSERT_TRUE(PumpUntil([] { return TTraceThread::LiveCount() == 0; }, 60000));
}

} // namespace
