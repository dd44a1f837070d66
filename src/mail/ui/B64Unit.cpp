/*
 * The Encoder / Decoder window lets the user pick an input file and an output file, or use the
 * viewer text in place of either, choose Base64, UUencode or Quoted, and run the conversion.
 * Convert builds the source stream from a file opened by OpenInputFile or from the viewer's bytes.
 * It then hands the work to RunCodec when the result goes to the viewer, or to RunCodecToFile when
 * it goes to a file. ViewerBytes and SetViewerBytes share viewerLatin1_, so a result that is not
 * UTF-8, shown one character per byte, goes back as the same bytes. Bt disables the opener's
 * button while the form is open, and closeEvent enables it again.
 */
#include "mail/ui/B64Unit.h"

#include "mail/CodecFiles.h"
#include "mail/UUEnc.h"
#include "platform/DisplayText.h"
#include "shell/Dialogs.h"
#include "shell/FlatButton.h"
#include "shell/Glyphs.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <sstream>

namespace qordex::mail {
namespace {

// OpenDialog1 and OpenDialog2; SaveDialog1 uses the tools' long filter.
const QString kOpenFilter =
    QStringLiteral("Text (*.txt)|*.txt|Htm (*.htm; *.html)|*.htm; *.html|All (*.*)|*.*");

// Turns a Qt file name into the local 8-bit form that the std streams, FileExists and the codec
// file routines take.
std::string FileName(const QString& name) {
    return QFile::encodeName(name).toStdString();
}

// Wraps shell::MakeFlatButton, taking the object name as a Latin-1 C string so the calls below
// stay short.
QToolButton* FlatButton(QWidget* parent, const char* name, const QString& hint,
                        const QIcon& icon) {
    return shell::MakeFlatButton(parent, QString::fromLatin1(name), hint, icon);
}

} // namespace

// Builds the controls and layouts and connects each control to its handler; Base64 starts checked,
// so Mode gives cmBase64 until the user picks another mode.
TForm22::TForm22(QWidget* opener) : TSecondaryForm(QStringLiteral("TForm22"), opener) {
    setWindowTitle(QStringLiteral("Encoder / Decoder"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    const QIcon openIcon = style()->standardIcon(QStyle::SP_DirOpenIcon);

    auto* inLabel = new QLabel(QStringLiteral("Input file"), this);
    InputEdit = new QLineEdit(this);
    InputEdit->setObjectName(QStringLiteral("InputEdit"));
    InputBt = FlatButton(this, "InputBt", QStringLiteral("Open input file"), openIcon);
    auto* outLabel = new QLabel(QStringLiteral("Output file"), this);
    OutputEdit = new QLineEdit(this);
    OutputEdit->setObjectName(QStringLiteral("OutputEdit"));
    OutputBt = FlatButton(this, "OutputBt", QStringLiteral("Specify output file"), openIcon);
    FromBox = new QCheckBox(QStringLiteral("from viewer"), this);
    FromBox->setObjectName(QStringLiteral("FromBox"));
    ToBox = new QCheckBox(QStringLiteral("to viewer"), this);
    ToBox->setObjectName(QStringLiteral("ToBox"));

    Base64Radio = new QRadioButton(QStringLiteral("Base64"), this);
    Base64Radio->setObjectName(QStringLiteral("Base64Radio"));
    UUencodeRadio = new QRadioButton(QStringLiteral("UUencode"), this);
    UUencodeRadio->setObjectName(QStringLiteral("UUencodeRadio"));
    QuotedRadio = new QRadioButton(QStringLiteral("Quoted"), this);
    QuotedRadio->setObjectName(QStringLiteral("QuotedRadio"));
    // The group keeps the three radios exclusive, so Mode sees at most one of them checked.
    auto* modes = new QButtonGroup(this);
    modes->addButton(Base64Radio);
    modes->addButton(UUencodeRadio);
    modes->addButton(QuotedRadio);
    Base64Radio->setChecked(true);

    EncodeBt = new QPushButton(QStringLiteral("Encode"), this);
    EncodeBt->setObjectName(QStringLiteral("EncodeBt"));
    DecodeBt = new QPushButton(QStringLiteral("Decode"), this);
    DecodeBt->setObjectName(QStringLiteral("DecodeBt"));

    auto* viewLabel = new QLabel(QStringLiteral("Viewer"), this);
    LoadBt = FlatButton(this, "LoadBt", QStringLiteral("Load from file"), openIcon);
    SaveBt = FlatButton(this, "SaveBt", QStringLiteral("Save to file"),
                        shell::Glyph(shell::GlyphKind::Save));
    ClearBt = FlatButton(this, "ClearBt", QStringLiteral("Clear"),
                         shell::Glyph(shell::GlyphKind::Clear));

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    // A fixed-pitch font keeps the columns of the encoded lines aligned.
    QFont mono(QStringLiteral("Courier New"));
    mono.setStyleHint(QFont::TypeWriter);
    mono.setPixelSize(13);
    Memo1->setFont(mono);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Encoded lines are up to 77 characters: show them whole, unwrapped.
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);

    // Files on the left, then the mode, then the two actions, as drawn.
    auto* files = new QGridLayout;
    files->setVerticalSpacing(2);
    files->addWidget(inLabel, 0, 0);
    files->addWidget(InputEdit, 1, 0);
    files->addWidget(InputBt, 1, 1);
    files->addWidget(FromBox, 1, 2);
    files->setRowMinimumHeight(2, 6);
    files->addWidget(outLabel, 3, 0);
    files->addWidget(OutputEdit, 4, 0);
    files->addWidget(OutputBt, 4, 1);
    files->addWidget(ToBox, 4, 2);
    files->setColumnStretch(0, 1);
    auto* mode = new QVBoxLayout;
    mode->addWidget(Base64Radio);
    mode->addWidget(UUencodeRadio);
    mode->addWidget(QuotedRadio);
    auto* actions = new QVBoxLayout;
    actions->addWidget(EncodeBt);
    actions->addWidget(DecodeBt);
    actions->addStretch(1);
    auto* top = new QHBoxLayout;
    top->setContentsMargins(8, 6, 8, 0);
    top->setSpacing(12);
    top->addLayout(files, 1);
    top->addLayout(mode);
    top->addLayout(actions);
    auto* viewer = new QHBoxLayout;
    viewer->setContentsMargins(8, 0, 8, 0);
    viewer->addWidget(viewLabel);
    viewer->addStretch(1);
    viewer->addWidget(LoadBt);
    viewer->addWidget(SaveBt);
    viewer->addWidget(ClearBt);
    auto* all = new QVBoxLayout(this);
    all->setContentsMargins(0, 0, 0, 0);
    all->setSpacing(4);
    all->addLayout(top);
    all->addSpacing(8);
    all->addLayout(viewer);
    all->addWidget(Memo1, 1);
    // Drawn at 644 x 434 with the viewer taking 290 of it; larger when the
    // controls need it, and the viewer takes what the window grows by.
    Memo1->setMinimumHeight(120);
    // Keeps the drawn 644 x 434 size as a minimum and grows to the layout's size hint in either
    // direction where that is larger.
    resize(QSize(644, 434).expandedTo(sizeHint()));
    move(252, 112);

    // Each lambda drops the signal's argument where the handler takes none; the check boxes pass
    // their new state on.
    connect(InputBt, &QToolButton::clicked, this, [this] { InputBtClick(); });
    connect(OutputBt, &QToolButton::clicked, this, [this] { OutputBtClick(); });
    connect(FromBox, &QCheckBox::toggled, this, [this](bool on) { FromBoxClick(on); });
    connect(ToBox, &QCheckBox::toggled, this, [this](bool on) { ToBoxClick(on); });
    connect(EncodeBt, &QPushButton::clicked, this, [this] { EncodeBtClick(); });
    connect(DecodeBt, &QPushButton::clicked, this, [this] { DecodeBtClick(); });
    connect(LoadBt, &QToolButton::clicked, this, [this] { LoadBtClick(); });
    connect(SaveBt, &QToolButton::clicked, this, [this] { SaveBtClick(); });
    connect(ClearBt, &QToolButton::clicked, this, [this] { ClearBtClick(); });
}

// With release false, remembers the button (which may be null) and disables it. With release true,
// enables the remembered button again; the pointer is kept, so a second release enables it once
// more.
void TForm22::Bt(QWidget* button, bool release) {
    if (!release) {
        openerBt_ = button;
        if (openerBt_)
            openerBt_->setEnabled(false);
    } else if (openerBt_) {
        openerBt_->setEnabled(true);
    }
}

// Any close gives the opener's button back before the window goes.
void TForm22::closeEvent(QCloseEvent* event) {
    Bt(nullptr, true);
    event->accept();
}

// Base64 is also the fallback when neither of the other two radios is checked.
int TForm22::Mode() const {
    if (UUencodeRadio->isChecked())
        return cmUUencode;
    if (QuotedRadio->isChecked())
        return cmQuoted;
    return cmBase64;
}

void TForm22::InputBtClick() {
    // OpenDialog1 opens on its last entry, "All (*.*)".
    if (auto name = shell::Dialogs().OpenFileName(this, QStringLiteral("Open input file"),
                                                  InputEdit->text(), kOpenFilter, shell::kAllFiles))
        InputEdit->setText(*name);
}

void TForm22::OutputBtClick() {
    // A save dialog, since the output usually does not exist yet; replacing
    // an existing one is confirmed when the conversion runs.
    if (auto name = shell::Dialogs().SaveFileName(this, QStringLiteral("Specify output file"),
                                                  OutputEdit->text(), kOpenFilter, QString(),
                                                  shell::kAllFiles)) {
        OutputEdit->setText(*name);
        // The save dialog has just asked about replacing this file: the
        // next conversion does not ask again.
        confirmedOutput_ = FileExists(FileName(*name)) ? *name : QString();
    }
}

// The viewer replaces the input file, so the name is cleared and its controls are disabled;
// unchecking enables them with an empty edit.
void TForm22::FromBoxClick(bool checked) {
    if (checked)
        InputEdit->clear();
    InputEdit->setEnabled(!checked);
    InputBt->setEnabled(!checked);
}

// Works the same way for the output side.
void TForm22::ToBoxClick(bool checked) {
    if (checked)
        OutputEdit->clear();
    OutputEdit->setEnabled(!checked);
    OutputBt->setEnabled(!checked);
}

// Turns the viewer text back into bytes, ending every line with CR LF, the last one included. For
// example, "ab" and "cd" on two lines give "ab\r\ncd\r\n", 8 bytes. An empty viewer gives an empty
// string with no line break.
std::string TForm22::ViewerBytes() const {
    const QString text = Memo1->toPlainText();
    std::string bytes;
    if (text.isEmpty())
        return bytes;
    // Decoded bytes that are not UTF-8 show one character per byte; taking
    // them back as UTF-8 would change every byte from 128 up.
    const bool latin1 = viewerLatin1_ && std::all_of(text.begin(), text.end(),
                                                     [](QChar c) { return c.unicode() <= 0xFF; });
    // toPlainText separates lines with a bare "\n", so each piece is one viewer line.
    for (const QString& line : text.split(u'\n')) {
        if (latin1) {
            const QByteArray raw = line.toLatin1();
            bytes.append(raw.constData(), std::size_t(raw.size()));
        } else {
            bytes += DisplayToBytes(line);
        }
        bytes += "\r\n";
    }
    return bytes;
}

// Decodes the bytes as UTF-8 without carrying state between calls. On any error it shows them
// through BytesToDisplay and sets viewerLatin1_ for ViewerBytes. It splits on CR LF, CR or LF, so
// "a\r\nb\r\n" shows the two lines "a" and "b".
void TForm22::SetViewerBytes(const std::string& bytes) {
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    viewerLatin1_ = utf8.hasError(); // shown as Latin-1, as the display text does
    const QString text = viewerLatin1_ ? BytesToDisplay(bytes) : decoded;
    QStringList lines = text.split(lineBreak);
    // A final line break ends the last line; it does not start another.
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.pop_back();
    Memo1->setPlainText(lines.join(u'\n'));
}

// Returns without a message when a side that uses a file has no name. For example, with "from
// viewer" checked but "to viewer" unchecked and no output name, nothing happens.
void TForm22::Convert(bool encode) {
    const bool fromViewer = FromBox->isChecked();
    const bool toViewer = ToBox->isChecked();
    const QString inName = InputEdit->text();
    const QString outName = OutputEdit->text();
    if ((!fromViewer && inName.isEmpty()) || (!toViewer && outName.isEmpty()))
        return;
    const int mode = Mode();
    try {
        // Both streams live in this scope so that source, a reference to one of them, stays valid
        // through the conversion.
        std::ifstream file;
        std::istringstream viewer;
        if (fromViewer)
            viewer.str(ViewerBytes());
        else
            file = OpenInputFile(FileName(inName));
        std::istream& source = fromViewer ? static_cast<std::istream&>(viewer) : file;
        const std::string sourceName = "file \"" + FileName(inName) + "\"";
        // A result bound for the viewer is gathered in memory and shown; no file is touched, so no
        // replace question arises.
        if (toViewer) {
            std::ostringstream result;
            RunCodec(encode, mode, source, sourceName, result);
            SetViewerBytes(result.str());
            return;
        }
        const std::string outPath = FileName(outName);
        // The dialog's confirmation counts only if the output name is unchanged since that dialog.
        // It is cleared before use, so a later conversion to the same file asks again.
        const bool confirmed = !confirmedOutput_.isEmpty() && confirmedOutput_ == outName;
        confirmedOutput_.clear();
        if (FileExists(outPath) && !confirmed) {
            const auto answer = shell::Dialogs().Message(
                this, QMessageBox::Question, windowTitle(),
                QStringLiteral("File \"%1\" already exists.\nDo you want to replace it?")
                    .arg(outName),
                QMessageBox::Yes | QMessageBox::No);
            if (answer != QMessageBox::Yes)
                return;
        }
        RunCodecToFile(encode, mode, source, sourceName, outPath);
    } catch (const ECodecFileError& e) {
        shell::ShowError(this, BytesToDisplay(e.what()));
    }
}

// Reads the whole file in one go and shows it through SetViewerBytes, which also decides between
// the UTF-8 and the one-character-per-byte view.
void TForm22::LoadBtClick() {
    auto name = shell::Dialogs().OpenFileName(this, QStringLiteral("Load from file"), QString(),
                                              kOpenFilter);
    if (!name)
        return;
    QFile file(*name);
    if (!file.open(QIODevice::ReadOnly)) {
        shell::ShowError(
            this, QStringLiteral("Cannot open file \"%1\": %2").arg(*name, file.errorString()));
        return;
    }
    const QByteArray data = file.readAll();
    SetViewerBytes(std::string(data.constData(), std::size_t(data.size())));
}

// Passes the chosen name through ApplyDefaultExtension with "txt" and writes the viewer's bytes
// with QSaveFile, so the target is replaced only when commit succeeds. A failed open, a short
// write or a failed commit all show the same error.
void TForm22::SaveBtClick() {
    auto chosen = shell::Dialogs().SaveFileName(this, QStringLiteral("Save to file"), QString(),
                                                shell::kLongFilter, QStringLiteral("txt"));
    if (!chosen)
        return;
    const QString path = shell::ApplyDefaultExtension(*chosen, QStringLiteral("txt"));
    const std::string bytes = ViewerBytes();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) || !file.commit())
        shell::ShowError(this, QStringLiteral("Cannot create file \"%1\".").arg(path));
}

// Resetting viewerLatin1_ makes text typed afterwards go back through DisplayToBytes rather than
// as Latin-1.
void TForm22::ClearBtClick() {
    Memo1->clear();
    viewerLatin1_ = false;
}

} // namespace qordex::mail
