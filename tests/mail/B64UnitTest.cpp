/*
 * Drives the encoder/decoder window TForm22 through real mouse clicks, with file dialogs and
 * message boxes answered from ScriptedDialogs queues that also record what was shown. The radio
 * buttons set Mode to 0 for UUencode, 1 for Base64 and 2 for Quoted. Encode and Decode read the
 * input file or the viewer and write the output file or the viewer, as the two check boxes choose.
 * The tests cover captions and layout, and the opener button being disabled while the window
 * lives. They also cover asking before an existing output is replaced, errors that leave files and
 * viewer untouched, and Latin-1 or UTF-8 bytes surviving a trip through the viewer.
 */
#include "mail/ui/B64Unit.h"
#include "mail/UUEnc.h"
#include "support/ScriptedDialogs.h"
#include "support/Widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace qordex;
using qordex::mail::TForm22;

namespace {

// A file that cannot be opened reads as "<missing>", so a test expecting any content, even empty,
// fails rather than passing on a file that was never written.
QByteArray ReadFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

// Truncates any existing file. The ASSERT ends only this helper, not the calling test.
void WriteFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Each test gets its own temporary folder, dialog queues and shown window. w is a QPointer because
// the window deletes itself once it is closed and deferred deletions run.
class EncoderWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        w = new TForm22(nullptr);
        w->show();
    }
    // Closing and then flushing deferred deletes destroys the window before the fixture's folder
    // and dialog queues are destroyed.
    void TearDown() override {
        if (w)
            w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // EXPECT rather than ASSERT names the missing control yet lets the test go on, with a null
    // child returned.
    template<class T> T* Get(const char* name) {
        T* child = w->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    // A real mouse click, so check boxes and radio buttons toggle and signal as they would for a
    // user.
    void Click(const char* name) { QTest::mouseClick(Get<QAbstractButton>(name), Qt::LeftButton); }
    QString Path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    QString Viewer() { return Get<QPlainTextEdit>("Memo1")->toPlainText(); }

    QTemporaryDir dir;
    test::ScriptedDialogs dialogs;
    QPointer<TForm22> w;
};

} // namespace

// Mode follows the chosen radio: 1 for Base64 at start, then 0 and 2 after the other two are
// clicked.
TEST_F(EncoderWindow, StartsWithItsCaptionsAndDefaults) {
    EXPECT_EQ(w->windowTitle(), "Encoder / Decoder");
    EXPECT_EQ(w->objectName(), "TForm22");
    // Drawn at 644 x 434; it may grow when its controls need more room.
    EXPECT_EQ(w->size(), QSize(644, 434));
    EXPECT_NE(w->minimumSize(), w->maximumSize());
    EXPECT_TRUE(Get<QRadioButton>("Base64Radio")->isChecked());
    EXPECT_EQ(w->Mode(), 1);
    const struct {
        const char* name;
        const char* caption;
    } captions[] = {
        {"Base64Radio", "Base64"}, {"UUencodeRadio", "UUencode"}, {"QuotedRadio", "Quoted"},
        {"EncodeBt", "Encode"},    {"DecodeBt", "Decode"},        {"FromBox", "from viewer"},
        {"ToBox", "to viewer"},
    };
    for (const auto& c : captions)
        EXPECT_EQ(qordex::test::Caption(Get<QAbstractButton>(c.name)), c.caption);
    const struct {
        const char* name;
        const char* hint;
    } hints[] = {
        {"InputBt", "Open input file"}, {"OutputBt", "Specify output file"},
        {"LoadBt", "Load from file"},   {"SaveBt", "Save to file"},
        {"ClearBt", "Clear"},
    };
    for (const auto& h : hints)
        EXPECT_EQ(Get<QToolButton>(h.name)->toolTip(), h.hint);
    EXPECT_FALSE(Get<QCheckBox>("FromBox")->isChecked());
    EXPECT_FALSE(Get<QCheckBox>("ToBox")->isChecked());
    EXPECT_TRUE(qordex::test::Caption(Get<QLineEdit>("InputEdit")).isEmpty());
    // The viewer fills the lower part of the window (290 of 434 pixels or more).
    const QRect viewer = Get<QPlainTextEdit>("Memo1")->geometry();
    EXPECT_GE(viewer.height(), 290);
    // Equal widths and a bottom edge at height minus 1 mean the viewer spans the full width and
    // reaches the window's lower edge.
    EXPECT_EQ(viewer.width(), w->width());
    EXPECT_EQ(viewer.bottom(), w->height() - 1);

    Click("UUencodeRadio");
    EXPECT_EQ(w->Mode(), 0);
    Click("QuotedRadio");
    EXPECT_EQ(w->Mode(), 2);
}

// Only the close box is wanted in the title bar. The label captions are sorted so their order
// among the children does not matter.
TEST_F(EncoderWindow, HasACloseBoxLabelsAndAFixedPitchViewer) {
    EXPECT_EQ(w->pos(), QPoint(252, 112));
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    QStringList labels;
    for (const QLabel* label : w->findChildren<QLabel*>())
        labels << qordex::test::Caption(label);
    labels.sort();
    EXPECT_EQ(labels, (QStringList{"Input file", "Output file", "Viewer"}));
    const auto* memo = Get<QPlainTextEdit>("Memo1");
    EXPECT_EQ(memo->font().family(), "Courier New");
    EXPECT_EQ(memo->font().pixelSize(), 13);
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // bottom()+1 equal to 434, the drawn height, again puts the viewer against the lower edge.
    EXPECT_EQ(memo->geometry().bottom() + 1, 434);
    EXPECT_TRUE(qordex::test::Caption(Get<QLineEdit>("OutputEdit")).isEmpty());
}

// Bt hands the window the button that opened it, which is disabled at once and enabled again when
// the window closes. The close also deletes the window once deferred deletions run.
TEST(EncoderWindowOpener, ButtonIsDisabledWhileTheWindowIsOpen) {
    QPushButton b64(QStringLiteral("B64/UU Encoder/Decoder"));
    QPointer<TForm22> w = new TForm22(nullptr);
    w->Bt(&b64, false);
    EXPECT_FALSE(b64.isEnabled());
    w->show();
    w->close();
    EXPECT_TRUE(b64.isEnabled());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(w.isNull());

    // The opener's button may go first; closing afterwards is harmless.
    auto* gone = new QPushButton;
    QPointer<TForm22> w2 = new TForm22(nullptr);
    w2->Bt(gone, false);
    // The button is deleted while the window still refers to it. The test only requires that the
    // later close goes through and that the window is deleted.
    delete gone;
    w2->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(w2.isNull());
}

// Checking FromBox clears and disables the input name and its browse button, while the output name
// keeps its text. Unchecking enables them again but does not bring back the cleared name. ToBox
// does the same on the output side.
TEST_F(EncoderWindow, ViewerBoxesDisableTheFileNames) {
    Get<QLineEdit>("InputEdit")->setText("in.txt");
    Get<QLineEdit>("OutputEdit")->setText("out.txt");
    Click("FromBox");
    EXPECT_TRUE(qordex::test::Caption(Get<QLineEdit>("InputEdit")).isEmpty());
    EXPECT_FALSE(Get<QLineEdit>("InputEdit")->isEnabled());
    EXPECT_FALSE(Get<QToolButton>("InputBt")->isEnabled());
    EXPECT_EQ(qordex::test::Caption(Get<QLineEdit>("OutputEdit")), "out.txt");
    Click("FromBox");
    EXPECT_TRUE(Get<QLineEdit>("InputEdit")->isEnabled());
    EXPECT_TRUE(Get<QToolButton>("InputBt")->isEnabled());
    EXPECT_TRUE(qordex::test::Caption(Get<QLineEdit>("InputEdit")).isEmpty());

    Click("ToBox");
    EXPECT_TRUE(qordex::test::Caption(Get<QLineEdit>("OutputEdit")).isEmpty());
    EXPECT_FALSE(Get<QLineEdit>("OutputEdit")->isEnabled());
    EXPECT_FALSE(Get<QToolButton>("OutputBt")->isEnabled());
    Click("ToBox");
    EXPECT_TRUE(Get<QLineEdit>("OutputEdit")->isEnabled());
}

// fileAnswers is used in click order: the input and output dialogs each take one path, and the
// nullopt cancels the load dialog. startFilters records the filter each dialog opened with, empty
// for the load dialog.
TEST_F(EncoderWindow, EncodesAndDecodesFilesChosenInTheDialogs) {
    WriteFile(Path("in.bin"), "abc");
    dialogs.fileAnswers = {Path("in.bin"), Path("out.txt")};
    Click("InputBt");
    Click("OutputBt");
    // The file dialog of both opens on its last entry, "All (*.*)"; the
    // viewer's load dialog on its first.
    dialogs.fileAnswers.push_back(std::nullopt);
    Click("LoadBt");
    EXPECT_EQ(dialogs.startFilters, (QStringList{"All (*.*)", "All (*.*)", ""}));
    EXPECT_EQ(qordex::test::Caption(Get<QLineEdit>("InputEdit")), Path("in.bin"));
    EXPECT_EQ(qordex::test::Caption(Get<QLineEdit>("OutputEdit")), Path("out.txt"));
    Click("EncodeBt");
    // The Base64 line ends in CR LF, and a run without problems raises no message.
    EXPECT_EQ(ReadFile(Path("out.txt")), "YWJj\r\n");
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join("|").toStdString();

    // After switching to UUencode, the result is decoded into a new file to show that the UU round
    // trip returns the original three bytes.
    Click("UUencodeRadio");
    Get<QLineEdit>("OutputEdit")->setText(Path("out.uu"));
    Click("EncodeBt");
    EXPECT_EQ(ReadFile(Path("out.uu")), "#86)C\r\n");
    Get<QLineEdit>("InputEdit")->setText(Path("out.uu"));
    Get<QLineEdit>("OutputEdit")->setText(Path("back.bin"));
    Click("DecodeBt");
    EXPECT_EQ(ReadFile(Path("back.bin")), "abc");
}

// out.txt already exists, so Encode asks first, and the message names the file. No leaves it
// untouched. Yes writes the quoted-printable text, in which the space and the equals sign become
// escapes.
TEST_F(EncoderWindow, AsksBeforeReplacingAnExistingOutputFile) {
    WriteFile(Path("in.bin"), "x y=z");
    WriteFile(Path("out.txt"), "precious");
    Click("QuotedRadio");
    Get<QLineEdit>("InputEdit")->setText(Path("in.bin"));
    Get<QLineEdit>("OutputEdit")->setText(Path("out.txt"));

    dialogs.messageAnswers = {QMessageBox::No};
    Click("EncodeBt");
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_TRUE(dialogs.messages[0].contains(Path("out.txt")));
    EXPECT_EQ(ReadFile(Path("out.txt")), "precious");

    dialogs.messageAnswers = {QMessageBox::Yes};
    Click("EncodeBt");
    EXPECT_EQ(dialogs.messages.size(), 2);
    EXPECT_EQ(ReadFile(Path("out.txt")), "x=20y=3Dz=\r\n");

    // An empty source replaces the file by an empty one.
    WriteFile(Path("empty.bin"), "");
    Get<QLineEdit>("InputEdit")->setText(Path("empty.bin"));
    dialogs.messageAnswers = {QMessageBox::Yes};
    Click("EncodeBt");
    // "" rather than "<missing>" shows the file was replaced by an empty one, not deleted.
    EXPECT_EQ(ReadFile(Path("out.txt")), "");
}

// A file picked in the save dialog counts as consent to replace it for the next run only; the run
// after that asks again. A name typed into the edit after the dialog is asked about.
TEST_F(EncoderWindow, AnOutputChosenInTheSaveDialogIsNotAskedAboutTwice) {
    WriteFile(Path("in.bin"), "abc");
    WriteFile(Path("out.txt"), "precious");
    Get<QLineEdit>("InputEdit")->setText(Path("in.bin"));
    // The save dialog asked about replacing it when it was chosen.
    dialogs.fileAnswers = {Path("out.txt")};
    Click("OutputBt");
    Click("EncodeBt");
    EXPECT_TRUE(dialogs.messages.isEmpty()) << dialogs.messages.join("|").toStdString();
    EXPECT_EQ(ReadFile(Path("out.txt")), "YWJj\r\n");
    // The next run replaces what the last one wrote: that is asked again.
    dialogs.messageAnswers = {QMessageBox::No};
    Click("EncodeBt");
    EXPECT_EQ(dialogs.messages.size(), 1);

    // A name typed after the dialog is asked about.
    WriteFile(Path("other.txt"), "keep");
    dialogs.fileAnswers = {Path("out.txt")};
    Click("OutputBt");
    Get<QLineEdit>("OutputEdit")->setText(Path("other.txt"));
    dialogs.messageAnswers = {QMessageBox::No};
    Click("EncodeBt");
    EXPECT_EQ(dialogs.messages.size(), 2);
    EXPECT_EQ(ReadFile(Path("other.txt")), "keep");
}

// Encode with no names and Decode with only an input name return quietly: no message, and no file
// created in the folder.
TEST_F(EncoderWindow, MissingNamesDoNothingAndErrorsAreReported) {
    Click("EncodeBt");
    Get<QLineEdit>("InputEdit")->setText(Path("in.bin"));
    Click("DecodeBt");
    EXPECT_TRUE(dialogs.messages.isEmpty());
    EXPECT_TRUE(QDir(dir.path()).isEmpty());

    Get<QPlainTextEdit>("Memo1")->setPlainText("as it was");
    // With ToBox on, a missing input gives "Cannot open file", and the viewer keeps its old text.
    Get<QLineEdit>("InputEdit")->setText(Path("missing.bin"));
    Click("ToBox");
    Click("EncodeBt");
    ASSERT_EQ(dialogs.messages.size(), 1);
    EXPECT_TRUE(dialogs.messages[0].contains("Cannot open file"));
    EXPECT_EQ(Viewer(), "as it was");

    // An output that cannot be created leaves no stray file behind.
    WriteFile(Path("in.bin"), "abc");
    // Clicking ToBox again turns viewer output off, so the output name is used, and its folder
    // does not exist. Hidden files are listed too, so no partial or temporary file may remain.
    Click("ToBox");
    Get<QLineEdit>("InputEdit")->setText(Path("in.bin"));
    Get<QLineEdit>("OutputEdit")->setText(Path("no/such/dir/out.txt"));
    Click("EncodeBt");
    ASSERT_EQ(dialogs.messages.size(), 2);
    EXPECT_TRUE(dialogs.messages[1].contains("Cannot create file"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"in.bin"});
}

// With both boxes on, Encode and Decode replace the viewer's text with their result.
TEST_F(EncoderWindow, ConvertsTheViewerInPlace) {
    Click("FromBox");
    Click("ToBox");
    Get<QPlainTextEdit>("Memo1")->setPlainText("abc");
    Click("EncodeBt");
    // The viewer's "abc" is taken as "abc" plus CR LF, which is why the Base64 text is longer than
    // "YWJj". Decoding brings back the single line "abc".
    EXPECT_EQ(Viewer(), "YWJjDQo="); // each viewer line ends in CR LF
    Click("DecodeBt");
    EXPECT_EQ(Viewer(), "abc");

    // Quoted: line breaks of the source are escaped, the result's restored;
    // the line ends in a soft break.
    Get<QPlainTextEdit>("Memo1")->setPlainText("one\ntwo");
    Click("QuotedRadio");
    Click("EncodeBt");
    EXPECT_EQ(Viewer(), "one=0D=0Atwo=0D=0A=");
    Click("DecodeBt");
    EXPECT_EQ(Viewer(), "one\ntwo");

    // An empty source empties the viewer.
    Click("ClearBt");
    EXPECT_TRUE(Viewer().isEmpty());
    // Encoding the emptied viewer leaves it empty rather than producing a lone line end.
    Click("EncodeBt");
    EXPECT_TRUE(Viewer().isEmpty());
}

// The decoded CR LF pairs become viewer line breaks. Saving under a name with no extension writes
// saved.txt, with each line ending in CR LF. Loading the Base64 file shows its lines as they are.
TEST_F(EncoderWindow, DecodesAFileIntoTheViewerAndSavesTheViewer) {
    WriteFile(Path("mail.b64"), "SGVsbG8sIHdvcmxk\r\nDQpzZWNvbmQgbGluZQ0K\r\n");
    Get<QLineEdit>("InputEdit")->setText(Path("mail.b64"));
    Click("ToBox");
    Click("DecodeBt");
    EXPECT_EQ(Viewer(), "Hello, world\nsecond line");

    dialogs.fileAnswers = {Path("saved")};
    Click("SaveBt");
    EXPECT_EQ(ReadFile(Path("saved.txt")), "Hello, world\r\nsecond line\r\n");

    dialogs.fileAnswers = {std::nullopt};
    Click("SaveBt");
    dialogs.fileAnswers = {Path("mail.b64")};
    Click("LoadBt");
    EXPECT_EQ(Viewer(), "SGVsbG8sIHdvcmxk\nDQpzZWNvbmQgbGluZQ0K");
}

// Bytes that are not valid UTF-8 come into the viewer as Latin-1 characters and go out again as
// the same single bytes, whether saved or encoded.
TEST_F(EncoderWindow, BytesThatAreNotUtf8GoBackFromTheViewerUnchanged) {
    // A Latin-1 attachment decoded into the viewer, then saved or encoded
    // again from there, keeps its bytes.
    const QByteArray latin1("caf\xE9 cr\xE8me \x80\xFF!");
    WriteFile(Path("mail.b64"),
              QByteArray::fromStdString(qordex::mail::EncodeString(latin1.toStdString(), 1)));
    Get<QLineEdit>("InputEdit")->setText(Path("mail.b64"));
    Click("ToBox");
    Click("DecodeBt");
    EXPECT_EQ(Viewer(), QString::fromLatin1(latin1));

    dialogs.fileAnswers = {Path("saved.txt")};
    Click("SaveBt");
    EXPECT_EQ(ReadFile(Path("saved.txt")), latin1 + "\r\n");

    // FromBox joins ToBox, so the text is encoded from the viewer and decoded back into it.
    Click("FromBox");
    Click("EncodeBt");
    Click("DecodeBt");
    EXPECT_EQ(Viewer(), QString::fromLatin1(latin1));

    // UTF-8 text stays UTF-8, also after it replaced Latin-1 text.
    const QByteArray utf8("caf\xC3\xA9 \xE2\x82\xAC");
    WriteFile(Path("utf8.txt"), utf8);
    dialogs.fileAnswers = {Path("utf8.txt")};
    Click("LoadBt");
    // Valid UTF-8 is read as UTF-8 even though the viewer last held Latin-1 text, and saving
    // writes it back as UTF-8.
    EXPECT_EQ(Viewer(), QString::fromUtf8(utf8));
    dialogs.fileAnswers = {Path("saved8.txt")};
    Click("SaveBt");
    EXPECT_EQ(ReadFile(Path("saved8.txt")), utf8 + "\r\n");

    // A character typed beyond Latin-1 makes the text UTF-8 again.
    Get<QPlainTextEdit>("Memo1")->setPlainText(QString::fromLatin1(latin1) + QChar(0x20AC));
    // Once the text holds a character outside Latin-1, each Latin-1 letter is saved as its UTF-8
    // sequence instead of its single byte.
    dialogs.fileAnswers = {Path("mixed.txt")};
    Click("SaveBt");
    EXPECT_EQ(ReadFile(Path("mixed.txt")),
              (QString::fromLatin1(latin1) + QChar(0x20AC)).toUtf8() + "\r\n");
}
