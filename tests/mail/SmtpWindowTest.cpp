// The SMTP client window driven as a user drives it: its controls and
// defaults, the From copy, the status pane's length, the all-in-one chain
// against aiosmtpd and against refusals, the proxy panel, and how it looks.

#include "mail/SmtpSink.h"
#include "mail/ui/EmailSendUnit.h"
#include "net/WSocket.h"
#include "platform/MessageLoop.h"
#include "shell/ProgressStrip.h"
#include "support/ScriptedDialogs.h"
#include "support/ScriptedLines.h"
#include "support/Widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace qordex;
using namespace qordex::mail;
using namespace qordex::test;

namespace {

// Each test gets a fresh window, shown and made active so focus changes and key presses reach its
// controls.
class SmtpWindow : public ::testing::Test {
protected:
    void SetUp() override {
        form = new TForm6;
        form->show();
        QApplication::setActiveWindow(form);
        form->activateWindow();
    }
    // form is a QPointer, so if the window has already been destroyed data() is null and the
    // delete does nothing.
    void TearDown() override { delete form.data(); }

    QLineEdit* Edit(const char* name) { return Find<QLineEdit>(form, name); }
    void Set(const char* name, const QString& text) { Edit(name)->setText(text); }
    // ASSERT_TRUE in a void helper returns only from the helper; the test itself carries on after
    // a missing button.
    void Click(const char* name) {
        QAbstractButton* bt = Find<QAbstractButton>(form, name);
        ASSERT_TRUE(bt);
        QTest::mouseClick(bt, Qt::LeftButton);
    }
    bool LogHas(const QString& line) { return form->LogLines().contains(line); }
    // Pumps the event loop until the status pane holds the line or ms milliseconds pass; false
    // means it timed out.
    bool WaitLog(const QString& line, int ms = 30000) {
        return PumpUntil([&] { return LogHas(line); }, ms);
    }

    // Supplies answers for file dialogs in order through fileAnswers and records shown message
    // texts in messages.
    ScriptedDialogs dialogs;
    QPointer<TForm6> form;
};

} // namespace

TEST_F(SmtpWindow, ControlsAndDefaults) {
    EXPECT_EQ(form->windowTitle(), "SMTP client");
    EXPECT_EQ(form->objectName(), "TForm6");
    EXPECT_EQ(form->size(), QSize(744, 454));
    EXPECT_EQ(qordex::test::Caption(Edit("PortEdit")), "25");
    EXPECT_EQ(Edit("PassEdit")->echoMode(), QLineEdit::Password);
    auto* combo = Find<QComboBox>(form, "AuthComboBox");
    ASSERT_TRUE(combo);
    // Names a person reads, one per authentication type of the engine, in its order.
    const QStringList types = {"None", "Plain", "Login", "CRAM-MD5", "CRAM-SHA1", "Auto"};
    ASSERT_EQ(combo->count(), types.size());
    for (int i = 0; i < combo->count(); ++i)
        EXPECT_EQ(combo->itemText(i), types[i]);
    EXPECT_EQ(int(smtpAuthCramMD5), 3);
    EXPECT_EQ(int(smtpAuthAutoSelect), 5);
    EXPECT_EQ(combo->currentIndex(), 0);
    const struct {
        const char* name;
        const char* caption;
        const char* hint;
    } buttons[] = {{"OpenBt", "Open+", "Connect, Helo/Ehlo, Auth"},
                   {"EhloBt", "Ehlo", ""},
                   {"HeloBt", "Helo", ""},
                   {"MailFromBt", "MailFrom", ""},
                   {"RecptToBt", "RcptTo", ""},
                   {"AuthBt", "Auth", ""},
                   {"DataBt", "Data", ""},
                   {"MailBt", "Mail+", "MailFrom, RcptTo, Data"},
                   {"AllInOneBt", "All in one+", "Connect, Send, Quit"},
                   {"ConnectBt", "Connect", ""},
                   {"QuitBt", "Quit", ""},
                   {"AbortBt", "Abort", ""},
                   {"ProxyBt", "PROXY", "Proxy configuration"},
                   {"LoadBt", "", "Load body from file"},
                   {"ClearBt", "", "Clear"}};
    for (const auto& b : buttons) {
        auto* bt = Find<QAbstractButton>(form, b.name);
        ASSERT_TRUE(bt);
        // Buttons listed with an empty caption skip the caption check; their tooltip is still
        // compared.
        if (*b.caption) {
            EXPECT_EQ(qordex::test::Caption(bt), b.caption);
        }
        EXPECT_EQ(bt->toolTip(), b.hint) << b.name;
    }
    // At start only Connect of these three is usable, and the proxy panel is hidden.
    EXPECT_TRUE(Find<QWidget>(form, "ConnectBt")->isEnabled());
    EXPECT_FALSE(Find<QWidget>(form, "QuitBt")->isEnabled());
    EXPECT_FALSE(Find<QWidget>(form, "AbortBt")->isEnabled());
    EXPECT_FALSE(Find<QWidget>(form, "ProxyPanel")->isVisible());
    QStringList labels;
    for (QLabel* l : form->findChildren<QLabel*>())
        labels << qordex::test::Caption(l);
    // Each caption only has to appear on some label of the window; order and position are not
    // checked.
    for (const char* caption : {"Host",
                                "User/Pass",
                                "Auth. Type",
                                "To Address",
                                "To CC",
                                "To BCC",
                                "From Addr.",
                                "From Name",
                                "Reply To",
                                "Return Path",
                                "Local Host",
                                "Subject",
                                "Attachment (press INS/DEL)",
                                "Body",
                                "Status",
                                "Proxy Socks5 Configuration",
                                "Address",
                                "Port",
                                "UserCode",
                                "Password"})
        EXPECT_TRUE(labels.contains(caption)) << caption;
    TSmtpCli& s = form->SmtpClient();
    // The engine keeps the port as the service name "smtp", even though the edit shows 25.
    EXPECT_EQ(s.Port(), "smtp");
    EXPECT_EQ(s.CharSet(), "iso-8859-1");
    EXPECT_TRUE(s.Allow8bitChars());
    EXPECT_FALSE(s.FoldHeaders());
    EXPECT_EQ(s.DefaultEncoding(), smtpEnc7bit);
    EXPECT_EQ(s.ShareMode(), smtpShareDenyWrite);
}

TEST_F(SmtpWindow, LeavingFromOrPasswordCopiesTheAddress) {
    // Each pass leaves a different edit: focus enters it, moves to Subject, and processEvents
    // delivers the focus change, after which From's address must have overwritten "old" in both
    // Reply-To and Return-Path.
    for (const char* leave : {"FromAddrEdit", "PassEdit"}) {
        Set("ReplyToEdit", "old");
        Set("ReturnPathEdit", "old");
        Set("FromAddrEdit", QString("me@") + leave);
        Edit(leave)->setFocus();
        Edit("SubjectEdit")->setFocus();
        QApplication::processEvents();
        EXPECT_EQ(qordex::test::Caption(Edit("ReplyToEdit")), QString("me@") + leave);
        EXPECT_EQ(qordex::test::Caption(Edit("ReturnPathEdit")), QString("me@") + leave);
    }
}

TEST_F(SmtpWindow, TheStatusPaneKeepsTheLast401Lines) {
    // Of 500 displayed lines the oldest are dropped, leaving 100 through 500, which is 401 lines.
    for (int i = 1; i <= 500; ++i)
        form->Display(QString::number(i));
    const QStringList lines = form->LogLines();
    ASSERT_EQ(lines.size(), 401);
    EXPECT_EQ(lines.first(), "100");
    EXPECT_EQ(lines.last(), "500");
}

TEST_F(SmtpWindow, AttachmentsByInsertAndDelete) {
    auto* list = Find<QListWidget>(form, "FileAttachList");
    // The middle answer, an empty optional, is a cancelled dialog, so three Insert presses add
    // only two files.
    dialogs.fileAnswers = {QString("/tmp/a.bin"), std::nullopt, QString("/tmp/b.bin")};
    list->setFocus();
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(list, Qt::Key_Insert);
    ASSERT_EQ(list->count(), 2);
    list->setCurrentRow(0);
    // Delete removes the current row, row 0, leaving the second file.
    QTest::keyClick(list, Qt::Key_Delete);
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(qordex::test::Caption(list->item(0)), "/tmp/b.bin");
    // A file that does not exist is refused when the mail is made.
    Click("DataBt");
    ASSERT_FALSE(dialogs.messages.isEmpty());
    // Either message is accepted, since the test does not fix whether the file or the connection
    // is checked first.
    EXPECT_TRUE(dialogs.messages.last().startsWith("File not found '/tmp/b.bin'") ||
                dialogs.messages.last() == "SMTP component not connected")
        << dialogs.messages.last().toStdString();
}

TEST_F(SmtpWindow, AllInOneDeliversToARealServer) {
    // Runs against a real server through Sink and is skipped when its Python package is missing.
    if (!HaveAiosmtpd())
        GTEST_SKIP() << "python3-aiosmtpd is not installed";
    Sink sink;
    ASSERT_TRUE(sink.Ready());
    QTemporaryDir dir;
    const QString file = dir.filePath("notes.txt");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The attachment is exactly 14 bytes, the total the progress bar must report.
        f.write("attached text\n");
    }
    Set("HostEdit", "127.0.0.1");
    Set("PortEdit", QString::fromStdString(sink.Port()));
    Set("ToEdit", "one@example.org; Two <two@example.org>");
    Set("BccEdit", "hidden@example.org");
    Set("FromAddrEdit", "me@example.org");
    Set("FromNameEdit", "Zo\u00eb");
    Set("ReplyToEdit", "me@example.org");
    Set("SubjectEdit", "Price \u20ac 5");
    // The sign-on text has a space, which the HELO line must carry as an underscore.
    Set("SignOnEdit", "desk top");
    Find<QListWidget>(form, "FileAttachList")->addItem(file);
    // A 2000-character body line is over the SMTP line limit, which forces the body into
    // quoted-printable.
    const QString longLine(2000, u'x');
    Find<QPlainTextEdit>(form, "MsgMemo")->setPlainText(".dot\n  indented\n" + longLine + "\nend");
    Click("AllInOneBt");
    ASSERT_TRUE(WaitLog("All-In-One done"));
    const QStringList log = form->LogLines();
    // The log must hold a done line without error for each of these request numbers.
    for (const char* line :
         {"RequestDone Rq=0 Error=0", "RequestDone Rq=1 Error=0", "RequestDone Rq=2 Error=0",
          "RequestDone Rq=4 Error=0", "RequestDone Rq=5 Error=0", "RequestDone Rq=6 Error=0"})
        EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_TRUE(log.contains("> HELO desk_top"));
    // Two To addresses plus one Bcc make three recipients.
    EXPECT_EQ(log.filter("> RCPT TO:").size(), 3);
    EXPECT_TRUE(Find<QWidget>(form, "ConnectBt")->isEnabled());
    // The attachment's bar went to its end.
    auto* progress = Find<shell::TProgressStrip>(form, "AttachmentProgress");
    EXPECT_FALSE(progress->Running());
    EXPECT_EQ(progress->Progress().Total(), 14);
    EXPECT_EQ(progress->Progress().Done(), 14);
    EXPECT_EQ(progress->Bar()->value(), 100);
    EXPECT_TRUE(progress->Label()->text().startsWith("Done")) << progress->Label()->text().toStdString();

    ASSERT_EQ(sink.Count(), 1);
    const QJsonObject mail = sink.Read(1);
    const QJsonObject h = mail["headers"].toObject();
    // Bcc goes into the envelope, as the last check shows, but never into the headers.
    EXPECT_FALSE(h.contains("Bcc"));
    EXPECT_EQ(h["Subject"].toString(), "Price \u20ac 5");
    EXPECT_EQ(h["From"].toString(), "Zo\u00eb <me@example.org>");
    // The long line went quoted-printable, whole; it was not cut at 1022.
    EXPECT_EQ(mail["body"].toString().toStdString(),
              (".dot\n  indented\n" + longLine + "\nend\n").toStdString());
    ASSERT_EQ(mail["attachments"].toArray().size(), 1);
    EXPECT_EQ(mail["attachments"].toArray()[0].toObject()["name"].toString(), "notes.txt");
    EXPECT_EQ(
        Strings(sink.Envelope(1)["rcpt_tos"]),
        (std::vector<std::string>{"one@example.org", "two@example.org", "hidden@example.org"}));
}

// The bar's Cancel ends the message on its way; the request's line keeps
// its code and says "Cancelled" beside it, and nothing is delivered.
TEST_F(SmtpWindow, CancelBesideTheAttachmentsBarEndsTheMessage) {
    if (!HaveAiosmtpd())
        GTEST_SKIP() << "python3-aiosmtpd is not installed";
    // --slow-dot makes the sink hold back its answer to the end of the data, which leaves time to
    // cancel.
    Sink sink({}, {}, {"--slow-dot=30"});
    ASSERT_TRUE(sink.Ready());
    QTemporaryDir dir;
    const QString file = dir.filePath("big.bin");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(3 * 1024 * 1024, 'z'));
    }
    Set("HostEdit", "127.0.0.1");
    Set("PortEdit", QString::fromStdString(sink.Port()));
    Set("ToEdit", "one@example.org");
    Set("FromAddrEdit", "me@example.org");
    Find<QListWidget>(form, "FileAttachList")->addItem(file);
    auto* progress = Find<shell::TProgressStrip>(form, "AttachmentProgress");
    Click("AllInOneBt");
    EXPECT_TRUE(progress->Running());
    // The bar counts raw file bytes, so its total is the 3 MiB file size.
    EXPECT_EQ(progress->Progress().Total(), 3 * 1024 * 1024);
    // Wait until the whole file went and the server sits on its answer.
    ASSERT_TRUE(PumpUntil([&] { return form->SmtpClient().AttachmentBytesSent() == 3 * 1024 * 1024; },
                          30000));
    ASSERT_TRUE(progress->CancelButton()->isEnabled());
    QTest::mouseClick(progress->CancelButton(), Qt::LeftButton);
    // The session's close ends the bar; the request's end follows it.
    ASSERT_TRUE(PumpUntil([&] { return !form->LogLines().filter("RequestDone Rq=").isEmpty(); },
                          10000))
        << form->LogLines().join('\n').toStdString();
    EXPECT_FALSE(progress->Running());
    EXPECT_TRUE(progress->Label()->text().startsWith("Cancelled"));
    const QStringList done = form->LogLines().filter("RequestDone Rq=");
    EXPECT_TRUE(done.last().endsWith(" Cancelled")) << done.last().toStdString();
    EXPECT_FALSE(form->LogLines().contains("All-In-One done"));
    EXPECT_EQ(sink.Count(), 0);
}

// A refused recipient is named in the log; with "skip refused" checked
// the message goes to the others.
TEST_F(SmtpWindow, RefusedRecipientsAreNamedAndCanBeSkipped) {
    if (!HaveAiosmtpd())
        GTEST_SKIP() << "python3-aiosmtpd is not installed";
    // The sink refuses one named recipient with a 550 reply.
    Sink sink({}, {}, {"--refuse=no@example.org"});
    ASSERT_TRUE(sink.Ready());
    Set("HostEdit", "127.0.0.1");
    Set("PortEdit", QString::fromStdString(sink.Port()));
    Set("ToEdit", "a@example.org, no@example.org");
    Set("FromAddrEdit", "me@example.org");
    Set("SignOnEdit", "tester");
    const QString refused =
        "recipient <no@example.org> refused: 550 5.1.1 <no@example.org>: no such user";
    Click("AllInOneBt");
    // Without skipping, the chain still reaches its final request, but the message is not
    // delivered.
    ASSERT_TRUE(WaitLog("RequestDone Rq=6 Error=0"));
    EXPECT_TRUE(LogHas(refused));
    EXPECT_FALSE(LogHas("All-In-One done"));
    EXPECT_EQ(sink.Count(), 0);

    Find<QCheckBox>(form, "SkipRefusedCheck")->setChecked(true);
    Click("AllInOneBt");
    ASSERT_TRUE(WaitLog("All-In-One done"));
    // The refusal line appears once for each of the two runs.
    EXPECT_EQ(form->LogLines().filter(refused).size(), 2);
    ASSERT_EQ(sink.Count(), 1);
    EXPECT_EQ(Strings(sink.Envelope(1)["rcpt_tos"]), (std::vector<std::string>{"a@example.org"}));
}

TEST_F(SmtpWindow, AllInOneStopsAtAFailureAndQuits) {
    // The scripted server greets, accepts the greeting command, refuses the sender with 550,
    // answers QUIT and closes.
    ScriptedLineServer server(LineScript()
                                  .Send("220 ready\r\n")
                                  .Reply("250 hello")
                                  .Reply("550 sender refused")
                                  .Reply("221 bye")
                                  .Close());
    Set("HostEdit", "127.0.0.1");
    Set("PortEdit", QString::fromStdString(server.PortText()));
    Set("ToEdit", "a@example.org");
    Set("FromAddrEdit", "me@example.org");
    Set("SignOnEdit", "tester");
    Click("AllInOneBt");
    ASSERT_TRUE(WaitLog("RequestDone Rq=6 Error=0"));
    EXPECT_TRUE(LogHas("All-In-One stopped: 550 sender refused"));
    EXPECT_FALSE(LogHas("All-In-One done"));
    // The transcript proves the chain went straight from the refused MAIL FROM to QUIT, with no
    // RCPT or DATA.
    EXPECT_EQ(
        server.Transcript(),
        (std::vector<std::string>{"C: HELO tester", "C: MAIL FROM:<me@example.org>", "C: QUIT"}));
}

TEST_F(SmtpWindow, AllInOneWhileConnectedOnlyWarns) {
    ScriptedLineServer server(LineScript().Send("220 ready\r\n").WaitEof());
    Set("HostEdit", "127.0.0.1");
    Set("PortEdit", QString::fromStdString(server.PortText()));
    Click("ConnectBt");
    ASSERT_TRUE(WaitLog("RequestDone Rq=0 Error=0"));
    // Once connected, Connect is disabled and Abort enabled.
    EXPECT_FALSE(Find<QWidget>(form, "ConnectBt")->isEnabled());
    EXPECT_TRUE(Find<QWidget>(form, "AbortBt")->isEnabled());
    const int before = int(form->LogLines().size());
    Click("AllInOneBt");
    const QStringList log = form->LogLines();
    // All in one adds exactly these two warning lines and sends nothing to the server.
    ASSERT_EQ(int(log.size()), before + 2);
    EXPECT_EQ(log[before], "All-In-One starts in non connected state.");
    EXPECT_EQ(log[before + 1], "Please quit or abort the connection first.");
    Click("AbortBt");
    EXPECT_TRUE(PumpUntil([&] { return Find<QWidget>(form, "ConnectBt")->isEnabled(); }, 10000));
    // After Abort the server sees only the end of the connection, no QUIT.
    EXPECT_EQ(server.Transcript(), (std::vector<std::string>{"EOF"}));
}

TEST_F(SmtpWindow, TheProxyPanelFeedsTheSocket) {
    Click("ProxyBt");
    auto* panel = Find<QWidget>(form, "ProxyPanel");
    ASSERT_TRUE(panel->isVisible());
    // Opening the panel puts focus on its enable box.
    EXPECT_TRUE(Find<QCheckBox>(form, "PEnableCheck")->hasFocus());
    Find<QCheckBox>(form, "PEnableCheck")->setChecked(true);
    Find<QCheckBox>(form, "PAuthCheck")->setChecked(true);
    Set("PAddressEdit", "127.0.0.1");
    Set("PPortEdit", "1");
    Set("PUserEdit", "alice");
    Set("PPassEdit", "s3cret");
    // It opens beside the other controls, at the window's right; dragging
    // it (to the left: it is at the edge) moves it.
    EXPECT_GE(panel->geometry().left(), Find<QWidget>(form, "DisplayMemo")->geometry().right());
    const QPoint from = panel->pos();
    // Pressing at x 25 and moving to x 5 is a 20-pixel drag to the left.
    QTest::mousePress(panel, Qt::LeftButton, {}, QPoint(25, 5));
    // The hand-built move event carries LeftButton among its held buttons, so the panel treats it
    // as a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), panel->mapToGlobal(QPointF(5, 5)),
                     Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(panel, &move);
    QTest::mouseRelease(panel, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(panel->pos(), from - QPoint(20, 0));

    // A connect goes to the proxy (which refuses here) with the panel's settings.
    Set("HostEdit", "127.0.0.1");
    // The proxy at port 1 refuses, but the socket's settings are read right after the click and
    // must already hold the panel's values.
    Click("ConnectBt");
    TWSocket& socket = form->SmtpClient().ConnectionSocket();
    EXPECT_EQ(socket.SocksServer(), "127.0.0.1");
    EXPECT_EQ(socket.SocksPort(), "1");
    EXPECT_EQ(socket.SocksUsercode(), "alice");
    EXPECT_EQ(socket.SocksAuthentication(), socksAuthenticateUsercode);
    ASSERT_TRUE(WaitLog("RequestDone Rq=0 Error=10061"));
    // A second click on the proxy button hides the panel again.
    Click("ProxyBt");
    EXPECT_FALSE(panel->isVisible());
}

TEST_F(SmtpWindow, LoadReplacesTheBodyAndClearEmptiesTheMessage) {
    QTemporaryDir dir;
    const QString path = dir.filePath("body.txt");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The file mixes CR LF and LF line ends, ends with a line break and holds UTF-8 text.
        f.write("first\r\nsecond caf\xc3\xa9\n");
    }
    auto* memo = Find<QPlainTextEdit>(form, "MsgMemo");
    memo->setPlainText("old text");
    dialogs.fileAnswers = {path};
    Click("LoadBt");
    // Loading replaces the old text; both line ends become a plain newline, the final one is
    // dropped, and the bytes are read as UTF-8.
    EXPECT_EQ(memo->toPlainText(), "first\nsecond caf\u00e9");
    Set("ToEdit", "a@b");
    Set("SubjectEdit", "s");
    Set("HostEdit", "kept.example.org");
    Find<QListWidget>(form, "FileAttachList")->addItem("/tmp/x");
    form->Display("a line");
    // Clear empties the message fields, the body, the attachments and the status pane, but keeps
    // the host.
    Click("ClearBt");
    EXPECT_EQ(qordex::test::Caption(Edit("ToEdit")), "");
    EXPECT_EQ(qordex::test::Caption(Edit("SubjectEdit")), "");
    EXPECT_EQ(qordex::test::Caption(Edit("HostEdit")), "kept.example.org");
    EXPECT_EQ(memo->toPlainText(), "");
    EXPECT_EQ(Find<QListWidget>(form, "FileAttachList")->count(), 0);
    EXPECT_TRUE(form->LogLines().isEmpty());
}
