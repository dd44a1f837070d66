#pragma once
// The frame every tool window shares: its own taskbar entry, one-time
// initialisation on first show, shutdown on close, the Clear and Save to
// file buttons, and the keys of every tool window (Ctrl+W closes, Ctrl+Q
// asks the host to end the program, Ctrl+S saves, Ctrl+L clears, Ctrl+Tab
// leaves a text box that keeps Tab as a character).  The frame knows no
// launcher: whoever opens a tool window may hand it a TToolHost, and lists
// it by watching its `destroyed` signal.

#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <string>

class QColor;

class QToolButton;

namespace qordex::shell {

class TMemo;
class TToolForm;

// What the program that opens the tool windows (the launcher) offers them.
class TToolHost {
public:
    // The window of this class opened most recently; null when none was, or
    // when it has been freed since.  Secondary windows address their tool
    // through it (the DNS server list writes into the current DNS window).
    virtual TToolForm* CurrentInstance(const QString& className) const = 0;
    // The system's temporary folder with a trailing separator, recorded at start-up.
    virtual const std::string& TempDirectory() const = 0;
    // Ctrl+Q in a tool window: end the program as closing the launcher does.
    virtual void QuitRequested() {}

protected:
    ~TToolHost() = default;
};

class TToolForm : public QWidget {
    Q_OBJECT
public:
    // `className` is the tool's window class ("TForm2"), used for the
    // launcher's current-instance table.
    explicit TToolForm(const QString& className, QWidget* parent = nullptr);
    ~TToolForm() override;

    const QString& ClassName() const { return className_; }

    // The host that opened this window; null for a window opened alone (a
    // test) and once the host is gone.  `owner` is the host's own object,
    // watched so that a host freed first is never reached.
    TToolHost* Host() const { return hostObject_ ? host_ : nullptr; }
    void SetHost(TToolHost* host, QObject* owner);
    bool FirstShown() const { return firstShown_; }
    // The size the tool was drawn at (SetToolSize); invalid when it gave none.
    QSize ToolSize() const { return toolSize_; }

    // Clear and Save to file, as the buttons do.
    void ClearBtClick();
    void SaveBtClick();

    // True while the tool serves clients (a listening server): ending the
    // program then asks first.
    virtual bool Serving() const { return false; }

protected:
    // One-time initialisation, run on the first show only.
    virtual void FirstShow() {}
    // Stops what the tool runs (servers, sockets, workers) before the window is freed.
    virtual void Shutdown() {}
    // Empties the tool's output panes.
    virtual void ClearOutput();
    // What Save to file writes and proposes; a tool without Save leaves the pane null.
    virtual TMemo* SavePane() const { return nullptr; }
    // The lines Save to file writes: the pane's by default; nullopt when the
    // tool has nothing to save.
    virtual std::optional<QStringList> SaveContent() const;
    virtual QString SavePresetName() const { return {}; }
    virtual QString SaveFilter() const;

    // The window's own colours for its ground and its fields and panes, kept
    // only where the desktop's text reads on them (shell/Theme.h).
    void SetToolColours(const QColor& window, const QColor& fields);
    // The window's size as its tool was drawn: it opens at that size or at
    // the size its contents need, whichever is larger, and may grow.  The
    // border offers the system menu, minimise and close.
    void SetToolSize(int width, int height);

    // The flat Clear and Save to file glyph buttons, wired to the handlers above.
    QToolButton* MakeClearButton();
    QToolButton* MakeSaveButton();

    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QString className_;
    TToolHost* host_ = nullptr;
    QPointer<QObject> hostObject_;
    bool firstShown_ = false;
    bool shutDown_ = false;
    QSize toolSize_;
};

// Ctrl+S and Ctrl+L of a window: they press its visible, enabled button of
// that role (ClearBt, SaveBt and the like); Ctrl+Tab and Ctrl+Shift+Tab move
// the focus as Tab does; Esc closes it when `escCloses`.
void InstallWindowKeys(QWidget* window, bool escCloses);

// Writes the lines to a file, one per line, replacing it only once the new
// content is whole; false on failure.  Lines are written as UTF-8, the
// encoding Linux desktops read text files in, whatever characters the panes
// hold.
bool WriteLinesToFile(const QString& path, const QStringList& lines);

} // namespace qordex::shell
