// The DNS window and its server list, driven through their controls: the
// system resolver, raw queries to a local server, the check box, the list
// opened from two windows, and pictures in a light and a dark palette.

#include "app/MainForm.h"
#include "diag/DnsQuery.h"
#include "diag/DnsReport.h"
#include "diag/DnsServers.h"
#include "diag/ui/DnsListUnit.h"
#include "diag/ui/DnsUnit.h"
#include "platform/MessageLoop.h"
#include "shell/Memo.h"
#include "support/ScriptedDialogs.h"

#include "diag/DnsPeers.h"
#include "diag/DnsTestMessages.h"
#include "support/Widgets.h"
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

using namespace qordex;
using namespace qordex::diag;
using namespace qordex::shell;
using qordex::test::DnsMsg;
using qordex::test::DnsResponder;
using qordex::test::Hex;
using qordex::test::kQName;

namespace {

// Drives the DNS window (TForm3) and its server list (TForm21) through their widgets as a user
// would, and checks captions, enabled states and the text written to the memo. DnsWindow opens or
// adopts a window, shows it and finds each control by object name. Click sends real mouse clicks,
// so the window's own slots run. Settle lets closed windows be deleted, so the QPointer checks see
// them gone. Resolver lookups are checked against fixed lines. Raw queries go to a local
// DnsResponder fed the bytes of a DnsMsg, and the memo must equal the report DnsResponseLines
// builds from the window's own query object.
template<class T> T* Find(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
}

void Click(QAbstractButton* bt) {
    // QTest::mouseClick sends a press and a release, so the button toggles or emits clicked and
    // its connected slots run. That is why the tests check the state right after each click.
    QTest::mouseClick(bt, Qt::LeftButton);
}

// Runs the deferred deletes of closed windows.
void Settle() {
    // Sending the pending DeferredDelete events destroys the windows that asked to be deleted
    // later, so the QPointers the tests hold turn null. Without this a closed list would still
    // look alive.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    PumpMessages();
}

// Holds one open DNS window and pointers to its controls, looked up once. The controls are found
// among the form's children, so they go away with it.
struct DnsWindow {
    // Turns null when the window is destroyed elsewhere, for example after close() and Settle.
    QPointer<TForm3> form;
    QLineEdit* host;
    QLineEdit* server;
    QLineEdit* port;
    QCheckBox* check;
    QPushButton *lookup, *reverse, *cancel, *a, *ptr, *mx;
    QToolButton *codes, *list;
    TMemo* memo;

    // Without an argument a new TForm3 is made and owned here; with one, an already opened window
    // is adopted. show() must come first, because the server field gets its default on the first
    // showing. A missing control fails the test inside Find and leaves a null pointer.
    explicit DnsWindow(TForm3* opened = new TForm3) : form(opened) {
        form->show();
        host = Find<QLineEdit>(*form, "HostEdit");
        server = Find<QLineEdit>(*form, "DNSServerEdit");
        port = Find<QLineEdit>(*form, "PortEdit");
        check = Find<QCheckBox>(*form, "DNSCheck");
        lookup = Find<QPushButton>(*form, "LookUpBt");
        reverse = Find<QPushButton>(*form, "ReverseLookUpBt");
        cancel = Find<QPushButton>(*form, "CancelBt");
        a = Find<QPushButton>(*form, "ALookUpBt");
        ptr = Find<QPushButton>(*form, "PTRLookUpBt");
        mx = Find<QPushButton>(*form, "MXLookUpBt");
        codes = Find<QToolButton>(*form, "CodesBt");
        list = Find<QToolButton>(*form, "DNSlistBt");
        memo = Find<TMemo>(*form, "Memo1");
    }
    ~DnsWindow() {
        // Deleting through a QPointer that is already null does nothing, so a window that was
        // closed and deleted is not deleted twice.
        delete form.data();
        Settle();
    }
    QStringList Lines() const { return memo->Lines(); }
    // Pumps messages until the memo holds exactly this line, with 20000 as PumpUntil's limit.
    // Returns false if the line never comes, so callers can ASSERT on it.
    bool WaitFor(const QString& line) {
        return PumpUntil([&] { return Lines().contains(line); }, 20000);
    }
    // Click toggles the box, so it is clicked only while unchecked; a second click would disable
    // the fields and bring the default server back. The text is set after checking, because
    // checking empties the server field.
    void UseServer(int serverPort) {
        if (!check->isChecked())
            Click(check);
        server->setText("127.0.0.1");
        port->setText(QString::number(serverPort));
    }
};

QStringList ToQt(const std::vector<std::string>& lines) {
    QStringList out;
    for (const auto& l : lines)
        out << QString::fromStdString(l);
    return out;
}

// When DefaultDnsServer throws, the window is expected to show the word Default instead, so the
// expectation follows the same rule.
QString ExpectedDefaultServer() {
    try {
        return QString::fromStdString(DefaultDnsServer());
    } catch (const std::exception&) {
        return "Default";
    }
}

} // namespace

TEST(DnsWindow, ControlsAndDefaults) {
    test::ScriptedDialogs dialogs;
    DnsWindow w;
    EXPECT_EQ(w.form->windowTitle(), "DNS");
    EXPECT_EQ(w.form->objectName(), "TForm3");
    EXPECT_EQ(qordex::test::Caption(w.host), "");
    EXPECT_EQ(qordex::test::Caption(w.server), ExpectedDefaultServer()) << "filled on the first showing";
    EXPECT_FALSE(w.server->isEnabled());
    EXPECT_EQ(qordex::test::Caption(w.port), "53");
    EXPECT_FALSE(w.port->isEnabled());
    EXPECT_EQ(qordex::test::Caption(w.check), "Specify DNS server");
    EXPECT_FALSE(w.check->isChecked());
    // Each button with its caption. Cancel is the only one disabled while no lookup runs, which bt
    // != w.cancel encodes.
    const std::pair<QPushButton*, const char*> buttons[] = {
        {w.lookup, "Lookup"}, {w.reverse, "Reverse"}, {w.cancel, "Cancel"},
        {w.a, "A lookup"},    {w.ptr, "PTR lookup"},  {w.mx, "MX lookup"}};
    for (const auto& [bt, caption] : buttons) {
        EXPECT_EQ(qordex::test::Caption(bt), caption);
        EXPECT_EQ(bt->isEnabled(), bt != w.cancel) << caption;
    }
    EXPECT_TRUE(w.codes->isEnabled());
    EXPECT_EQ(w.codes->toolTip(), "Internet Country Codes");
    EXPECT_TRUE(w.list->isEnabled());
    EXPECT_EQ(w.list->toolTip(), "Select DNS server from list");
    EXPECT_TRUE(w.memo->isReadOnly());
    EXPECT_EQ(Find<QToolButton>(*w.form, "SpeedButton1")->toolTip(), "Clear");
    EXPECT_EQ(Find<QToolButton>(*w.form, "SaveBt")->toolTip(), "Save to file");
    QStringList labels;
    for (QLabel* l : w.form->findChildren<QLabel*>())
        labels << qordex::test::Caption(l);
    EXPECT_TRUE(labels.contains("Host"));
    EXPECT_TRUE(labels.contains("DNS server"));
    EXPECT_TRUE(dialogs.messages.isEmpty());
}

TEST(DnsWindow, CheckingTheBoxLetsTheUserTypeAServer) {
    test::ScriptedDialogs dialogs;
    DnsWindow w;
    const QString def = w.server->text();
    Click(w.check);
    EXPECT_TRUE(w.check->isChecked());
    EXPECT_TRUE(w.server->isEnabled());
    EXPECT_TRUE(w.port->isEnabled());
    EXPECT_EQ(qordex::test::Caption(w.server), "");
    // Lookup and Reverse use the system resolver, which cannot take a server, so they turn off
    // while a server is specified. The raw query buttons such as A stay on.
    EXPECT_FALSE(w.lookup->isEnabled());
    EXPECT_FALSE(w.reverse->isEnabled());
    EXPECT_TRUE(w.a->isEnabled());
    // A typed server is dropped when the box is cleared: the field goes back to def, not to this.
    w.server->setText("192.0.2.1");
    Click(w.check);
    EXPECT_FALSE(w.check->isChecked());
    EXPECT_FALSE(w.server->isEnabled());
    EXPECT_FALSE(w.port->isEnabled());
    EXPECT_EQ(qordex::test::Caption(w.server), def) << "the default server comes back";
    EXPECT_TRUE(w.lookup->isEnabled());
    EXPECT_TRUE(w.reverse->isEnabled());
}

TEST(DnsWindow, SystemResolverLookups) {
    test::ScriptedDialogs dialogs;
    DnsWindow w;
    w.host->setText("127.0.0.1");
    Click(w.lookup);
    // A numeric host is answered inside the click. All three lines are there without pumping, and
    // the buttons are already back.
    EXPECT_EQ(w.Lines(),
              QStringList({"Waiting for DNS...", "127.0.0.1  (1 addresses)", "127.0.0.1"}));
    EXPECT_TRUE(w.lookup->isEnabled());
    EXPECT_FALSE(w.cancel->isEnabled());

    // An empty host fails like a lookup that found nothing, and the
    // buttons come back.
    w.memo->Clear();
    w.host->clear();
    Click(w.lookup);
    EXPECT_EQ(w.Lines(), QStringList({"Waiting for DNS...", "NOT FOUND, ERROR #10022"}));
    EXPECT_TRUE(w.lookup->isEnabled());
    EXPECT_TRUE(w.reverse->isEnabled());
    EXPECT_FALSE(w.cancel->isEnabled());
    w.memo->Clear();
    Click(w.reverse);
    EXPECT_EQ(w.Lines(), QStringList({"Waiting for DNS...", "NOT FOUND, ERROR #10022"}));
    EXPECT_TRUE(w.reverse->isEnabled());

    // A name goes to the resolver and comes back later.
    w.memo->Clear();
    w.host->setText("localhost");
    // A name is resolved in the background. Right after the click Lookup and Reverse are off and
    // Cancel is on, until the answer arrives.
    Click(w.lookup);
    EXPECT_FALSE(w.lookup->isEnabled());
    EXPECT_FALSE(w.reverse->isEnabled());
    EXPECT_TRUE(w.cancel->isEnabled());
    // Only the address prefix and its two spaces are checked, because the rest depends on the
    // system's resolver.
    ASSERT_TRUE(PumpUntil([&] { return w.Lines().size() >= 2; }, 20000));
    EXPECT_EQ(w.Lines().at(1).left(11), "127.0.0.1  ");
    EXPECT_TRUE(w.lookup->isEnabled());
    EXPECT_FALSE(w.cancel->isEnabled());
    EXPECT_TRUE(dialogs.messages.isEmpty());
}

// The system-resolver buttons come back when a lookup ends, even when a
// server was specified meanwhile (the resolver does not use that field).
TEST(DnsWindow, ALookupThatEndsBringsBothButtonsBack) {
    test::ScriptedDialogs dialogs;
    DnsWindow w;
    // One round lets the lookup finish and one cancels it. Both must re-enable the resolver
    // buttons even though the box, checked meanwhile, would otherwise keep them off.
    for (bool cancelled : {false, true}) {
        w.memo->Clear();
        if (w.check->isChecked())
            Click(w.check);
        w.host->setText("localhost");
        Click(w.lookup);
        Click(w.check); // "Specify DNS server" while the lookup runs
        EXPECT_FALSE(w.lookup->isEnabled());
        if (cancelled)
            Click(w.cancel);
        else
            ASSERT_TRUE(PumpUntil([&] { return w.Lines().size() >= 2; }, 20000));
        EXPECT_TRUE(w.check->isChecked());
        EXPECT_TRUE(w.lookup->isEnabled()) << cancelled;
        EXPECT_TRUE(w.reverse->isEnabled()) << cancelled;
        EXPECT_FALSE(w.cancel->isEnabled());
    }
}

TEST(DnsWindow, CancelEndsTheLookupWith10004) {
    test::ScriptedDialogs dialogs;
    DnsWindow w;
    w.host->setText("localhost");
    Click(w.lookup);
    // The answer cannot arrive before the loop runs: Cancel comes first.
    Click(w.cancel);
    // Cancel writes its failure line at once, so the lookup ends with two lines and the buttons
    // return without pumping.
    EXPECT_EQ(w.Lines(), QStringList({"Waiting for DNS...", "NOT FOUND, ERROR #10004"}));
    EXPECT_TRUE(w.lookup->isEnabled());
    EXPECT_TRUE(w.reverse->isEnabled());
    EXPECT_FALSE(w.cancel->isEnabled());
    // The next lookup's answer is the only one that comes.
    Click(w.lookup);
    ASSERT_TRUE(PumpUntil([&] { return w.Lines().size() >= 4; }, 20000));
    // One more pump gives a late answer of the cancelled lookup a chance to appear. The line order
    // and the single NOT FOUND line show that none does.
    PumpMessages();
    EXPECT_EQ(w.Lines().mid(2, 1), QStringList({"Waiting for DNS..."}));
    EXPECT_TRUE(w.Lines().at(3).startsWith("127.0.0.1  ")) << w.Lines().join("|").toStdString();
    EXPECT_EQ(w.Lines().filter("NOT FOUND").size(), 1);
}

TEST(DnsWindow, RawQueriesPrintTheResponse) {
    test::ScriptedDialogs dialogs;
    DnsMsg reply;
    // A reply with three answers: two A records for the question's name, and one record built
    // field by field after a label c. The filters below count three Answer lines but only two
    // Address lines.
    reply.Header(1, 0x8580, 1, 3).Question("h.test", 1).A(kQName, 60, "10.0.0.1");
    reply.A(kQName, 60, "10.0.0.2");
    reply.Labels("c").Pointer(kQName).Fields(5, 60, 2).Pointer(kQName);
    DnsResponder peer({"udp", Hex(reply)});
    DnsWindow w;
    w.UseServer(peer.Port());
    w.host->setText("h.test");
    Click(w.a);
    ASSERT_TRUE(w.WaitFor(QString("Response dump (%1 bytes):").arg(reply.Size())));
    QStringList expected = {"Request ID         : 1"};
    // The memo must be the request line followed by the report DnsResponseLines makes from the
    // window's own query object. A change to the report format therefore shows up on both sides.
    expected += ToQt(DnsResponseLines(w.form->DnsQuery1(), 0));
    EXPECT_EQ(w.Lines(), expected);
    EXPECT_EQ(w.Lines().filter(QRegularExpression("^Answer #")).size(), 3);
    EXPECT_EQ(w.Lines().filter("  Address          : ").size(), 2);
    EXPECT_TRUE(w.a->isEnabled()) << "the raw query buttons stay enabled";

    // Save proposes the host as the file name.
    dialogs.fileAnswers.push_back(std::nullopt);
    Click(Find<QToolButton>(*w.form, "SaveBt"));
    EXPECT_EQ(dialogs.presets, QStringList({"h.test.txt"}));
    Click(Find<QToolButton>(*w.form, "SpeedButton1"));
    EXPECT_TRUE(w.Lines().isEmpty());

    // A second query: the next ID.
    Click(w.mx);
    ASSERT_TRUE(w.WaitFor("Request ID         : 2"));
}

TEST(DnsWindow, RawQueryFailures) {
    test::ScriptedDialogs dialogs;
    DnsWindow w;
    // A server that does not resolve: the socket's message, no request line.
    w.UseServer(53);
    w.server->setText("Default");
    w.host->setText("h.test");
    Click(w.a);
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_TRUE(dialogs.messages.at(0).contains("Default")) << dialogs.messages.at(0).toStdString();
    EXPECT_TRUE(w.Lines().isEmpty());

    // A name that cannot be queried.
    w.server->setText("127.0.0.1");
    w.host->setText("a..b");
    Click(w.mx);
    ASSERT_EQ(dialogs.messages.size(), 2);
    EXPECT_TRUE(dialogs.messages.at(1).contains("empty label"));
    EXPECT_TRUE(w.Lines().isEmpty());

    // A refused TCP connect.
    w.host->setText("h.test");
    // A TCP port with nothing listening, so the connect is refused. The protocol is switched on
    // the query object itself, not through a control.
    w.port->setText(QString::number(test::FreeTcpPort()));
    w.form->DnsQuery1().SetProto("tcp");
    Click(w.a);
    ASSERT_TRUE(w.WaitFor("Error #10061"));
    // The server that did not resolve had taken ID 1 already.
    EXPECT_EQ(w.Lines(), QStringList({"Request ID         : 2", "Error #10061"}));

    // A closed UDP port: its port unreachable ends the query at once.
    Click(Find<QToolButton>(*w.form, "SpeedButton1"));
    w.port->setText(QString::number(test::FreeUdpPort()));
    w.form->DnsQuery1().SetProto("udp");
    Click(w.a);
    ASSERT_TRUE(w.WaitFor("Error #10061"));
    EXPECT_EQ(w.Lines(), QStringList({"Request ID         : 3", "Error #10061"}));
}

// A truncated UDP answer is asked again over TCP; the window says so.
TEST(DnsWindow, TruncatedAnswerIsAskedAgainOverTcp) {
    test::ScriptedDialogs dialogs;
    DnsMsg cut, whole;
    // cut and whole answer the same question; cut differs in its flags word and holds one answer,
    // whole holds two. The window must print the retry line, then the report of the two-address
    // answer.
    cut.Header(1, 0x8780, 1, 1).Question("h.test", 1).A(kQName, 60, "10.0.0.1");
    whole.Header(1, 0x8580, 1, 2).Question("h.test", 1).A(kQName, 60, "10.0.0.1");
    whole.A(kQName, 60, "10.0.0.2");
    DnsResponder peer({"both", "--tcp", Hex(whole), Hex(cut)});
    DnsWindow w;
    w.UseServer(peer.Port());
    w.host->setText("h.test");
    Click(w.a);
    // Waiting on whole's size shows that the answer printed is the one fetched over TCP, not the
    // cut one.
    ASSERT_TRUE(w.WaitFor(QString("Response dump (%1 bytes):").arg(whole.Size())));
    QStringList expected = {"Request ID         : 1", "Truncated, retrying in TCP mode."};
    expected += ToQt(DnsResponseLines(w.form->DnsQuery1(), 0));
    EXPECT_EQ(w.Lines(), expected);
    EXPECT_EQ(w.Lines().filter("  Address          : ").size(), 2);
}

// Two DNS windows opened from the launcher: the list opened from the first
// writes into the first, not into the newest.
TEST(DnsWindow, TheListWritesIntoTheWindowThatOpenedIt) {
    test::ScriptedDialogs dialogs;
    app::TMainForm launcher;
    auto* dnsBt = launcher.findChild<QToolButton*>("DNSBt");
    ASSERT_NE(dnsBt, nullptr);
    EXPECT_TRUE(dnsBt->isEnabled());
    DnsWindow first(qobject_cast<TForm3*>(launcher.OpenTool("DNSBt")));
    DnsWindow second(qobject_cast<TForm3*>(launcher.OpenTool("DNSBt")));
    ASSERT_TRUE(first.form && second.form);
    // The launcher counts the newest window as current. The list must still write into first, the
    // window it was opened from.
    EXPECT_EQ(launcher.CurrentInstance("TForm3"), second.form.data());
    EXPECT_EQ(launcher.ToolWindows().Count(), 2);
    const QString secondServer = second.server->text();
    Click(first.list);
    QPointer<TForm21> list = first.form->DnsListWindow();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->windowTitle(), "DNS servers");
    EXPECT_FALSE(first.list->isEnabled()) << "one list per window";
    EXPECT_TRUE(second.list->isEnabled());

    QTreeWidget* tree = list->DNSList();
    // The row numbers used below depend on this fixed order of 136 rows, title rows among them.
    ASSERT_EQ(tree->topLevelItemCount(), 136);
    EXPECT_EQ(tree->headerItem()->text(0), "IP Address");
    EXPECT_EQ(tree->headerItem()->text(1), "Domain name");
    EXPECT_EQ(tree->headerItem()->text(2), "Description");
    EXPECT_EQ(tree->columnWidth(0), 105);
    EXPECT_EQ(tree->toolTip(), "Doubleclick to select");

    // Nothing selected, then a title row: nothing happens.
    list->DNSListDblClick();
    tree->setCurrentItem(tree->topLevelItem(0));
    list->DNSListDblClick();
    tree->setCurrentItem(tree->topLevelItem(14));
    EXPECT_EQ(tree->currentItem()->text(0), "- Secondary Servers");
    list->DNSListDblClick();
    Settle();
    ASSERT_NE(list, nullptr) << "a title row is not a server";
    EXPECT_FALSE(first.check->isChecked());

    QTreeWidgetItem* row = tree->topLevelItem(20);
    tree->setCurrentItem(row);
    const QString picked = row->text(0);
    list->DNSListDblClick();
    Settle();
    EXPECT_EQ(list, nullptr) << "a pick closes the list";
    // A pick works like checking the box by hand: the server field is on and filled, the resolver
    // buttons are off, and the list button is free again.
    EXPECT_TRUE(first.check->isChecked());
    EXPECT_TRUE(first.server->isEnabled());
    EXPECT_EQ(qordex::test::Caption(first.server), picked);
    EXPECT_FALSE(first.lookup->isEnabled());
    EXPECT_FALSE(first.reverse->isEnabled());
    EXPECT_TRUE(first.list->isEnabled());
    EXPECT_FALSE(second.check->isChecked());
    EXPECT_EQ(qordex::test::Caption(second.server), secondServer);
}

TEST(DnsWindow, EnterPicksAndClosingReleasesTheButton) {
    test::ScriptedDialogs dialogs;
    DnsWindow w;
    Click(w.list);
    QPointer<TForm21> list = w.form->DnsListWindow();
    ASSERT_NE(list, nullptr);
    list->close();
    Settle();
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(w.list->isEnabled()) << "closed by the user";

    Click(w.list);
    list = w.form->DnsListWindow();
    QTreeWidget* tree = list->DNSList();
    tree->setFocus();
    tree->setCurrentItem(tree->topLevelItem(1));
    // Return on the current row picks it like a double-click.
    QTest::keyClick(tree, Qt::Key_Return);
    Settle();
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(qordex::test::Caption(w.server), "198.41.0.4");
    EXPECT_TRUE(w.check->isChecked());

    // Closing the DNS window closes its list.
    Click(w.list);
    list = w.form->DnsListWindow();
    ASSERT_NE(list, nullptr);
    w.form->close();
    Settle();
    EXPECT_EQ(list, nullptr);
}

