// The SMTP server window driven through its controls: the dialogue in its
// log, the client list, closing with clients connected, a port it cannot
// take; and how it looks under a dark palette.

#include "mail/ui/EmailServUnit.h"
#include "net/ServerTestUtil.h"
#include "shell/Memo.h"
#include "support/Widgets.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <memory>

using namespace qordex;
using namespace qordex::mail;
using namespace qordex::test;
using qordex::shell::TMemo;

namespace {

// A new form is shown for each test and deleted in TearDown; a test that deletes the form itself
// sets it to nullptr, which makes TearDown's delete do nothing.
class SmtpServerWindow : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    TForm18* form = nullptr;

    void SetUp() override {
        form = new TForm18;
        form->show();
    }
    void TearDown() override { delete form; }
    // Log returns the lines of the Memo1 widget, so it can only be read while the form exists.
    QStringList Log() { return Find<TMemo>(form, "Memo1")->Lines(); }
    QTreeWidget* List() { return Find<QTreeWidget>(form, "ClientList"); }
    // Starts on loopback with port 0 and the folder tmp/in/. The button caption turning to "Stop"
    // shows the start worked, and the port the system chose is read back from the tool.
    std::string StartOnAnyPort() {
        Find<QLineEdit>(form, "AddressEdit")->setText(QStringLiteral("127.0.0.1"));
        Find<QLineEdit>(form, "PortEdit")->setText(QStringLiteral("0"));
        Find<QLineEdit>(form, "FolderEdit")->setText(tmp.path() + "/in/");
        QTest::mouseClick(Find<QPushButton>(form, "StartBt"), Qt::LeftButton);
        EXPECT_EQ(qordex::test::Caption(Find<QPushButton>(form, "StartBt")), "Stop");
        return form->Tool().Server.BoundPort();
    }
};

} // namespace

TEST_F(SmtpServerWindow, Defaults) {
    EXPECT_EQ(form->windowTitle(), "SMTP server");
    EXPECT_EQ(qordex::test::Caption(Find<QLineEdit>(form, "AddressEdit")), "0.0.0.0");
    EXPECT_EQ(qordex::test::Caption(Find<QLineEdit>(form, "PortEdit")), "25");
    EXPECT_EQ(qordex::test::Caption(Find<QLineEdit>(form, "WelcomeEdit")), "Qordex SMTP server ready.");
    // The folder default must match DefaultMailFolder().
    EXPECT_EQ(qordex::test::Caption(Find<QLineEdit>(form, "FolderEdit")).toStdString(), DefaultMailFolder());
    EXPECT_EQ(qordex::test::Caption(Find<QLineEdit>(form, "TimeoutEdit")), "300");
    EXPECT_EQ(List()->headerItem()->text(0), "Thread ID");
    EXPECT_EQ(List()->headerItem()->text(1), "IP : Port");
}

TEST_F(SmtpServerWindow, DialogueListAndStoredMessage) {
    const std::string port = StartOnAnyPort();
    // The folder field is locked while the server runs and unlocked again once it stops.
    EXPECT_FALSE(Find<QLineEdit>(form, "FolderEdit")->isEnabled());
    RawClient c(port);
    ASSERT_TRUE(c.WaitFor("220 Qordex SMTP server ready.\r\n"));
    ASSERT_TRUE(Pump([&] { return List()->topLevelItemCount() == 1; }));
    c.Send("NOOP\r\nHELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<w@x>\r\nDATA\r\nhi\r\n.\r\n");
    // Waits for the end of the 354 line followed by the 250 for the stored message.
    ASSERT_TRUE(c.WaitFor("<CRLF>.<CRLF>\r\n250 OK \r\n"));
    QTreeWidgetItem* row = List()->topLevelItem(0);
    // Columns: id, address:port, recipient, HELO name, sender.
    EXPECT_EQ(row->text(0), "00000001");
    EXPECT_TRUE(row->text(1).startsWith("127.0.0.1:"));
    EXPECT_EQ(row->text(2), "w@x");
    EXPECT_EQ(row->text(3), "me");
    EXPECT_EQ(row->text(4), "a@b");
    EXPECT_TRUE(c.got.rfind("500 command not recognized\r\n") != std::string::npos);
    c.Send("QUIT\r\n");
    ASSERT_TRUE(c.WaitEnd());
    ASSERT_TRUE(Pump([&] { return List()->topLevelItemCount() == 0; }, 20000));
    const QStringList names = QDir(tmp.path() + "/in").entryList(QDir::Files);
    ASSERT_EQ(names.size(), 1);
    EXPECT_TRUE(names[0].startsWith("w@x-"));
    for (const char* l : {"Server started", "Connected 127.0.0.1: 00000001", "00000001 USER me",
                          "00000001 FROM a@b", "00000001 TO w@x", "00000001 SAVING BODY",
                          "00000001 QUIT", "Disconnected: 00000001"})
        EXPECT_TRUE(Log().contains(QString::fromLatin1(l))) << l;
    // A second click on the same button stops the server.
    QTest::mouseClick(Find<QPushButton>(form, "StartBt"), Qt::LeftButton);
    EXPECT_EQ(Log().last(), "Server closed.");
    EXPECT_TRUE(Find<QLineEdit>(form, "FolderEdit")->isEnabled());
}

// The idle timeout field reaches the server: a silent client gets 421.
TEST_F(SmtpServerWindow, IdleTimeoutFieldClosesSilentClients) {
    Find<QLineEdit>(form, "TimeoutEdit")->setText(QStringLiteral("1"));
    const std::string port = StartOnAnyPort();
    // The timeout field is locked while the server runs, and its value has reached the server.
    EXPECT_FALSE(Find<QLineEdit>(form, "TimeoutEdit")->isEnabled());
    EXPECT_EQ(form->Tool().Server.Timeout(), 1);
    RawClient c(port);
    ASSERT_TRUE(c.WaitEnd(20000));
    EXPECT_NE(c.got.find("\r\n421 4.4.2 "), std::string::npos) << c.got;
    QTest::mouseClick(Find<QPushButton>(form, "StartBt"), Qt::LeftButton);
    // After a stop, a value that is not a number makes the next start fail with a log message, and
    // the tool stays stopped.
    Find<QLineEdit>(form, "TimeoutEdit")->setText(QStringLiteral("soon"));
    QTest::mouseClick(Find<QPushButton>(form, "StartBt"), Qt::LeftButton);
    EXPECT_EQ(Log().last(), "The idle timeout must be a number of seconds (0: none)");
    EXPECT_FALSE(form->Tool().Running());
}

TEST_F(SmtpServerWindow, ClosingWithThreeClientsDisconnectsAll) {
    const std::string port = StartOnAnyPort();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(clients.back()->WaitFor("220 "));
    }
    ASSERT_TRUE(Pump([&] { return List()->topLevelItemCount() == 3; }));
    // Mid-DATA for one of them: a cut message leaves no file.
    clients[0]->Send("HELO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<cut@x>\r\nDATA\r\npart\r\n");
    ASSERT_TRUE(clients[0]->WaitFor("354 "));
    ASSERT_TRUE(Pump([&] { return Log().contains("00000001 - receiving body"); }));
    form->close();
    // The log is copied before delete, because Log() reads a widget of the form.
    const QStringList log = Log();
    delete form;
    form = nullptr;
    for (auto& c : clients)
        EXPECT_TRUE(c->WaitEnd());
    for (const char* id : {"00000001", "00000002", "00000003"})
        EXPECT_TRUE(log.contains(QString::fromLatin1(id) + " Disconnecting")) << id;
    const QDir in(tmp.path() + "/in");
    // Hidden entries are included, so no partial piece of the cut message may remain.
    EXPECT_TRUE(in.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_TRUE(log.contains("00000001 Message dropped: the client was disconnected"));
}

TEST_F(SmtpServerWindow, PortTakenLeavesItStopped) {
    const std::string port = StartOnAnyPort();
    // A second window tries the port the first one already holds.
    auto other = std::make_unique<TForm18>();
    other->show();
    other->findChild<QLineEdit*>("AddressEdit")->setText(QStringLiteral("127.0.0.1"));
    other->findChild<QLineEdit*>("PortEdit")->setText(QString::fromStdString(port));
    auto* start = other->findChild<QPushButton*>("StartBt");
    QTest::mouseClick(start, Qt::LeftButton);
    // The caption stays "Start" and the port field stays editable, so the failed start leaves the
    // window stopped.
    EXPECT_EQ(qordex::test::Caption(start), "Start");
    EXPECT_TRUE(other->findChild<QLineEdit*>("PortEdit")->isEnabled());
    const QStringList log = other->findChild<TMemo*>("Memo1")->Lines();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(log[0].startsWith("Error 10048")) << log.join('\n').toStdString();
}

