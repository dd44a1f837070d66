// The FTP client window as a person drives it: its controls, buttons run
// against pyftpdlib and the scripted server, the listing window, the log
// limit, and QUIT when the window closes.

#include "ftp/FtpTestSupport.h"
#include "ftp/ui/DirUnit.h"
#include "ftp/ui/FtpCUnit.h"
#include "platform/MessageLoop.h"
#include "shell/Memo.h"
#include "shell/ProgressStrip.h"
#include "support/FtpPeers.h"
#include "support/Palettes.h"
#include "support/ScriptedDialogs.h"
#include "support/Widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPalette>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace qordex;
using namespace qordex::ftp;
using qordex::test::FtpScript;
using qordex::test::ScriptedFtpServer;

namespace {

// Each test gets a fresh, shown TForm7. form is a QPointer so it turns null when the window
// deletes itself, and TearDown's delete of a null pointer then does nothing.
class FtpWindow : public ::testing::Test {
protected:
    void SetUp() override {
        form = new TForm7;
        form->show();
        memo = form->findChild<shell::TMemo*>("DisplayMemo");
        // Every log check reads this memo, so a window without a DisplayMemo child stops the test
        // here.
        ASSERT_TRUE(memo);
    }
    void TearDown() override { delete form.data(); }
    QLineEdit* Edit(const char* name) { return form->findChild<QLineEdit*>(name); }
    QCheckBox* Check(const char* name) { return form->findChild<QCheckBox*>(name); }
    // The ASSERT returns only from this helper, so the calling test goes on after a missing
    // button; the streamed name says which one was missing.
    void Click(const char* name) {
        auto* b = form->findChild<QPushButton*>(name);
        ASSERT_TRUE(b) << name;
        b->click();
    }
    // Polls the memo's current lines until one contains text or timeoutMs passes. Callers pass 0
    // when a line must not appear, so they do not wait the full timeout for it.
    bool LogHas(const QString& text, int timeoutMs = 15000) {
        return PumpUntil(
            [&] {
                for (const QString& l : memo->Lines())
                    if (l.contains(text))
                        return true;
                return false;
            },
            timeoutMs);
    }
    // Points the connection edits at the loopback address; user and password default to empty.
    void Target(int port, const char* user = "", const char* pass = "") {
        Edit("HostNameEdit")->setText("127.0.0.1");
        Edit("PortEdit")->setText(QString::number(port));
        Edit("UserNameEdit")->setText(user);
        Edit("PassWordEdit")->setText(pass);
    }
    QPointer<TForm7> form;
    shell::TMemo* memo = nullptr;
};

// Width and height are lower bounds only. Every check box and button is found by object name, so
// renaming a control breaks these lookups.
TEST_F(FtpWindow, ControlsCaptionsAndDefaults) {
    EXPECT_EQ(form->windowTitle(), "FTP client");
    EXPECT_GE(form->width(), 744);
    EXPECT_GE(form->height(), 424);
    EXPECT_EQ(qordex::test::Caption(Edit("PortEdit")), "21");
    const std::pair<const char*, bool> checks[] = {{"cbBinary", true},
                                                   {"cbDisplay", false},
                                                   {"PassiveCheckBox", true},
                                                   {"SyncCheckBox", false},
                                                   {"NoAutoResumeAtCheckBox", false},
                                                   {"FtpCheck", false},
                                                   {"PAuthCheck", false}};
    for (const auto& [name, on] : checks) {
        ASSERT_TRUE(Check(name)) << name;
        EXPECT_EQ(Check(name)->isChecked(), on) << name;
    }
    const std::pair<const char*, const char*> buttons[] = {
        {"ConnectAsyncButton", "Connect"},     {"DirAsyncButton", "Directory List"},
        {"LsAsyncButton", "File List"},        {"CDupAsyncButton", "Dir Up"},
        {"RestGetAsyncButton", "Restart Get"}, {"AbortAsyncButton", "Abort"},
        {"ReceiveAsyncButton", "Receive"},     {"DoQuoteAsyncButton", "Do Quote"},
        {"FileSizeAsyncButton", "File Size"},  {"RmdirAsyncButton", "Remove Dir"},
    };
    for (const auto& [name, caption] : buttons) {
        auto* b = form->findChild<QPushButton*>(name);
        ASSERT_TRUE(b) << name;
        EXPECT_EQ(qordex::test::Caption(b), caption);
    }
    // The two groups' buttons, and the Cancel beside the progress bar.
    EXPECT_EQ(form->findChildren<QPushButton*>().size(), 24 + 14 + 1);
    EXPECT_NE(form->findChild<QPushButton*>("TransferProgressCancelBt"), nullptr);
    QStringList groups;
    for (auto* g : form->findChildren<QGroupBox*>())
        groups << g->title();
    EXPECT_TRUE(groups.contains("Synchorous mode")) << groups.join(",").toStdString();
    EXPECT_TRUE(groups.contains("Asynchronous mode"));
    auto* combo = form->findChild<QComboBox*>("ProxyCombo");
    ASSERT_TRUE(combo);
    EXPECT_EQ(combo->currentText(), "FTP Proxy");
    EXPECT_EQ(combo->count(), 4);
    auto* panel = form->findChild<QWidget*>("ProxyPanel");
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->isVisible());
    form->findChild<QToolButton*>("ProxyBt")->click();
    EXPECT_TRUE(panel->isVisible());
    // The listing work file lives in a folder of the window's own.
    EXPECT_EQ(form->ListingFile().rfind("/tmp/FTPTEMP.TXT"), std::string::npos);
    EXPECT_NE(form->ListingFile().find("FTPTEMP.TXT"), std::string::npos);
}

// Each pass switches the palette and the proxy panel's visibility and writes a log line before the
// memo's text and base colours are compared.
TEST_F(FtpWindow, TheLogReadsInLightAndDarkPalettes) {
    auto* panel = form->findChild<QWidget*>("ProxyPanel");
    for (bool dark : {false, true}) {
        form->setPalette(dark ? test::DarkPalette() : QApplication::style()->standardPalette());
        panel->setVisible(dark);
        form->Log("220 ready");
        // The log's text stands out from its background in both palettes.
        EXPECT_NE(memo->palette().color(QPalette::Text), memo->palette().color(QPalette::Base));
    }
}

// After each of 500 lines the memo holds at most 201, and its last line is the newest, so the
// oldest lines are the ones dropped.
TEST_F(FtpWindow, TheLogKeepsAtMost201Lines) {
    for (int i = 0; i < 500; ++i) {
        form->Log(QString::number(i));
        ASSERT_LE(memo->Lines().size(), 201) << i;
    }
    EXPECT_EQ(memo->Lines().last(), "499");
}

// Runs the asynchronous buttons against a pyftpdlib peer that serves a temporary folder with two
// small files to user win. The test is skipped when that peer cannot start. Each button's end is
// recognised by the "Request N Done." line it logs.
TEST_F(FtpWindow, ButtonsAgainstPyftpdlibAndTheListingWindow) {
    QTemporaryDir served;
    ::chmod(served.path().toLocal8Bit().constData(), 0755);
    std::ofstream(served.filePath("one.txt").toStdString()) << "1\n";
    std::ofstream(served.filePath("two.txt").toStdString()) << "22\n";
    qordex::test::PyftpdPeer peer(served.path().toStdString(), "win", "pw");
    if (!peer.Available())
        GTEST_SKIP() << peer.SkipReason();
    Target(peer.Port(), "win", "pw");

    Click("ConnectAsyncButton");
    ASSERT_TRUE(LogHas("Request 5 Done."));
    EXPECT_TRUE(LogHas("Session Connected, error = 0"));
    EXPECT_EQ(qordex::test::Caption(form->findChild<QLabel*>("StateLabel")), "1");

    Click("LsAsyncButton");
    ASSERT_TRUE(LogHas("Request 8 Done."));
    // The listing window appears after the request ends, so the test pumps until DirectoryForm is
    // set. The names are sorted because the server's order is not fixed.
    ASSERT_TRUE(PumpUntil([&] { return form->DirectoryForm() != nullptr; }, 5000));
    QStringList names;
    for (int i = 0; i < form->DirectoryForm()->List()->count(); ++i)
        names << qordex::test::Caption(form->DirectoryForm()->List()->item(i));
    names.sort();
    EXPECT_EQ(names, (QStringList{"one.txt", "two.txt"}));
    EXPECT_EQ(form->DirectoryForm()->windowTitle(), "Directory list");

    // "Display Data" shows the listing in the log and stores nothing.
    Check("cbDisplay")->setChecked(true);
    Click("DirAsyncButton");
    ASSERT_TRUE(LogHas("Request 7 Done."));
    EXPECT_EQ(form->DirectoryForm()->List()->count(), 0);

    // SIZE counts in the current type: pyftpdlib answers it in binary only.
    Click("TypeSetAsyncButton");
    ASSERT_TRUE(LogHas("Request 37 Done."));
    Edit("HostFileEdit")->setText("two.txt");
    Click("SizeAsyncButton");
    // "22\n" is three bytes, hence the 3 in the expected line.
    EXPECT_TRUE(LogHas("File size is 3 bytes"));

    // A download moves the progress bar, which ends at what arrived.
    QTemporaryDir local;
    Edit("LocalFileEdit")->setText(local.filePath("two.txt"));
    auto* progress = form->findChild<shell::TProgressStrip*>("TransferProgress");
    ASSERT_NE(progress, nullptr);
    Click("GetAsyncButton");
    // The listing before it ended the bar too: wait for this transfer's end.
    ASSERT_TRUE(PumpUntil(
        [&] {
            return progress->Progress().Done() == 3 &&
                   progress->Label()->text().startsWith("Done");
        },
        10000))
        << progress->Label()->text().toStdString();
    // Once finished, the count stands at the 3 bytes received, the bar at 100, and the cancel
    // button is disabled.
    EXPECT_EQ(progress->Progress().Done(), 3);
    EXPECT_EQ(progress->Bar()->value(), 100);
    EXPECT_FALSE(progress->CancelButton()->isEnabled());
    Edit("LocalFileEdit")->clear();

    // From here the Sync box is on, and each command is reported as "Command Success" or "Command
    // Failure". Deleting a name the server lacks gives the failure.
    Check("SyncCheckBox")->setChecked(true);
    Click("PwdAsyncButton");
    EXPECT_TRUE(LogHas("Directory is \"/\""));
    EXPECT_TRUE(LogHas("Command Success"));
    Edit("HostFileEdit")->setText("missing");
    Click("DeleAsyncButton");
    EXPECT_TRUE(LogHas("Command Failure"));

    // Closing the listing window clears the tool's flag; the next listing opens a new one.
    form->DirectoryForm()->close();
    EXPECT_TRUE(PumpUntil([&] { return form->DirectoryForm() == nullptr; }, 5000));
}

// "12x" is not a whole number, so the click raises exactly one message and no command is started.
// The 0 timeout reads the log once instead of waiting for a line that must not come.
TEST_F(FtpWindow, ABadResumeOffsetSendsNothing) {
    qordex::test::ScriptedDialogs dialogs;
    Edit("ResumeAtEdit")->setText("12x");
    Click("RestartGetAsyncButton");
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_EQ(dialogs.messages[0], "'12x' is not a valid integer value");
    EXPECT_FALSE(LogHas("Executing Requested Command", 0));
}

// No session is open, so each button that needs one is refused with a message. Each click still
// first copies its own settings into the client: Restart Get its options, Type Set the binary box.
TEST_F(FtpWindow, CopiesWhatEachButtonNames) {
    qordex::test::ScriptedDialogs dialogs; // refusals: nothing is connected
    TFtpClient& c = form->FtpClient1();
    // "Restart Get" sets the options anew: line feeds alone no longer end replies.
    Edit("ResumeAtEdit")->setText("0");
    Check("NoAutoResumeAtCheckBox")->setChecked(true);
    Click("RestGetAsyncButton");
    EXPECT_EQ(c.Options(), TFtpOptions(ftpNoAutoResumeAt));
    // "Get" leaves the type alone.
    Check("cbBinary")->setChecked(false);
    Click("GetAsyncButton");
    EXPECT_TRUE(c.Binary());
    Click("TypeSetAsyncButton");
    EXPECT_FALSE(c.Binary());
    // Three clicks give three refusal messages.
    EXPECT_EQ(dialogs.messages.size(), 3); // each was refused with a message
}

// The scripted server accepts the login, answers QUIT with 221 and then waits for the connection
// to end. The transcript is read only after the window has gone.
TEST_F(FtpWindow, ClosingWhileConnectedSendsQuit) {
    FtpScript s;
    s.Login().Reply("QUIT", "221 bye").WaitEof();
    ScriptedFtpServer srv(s);
    Target(std::stoi(srv.Port()), "anonymous", "guest");
    Click("ConnectAsyncButton");
    ASSERT_TRUE(LogHas("Request 5 Done."));
    form->close(); // frees the window
    EXPECT_TRUE(PumpUntil([&] { return form.isNull(); }, 5000));
    const auto t = srv.Transcript();
    ASSERT_GE(t.size(), 2u);
    // The entry before the last is read, so QUIT must be the client's final line, with one
    // transcript entry after it.
    EXPECT_EQ(t[t.size() - 2], "C: QUIT");
}

} // namespace
