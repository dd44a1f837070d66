// The TCP/UDP client window driven through its controls: against socat
// echo servers (TCP and UDP), through microsocks with and without
// authentication, against our own socket server for byte-exact checks, and
// the edge cases of its rules (empty port, "NO" line end, frame lines,
// multiline sends, Send while disconnected, refusals and Abort).

#include "net/WSocketServer.h"
#include "platform/MessageLoop.h"
#include "shell/Memo.h"
#include "shell/ProxyPanel.h"
#include "support/Process.h"
#include "tools/SocatEcho.h"
#include "tools/ui/TCPcliUnit.h"
#include "support/ScriptedDialogs.h"
#include "support/Widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qordex;
using namespace qordex::tools;
using namespace qordex::test;
using qordex::shell::TMemo;

namespace {

// Our own server on loopback, keeping what each client sent, read by read.
struct OwnServer {
    TWSocketServer server;
    // One entry per Receive call that returned bytes, in arrival order; tests that care how the
    // window split its sends compare this list, others use All().
    std::vector<std::string> reads;
    // The most recently connected client, used by tests to send to the window; it stays null until
    // the server's connect handler has run, which may be after the window already reports itself
    // connected.
    TWSocketClient* client = nullptr;
    explicit OwnServer(const std::string& banner = "") {
        server.SetAddr("127.0.0.1");
        server.SetPort("0");
        server.SetBanner(banner);
        // Each new client gets its own data handler here, so reads from every client land in the
        // same list.
        server.OnClientConnect = [this](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
            client = c;
            c->OnDataAvailable = [this](TCustomWSocket* s, std::uint16_t) {
                // One read takes at most 64 KiB; a return of zero or less adds nothing.
                char buf[65536];
                int n = s->Receive(buf, sizeof buf);
                if (n > 0)
                    reads.emplace_back(buf, std::size_t(n));
            };
        };
        // Clears the pointer only when the tracked client itself leaves, so an older client's
        // close keeps a newer pointer.
        server.OnClientDisconnect = [this](TCustomWSocket*, TWSocketClient* c, std::uint16_t) {
            if (c == client)
                client = nullptr;
        };
        // Listen comes after the handlers are set, so the first client already finds them in
        // place.
        server.Listen();
    }
    std::string Port() { return server.GetBoundPort(); }
    // Joins every read in order, for checks that only care about the bytes and not how they were
    // split.
    std::string All() const {
        std::string s;
        for (const auto& r : reads)
            s += r;
        return s;
    }
};

// Each test gets a fresh shown window and pointers to its controls, looked up by object name;
// SetUp fails the test if any of them is missing.
class ClientWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Held through a QPointer, so a test that deletes the window itself leaves TearDown
        // deleting a null pointer, which does nothing.
        form = new TForm13;
        form->show();
        memo1 = Find<TMemo>(form, "Memo1");
        memo2 = Find<TMemo>(form, "Memo2");
        server = Find<QLineEdit>(form, "ServerEdit");
        port = Find<QLineEdit>(form, "PortEdit");
        tcp = Find<QRadioButton>(form, "ProtTCP");
        udp = Find<QRadioButton>(form, "ProtUDP");
        lineEnd = Find<QComboBox>(form, "LineEndBox");
        connectBt = Find<QPushButton>(form, "ConnectBt");
        abortBt = Find<QToolButton>(form, "AbortBt");
        sendMemo = Find<QPlainTextEdit>(form, "SendMemo");
        multiline = Find<QCheckBox>(form, "MultilineCheck");
        sendBt = Find<QPushButton>(form, "SendBt");
        numeric = Find<QCheckBox>(form, "NumericBox");
        text = Find<QCheckBox>(form, "TextCheck");
        panel = Find<shell::TProxyPanel>(form, "ProxyPanel");
        ASSERT_TRUE(memo1 && memo2 && server && port && tcp && udp && lineEnd && connectBt &&
                    abortBt && sendMemo && multiline && sendBt && numeric && text && panel);
    }
    // data() is null here when the test already deleted the window.
    void TearDown() override { delete form.data(); }

    // Connects to 127.0.0.1:p and waits until the attempt has ended.
    void Connect(const std::string& p) {
        // The server field is overwritten on every call, so the default "localhost" never takes
        // part.
        server->setText("127.0.0.1");
        port->setText(QString::fromStdString(p));
        QTest::mouseClick(connectBt, Qt::LeftButton);
        // The window keeps Connect disabled while an attempt runs; the wait result is ignored, so
        // an attempt that never ends returns here after 20 s with the button still disabled.
        PumpUntil([&] { return connectBt->isEnabled(); }, 20000);
    }
    // memo2 holds both status lines and the lines sent; the wait needs an exact match of a whole
    // line.
    bool WaitStatus(const QString& line) {
        return PumpUntil([&] { return memo2->Lines().contains(line); }, 20000);
    }
    // Counts lines in the received pane, so it is true once at least that many have arrived.
    bool WaitReceived(int lines) {
        return PumpUntil([&] { return memo1->Lines().size() >= lines; }, 20000);
    }
    // With multiline off, Return in the message field sends it.
    void Type(const QString& message) {
        sendMemo->setFocus();
        QTest::keyClicks(sendMemo, message);
        QTest::keyClick(sendMemo, Qt::Key_Return);
    }
    // The same button reads "Disconnect" while connected.
    void Disconnect() {
        QTest::mouseClick(connectBt, Qt::LeftButton);
        EXPECT_TRUE(WaitStatus("Disconnected"));
    }

    QPointer<TForm13> form;
    TMemo *memo1 = nullptr, *memo2 = nullptr;
    QLineEdit *server = nullptr, *port = nullptr;
    QRadioButton *tcp = nullptr, *udp = nullptr;
    QComboBox* lineEnd = nullptr;
    QPushButton *connectBt = nullptr, *sendBt = nullptr;
    QToolButton* abortBt = nullptr;
    QPlainTextEdit* sendMemo = nullptr;
    QCheckBox *multiline = nullptr, *numeric = nullptr, *text = nullptr;
    shell::TProxyPanel* panel = nullptr;
};

} // namespace

// Checks caption, size, field defaults, the line-end list and the proxy panel, which the PROXY
// button shows and hides.
TEST_F(ClientWindow, StartsWithTheDefaultsOfItsControls) {
    EXPECT_EQ(form->windowTitle(), "TCP/UDP client");
    EXPECT_EQ(form->size(), QSize(574, 454));
    EXPECT_EQ(qordex::test::Caption(server), "localhost");
    EXPECT_EQ(qordex::test::Caption(port), "");
    EXPECT_TRUE(tcp->isChecked());
    EXPECT_EQ(qordex::test::Caption(tcp), "TCP");
    EXPECT_EQ(qordex::test::Caption(udp), "UDP");
    QStringList items;
    for (int i = 0; i < lineEnd->count(); ++i)
        items << lineEnd->itemText(i);
    // The list order matters to the window; the default is the fourth item, CR LF.
    EXPECT_EQ(items, (QStringList{"LF (10)", "CR (13)", "LF CR (10 13)", "CR LF (13 10)", "NO"}));
    EXPECT_EQ(lineEnd->currentText(), "CR LF (13 10)");
    EXPECT_EQ(qordex::test::Caption(connectBt), "Connect");
    // ConnectTag is 0 while disconnected and 1 while connected, as the later tests check.
    EXPECT_EQ(form->ConnectTag(), 0);
    EXPECT_FALSE(abortBt->isEnabled());
    EXPECT_EQ(abortBt->toolTip(), "Abort");
    EXPECT_EQ(qordex::test::Caption(sendBt), "Send");
    EXPECT_FALSE(sendBt->isEnabled());
    EXPECT_EQ(qordex::test::Caption(numeric), "Show frame binary data");
    EXPECT_FALSE(numeric->isChecked());
    EXPECT_EQ(qordex::test::Caption(text), "Force text mode");
    EXPECT_TRUE(text->isChecked());
    EXPECT_EQ(qordex::test::Caption(multiline), "multiline");
    EXPECT_FALSE(multiline->isChecked());
    EXPECT_EQ(sendMemo->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_FALSE(panel->isVisible());
    auto* proxyBt = Find<QToolButton>(form, "ProxyBt");
    EXPECT_EQ(qordex::test::Caption(proxyBt), "PROXY");
    EXPECT_EQ(proxyBt->toolTip(), "Proxy configuration");
    QStringList labels;
    for (QLabel* l : form->findChildren<QLabel*>())
        labels << qordex::test::Caption(l);
    for (const char* l :
         {"Status / Data sent", "Data received", "Server", "Port", "Line end", "Message",
          "Proxy Socks5 Configuration", "Address", "UserCode", "Password"})
        EXPECT_TRUE(labels.contains(l)) << l;
    EXPECT_EQ(qordex::test::Caption(panel->PEnableCheck), "Use Proxy");
    EXPECT_EQ(qordex::test::Caption(panel->PAuthCheck), "Authenticate");
    EXPECT_EQ(panel->PPassEdit->echoMode(), QLineEdit::Password);
    QTest::mouseClick(proxyBt, Qt::LeftButton);
    EXPECT_TRUE(panel->isVisible());
    // Opening the panel moves focus to its enable box.
    EXPECT_EQ(form->focusWidget(), panel->PEnableCheck);
    QTest::mouseClick(proxyBt, Qt::LeftButton);
    EXPECT_FALSE(panel->isVisible());
}

// The first click has the default empty port, the second an empty server; neither writes a status
// line nor opens the socket.
TEST_F(ClientWindow, AnEmptyPortOrServerDoesNothingAtAll) {
    QTest::mouseClick(connectBt, Qt::LeftButton);
    server->clear();
    port->setText("7");
    QTest::mouseClick(connectBt, Qt::LeftButton);
    EXPECT_TRUE(memo2->Lines().isEmpty());
    EXPECT_TRUE(connectBt->isEnabled());
    EXPECT_FALSE(abortBt->isEnabled());
    EXPECT_EQ(form->Tool().Socket().State(), wsClosed);
}

TEST_F(ClientWindow, TalksToASocatEchoServerOverTcp) {
    if (!HasProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    // false gives a TCP echo; the UDP test passes true.
    SocatEcho echo(false);
    Connect(echo.Port());
    ASSERT_EQ(form->ConnectTag(), 1) << memo2->Lines().join("|").toStdString();
    // The local port is read from the socket itself, so the status line can be compared exactly.
    const QString local = QString::fromStdString(form->Tool().Socket().GetBoundPort());
    EXPECT_EQ(memo2->Lines(), (QStringList{"Connecting...", "Connected, local port: " + local}));
    EXPECT_EQ(qordex::test::Caption(connectBt), "Disconnect");
    EXPECT_TRUE(sendBt->isEnabled());
    // While connected, protocol, line end, server and port are locked.
    for (QWidget* w : std::initializer_list<QWidget*>{tcp, udp, lineEnd, server, port})
        EXPECT_FALSE(w->isEnabled());

    Type("hello");
    ASSERT_TRUE(WaitReceived(1));
    EXPECT_EQ(memo1->Lines(), QStringList{"hello"});
    // The sent line also appears last in the status pane.
    EXPECT_EQ(memo2->Lines().last(), "hello");
    // After sending, the message field is empty and keeps the focus.
    EXPECT_TRUE(sendMemo->toPlainText().isEmpty());
    EXPECT_EQ(form->focusWidget(), sendMemo);

    Disconnect();
    EXPECT_EQ(qordex::test::Caption(connectBt), "Connect");
    EXPECT_EQ(form->ConnectTag(), 0);
    EXPECT_FALSE(sendBt->isEnabled());
    EXPECT_FALSE(abortBt->isEnabled());
    for (QWidget* w : std::initializer_list<QWidget*>{tcp, udp, lineEnd, server, port})
        EXPECT_TRUE(w->isEnabled());
}

TEST_F(ClientWindow, TalksToASocatEchoServerOverUdp) {
    if (!HasProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    SocatEcho echo(true);
    udp->setChecked(true);
    Connect(echo.Port());
    ASSERT_EQ(form->ConnectTag(), 1) << memo2->Lines().join("|").toStdString();
    EXPECT_TRUE(memo2->Lines().last().startsWith("Connected, local port: "));
    // Even over UDP a real local port is bound and shown.
    EXPECT_NE(memo2->Lines().last(), "Connected, local port: 0");
    Type("ping over udp");
    ASSERT_TRUE(WaitReceived(1));
    EXPECT_EQ(memo1->Lines(), QStringList{"ping over udp"});
}

TEST_F(ClientWindow, MultilineSendsOneBlockAndShowsEachLine) {
    OwnServer own;
    Connect(own.Port());
    ASSERT_EQ(form->ConnectTag(), 1);
    // Clicked near the left edge so the click lands on the box itself.
    QTest::mouseClick(multiline, Qt::LeftButton, {}, QPoint(6, multiline->height() / 2));
    ASSERT_TRUE(multiline->isChecked());
    // Multiline mode keeps the vertical scroll bar always shown and focus in the message field.
    EXPECT_EQ(sendMemo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(form->focusWidget(), sendMemo);
    // Enter now breaks the line instead of sending.
    QTest::keyClicks(sendMemo, "a");
    QTest::keyClick(sendMemo, Qt::Key_Return);
    QTest::keyClicks(sendMemo, "b");
    EXPECT_TRUE(own.reads.empty());
    QTest::mouseClick(sendBt, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return own.All().size() >= 6; }, 10000));
    // A single read holding both lines, each ended with CR LF from the default line end, including
    // the last one.
    EXPECT_EQ(own.reads, std::vector<std::string>{"a\r\nb\r\n"});
    // Each sent line shows separately at the end of the status pane.
    EXPECT_EQ(memo2->Lines().mid(memo2->Lines().size() - 2), (QStringList{"a", "b"}));
}

TEST_F(ClientWindow, LineEndNoSendsBareAndShowsBlocksAsTheyCome) {
    OwnServer own;
    lineEnd->setCurrentText("NO");
    Connect(own.Port());
    ASSERT_EQ(form->ConnectTag(), 1);
    // Waits for the server side of the connection, needed before sending to the window.
    ASSERT_TRUE(PumpUntil([&] { return own.client != nullptr; }, 10000));
    Type("abc");
    ASSERT_TRUE(PumpUntil([&] { return own.All().size() >= 3; }, 10000));
    // With "NO" the typed text goes out with no terminator.
    EXPECT_EQ(own.All(), "abc");
    // A long block and then a shorter one: the second shows only its own
    // bytes, nothing of the first.
    own.client->SendText("a much longer block");
    ASSERT_TRUE(WaitReceived(1));
    own.client->SendText("xy");
    ASSERT_TRUE(WaitReceived(2));
    EXPECT_EQ(memo1->Lines(), (QStringList{"a much longer block", "xy"}));
}

TEST_F(ClientWindow, FrameLinesShowTheBytesAndTheTextStopsAtZero) {
    OwnServer own;
    lineEnd->setCurrentText("NO");
    // Turns on frame lines: each block is first shown as its bytes in hex.
    QTest::mouseClick(numeric, Qt::LeftButton, {}, QPoint(6, numeric->height() / 2));
    Connect(own.Port());
    ASSERT_TRUE(PumpUntil([&] { return own.client != nullptr; }, 10000));
    // Bytes 0, 1 and 'A' give the frame line " 0 1 41": upper-case hex, no leading zero, a space
    // before each; the text line stops at the zero, and no text line shows for this block.
    own.client->Send(std::string("\0\x01"
                                 "A",
                                 3));
    ASSERT_TRUE(WaitReceived(1));
    // Gives frame line " 6F 6B D A" and the text line "ok", for three lines in all.
    own.client->SendText("ok\r\n");
    ASSERT_TRUE(WaitReceived(3));
    EXPECT_EQ(memo1->Lines(), (QStringList{" 0 1 41", " 6F 6B D A", "ok"}));
}

TEST_F(ClientWindow, AnOverlongLineIsDroppedSilently) {
    OwnServer own;
    Connect(own.Port());
    ASSERT_TRUE(PumpUntil([&] { return own.client != nullptr; }, 10000));
    own.client->SendText(std::string(70000, 'x'));
    // Only bytes held without a terminator count: the window must have
    // taken in all of them before the terminator follows.
    ASSERT_TRUE(PumpUntil(
        [&] {
            // Both start at 1, so an ioctl that fails cannot make the condition true.
            int queued = 1, waiting = 1;
            ::ioctl(own.client->HSocket(), SIOCOUTQ, &queued);
            ::ioctl(form->Tool().Socket().HSocket(), FIONREAD, &waiting);
            // True once the server has sent everything, its send queue is empty and the window's
            // receive queue is empty, meaning the window has read all 70000 bytes.
            return own.client->AllSent() && queued == 0 && waiting == 0;
        },
        20000));
    own.client->SendText("\r\nok\r\n");
    ASSERT_TRUE(PumpUntil([&] { return memo1->Lines().contains("ok"); }, 20000));
    int shown = 0;
    for (const QString& line : memo1->Lines())
        shown += int(line.count(QLatin1Char('x')));
    // 70000 - 65536 = 4464, so at most 4463 x's may show; at least 65537 of them were never
    // displayed.
    EXPECT_LT(shown, 70000 - 65536);
    // Dropping the line keeps the connection open.
    EXPECT_EQ(form->ConnectTag(), 1);
}

TEST_F(ClientWindow, GreetingOfOurOwnServerAndItsBusyRefusal) {
    OwnServer own("Welcome to TcpSrv");
    // The first window takes the only place, so the second is refused.
    own.server.SetMaxClients(1);
    Connect(own.Port());
    ASSERT_TRUE(WaitReceived(1));
    EXPECT_EQ(memo1->Lines(), QStringList{"Welcome to TcpSrv"});
    // A second window is over the limit: it reads the whole refusal, then
    // the server's close.
    TForm13 second;
    second.show();
    Find<QLineEdit>(&second, "ServerEdit")->setText("127.0.0.1");
    Find<QLineEdit>(&second, "PortEdit")->setText(QString::fromStdString(own.Port()));
    // Called directly instead of through a click.
    second.ConnectBtClick();
    TMemo* status = Find<TMemo>(&second, "Memo2");
    TMemo* data = Find<TMemo>(&second, "Memo1");
    ASSERT_TRUE(PumpUntil([&] { return status->Lines().contains("Disconnected"); }, 20000));
    // The refusal the server sends arrives as one received line before the close.
    EXPECT_EQ(data->Lines(), QStringList{"Sorry, too many clients"});
}

TEST_F(ClientWindow, SendWhileDisconnectedOnlyEmptiesTheMessage) {
    sendMemo->setPlainText("nobody listens");
    // Called directly, since Send is disabled while disconnected.
    form->SendBtClick();
    EXPECT_TRUE(sendMemo->toPlainText().isEmpty());
    EXPECT_TRUE(memo2->Lines().isEmpty());
}

TEST_F(ClientWindow, RefusalsAndErrorsResetTheWindow) {
    const int closed = FreeTcpPort();
    Connect(std::to_string(closed));
    EXPECT_TRUE(WaitStatus("Disconnected"));
    // A refused connection gives these three lines, the middle one with this error number.
    EXPECT_EQ(memo2->Lines(),
              (QStringList{"Connecting...", "Can't connect, error #10061", "Disconnected"}));
    EXPECT_TRUE(connectBt->isEnabled());
    EXPECT_EQ(qordex::test::Caption(connectBt), "Connect");
    EXPECT_FALSE(abortBt->isEnabled());

    // A port that is no number nor service ends in "Connection error".
    memo2->Clear();
    Connect("no-such-service-here");
    // Unlike a refusal, this failure adds no "Disconnected" line.
    EXPECT_EQ(memo2->Lines(), (QStringList{"Connecting...", "Connection error"}));
    EXPECT_TRUE(connectBt->isEnabled());
    EXPECT_EQ(form->ConnectTag(), 0);
}

TEST_F(ClientWindow, AbortWhileConnectedAndWhileTheProxyIsSilent) {
    OwnServer own;
    Connect(own.Port());
    ASSERT_EQ(form->ConnectTag(), 1);
    memo2->Clear();
    QTest::mouseClick(abortBt, Qt::LeftButton);
    // Abort while connected writes "Disconnected" and then "Aborted".
    EXPECT_EQ(memo2->Lines(), (QStringList{"Disconnected", "Aborted"}));
    EXPECT_TRUE(connectBt->isEnabled());
    EXPECT_FALSE(abortBt->isEnabled());

    // A proxy that accepts and never answers: Abort is the way out.
    int deaf = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(deaf, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(deaf, 4), 0);
    ::getsockname(deaf, reinterpret_cast<sockaddr*>(&sa), &len);
    panel->PEnableCheck->setChecked(true);
    panel->PAddressEdit->setText("127.0.0.1");
    panel->PPortEdit->setText(QString::number(ntohs(sa.sin_port)));
    memo2->Clear();
    // Connect returns only after its 20 s wait, with the attempt still pending, as the next two
    // checks show.
    Connect(own.Port());
    EXPECT_FALSE(connectBt->isEnabled());
    EXPECT_TRUE(abortBt->isEnabled());
    QTest::mouseClick(abortBt, Qt::LeftButton);
    // No "Can't connect" line: the attempt ends only by Abort.
    EXPECT_EQ(memo2->Lines(), (QStringList{"Connecting...", "Disconnected", "Aborted"}));
    EXPECT_TRUE(connectBt->isEnabled());
    ::close(deaf);
}

TEST_F(ClientWindow, ThroughMicrosocksWithAndWithoutAuthentication) {
    if (!HasProgram("microsocks") || !HasProgram("socat"))
        GTEST_SKIP() << "microsocks or socat is not installed";
    SocatEcho echo(false);
    struct Case {
        const char* name;
        bool proxyWantsAuth;
        bool authenticate;
        const char* password;
        bool works;
    };
    const Case cases[] = {
        {"open proxy", false, false, "", true},
        {"user and password", true, true, "s3cret", true},
        {"wrong password", true, true, "guess", false},
        {"no credentials", true, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts its own proxy on a fresh port; the Background object ends it at the end
        // of the loop body.
        const int proxyPort = FreeTcpPort();
        std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p",
                                         std::to_string(proxyPort)};
        if (c.proxyWantsAuth)
            argv.insert(argv.end(), {"-u", "alice", "-P", "s3cret"});
        Background proxy(argv);
        ASSERT_TRUE(WaitForTcpPort(proxyPort, 10000));
        // The panel fields are set again in every case, since the window is shared across cases.
        panel->PEnableCheck->setChecked(true);
        panel->PAddressEdit->setText("127.0.0.1");
        panel->PPortEdit->setText(QString::number(proxyPort));
        panel->PAuthCheck->setChecked(c.authenticate);
        panel->PUserEdit->setText("alice");
        panel->PPassEdit->setText(QString::fromLatin1(c.password));
        // Both panes are emptied so each case's line counts start at zero.
        memo1->Clear();
        memo2->Clear();
        Connect(echo.Port());
        if (c.works) {
            // Success is the connected line with the socket's own local port.
            ASSERT_TRUE(WaitStatus("Connected, local port: " +
                                   QString::fromStdString(form->Tool().Socket().GetBoundPort())))
                << memo2->Lines().join("|").toStdString();
            Type("through the proxy");
            ASSERT_TRUE(WaitReceived(1));
            EXPECT_EQ(memo1->Lines(), QStringList{"through the proxy"});
            Disconnect();
        } else {
            ASSERT_TRUE(WaitStatus("Disconnected"));
            const QStringList lines = memo2->Lines();
            // Proxy failures give exactly three status lines, the middle one with an error number
            // starting with 200.
            ASSERT_EQ(lines.size(), 3) << lines.join("|").toStdString();
            EXPECT_EQ(lines[0], "Connecting...");
            EXPECT_TRUE(lines[1].startsWith("Can't connect, error #200")) << lines[1].toStdString();
            EXPECT_EQ(form->ConnectTag(), 0);
        }
    }
}

TEST_F(ClientWindow, ClosingTheWindowWhileConnectedEndsTheSession) {
    OwnServer own;
    bool ended = false;
    // Replaces OwnServer's disconnect handler with one that only records that the session ended.
    own.server.OnClientDisconnect = [&](TCustomWSocket*, TWSocketClient*, std::uint16_t) {
        ended = true;
    };
    Connect(own.Port());
    ASSERT_EQ(form->ConnectTag(), 1);
    form->close();
    // Deleting the window nulls the QPointer, so TearDown has nothing left to delete.
    delete form.data();
    // The server must see the client go after the window is gone.
    EXPECT_TRUE(PumpUntil([&] { return ended; }, 10000));
}

TEST_F(ClientWindow, ClearAndSaveNames) {
    memo1->AddLine("x");
    memo2->AddLine("y");
    sendMemo->setPlainText("z");
    // Clear empties both panes and the message field.
    form->ClearBtClick();
    EXPECT_TRUE(memo1->Lines().isEmpty());
    EXPECT_TRUE(memo2->Lines().isEmpty());
    EXPECT_TRUE(sendMemo->toPlainText().isEmpty());
    // Save proposes the server's name with one ".txt", and the long filter.
    test::ScriptedDialogs dialogs;
    dialogs.fileAnswers.push_back(std::nullopt);
    form->SaveBtClick();
    // The server field still holds its default "localhost", and ".txt" is added once.
    EXPECT_EQ(dialogs.presets, QStringList{"localhost.txt"});
}

