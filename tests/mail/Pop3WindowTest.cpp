// The POP3 client window against the mailbox server: its controls and
// defaults, a session through its buttons, Next, GetAll, the Encoder /
// Decoder window it opens, and how it looks.

#include "Pop3Peers.h"
#include "mail/Pop3Prot.h"
#include "net/WSocket.h"
#include "mail/ui/B64Unit.h"
#include "mail/ui/EmailReadUnit.h"
#include "platform/MessageLoop.h"
#include "shell/Memo.h"
#include "support/Process.h"
#include "support/ScriptedDialogs.h"
#include "support/Widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

using namespace qordex;
using namespace qordex::mail;
using namespace qordex::test;

namespace {

// The two messages have distinct unique ids. "id/2" contains a slash, and GetAll saves it as "Msg
// id%2F2.txt".
const std::vector<MailboxMessage> kBox = {
    {"id-1", "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Hello\r\n"
             "Message-ID: <m1@x>\r\n\r\nfirst body\r\n"},
    {"id/2", "From: c@example.org\r\nSubject: Second\r\n\r\nsecond body\r\n"},
};

// Each test shows a fresh TForm5 and looks up its controls by object name. Find records a failure
// for a missing name but still returns null, so a later use of that control would dereference
// null.
class Pop3Window : public ::testing::Test {
protected:
    void SetUp() override {
        form = new TForm5;
        form->show();
        host = Find<QLineEdit>("HostEdit");
        port = Find<QLineEdit>("PortEdit");
        user = Find<QLineEdit>("UsernameEdit");
        pass = Find<QLineEdit>("PasswordEdit");
        msgNum = Find<QLineEdit>("MsgNumEdit");
        msgLines = Find<QLineEdit>("MsgLinesEdit");
        msgPath = Find<QLineEdit>("MsgPathEdit");
        subject = Find<QLineEdit>("SubjectEdit");
        from = Find<QLineEdit>("FromEdit");
        display = Find<shell::TMemo>("DisplayMemo");
        body = Find<shell::TMemo>("MsgMemo");
        status = Find<QStatusBar>("StatusBar1");
    }
    // form is a QPointer, so it is null if the window has already closed itself, as in the encoder
    // test. PumpMessages lets deferred deletions and closes finish before the next test starts.
    void TearDown() override {
        if (form)
            form->close();
        PumpMessages();
    }
    template<class T> T* Find(const char* name) {
        T* w = form->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void Click(const char* name) { Find<QAbstractButton>(name)->click(); }
    // Clicks a button and waits for the log line that its request ends with.
    bool Request(const char* button, const QString& done) {
        const int before = display->Lines().count(done);
        Click(button);
        return PumpUntil([&] { return display->Lines().count(done) > before; }, 20000);
    }
    void PointAt(const MailboxServer& server) {
        host->setText(QStringLiteral("127.0.0.1"));
        port->setText(QString::fromStdString(server.PortText()));
        user->setText(QStringLiteral("alice"));
        pass->setText(QStringLiteral("secret"));
    }
    // Connect, user name and password are sent as three separate requests, each waiting for its
    // own request number (Rq=0, 1, 2) to end with Error=0.
    void Login(const MailboxServer& server) {
        PointAt(server);
        ASSERT_TRUE(Request("ConnectBt", QStringLiteral("Request Done Rq=0 Error=0")));
        ASSERT_TRUE(Request("UserNameBt", QStringLiteral("Request Done Rq=1 Error=0")));
        ASSERT_TRUE(Request("PasswordBt", QStringLiteral("Request Done Rq=2 Error=0")));
    }

    QPointer<TForm5> form;
    QLineEdit *host, *port, *user, *pass, *msgNum, *msgLines, *msgPath, *subject, *from;
    shell::TMemo *display, *body;
    QStatusBar* status;
};

} // namespace

TEST_F(Pop3Window, ControlsAndDefaults) {
    EXPECT_EQ(form->windowTitle(), "POP3 client");
    // Drawn at 744 x 484; wider when its two rows of commands need it.
    EXPECT_GE(form->width(), 744);
    EXPECT_GE(form->height(), 484);
    // Before any session, the defaults are port 110, message 1 and 0 lines for Top.
    EXPECT_EQ(qordex::test::Caption(port), "110");
    EXPECT_EQ(qordex::test::Caption(msgNum), "1");
    EXPECT_EQ(qordex::test::Caption(msgLines), "0");
    EXPECT_EQ(pass->echoMode(), QLineEdit::Password);
    EXPECT_EQ(qordex::test::Caption(msgPath), TForm5::DefaultMsgPath());
    EXPECT_TRUE(qordex::test::Caption(msgPath).endsWith("/pop3/"));
    EXPECT_TRUE(subject->isReadOnly());
    EXPECT_TRUE(body->isReadOnly());
    EXPECT_TRUE(display->isReadOnly());
    // Each button's caption and starting state are checked. Only Quit and Abort start disabled,
    // because no session is open yet.
    struct Bt {
        const char* name;
        const char* text;
        bool enabled;
    } buttons[] = {
        {"ConnectBt", "Connect", true},   {"OpenBt", "Open+", true},
        {"UserNameBt", "Username", true}, {"PasswordBt", "Password", true},
        {"ApopBt", "Apop", true},         {"RpopBt", "Rpop", true},
        {"StatBt", "Stat", true},         {"ListBt", "List", true},
        {"ListAllBt", "ListAll", true},   {"UidlBt", "Uidl", true},
        {"LastBt", "Last", true},         {"RetrBt", "Retr", true},
        {"TopBt", "Top", true},           {"DeleteBt", "Delete", true},
        {"ResetBt", "Reset", true},       {"NextBt", "Next", true},
        {"GetAllBt", "GetAll", true},     {"QuitBt", "Quit", false},
        {"AbortBt", "Abort", false},      {"B64Bt", "B64/UU Encoder/Decoder", true},
        {"ProxyBt", "PROXY", true},
    };
    for (const Bt& b : buttons) {
        auto* w = Find<QAbstractButton>(b.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(qordex::test::Caption(w), b.text) << b.name;
        EXPECT_EQ(w->isEnabled(), b.enabled) << b.name;
    }
    EXPECT_EQ(Find<QAbstractButton>("OpenBt")->toolTip(), "Connect, Auth");
    // The folder is the per-user data folder's, and the hint says which.
    EXPECT_EQ(Find<QAbstractButton>("GetPathBt")->toolTip(),
              "Set the message folder: " + TForm5::DefaultMsgPath());
    EXPECT_EQ(Find<QAbstractButton>("SaveBt")->toolTip(), "Save body to file");
    // The proxy panel shows and hides.
    auto* panel = Find<QFrame>("ProxyPanel");
    EXPECT_FALSE(panel->isVisible());
    // narrow records the window width with the panel hidden. Opening the panel must widen the
    // window, and closing it must restore exactly this width.
    const int narrow = form->width();
    Click("ProxyBt");
    EXPECT_TRUE(panel->isVisible());
    // It opens beside the controls: the window grows by its width.
    EXPECT_GT(form->width(), narrow);
    EXPECT_GE(panel->geometry().left(), display->geometry().right());
    // A press on the panel drags it, within the window.
    const QPoint from = panel->pos();
    const QPoint grip = panel->mapToGlobal(QPoint(5, 5));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(grip), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(panel, &press);
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(grip + QPoint(-100, 50)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(panel, &move);
    EXPECT_EQ(panel->pos(), from + QPoint(-100, 50));
    // A move far past the window's edge is clamped, so the panel's bottom-right corner rests on
    // the window's last pixel.
    QMouseEvent far(QEvent::MouseMove, QPointF(5, 5), QPointF(grip + QPoint(5000, 5000)),
                    Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(panel, &far);
    EXPECT_EQ(panel->geometry().bottomRight(), QPoint(form->width() - 1, form->height() - 1));
    Click("ProxyBt");
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(form->width(), narrow) << "and gives the width back when it closes";
    // Leaving the path field adds the separator.
    msgPath->setText("/tmp/x");
    emit msgPath->editingFinished();
    EXPECT_EQ(qordex::test::Caption(msgPath), "/tmp/x/");
}

TEST_F(Pop3Window, ASessionThroughTheButtons) {
    MailboxServer server(kBox);
    Login(server);
    EXPECT_FALSE(Find<QAbstractButton>("ConnectBt")->isEnabled());
    EXPECT_TRUE(Find<QAbstractButton>("QuitBt")->isEnabled());

    ASSERT_TRUE(Request("StatBt", "Request Done Rq=5 Error=0"));
    // STAT's byte total is the sum of the two stored messages' sizes.
    const std::size_t total = kBox[0].data.size() + kBox[1].data.size();
    EXPECT_EQ(status->currentMessage(),
              QString::fromStdString("Stat ok, 2 messages " + std::to_string(total) + " bytes"));
    // ListAll lists every message and leaves the MsgNum field at 0.
    ASSERT_TRUE(Request("ListAllBt", "*** List End ***"));
    EXPECT_EQ(qordex::test::Caption(msgNum), "0");
    EXPECT_TRUE(display->Lines().contains("*** List begin ***"));
    ASSERT_TRUE(Request("UidlBt", "*** Uidl end ***"));
    EXPECT_TRUE(display->Lines().contains("MsgNum = 2 MsgUidl = id/2'"));

    msgNum->setText("1");
    ASSERT_TRUE(Request("RetrBt", "Request Done Rq=7 Error=0"));
    EXPECT_EQ(qordex::test::Caption(subject), "Hello");
    EXPECT_EQ(qordex::test::Caption(from), "Ann <ann@example.org>");
    EXPECT_EQ(qordex::test::Caption(Find<QLineEdit>("ToEdit")), "bob@example.org");
    EXPECT_EQ(qordex::test::Caption(Find<QLineEdit>("MsgIdEdit")), "<m1@x>");
    EXPECT_TRUE(body->Lines().contains("*** Message 1 begin ***"));
    EXPECT_TRUE(body->Lines().contains("first body"));
    // Unlike dovecot, this server accepts LAST and answers 0 here.
    ASSERT_TRUE(Request("LastBt", "Request Done Rq=11 Error=0"));
    EXPECT_EQ(status->currentMessage(), "Last = 0");
    msgNum->setText("2");
    ASSERT_TRUE(Request("ListBt", "Request Done Rq=6 Error=0"));
    EXPECT_EQ(status->currentMessage(),
              QString::fromStdString("List ok, 2 message " + std::to_string(kBox[1].data.size()) +
                                     " bytes"));

    // A refused call is shown in the status bar and the log.
    Click("UserNameBt");
    // USER is refused once the session is in transaction. The refusal is checked right after the
    // click, with no pumping, both in the status bar and as the last log line.
    EXPECT_EQ(status->currentMessage(), "User failed (-ERR USER command invalid now)");
    EXPECT_EQ(display->Lines().last(), "-ERR USER command invalid now");

    // Next reads message after message and stops at the end.
    msgNum->setText("1");
    // Next retrieves the message in MsgNum and then advances the field. Starting from 1, it shows
    // message 1's lines and leaves 2 in the field.
    Click("NextBt");
    ASSERT_TRUE(PumpUntil([&] { return qordex::test::Caption(msgNum) == "2"; }, 20000));
    EXPECT_EQ(body->Lines(),
              (QStringList{"From: Ann <ann@example.org>", "To: bob@example.org", "Subject: Hello",
                           "Message-ID: <m1@x>", "", "first body"}));
    Click("NextBt");
    ASSERT_TRUE(PumpUntil([&] { return qordex::test::Caption(msgNum) == "3"; }, 20000));
    EXPECT_TRUE(body->Lines().contains("second body"));
    // At 3 there is no such message, so the server's -ERR appears in the log. The extra 100 ms of
    // pumping checks that the field is not advanced on this failure.
    Click("NextBt");
    ASSERT_TRUE(
        PumpUntil([&] { return display->Lines().contains("< -ERR no such message"); }, 20000));
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(qordex::test::Caption(msgNum), "3");

    // QUIT restores the starting button states: Connect enabled, Quit disabled.
    ASSERT_TRUE(Request("QuitBt", "Request Done Rq=4 Error=0"));
    EXPECT_TRUE(Find<QAbstractButton>("ConnectBt")->isEnabled());
    EXPECT_FALSE(Find<QAbstractButton>("QuitBt")->isEnabled());
}

// The proxy panel's settings reach the client's socket: a session runs
// through a real SOCKS5 proxy that wants a user name, and a wrong password
// there stops the connect; unchecked, the socket goes direct again.
TEST_F(Pop3Window, TheProxyPanelFeedsTheSocket) {
    if (!HasProgram("microsocks"))
        GTEST_SKIP() << "microsocks is not installed (scripts/install-deps.sh installs it)";
    MailboxServer server(kBox);
    // microsocks listens on a free port and requires user "pu" with password "pp". The wrong
    // password "no" is tried first.
    const int proxyPort = FreeTcpPort();
    auto socks = std::make_unique<Background>(std::vector<std::string>{
        "microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort), "-u", "pu", "-P", "pp"});
    ASSERT_TRUE(WaitForTcpPort(proxyPort, 10000));
    Click("ProxyBt");
    Find<QCheckBox>("PEnableCheck")->setChecked(true);
    Find<QCheckBox>("PAuthCheck")->setChecked(true);
    Find<QLineEdit>("PAddressEdit")->setText("127.0.0.1");
    Find<QLineEdit>("PPortEdit")->setText(QString::number(proxyPort));
    Find<QLineEdit>("PUserEdit")->setText("pu");
    PointAt(server);
    // socket is the client's own connection socket. It is read after each Connect to see which
    // proxy settings were copied into it.
    TWSocket& socket = form->Pop3Cli1().ConnectionSocket();

    Find<QLineEdit>("PPassEdit")->setText("no");
    const QString refused = QStringLiteral("Request Done Rq=0 Error=");
    // ends waits for any log line starting with prefix, because the error code after "Error=" is
    // not fixed here.
    const auto ends = [&](const QString& prefix) {
        return PumpUntil(
            [&] {
                const QStringList lines = display->Lines();
                return std::any_of(lines.begin(), lines.end(),
                                   [&](const QString& l) { return l.startsWith(prefix); });
            },
            20000);
    };
    // The settings are checked right after the click, so they are copied into the socket as the
    // connect starts.
    Click("ConnectBt");
    EXPECT_EQ(socket.SocksServer(), "127.0.0.1");
    EXPECT_EQ(socket.SocksPort(), std::to_string(proxyPort));
    EXPECT_EQ(socket.SocksUsercode(), "pu");
    EXPECT_EQ(socket.SocksAuthentication(), socksAuthenticateUsercode);
    ASSERT_TRUE(ends(refused));
    EXPECT_FALSE(display->Lines().contains("Request Done Rq=0 Error=0"));
    // Connect is enabled again once the failed attempt has ended. Only then is the retry with the
    // right password started.
    ASSERT_TRUE(PumpUntil([&] { return Find<QAbstractButton>("ConnectBt")->isEnabled(); }, 20000));

    Find<QLineEdit>("PPassEdit")->setText("pp");
    ASSERT_TRUE(Request("ConnectBt", QStringLiteral("Request Done Rq=0 Error=0")));
    ASSERT_TRUE(Request("UserNameBt", QStringLiteral("Request Done Rq=1 Error=0")));
    ASSERT_TRUE(Request("PasswordBt", QStringLiteral("Request Done Rq=2 Error=0")));
    ASSERT_TRUE(Request("StatBt", "Request Done Rq=5 Error=0"));
    EXPECT_TRUE(status->currentMessage().startsWith("Stat ok, 2 messages"))
        << status->currentMessage().toStdString();
    Click("QuitBt");
    ASSERT_TRUE(PumpUntil([&] { return Find<QAbstractButton>("ConnectBt")->isEnabled(); }, 20000));

    // Unchecked: the next connect goes straight to the server.
    Find<QCheckBox>("PEnableCheck")->setChecked(false);
    socks.reset(); // gone: only a direct connect can still work
    ASSERT_TRUE(Request("ConnectBt", QStringLiteral("Request Done Rq=0 Error=0")));
    // With the proxy unchecked, the socket's SOCKS server is cleared.
    EXPECT_EQ(socket.SocksServer(), "");
}

TEST_F(Pop3Window, GetAllSavesEveryMessageOnce) {
    MailboxServer server(kBox);
    Login(server);
    QTemporaryDir dir;
    msgPath->setText(dir.path() + "/");
    // GetAll ends its log with "Finished". Files are named "Msg <unique id>.txt", with the slash
    // written as %2F.
    ASSERT_TRUE(Request("GetAllBt", "Finished"));
    EXPECT_TRUE(display->Lines().contains("Message 1"));
    EXPECT_TRUE(display->Lines().contains("Message 2"));
    EXPECT_TRUE(std::filesystem::exists(dir.path().toStdString() + "/Msg id-1.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir.path().toStdString() + "/Msg id%2F2.txt"));
    display->Clear();
    // A second GetAll into the same folder finds both files. It logs "already here" for each
    // message instead of saving it again.
    ASSERT_TRUE(Request("GetAllBt", "Finished"));
    EXPECT_EQ(display->Lines().filter("already here"),
              (QStringList{"Message 1 already here", "Message 2 already here"}));
    // The buttons get their handlers back.
    ASSERT_TRUE(Request("StatBt", "Request Done Rq=5 Error=0"));

    // Buttons pressed while GetAll runs leave it running; Abort stops it and
    // leaves no partial file.
    {
        // The single 4 MiB (4,194,304-byte) message keeps GetAll busy while the other buttons are
        // pressed.
        MailboxServer slow({{"big", std::string(4 << 20, 'x') + "\r\n"}});
        Click("QuitBt");
        ASSERT_TRUE(
            PumpUntil([&] { return Find<QAbstractButton>("ConnectBt")->isEnabled(); }, 20000));
        Login(slow);
        QTemporaryDir other;
        msgPath->setText(other.path() + "/");
        // ScriptedDialogs collects the message boxes instead of showing them. Stat reports being
        // busy in the status bar, while Next and GetAll each raise a box.
        ScriptedDialogs busy;
        Click("GetAllBt");
        ASSERT_TRUE(PumpUntil([&] { return display->Lines().contains("Message 1"); }, 20000));
        Click("StatBt");
        EXPECT_EQ(status->currentMessage(), "Stat failed (POP3 component not ready)");
        Click("NextBt");
        Click("GetAllBt");
        EXPECT_EQ(busy.messages,
                  (QStringList{"POP3 component not ready", "POP3 component not ready"}));
        // After Abort, an "Error " line appears in the log, and the folder must hold no partial
        // file.
        Click("AbortBt");
        ASSERT_TRUE(PumpUntil([&] { return !display->Lines().filter("Error ").isEmpty(); }, 20000));
        EXPECT_TRUE(std::filesystem::is_empty(other.path().toStdString()));
    }

    // A folder that does not exist goes to the error box.
    ScriptedDialogs dialogs;
    // A folder that does not exist raises exactly one box, starting with "Cannot open folder".
    msgPath->setText(dir.path() + "/missing/");
    Click("GetAllBt");
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_TRUE(dialogs.messages[0].startsWith("Cannot open folder"))
        << dialogs.messages[0].toStdString();
}

TEST_F(Pop3Window, BadNumbersGoToTheErrorBox) {
    ScriptedDialogs dialogs;
    // "x1" is not an integer. Stat raises only the error box: no status text and no log line.
    msgNum->setText("x1");
    Click("StatBt");
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_EQ(dialogs.messages[0], "'x1' is not a valid integer value");
    // Nothing else happened: no status, no log.
    EXPECT_EQ(status->currentMessage(), "");
    EXPECT_TRUE(display->Lines().isEmpty());
}

// While the encoder window is open, its button is disabled. Closing the encoder enables the button
// again. Closing the client window must close and delete the encoder as well.
TEST_F(Pop3Window, EncoderWindowComesAndGoesWithIt) {
    auto* b64 = Find<QToolButton>("B64Bt");
    Click("B64Bt");
    QPointer<TForm22> encoder = form->EncoderWindow();
    ASSERT_TRUE(encoder);
    EXPECT_TRUE(encoder->isVisible());
    EXPECT_FALSE(b64->isEnabled());
    encoder->close();
    PumpUntil([&] { return encoder.isNull(); }, 5000);
    EXPECT_TRUE(b64->isEnabled());

    Click("B64Bt");
    encoder = form->EncoderWindow();
    ASSERT_TRUE(encoder);
    form->close();
    ASSERT_TRUE(PumpUntil([&] { return encoder.isNull() && form.isNull(); }, 5000));
}

// Clear empties the header fields, the message pane and the log after a retrieval has filled them.
TEST_F(Pop3Window, ClearEmptiesTheFieldsAndPanes) {
    MailboxServer server(kBox);
    Login(server);
    msgNum->setText("1");
    ASSERT_TRUE(Request("RetrBt", "Request Done Rq=7 Error=0"));
    EXPECT_FALSE(qordex::test::Caption(subject).isEmpty());
    Click("ClearBt");
    EXPECT_TRUE(qordex::test::Caption(subject).isEmpty());
    EXPECT_TRUE(qordex::test::Caption(from).isEmpty());
    EXPECT_TRUE(body->Lines().isEmpty());
    EXPECT_TRUE(display->Lines().isEmpty());
}

// The save dialog proposes the subject plus ".txt" ("Hello.txt"). The answer "log" is saved as
// log.txt, containing every log line followed by "\n".
TEST_F(Pop3Window, SaveWritesTheLogUnderTheSubject) {
    MailboxServer server(kBox);
    Login(server);
    msgNum->setText("1");
    ASSERT_TRUE(Request("RetrBt", "Request Done Rq=7 Error=0"));
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    dialogs.fileAnswers.push_back(dir.path() + "/log");
    Click("SaveBt");
    ASSERT_EQ(dialogs.presets.size(), 1);
    EXPECT_EQ(dialogs.presets[0], "Hello.txt");
    const QStringList lines = display->Lines();
    std::string want;
    for (const QString& l : lines)
        want += l.toStdString() + "\n";
    EXPECT_EQ(ReadFile(dir.path().toStdString() + "/log.txt"), want);
}

// XDG_DATA_HOME points at a temporary folder. GetPathBt proposes a folder under it without
// creating it, and GetAll creates it when it saves. The old value, or its absence, is put back at
// the end.
TEST_F(Pop3Window, TheProposedFolderIsMadeWhenNeeded) {
    QTemporaryDir data;
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    MailboxServer server(kBox);
    Login(server);
    Click("GetPathBt");
    EXPECT_TRUE(qordex::test::Caption(msgPath).startsWith(data.path()));
    EXPECT_FALSE(std::filesystem::exists(qordex::test::Caption(msgPath).toStdString()));
    ASSERT_TRUE(Request("GetAllBt", "Finished"));
    EXPECT_TRUE(std::filesystem::exists(qordex::test::Caption(msgPath).toStdString() + "Msg id-1.txt"));
    if (saved.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", saved);
}

