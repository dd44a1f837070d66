#pragma once
// The proxy settings panel of the client tools: hidden until its tool's
// PROXY button shows it, with "Use Proxy", "Authenticate", address, port,
// user code and password.  It opens beside the window's controls (the
// window grows by its width), not over them; a press on the panel or one
// of its labels still drags it within its window (TPanelDrag).

#include "net/Socks5Settings.h"

#include <QFrame>

class QCheckBox;
class QLabel;
class QLayout;
class QLineEdit;

namespace qordex::shell {

class TPanelDrag;

class TProxyPanel : public QFrame {
    Q_OBJECT
public:
    // The panel is named "ProxyPanel"; the window puts it into its layout
    // with LayOutBeside.
    TProxyPanel(QWidget* parent, const QString& title);
    // A panel that floats over its window at `geometry` (a window laid out
    // by positions, not by a layout).
    TProxyPanel(QWidget* parent, const QString& title, const QRect& geometry);

    // What the PROXY button does: shows or hides the panel, and on showing
    // it puts the focus on "Use Proxy".
    void Toggle();

    QCheckBox* PEnableCheck;
    QCheckBox* PAuthCheck;
    QLabel* AddressLabel; // "Address"
    QLineEdit* PAddressEdit;
    QLineEdit* PPortEdit;
    QLineEdit* PUserEdit;
    QLineEdit* PPassEdit;

    // What the panel holds, for a socket that is about to connect.
    TSocks5Settings Socks5() const;

    // Makes the "Address" label a link: a click on it emits AddressClicked
    // (the HTTP client imports the system's proxy that way).
    void MakeAddressLink(const QString& objectName, const QString& hint);

signals:
    void AddressClicked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TPanelDrag* drag_;
    bool floating_ = false;
};

// Lays `window` out as `content` with `panel` (hidden until shown) on its
// right, aligned to the top.
void LayOutBeside(QWidget* window, QLayout* content, QWidget* panel);

// What a PROXY button does with any panel: shows it, growing the window so
// that it fits beside the controls, or hides it and gives the window its
// size back.
void TogglePanel(QWidget* panel);

} // namespace qordex::shell
