/*
 * Builds the launcher window: a grid with one button per catalogue entry, two option check boxes,
 * an About button and a tray icon. A button click runs OpenTool, which creates the tool's window
 * from its catalogue entry and passes it to Adopt. Adopt records the window as its class's current
 * instance, appends it to toolWindows_ and connects its destroyed signal. Both the list and
 * current_ hold QPointers, so a destroyed window reads as null. The destroyed handlers prune the
 * list and re-enable single-instance buttons. Closing the launcher first asks MayQuit, then quits
 * the application. Minimising with the tray option set hides the window behind the tray icon.
 */
#include "app/MainForm.h"

#include "app/ToolCatalog.h"
#include "platform/TempDir.h"
#include "shell/AboutForm.h"
#include "shell/Dialogs.h"
#include "shell/Glyphs.h"
#include "shell/Keyboard.h"
#include "shell/Theme.h"
#include "shell/ToolForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>
#include <algorithm>

namespace qordex::app {

using shell::Glyph;
using shell::GlyphKind;

namespace {

// The one tint behind both paintEvent's fill and FollowDesktopColours, so the painted background
// and the palette derive from the same colour.
const QColor kLauncherTint(210, 220, 230);

} // namespace

QColor LauncherBackground(const QPalette& palette) {
    // The launcher's own blue-grey wherever the desktop's text reads on it.
    return shell::TintWhereItReads(kLauncherTint, palette.color(QPalette::Window),
                                   palette.color(QPalette::WindowText));
}

void ToolWindowList::Append(QWidget* w) {
    windows_.emplace_back(w);
}

void ToolWindowList::Remove(QWidget* w) {
    // Erases w and, in the same pass, any entry whose window is already gone, so null pointers do
    // not pile up in the vector.
    std::erase_if(windows_, [w](const QPointer<QWidget>& p) { return p.isNull() || p == w; });
}

bool ToolWindowList::Contains(QWidget* w) const {
    // A destroyed entry compares as null, so it never matches a live w.
    return std::any_of(windows_.begin(), windows_.end(),
                       [w](const QPointer<QWidget>& p) { return p == w; });
}

// Callers loop over this copy, so a window destroyed during their loop, which runs Remove on
// windows_, does not disturb their iteration.
std::vector<QWidget*> ToolWindowList::Windows() const {
    std::vector<QWidget*> out;
    for (const auto& p : windows_)
        if (p)
            out.push_back(p);
    return out;
}

TMainForm::TMainForm(QWidget* parent) : QWidget(parent) {
    tempDir_ = SystemTempDirectory();
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Qordex"));
    setWindowIcon(Glyph(GlyphKind::App));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // Colours are set before any child exists.
    FollowDesktopColours();

    // Three columns of six buttons, 120 x 32 at the least and 6 pixels apart,
    // as the panel was drawn; a larger desktop font makes them larger.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    // Each glyph's hue is 20 more than the last: the first button gets 0, the fourth 60.
    int hue = 0;
    const auto& tools = ToolCatalog();
    for (const ToolEntry& tool : tools) {
        auto* bt = new QToolButton(this);
        bt->setObjectName(tool.button);
        bt->setText(tool.caption);
        bt->setIcon(Glyph(GlyphKind::Tool, tool.caption.at(0), hue));
        hue += 20;
        bt->setIconSize(QSize(20, 20));
        bt->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        bt->setAutoRaise(true);
        bt->setMinimumSize(120, 32);
        bt->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        bt->setCursor(Qt::PointingHandCursor);
        // An entry without a factory still takes its grid cell but cannot be clicked; OpenTool
        // refuses it as well.
        if (!tool.create) {
            bt->setEnabled(false);
            bt->setToolTip(QStringLiteral("Not available yet"));
        }
        // Copied so that the lambda holds the name by value rather than a reference into the
        // catalogue.
        const QString name = tool.button;
        connect(bt, &QToolButton::clicked, this, [this, name] { OpenTool(name); });
        // The cell comes from the catalogue's pixel position: 8 is the margin, 38 is a 32-pixel
        // button plus a 6-pixel gap, and 126 is 120 plus 6. For example, x = 260 and y = 84 give
        // column 252 / 126 = 2 and row 76 / 38 = 2.
        grid->addWidget(bt, (tool.y - 8) / 38, (tool.x - 8) / 126);
    }
    // Columns of one width: the widest caption's, 120 at the least.
    int width = 120;
    // Only the tool buttons are QToolButtons among the children at this point; About is a
    // QPushButton.
    for (QToolButton* bt : findChildren<QToolButton*>())
        width = std::max(width, bt->sizeHint().width());
    for (QToolButton* bt : findChildren<QToolButton*>())
        bt->setMinimumWidth(width);
    // Equal stretch keeps the columns equally wide when the window grows.
    for (int column = 0; column < grid->columnCount(); ++column)
        grid->setColumnStretch(column, 1);

    hideWinCheck_ = new QCheckBox(QStringLiteral("Hide running utilities"), this);
    hideWinCheck_->setObjectName(QStringLiteral("HideWinCheck"));
    hideWinCheck_->setCursor(Qt::PointingHandCursor);
    // clicked fires on user clicks only, so setting the box from code does not hide or show
    // anything.
    connect(hideWinCheck_, &QCheckBox::clicked, this, [this] { HideWinCheckClick(); });

    // No handler here: changeEvent reads this box when the window is minimised.
    miniToTrayCheck_ = new QCheckBox(QStringLiteral("Minimize to Trayicon"), this);
    miniToTrayCheck_->setObjectName(QStringLiteral("MiniToTrayCheck"));
    miniToTrayCheck_->setCursor(Qt::PointingHandCursor);

    auto* about = new QPushButton(QStringLiteral("About..."), this);
    about->setObjectName(QStringLiteral("AboutBt"));
    about->setFlat(true);
    about->setMinimumSize(80, 20);
    about->setCursor(Qt::PointingHandCursor);
    connect(about, &QPushButton::clicked, this, [this] { AboutBtClick(); });

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(12);
    bottom->addWidget(hideWinCheck_);
    bottom->addWidget(miniToTrayCheck_);
    bottom->addStretch(1);
    bottom->addWidget(about);

    auto* all = new QVBoxLayout(this);
    all->setContentsMargins(8, 8, 9, 6);
    all->setSpacing(6);
    all->addLayout(grid);
    all->addStretch(1);
    all->addLayout(bottom);
    setMinimumSize(389, 262);
    resize(389, 262);

    // Created hidden; changeEvent shows it only when the launcher goes to the tray.
    trayIcon_ = new QSystemTrayIcon(Glyph(GlyphKind::App), this);
    trayIcon_->setObjectName(QStringLiteral("TrayIcon"));
    trayIcon_->setToolTip(QStringLiteral("Qordex, click to restore..."));
    // Any kind of activation restores the launcher.
    connect(trayIcon_, &QSystemTrayIcon::activated, this, [this] { TrayIconClick(); });

    // Ctrl+Q goes through close(), so it meets the same confirmation in closeEvent as the title
    // bar's close button.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this,
            [this] { QuitRequested(); });
    shell::FinishKeyboard(this);
    resize(size().expandedTo(sizeHint()));
}

TMainForm::~TMainForm() {
    // Tool windows belong to the application, not to the launcher: closing the
    // launcher ends the program, and each window is shut down on the way.
    for (QWidget* w : toolWindows_.Windows())
        w->close();
}

// A class never opened, or whose last current window is destroyed, yields nullptr through the null
// QPointer.
TToolForm* TMainForm::CurrentInstance(const QString& className) const {
    return current_.value(className).data();
}

// Returns nullptr for an unknown name, for an entry without a factory, or for a single-instance
// tool whose window is already open.
TToolForm* TMainForm::OpenTool(const QString& buttonName) {
    const auto& tools = ToolCatalog();
    auto it = std::find_if(tools.begin(), tools.end(),
                           [&](const ToolEntry& t) { return t.button == buttonName; });
    if (it == tools.end() || !it->create)
        return nullptr;
    // Held as a QPointer because the destroyed lambda below checks it before use.
    QPointer<QToolButton> bt = findChild<QToolButton*>(buttonName);
    if (it->singleInstance) {
        // A disabled button on a single-instance tool means its one window is open.
        if (bt && !bt->isEnabled())
            return nullptr;
        if (bt)
            bt->setEnabled(false);
    }
    TToolForm* form = it->create();
    // The window carries its tool's glyph, as its launcher button does.
    if (bt)
        form->setWindowIcon(bt->icon());
    // Adopted before show, so the window has its host and list entry before it becomes visible.
    Adopt(form);
    if (it->singleInstance)
        connect(form, &QObject::destroyed, this, [bt] {
            if (bt)
                bt->setEnabled(true);
        });
    form->show();
    return form;
}

void TMainForm::Adopt(TToolForm* form) {
    // A later window of the same class replaces the earlier one here; the earlier one stays in
    // toolWindows_.
    current_[form->ClassName()] = form;
    toolWindows_.Append(form);
    form->SetHost(this, this);
    // form is captured only to compare its address; it is not dereferenced.
    connect(form, &QObject::destroyed, this, [this, form] { toolWindows_.Remove(form); });
}

void TMainForm::HideWinCheckClick() {
    // This acts on the windows open now; a window opened later is still shown by OpenTool even
    // while the box is checked.
    const bool hide = hideWinCheck_->isChecked();
    for (QWidget* w : toolWindows_.Windows())
        w->setVisible(!hide);
}

void TMainForm::TrayIconClick() {
    showNormal();
    activateWindow();
    trayIcon_->hide();
}

void TMainForm::AboutBtClick() {
    // A modal dialog on the stack; exec returns when it closes.
    shell::TAboutForm about(this);
    about.exec();
}

void TMainForm::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // The background is filled first, then the base class paints over it.
    painter.fillRect(rect(), LauncherBackground(palette()));
    QWidget::paintEvent(event);
}

// Counts the tool windows whose Serving() is true. With 3 of them the question reads "3 servers
// are running. Stop them and quit?"
bool TMainForm::MayQuit() {
    int serving = 0;
    for (QWidget* w : toolWindows_.Windows())
        if (auto* tool = qobject_cast<TToolForm*>(w); tool && tool->Serving())
            ++serving;
    if (serving == 0)
        return true;
    const QString text = serving == 1
                             ? QStringLiteral("A server is running. Stop it and quit?")
                             : QStringLiteral("%1 servers are running. Stop them and quit?").arg(serving);
    return shell::Dialogs().Message(this, QMessageBox::Question, QStringLiteral("Qordex"), text,
                                    QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void TMainForm::QuitRequested() {
    close();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // Ending the program ends every server: the user says so first.
    if (!MayQuit()) {
        // An ignored event keeps the launcher and every tool window open.
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
    // An explicit quit, because main turns off quitting when the last window closes.
    QCoreApplication::quit();
}

void TMainForm::FollowDesktopColours() {
    // The desktop's palette on our background, with dimmed text that still
    // reads; followed when the desktop changes it.
    shell::ApplyToolColours(this, kLauncherTint);
}

void TMainForm::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Acts only on a state change whose new state includes minimised.
    if (event->type() != QEvent::WindowStateChange || !(windowState() & Qt::WindowMinimized))
        return;
    // Without a notification area the launcher simply stays minimised.
    if (miniToTrayCheck_->isChecked() && QSystemTrayIcon::isSystemTrayAvailable()) {
        trayIcon_->show();
        // The hide is queued to the event loop, so it runs after this state change has been
        // handled.
        QMetaObject::invokeMethod(
            this, [this] { hide(); }, Qt::QueuedConnection);
    }
}

} // namespace qordex::app
