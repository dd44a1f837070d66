/*
 * Gives every tool window its shared frame: window keys, theme, Clear and Save buttons, and the
 * first-show and close hooks that subclasses override. showEvent runs FinishKeyboard, the tool's
 * size and FirstShow once; closeEvent runs Shutdown once before the window frees itself. Save asks
 * SaveContent for lines, lets the user pick a path and writes the lines through WriteLinesToFile.
 * The shortcuts find buttons by object name, so a tool's keys reach only buttons that carry the
 * names listed here.
 */
#include "shell/ToolForm.h"

#include "shell/Dialogs.h"
#include "shell/FlatButton.h"
#include "shell/Glyphs.h"
#include "shell/Keyboard.h"
#include "shell/Memo.h"
#include "shell/Theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QFile>
#include <QPalette>
#include <QSaveFile>
#include <QShortcut>
#include <QToolButton>

namespace qordex::shell {

namespace {

// The window's own button of a role, when it can be pressed now.
QAbstractButton* RoleButton(QWidget* window, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        // findChild searches all descendants, so these checks keep only a button of this very
        // window that is shown within it and enabled; the first name that passes wins.
        auto* bt = window->findChild<QAbstractButton*>(QString::fromLatin1(name));
        if (bt && bt->window() == window && bt->isVisibleTo(window) && bt->isEnabled())
            return bt;
    }
    return nullptr;
}

// Moves the focus as Tab does, also out of a text box that keeps Tab as a
// character (Ctrl+Tab, as desktops do, so that no box traps the focus).
void MoveFocus(QWidget* window, bool forward) {
    QWidget* from = QApplication::focusWidget();
    // Nothing happens when the focus is in another window or nowhere.
    if (!from || from->window() != window)
        return;
    // The focus chain is circular, so the walk ends back at the start when no other control
    // qualifies.
    for (QWidget* w = forward ? from->nextInFocusChain() : from->previousInFocusChain(); w != from;
         w = forward ? w->nextInFocusChain() : w->previousInFocusChain()) {
        if (w->window() == window && w->isVisible() && w->isEnabled() &&
            (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) {
            w->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return;
        }
    }
}

} // namespace

void InstallWindowKeys(QWidget* window, bool escCloses) {
    auto press = [window](std::initializer_list<const char*> names) {
        if (QAbstractButton* bt = RoleButton(window, names))
            bt->click();
    };
    // The DNS tool's Clear is SpeedButton1; the HTTP client saves its body.
    QObject::connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), window),
                     &QShortcut::activated, window,
                     [press] { press({"ClearBt", "SpeedButton1"}); });
    QObject::connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), window),
                     &QShortcut::activated, window,
                     [press] { press({"SaveBt", "SaveBodyBt"}); });
    QObject::connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), window),
                     &QShortcut::activated, window, [window] { MoveFocus(window, true); });
    QObject::connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), window),
                     &QShortcut::activated, window, [window] { MoveFocus(window, false); });
    if (escCloses)
        QObject::connect(new QShortcut(QKeySequence(Qt::Key_Escape), window),
                         &QShortcut::activated, window, &QWidget::close);
}

TToolForm::TToolForm(const QString& className, QWidget* parent)
    : QWidget(parent, Qt::Window), className_(className) {
    setObjectName(className);
    setAttribute(Qt::WA_DeleteOnClose);
    // The program's icon until the tools carry glyphs of their own.
    setWindowIcon(Glyph(GlyphKind::App));
    // The desktop's palette, followed when it changes (SetToolColours adds
    // the tool's own colours where they read).
    ApplyToolColours(this, QColor(), QColor());
    InstallWindowKeys(this, false);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this), &QShortcut::activated, this,
            &QWidget::close);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this,
            [this] {
                // Host() is null when there is no host or once its object is gone, so Ctrl+Q then
                // does nothing.
                if (TToolHost* host = Host())
                    host->QuitRequested();
            });
}

TToolForm::~TToolForm() = default;

void TToolForm::SetHost(TToolHost* host, QObject* owner) {
    host_ = host;
    hostObject_ = owner;
}

void TToolForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!firstShown_) {
        firstShown_ = true;
        // The layout is complete now: captions get their mnemonics before
        // the tool's own first-show work changes any of them.
        FinishKeyboard(this);
        if (toolSize_.isValid())
            resize(toolSize_.expandedTo(minimumSizeHint()));
        FirstShow();
    }
}

void TToolForm::closeEvent(QCloseEvent* event) {
    // Shutdown runs at most once, however many close events arrive.
    if (!shutDown_) {
        shutDown_ = true;
        Shutdown();
    }
    // Accepting lets the close go ahead, and WA_DeleteOnClose then frees the window.
    event->accept();
}

void TToolForm::ClearOutput() {
    if (TMemo* pane = SavePane())
        pane->Clear();
}

QString TToolForm::SaveFilter() const {
    return kShortFilter;
}

void TToolForm::ClearBtClick() {
    ClearOutput();
}

std::optional<QStringList> TToolForm::SaveContent() const {
    if (TMemo* pane = SavePane())
        return pane->Lines();
    return std::nullopt;
}

void TToolForm::SaveBtClick() {
    // A tool with nothing to save opens no dialog.
    if (!SaveContent())
        return;
    // The dialog runs the loop: what is written is what the tool holds after it.
    QString preset = SavePresetName();
    if (!preset.isEmpty())
        preset += QStringLiteral(".txt");
    auto chosen = Dialogs().SaveFileName(this, QStringLiteral("Save to file"), preset, SaveFilter(),
                                         QStringLiteral("txt"));
    if (!chosen)
        return;
    const QString path = ApplyDefaultExtension(*chosen, QStringLiteral("txt"));
    // SaveContent is asked again here; if it has become nullopt by now, an empty list is written.
    if (!WriteLinesToFile(path, SaveContent().value_or(QStringList())))
        ShowError(this, QStringLiteral("Cannot create file \"%1\".").arg(path));
}

void TToolForm::SetToolColours(const QColor& window, const QColor& fields) {
    ApplyToolColours(this, window, fields);
}

void TToolForm::SetToolSize(int width, int height) {
    // The flags include no maximise button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // Kept for showEvent, which grows it to the contents' minimum on the first show.
    toolSize_ = QSize(width, height);
    resize(toolSize_);
}

QToolButton* TToolForm::MakeClearButton() {
    auto* bt = MakeFlatButton(this, QStringLiteral("ClearBt"), QStringLiteral("Clear"),
                              Glyph(GlyphKind::Clear));
    connect(bt, &QToolButton::clicked, this, [this] { ClearBtClick(); });
    return bt;
}

QToolButton* TToolForm::MakeSaveButton() {
    auto* bt = MakeFlatButton(this, QStringLiteral("SaveBt"), QStringLiteral("Save to file"),
                              Glyph(GlyphKind::Save));
    connect(bt, &QToolButton::clicked, this, [this] { SaveBtClick(); });
    return bt;
}

bool WriteLinesToFile(const QString& path, const QStringList& lines) {
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the one at path only on commit, so
    // returning before commit leaves any old file untouched.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    for (const QString& line : lines) {
        QByteArray bytes = line.toUtf8();
        // Every line, the last one too, ends in a newline; an empty list gives an empty file.
        bytes += '\n';
        if (file.write(bytes) != bytes.size())
            return false;
    }
    return file.commit();
}

} // namespace qordex::shell
