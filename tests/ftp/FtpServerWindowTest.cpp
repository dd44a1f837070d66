// The FTP server window, driven through its controls under a dark palette,
// with a real client (Python's ftplib) run while the window's loop turns.

#include "ftp/ui/FtpSUnit.h"
#include "ftp/FtpServerTool.h"
#include "platform/DataFolder.h"
#include "platform/MessageLoop.h"
#include "shell/Memo.h"
#include "support/Process.h"
#include "support/TestData.h"
#include "support/Widgets.h"

#include <QApplication>
#include <QImage>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace qordex;
using namespace qordex::ftp;
using qordex::test::Find;

namespace {

// Runs a Python ftplib script against the window's server while pumping
// the window's loop; returns what the script printed.
std::string Client(int port, const std::string& body) {
    // The script connects with a 60-second timeout to the port given as its first argument, then
    // runs body; what it prints becomes the return value.
    const std::string script = "import ftplib, io, sys\n"
                               "f = ftplib.FTP()\n"
                               "f.connect('127.0.0.1', int(sys.argv[1]), timeout=60)\n" +
                               body;
    test::Background p({"/usr/bin/python3", "-c", script, std::to_string(port)});
    // The server runs on the window's loop, so it answers only while this pumps; the script gets
    // up to 120 seconds.
    PumpUntil([&] { return !p.Running(); }, 120000);
    p.Wait(1000);
    return p.Output();
}

TEST(FtpServerWindow, ServesWithItsBoxesAndLogs) {
    QTemporaryDir dir;
    test::WriteFile(dir.filePath("a.txt").toStdString(), "hello\n");
    QDir(dir.path()).mkdir(QStringLiteral("sub"));
    auto* form = new TForm8;
    form->show();
    auto* memo = Find<shell::TMemo>(form, "InfoMemo");
    auto* start = Find<QPushButton>(form, "StartBt");
    auto* port = Find<QLineEdit>(form, "PortEdit");
    auto* address = Find<QLineEdit>(form, "AddressEdit");
    auto* sharing = Find<QLineEdit>(form, "SharingEdit");
    auto* getCheck = Find<QCheckBox>(form, "GetCheck");
    auto* count = Find<QLabel>(form, "ClientCountLabel");
    EXPECT_EQ(qordex::test::Caption(Find<QLineEdit>(form, "UserEdit")), "qordex");
    EXPECT_EQ(qordex::test::Caption(Find<QLineEdit>(form, "PassEdit")), "tewlim");
    // The default sharing caption names a drive path; SharedFolderFor maps it to the ftp folder
    // under the user data folder, which the label shows.
    EXPECT_EQ(qordex::test::Caption(sharing), "c:\\");
    // The old default names a folder of another system: the one it serves is shown.
    auto* served = Find<QLabel>(form, "SharingPathLabel");
    EXPECT_TRUE(served->isVisible());
    EXPECT_EQ(served->text().toStdString(), "= " + SharedFolderFor("c:\\"));
    EXPECT_EQ(SharedFolderFor("c:\\"), UserDataFolder() + "ftp");
    // The label follows each text change: a real folder hides it and setting the default back
    // shows it again.
    sharing->setText(dir.path());
    EXPECT_FALSE(served->isVisible()) << "a real folder needs no note";
    sharing->setText("c:\\");
    EXPECT_TRUE(served->isVisible());
    EXPECT_EQ(qordex::test::Caption(port), "21");
    for (auto [name, on] : {std::pair{"GetCheck", true}, {"PutCheck", true}, {"RenameCheck", true},
                            {"DeleCheck", false}, {"ChangeDirCheck", false},
                            {"MakeDirCheck", false}, {"RemDirCheck", false}, {"OverwriteCheck", false}})
        EXPECT_EQ(Find<QCheckBox>(form, name)->isChecked(), on) << name;
    for (auto [name, text] : {std::pair{"LoginTimeoutEdit", "60"}, {"IdleTimeoutEdit", "300"},
                              {"DataTimeoutEdit", "60"}, {"PerAddressEdit", "10"}})
        EXPECT_EQ(qordex::test::Caption(Find<QLineEdit>(form, name)), text) << name;

    // A limit that is no number keeps the server stopped, and says why.
    auto* idle = Find<QLineEdit>(form, "IdleTimeoutEdit");
    idle->setText("soon");
    QTest::mouseClick(start, Qt::LeftButton);
    // StartTag stays 0 while stopped and becomes 1 once the server runs.
    EXPECT_EQ(form->StartTag(), 0);
    EXPECT_TRUE(memo->toPlainText().contains("Idle timeout must be a whole number"));
    idle->setText("300");

    // A port that cannot be had: the reason is logged and Start works again.
    test::Background blocker({"/usr/bin/python3", "-c",
                              "import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\n"
                              "s.listen()\nprint(s.getsockname()[1], flush=True)\ntime.sleep(120)"});
    const int busy = blocker.FirstLineNumber();
    ASSERT_GT(busy, 0);
    address->setText("127.0.0.1");
    port->setText(QString::number(busy));
    QTest::mouseClick(start, Qt::LeftButton);
    // After the failed start the button is enabled and reads Start again, so the user can retry at
    // once.
    EXPECT_TRUE(start->isEnabled());
    EXPECT_EQ(qordex::test::Caption(start), "Start");
    EXPECT_EQ(form->StartTag(), 0);

    const int free = test::FreeTcpPort();
    port->setText(QString::number(free));
    sharing->setText(dir.path());
    QTest::mouseClick(start, Qt::LeftButton);
    // Starting completes through the loop, so it is awaited by pumping; the port field is then
    // locked.
    ASSERT_TRUE(PumpUntil([&] { return form->StartTag() == 1; }, 10000));
    EXPECT_EQ(qordex::test::Caption(start), "Stop");
    EXPECT_FALSE(port->isEnabled());

    // Logs in with the default user and password captions checked at the top.
    std::string out = Client(free, "f.login('qordex', 'tewlim')\n"
                                   "print(f.pwd())\n"
                                   "b = io.BytesIO(); f.retrbinary('RETR a.txt', b.write); print(b.getvalue())\n"
                                   "f.cwd('sub'); print(f.pwd())\n"
                                   "f.quit()\n");
    // Whoever may get files may change folders.
    EXPECT_EQ(out, "/\nb'hello\\n'\n/sub/\n");

    // Boxes are read at each command.
    getCheck->setChecked(false);
    out = Client(free, "f.login('qordex', 'tewlim')\n"
                       "try: f.retrbinary('RETR a.txt', print)\nexcept ftplib.error_perm as e: print(e)\n"
                       "try: f.cwd('sub')\nexcept ftplib.error_perm as e: print(e)\n"
                       "try: f.login('qordex', 'wrong')\nexcept ftplib.error_perm as e: print(e)\n");
    // With Get off, RETR gets 500 and CWD is refused as well; a wrong password on the same
    // connection then gets 530.
    EXPECT_EQ(out, "500 Cannot RETR.\n501 CWD failed. No permission\n530 Login incorrect.\n");
    // Waits until both clients have gone, so their disconnect lines are in the log read next.
    ASSERT_TRUE(PumpUntil([&] { return qordex::test::Caption(count) == "0"; }, 10000));

    const QString log = memo->toPlainText();
    EXPECT_TRUE(log.contains("Server started"));
    EXPECT_TRUE(log.contains(" 127.0.0.1 connected"));
    EXPECT_TRUE(log.contains("< 127.0.0.1 USER qordex"));
    EXPECT_TRUE(log.contains("< 127.0.0.1 PASS ****"));
    EXPECT_FALSE(log.contains("tewlim"));
    EXPECT_TRUE(log.contains(" 127.0.0.1 Login failed for user 'qordex'"));
    EXPECT_TRUE(log.contains("> 127.0.0.1 230 User qordex logged in."));
    EXPECT_TRUE(log.contains(" 127.0.0.1 User 'qordex' is authenticated"));
    // One line per successful login, one from each Client run; the wrong password adds none.
    EXPECT_EQ(log.count("is authenticated"), 2); // not for the refused login
    EXPECT_TRUE(log.contains(" 127.0.0.1 disconnected"));

    Find<QPushButton>(form, "ListCliBt")->click();
    // With no clients left, the list button logs only that there are none.
    EXPECT_TRUE(memo->toPlainText().endsWith("No clients"));

    // The same button now stops the server, after which the port field unlocks again.
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return form->StartTag() == 0; }, 10000));
    EXPECT_TRUE(memo->toPlainText().endsWith("Server closed."));
    EXPECT_TRUE(port->isEnabled());
    delete form;
}

} // namespace
