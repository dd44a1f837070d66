/*
 * Builds the proxy panel as a framed grid of check boxes and labelled fields, and reads those
 * fields into TSocks5Settings for a connecting socket. A panel inside a layout is placed by
 * LayOutBeside and shown or hidden by TogglePanel, which widens the window for it and later
 * restores the size it stored on the panel. A floating panel only flips its own visibility.
 * MakeAddressLink takes the Address label away from the drag helper and routes its clicks through
 * eventFilter to AddressClicked.
 */
#include "shell/ProxyPanel.h"

#include "shell/PanelDrag.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

namespace qordex::shell {
namespace {

QLineEdit* Edit(QWidget* parent, const char* name) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    return e;
}

} // namespace

TProxyPanel::TProxyPanel(QWidget* parent, const QString& title) : QFrame(parent) {
    setObjectName(QStringLiteral("ProxyPanel"));
    setFrameShape(QFrame::Panel);
    setFrameShadow(QFrame::Raised);
    setAutoFillBackground(true);
    // Hidden from the start, so the window's first layout leaves no room for it until Toggle shows
    // it.
    hide();
    auto* caption = new QLabel(title, this);
    QFont bold = caption->font();
    bold.setBold(true);
    caption->setFont(bold);
    PEnableCheck = new QCheckBox(QStringLiteral("Use Proxy"), this);
    PEnableCheck->setObjectName(QStringLiteral("PEnableCheck"));
    PAuthCheck = new QCheckBox(QStringLiteral("Authenticate"), this);
    PAuthCheck->setObjectName(QStringLiteral("PAuthCheck"));
    AddressLabel = new QLabel(QStringLiteral("Address"), this);
    PAddressEdit = Edit(this, "PAddressEdit");
    auto* portLabel = new QLabel(QStringLiteral("Port"), this);
    PPortEdit = Edit(this, "PPortEdit");
    auto* userLabel = new QLabel(QStringLiteral("UserCode"), this);
    PUserEdit = Edit(this, "PUserEdit");
    auto* passLabel = new QLabel(QStringLiteral("Password"), this);
    PPassEdit = Edit(this, "PPassEdit");
    PPassEdit->setEchoMode(QLineEdit::Password);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(8, 4, 8, 8);
    grid->addWidget(caption, 0, 0, 1, 3);
    grid->addWidget(PEnableCheck, 1, 0, 1, 2);
    grid->addWidget(PAuthCheck, 1, 2);
    grid->addWidget(AddressLabel, 2, 0);
    grid->addWidget(PAddressEdit, 2, 1, 1, 2);
    grid->addWidget(portLabel, 3, 0);
    grid->addWidget(PPortEdit, 3, 1);
    grid->addWidget(userLabel, 4, 0);
    grid->addWidget(PUserEdit, 4, 1, 1, 2);
    grid->addWidget(passLabel, 5, 0);
    grid->addWidget(PPassEdit, 5, 1, 1, 2);
    // Column 2 takes the spare width and keeps at least 120 pixels, so the port field, which spans
    // column 1 only, stays narrow. The other fields span columns 1 and 2 and grow. Row 6 is empty
    // and stretches, which holds the rows at the top.
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(6, 1);
    PPortEdit->setMinimumWidth(60);
    grid->setColumnMinimumWidth(2, 120);
    // The caption and the four field labels are handed to TPanelDrag together with the panel.
    drag_ = new TPanelDrag(this, {caption, AddressLabel, portLabel, userLabel, passLabel});
}

TProxyPanel::TProxyPanel(QWidget* parent, const QString& title, const QRect& geometry)
    : TProxyPanel(parent, title) {
    floating_ = true;
    setGeometry(geometry);
}

void TProxyPanel::MakeAddressLink(const QString& objectName, const QString& hint) {
    // A link is clicked, not dragged by.
    AddressLabel->removeEventFilter(drag_);
    AddressLabel->installEventFilter(this);
    AddressLabel->setObjectName(objectName);
    AddressLabel->setToolTip(hint);
    AddressLabel->setCursor(Qt::PointingHandCursor);
    QFont link = AddressLabel->font();
    link.setUnderline(true);
    AddressLabel->setFont(link);
}

TSocks5Settings TProxyPanel::Socks5() const {
    TSocks5Settings s;
    s.use = PEnableCheck->isChecked();
    s.authenticate = PAuthCheck->isChecked();
    s.address = PAddressEdit->text().toStdString();
    s.port = PPortEdit->text().toStdString();
    s.user = PUserEdit->text().toStdString();
    s.password = PPassEdit->text().toStdString();
    return s;
}

void TProxyPanel::Toggle() {
    if (floating_) {
        setVisible(!isVisible());
        raise();
    } else {
        TogglePanel(this);
    }
    // Checked after either branch, so the focus moves only when the panel has just been shown.
    if (isVisible())
        PEnableCheck->setFocus();
}

bool TProxyPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == AddressLabel && event->type() == QEvent::MouseButtonRelease) {
        emit AddressClicked();
        // Returning true consumes the release, so the label does nothing more with it.
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

void LayOutBeside(QWidget* window, QLayout* content, QWidget* panel) {
    auto* row = new QHBoxLayout(window);
    // Only a box layout with no parent gives up its margins: they move to the outer row, so the
    // window's edges keep their spacing and the content is not indented twice.
    if (auto* box = qobject_cast<QBoxLayout*>(content); box && box->parent() == nullptr) {
        const QMargins m = content->contentsMargins();
        row->setContentsMargins(m);
        content->setContentsMargins(0, 0, 0, 0);
    }
    row->addLayout(content, 1);
    // Stretch 1 for the content and 0 for the panel: extra width goes to the controls, and the
    // panel keeps its own width at the top.
    row->addWidget(panel, 0, Qt::AlignTop);
}

void TogglePanel(QWidget* panel) {
    QWidget* window = panel->window();
    const bool show = !panel->isVisible();
    if (show)
        panel->setProperty("qordexSizeBefore", window->size());
    panel->setVisible(show);
    if (show) {
        panel->raise();
        // The window grows by the panel's width, so nothing is covered.
        if (window->layout())
            window->layout()->activate();
        // Activating the layout first makes minimumSizeHint count the now visible panel. For
        // example, a 400x300 window whose controls and panel need 600 wide becomes 600x300, while
        // a window that is already wider keeps its width.
        window->resize(window->size().expandedTo(window->minimumSizeHint()));
    } else if (const QSize before = panel->property("qordexSizeBefore").toSize(); before.isValid()) {
        if (window->layout())
            window->layout()->activate(); // the smaller minimum first
        window->resize(before);
    }
}

} // namespace qordex::shell
