// The Ping window on loopback, and Ping windows opened from the launcher.

#include "app/MainForm.h"
#include "diag/PingThread.h"
#include "diag/ui/PingUnit.h"
#include "platform/IcmpService.h"
#include "platform/MessageLoop.h"
#include "shell/Memo.h"
#include "support/Drain.h"
#include "support/ScriptedDialogs.h"

#include "diag/EchoTestSupport.h"
#include "support/Widgets.h"
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace qordex;
using namespace qordex::diag;
using namespace qordex::shell;

namespace {

// Adds one for each line that begins with the prefix, because startsWith yields a bool that
// converts to 0 or 1; an empty list gives 0.
int CountPrefix(const QStringList& lines, const QString& prefix) {
    int n = 0;
    for (const QString& l : lines)
        n += l.startsWith(prefix);
    return n;
}

// Each test gets a new, shown Ping window and pointers to its child widgets, found by object name;
// the tests read dialog texts from dialogs.messages and queue file answers in dialogs.fileAnswers.
class PingWindow : public ::testing::Test {
protected:
    // A fatal assertion here stops the test before its body, so renaming any of these widgets in
    // the form fails every test in this fixture at this point.
    void SetUp() override {
        form = new TForm2;
        form->show();
        host = form->findChild<QLineEdit*>("HostEdit");
        ttl = form->findChild<QLineEdit*>("Edit1");
        timeout = form->findChild<QLineEdit*>("Edit2");
        size = form->findChild<QLineEdit*>("Edit3");
        interval = form->findChild<QLineEdit*>("Edit4");
        repeat = form->findChild<QCheckBox*>("RepeatCheck");
        bulk = form->findChild<QComboBox*>("BulkBox");
        pingBt = form->findChild<QPushButton*>("PingBt");
        cancelBt = form->findChild<QPushButton*>("CancelBt");
        memo = form->findChild<TMemo*>("Memo1");
        ASSERT_TRUE(host && ttl && timeout && size && interval && repeat && bulk && pingBt &&
                    cancelBt && memo);
    }
    // If a test already closed the form, the QPointer reads null and the delete does nothing; the
    // wait that follows gives worker threads up to 30 seconds to end after their window is gone.
    void TearDown() override {
        delete form.data();
        // Every worker, detached or not, ends and is freed.
        EXPECT_TRUE(PumpUntil([] { return TPingThread::LiveCount() == 0; }, 30000));
    }
    QStringList Lines() const { return memo->Lines(); }
    // Pumps events until no worker is running and returns false after 30 seconds, so callers wrap
    // it in ASSERT_TRUE and stop at once instead of reading a half-finished memo.
    bool WaitIdle() {
        return PumpUntil([&] { return form->RunningCount() == 0; }, 30000);
    }

    qordex::test::ScriptedDialogs dialogs;
    // Held through QPointer so that it reads null once the window deletes itself after close,
    // which the closing tests check with isNull.
    QPointer<TForm2> form;
    QLineEdit *host, *ttl, *timeout, *size, *interval;
    QCheckBox* repeat;
    QComboBox* bulk;
    QPushButton *pingBt, *cancelBt;
    TMemo* memo;
};

} // namespace

// Labels are checked by presence only, not by order or position; the bulk list's last entry is an
// empty string.
TEST_F(PingWindow, ControlsAndDefaults) {
    EXPECT_EQ(form->windowTitle(), "Ping");
    EXPECT_EQ(form->objectName(), "TForm2");
    EXPECT_EQ(qordex::test::Caption(host), "");
    EXPECT_EQ(qordex::test::Caption(ttl), "40");
    EXPECT_EQ(qordex::test::Caption(timeout), "1000");
    EXPECT_EQ(qordex::test::Caption(size), "56");
    EXPECT_EQ(qordex::test::Caption(interval), "500");
    EXPECT_FALSE(repeat->isChecked());
    EXPECT_EQ(qordex::test::Caption(repeat), "Repeat");
    EXPECT_TRUE(bulk->isEditable());
    EXPECT_EQ(bulk->currentText(), "1");
    QStringList items;
    for (int i = 0; i < bulk->count(); ++i)
        items << bulk->itemText(i);
    EXPECT_EQ(items, QStringList({"1", "2", "3", "4", "5", "10", "15", "20", ""}));
    EXPECT_EQ(qordex::test::Caption(pingBt), "Ping");
    EXPECT_TRUE(pingBt->isEnabled());
    EXPECT_EQ(qordex::test::Caption(cancelBt), "Cancel");
    EXPECT_FALSE(cancelBt->isEnabled());
    EXPECT_TRUE(memo->isReadOnly());
    QStringList labels;
    for (QLabel* l : form->findChildren<QLabel*>())
        labels << qordex::test::Caption(l);
    for (const char* caption :
         {"Host", "Time To Live", "Time Out", "Packet Size", "interval", "Bulk packets", "threads"})
        EXPECT_TRUE(labels.contains(caption)) << caption;
    EXPECT_NE(form->findChild<QTimer*>("Timer1"), nullptr);
    EXPECT_NE(form->findChild<QWidget*>("ClearBt"), nullptr);
    EXPECT_NE(form->findChild<QWidget*>("SaveBt"), nullptr);
}

// The host is checked before the bulk text is parsed: "abc" with an empty host shows no message
// here, while "x2" with a host set reports a conversion error in the next test.
TEST_F(PingWindow, EmptyHostOrNoBulkStartsNothing) {
    struct Case {
        const char* host;
        const char* bulk;
    } cases[] = {{"", "1"}, {"", "abc"}, {"127.0.0.1", "0"}, {"127.0.0.1", "-3"}};
    for (const auto& c : cases) {
        host->setText(c.host);
        bulk->setCurrentText(c.bulk);
        QTest::mouseClick(pingBt, Qt::LeftButton);
        EXPECT_EQ(form->WorkerCount(), 0) << c.host << "/" << c.bulk;
        EXPECT_EQ(form->RunningCount(), 0);
    }
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join("\n").toStdString();
    EXPECT_TRUE(Lines().isEmpty());
}

// The three numeric fields are reset on each pass, so each case has one bad value; an empty or
// non-numeric bulk text reports an error just as the line edits do.
TEST_F(PingWindow, NonIntegerFieldsShowTheConversionError) {
    host->setText("127.0.0.1");
    struct Case {
        QLineEdit* edit;
        const char* bulkText;
        const char* text;
        const char* message;
    } cases[] = {
        {nullptr, "", "", "'' is not a valid integer value"},
        {nullptr, "x2", "", "'x2' is not a valid integer value"},
        {ttl, "1", "4o", "'4o' is not a valid integer value"},
        {timeout, "1", "", "'' is not a valid integer value"},
        {size, "1", "big", "'big' is not a valid integer value"},
    };
    for (const auto& c : cases) {
        ttl->setText("40");
        timeout->setText("1000");
        size->setText("56");
        bulk->setCurrentText(c.bulkText);
        if (c.edit)
            c.edit->setText(c.text);
        dialogs.messages.clear();
        form->PingBtClick();
        EXPECT_EQ(dialogs.messages, QStringList{c.message});
        EXPECT_EQ(form->WorkerCount(), 0);
    }
}

// Without Repeat the controls stay enabled and Cancel stays disabled; one request gives exactly
// one "Sending" line and one "Received" line.
TEST_F(PingWindow, SinglePingLeavesControlsEnabled) {
    REQUIRE_ECHO();
    host->setText("127.0.0.1");
    QTest::mouseClick(pingBt, Qt::LeftButton);
    EXPECT_EQ(form->RunningCount(), 1);
    EXPECT_TRUE(pingBt->isEnabled());
    EXPECT_TRUE(host->isEnabled());
    EXPECT_FALSE(cancelBt->isEnabled());
    ASSERT_TRUE(WaitIdle());
    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), 2) << lines.join("\n").toStdString();
    EXPECT_EQ(lines[0], "Sending 56 bytes to 127.0.0.1");
    EXPECT_TRUE(lines[1].startsWith("Received 56 bytes from 127.0.0.1 in "))
        << lines[1].toStdString();
    EXPECT_EQ(form->Stats().Sent(), 1u);
    EXPECT_EQ(form->Stats().Received(), 1u);
    EXPECT_EQ(form->WorkerCount(), 0);
}

// Each failure writes one line and no "Sending" line, yet still counts as sent: after the three
// cases Sent is 3 and Received is 0.
TEST_F(PingWindow, FailureLines) {
    REQUIRE_ECHO();
    struct Case {
        const char* host;
        const char* size;
        const char* line;
    } cases[] = {
        {"no-such-host.invalid", "56", "Unknown host 'no-such-host.invalid'"},
        {"255.255.255.255", "56", "Cannot ping host (255.255.255.255) : Bad Destination"},
        {"127.0.0.1", "65501", "Cannot ping host (127.0.0.1) : Bad request"},
    };
    for (const auto& c : cases) {
        memo->Clear();
        host->setText(c.host);
        size->setText(c.size);
        form->PingBtClick();
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(Lines(), QStringList{c.line});
    }
    EXPECT_EQ(form->Stats().Sent(), 3u);
    EXPECT_EQ(form->Stats().Received(), 0u);
}

// The counters are not reset between runs that end without a summary, so 5 from the first run plus
// the capped 100 from the second give 105 sent.
TEST_F(PingWindow, BulkStartsThatManyAtOnceCappedAtAHundred) {
    REQUIRE_ECHO();
    host->setText("127.0.0.1");
    bulk->setCurrentText("5");
    form->PingBtClick();
    EXPECT_EQ(form->WorkerCount(), 5);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(CountPrefix(Lines(), "Sending 56 bytes to 127.0.0.1"), 5);
    EXPECT_EQ(CountPrefix(Lines(), "Received 56 bytes from 127.0.0.1 in "), 5);

    bulk->setCurrentText("5000");
    form->PingBtClick();
    EXPECT_EQ(form->WorkerCount(), 100);
    EXPECT_EQ(form->RunningCount(), 100);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(form->Stats().Sent(), 105u);
}

// With bulk 2, the memo gets two "Sending" lines from the first batch and none from later batches.
// Eight "Received" lines mean at least four batches' worth of replies. On loopback every reply
// arrives, so sent equals received in the summary.
TEST_F(PingWindow, RepeatPrintsSendingForTheFirstBatchOnlyAndCancelSummarises) {
    REQUIRE_ECHO();
    host->setText("127.0.0.1");
    bulk->setCurrentText("2");
    interval->setText("20");
    repeat->setChecked(true);
    QTest::mouseClick(pingBt, Qt::LeftButton);
    // The next batch is due one interval after this one started, answered
    // or not: the timer runs before any answer was seen.
    EXPECT_EQ(CountPrefix(Lines(), "Received "), 0);
    EXPECT_TRUE(form->findChild<QTimer*>("Timer1")->isActive());
    // A repeated run locks the controls.
    EXPECT_FALSE(host->isEnabled());
    EXPECT_FALSE(pingBt->isEnabled());
    EXPECT_FALSE(repeat->isEnabled());
    EXPECT_FALSE(interval->isEnabled());
    EXPECT_TRUE(cancelBt->isEnabled());
    // Waiting for eight replies makes sure the timer has started several batches before Cancel is
    // clicked.
    ASSERT_TRUE(PumpUntil([&] { return CountPrefix(Lines(), "Received ") >= 8; }, 30000));
    QTest::mouseClick(cancelBt, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return CountPrefix(Lines(), "Packets sent: ") == 1; }, 30000));
    ASSERT_TRUE(WaitIdle());
    const QStringList lines = Lines();
    EXPECT_EQ(CountPrefix(lines, "Sending "), 2) << lines.join("\n").toStdString();
    const int results = CountPrefix(lines, "Received ");
    // The summary takes three lines: the counts, then the times, then an empty line.
    EXPECT_EQ(lines[lines.size() - 3],
              QString("Packets sent: %1  received: %1  lost: 0 [0%]").arg(results));
    EXPECT_TRUE(lines[lines.size() - 2].startsWith("Time min: "));
    EXPECT_EQ(lines.last(), "");
    EXPECT_TRUE(host->isEnabled());
    EXPECT_TRUE(pingBt->isEnabled());
    EXPECT_TRUE(repeat->isEnabled());
    EXPECT_FALSE(cancelBt->isEnabled());
    EXPECT_EQ(form->Stats().Sent(), 0u) << "the summary resets the counters";
    // Nothing runs on after Cancel: no worker, no timer, nothing queued.
    EXPECT_EQ(form->WorkerCount(), 0);
    EXPECT_FALSE(form->findChild<QTimer*>("Timer1")->isActive());
    // After Cancel, the queue is drained and the memo must not change: nothing that was already
    // queued adds a line.
    ASSERT_TRUE(test::DrainQueue());
    EXPECT_EQ(Lines(), lines);
}

// Two single pings and one repeated request make three sends, so the first summary after them
// reports 3 sent.
TEST_F(PingWindow, SinglePingsCountTowardTheNextSummary) {
    REQUIRE_ECHO();
    host->setText("127.0.0.1");
    for (int i = 0; i < 2; ++i) {
        form->PingBtClick();
        ASSERT_TRUE(WaitIdle());
    }
    repeat->setChecked(true);
    form->PingBtClick();
    // Cancel arrives while the worker still runs, so the summary waits for that worker's
    // completion; the pump waits for it below.
    form->CancelBtClick(); // the worker still runs: its completion prints the summary
    ASSERT_TRUE(WaitIdle());
    ASSERT_TRUE(PumpUntil([&] { return CountPrefix(Lines(), "Packets sent: ") == 1; }, 10000));
    EXPECT_EQ(CountPrefix(Lines(), "Packets sent: 3  received: 3  lost: 0 [0%]"), 1)
        << Lines().join("\n").toStdString();
}

// Edit4Exit checks the interval when focus leaves the field. The repeated run checks it again when
// it rearms the timer, reports the same error and starts no timer. Cancel stays enabled; clicking
// it prints the summary at once because nothing is running.
TEST_F(PingWindow, BadIntervalIsReportedWhenLeftAndWhenTheRunRearms) {
    REQUIRE_ECHO();
    interval->setText("soon");
    form->Edit4Exit();
    EXPECT_EQ(dialogs.messages, QStringList{"'soon' is not a valid integer value"});
    dialogs.messages.clear();
    host->setText("127.0.0.1");
    repeat->setChecked(true);
    form->PingBtClick();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(dialogs.messages, QStringList{"'soon' is not a valid integer value"});
    EXPECT_EQ(CountPrefix(Lines(), "Received "), 1) << "no timer, no second batch";
    EXPECT_TRUE(cancelBt->isEnabled());
    form->CancelBtClick();
    EXPECT_EQ(CountPrefix(Lines(), "Packets sent: 1  received: 1  lost: 0 [0%]"), 1);
    EXPECT_TRUE(pingBt->isEnabled());
}

// With no replies, min stays at its start value 65535 and max at 0, and ave is 0.
TEST_F(PingWindow, CancelWithNothingRunningPrintsTheSummaryAtOnce) {
    repeat->setChecked(true);
    form->CancelBtClick();
    EXPECT_EQ(Lines(), QStringList({"Packets sent: 0  received: 0  lost: 0 [0%]",
                                    "Time min: 65535ms  max: 0ms  ave: 0ms", ""}));
}

// Interval 0 with bulk 20 keeps many workers in flight. Sending the DeferredDelete events runs the
// form's pending deletion, so the QPointer must read null and every worker must still end.
TEST_F(PingWindow, ClosingDuringARunLetsTheWorkersGo) {
    REQUIRE_ECHO();
    host->setText("127.0.0.1");
    bulk->setCurrentText("20");
    repeat->setChecked(true);
    interval->setText("0");
    form->PingBtClick();
    // Closed at once: the workers wait for their "Sending" lines to be
    // appended, and some results may already be queued for the window.
    form->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(form.isNull());
    EXPECT_TRUE(PumpUntil([] { return TPingThread::LiveCount() == 0; }, 30000));
}

// The loop stops at the first run that leaves any worker listed, with at most 20 attempts. Runs
// add up in the memo, so run n waits for 10 × n "Sending" lines; for example, the third run waits
// for 30.
TEST_F(PingWindow, ClosingWithResultsQueuedDiscardsThem) {
    REQUIRE_ECHO();
    host->setText("127.0.0.1");
    bulk->setCurrentText("10");
    // Each worker waits for its "Sending" line; once the last line is in,
    // the workers still listed end without this thread dispatching their
    // completions, which stay queued.  The pump that took the last line may
    // already have taken every completion too; then the run is repeated.
    int listed = 0;
    for (int run = 1; run <= 20 && listed == 0; ++run) {
        form->PingBtClick();
        ASSERT_TRUE(
            PumpUntil([&] { return CountPrefix(Lines(), "Sending") == 10 * run; }, 30000));
        listed = form->WorkerCount();
        // No worker was listed, so every completion was taken with the last line; wait for the run
        // to finish and re-enable Ping before trying again.
        if (listed == 0) {
            ASSERT_TRUE(PumpUntil([&] { return pingBt->isEnabled(); }, 30000));
        }
    }
    ASSERT_GE(listed, 1) << "every run's completions were taken with its last line";
    // Waits without dispatching events until each listed worker has finished, so their completions
    // are still queued when the window closes.
    ASSERT_TRUE(test::WaitWithoutPumping([&] { return form->FinishedWorkerCount() == listed; }));
    form->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(form.isNull());
    EXPECT_TRUE(PumpUntil([] { return TPingThread::LiveCount() == 0; }, 30000));
}

// The file dialog is offered the host text followed by ".txt"; the queued answer is std::nullopt,
// and the test checks only the proposed name.
TEST_F(PingWindow, SaveProposesTheHostName) {
    host->setText("example.test");
    dialogs.fileAnswers.push_back(std::nullopt);
    form->SaveBtClick();
    EXPECT_EQ(dialogs.presets, QStringList{"example.test.txt"});
}

// Each OpenTool("PingBt") call makes a new TForm2 rather than reusing one, and CurrentInstance
// gives the one opened last.
TEST(PingLauncher, ThreeClicksGiveThreeIndependentWindows) {
    app::TMainForm main;
    std::vector<QPointer<TToolForm>> forms;
    for (int i = 0; i < 3; ++i) {
        TToolForm* f = main.OpenTool("PingBt");
        ASSERT_NE(f, nullptr);
        EXPECT_NE(qobject_cast<TForm2*>(f), nullptr);
        forms.emplace_back(f);
    }
    EXPECT_NE(forms[0], forms[1]);
    EXPECT_NE(forms[1], forms[2]);
    EXPECT_EQ(main.ToolWindows().Count(), 3);
    EXPECT_EQ(main.CurrentInstance("TForm2"), forms[2].data());
    for (auto& f : forms)
        EXPECT_TRUE(f->isVisible());
    // Closing the middle window removes only that window; the other two stay listed in the order
    // they were opened.
    forms[1]->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(forms[1].isNull());
    auto left = main.ToolWindows().Windows();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], forms[0].data());
    EXPECT_EQ(left[1], forms[2].data());
    forms[0]->close();
    forms[2]->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(main.ToolWindows().Count(), 0);
}
