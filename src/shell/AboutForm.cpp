#include "shell/AboutForm.h"

#include "base/Version.h"
#include "shell/Glyphs.h"
#include "shell/Theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace qordex::shell {

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("AboutForm"));
    setFont(QFont(QStringLiteral("Tahoma")));
    setAutoFillBackground(true);
    // Its light grey where the desktop's text reads on it, the desktop's
    // dark ground otherwise.
    ApplyToolColours(this, QColor(235, 235, 235));

    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("BakPanel"));
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Raised);

    auto* icon = new QLabel(panel);
    icon->setObjectName(QStringLiteral("IconImage"));
    icon->setFixedSize(128, 128);
    icon->setPixmap(Glyph(GlyphKind::App).pixmap(128, 128));

    auto* name = new QLabel(QStringLiteral("Qordex"), panel);
    name->setObjectName(QStringLiteral("ProdNameLabel"));
    QFont nameFont(QStringLiteral("Arial"), 20);
    nameFont.setBold(true);
    nameFont.setItalic(true);
    name->setFont(nameFont);
    // Navy, where it reads on the ground; the desktop's link colour else.
    QPalette namePalette = name->palette();
    const QColor ground = palette().color(QPalette::Window);
    const QColor navy(0, 0, 128);
    namePalette.setColor(QPalette::WindowText,
                         ContrastRatio(navy, ground) >= kTextContrast
                             ? navy
                             : palette().color(QPalette::Link));
    name->setPalette(namePalette);
    name->setAlignment(Qt::AlignCenter);

    // The build number packs the three parts of the version, two digits each.
    const QString version =
        QString::asprintf("version %d.%d (build %02d%02d%02d)", kVersionMajor, kVersionMinor,
                          kVersionMajor, kVersionMinor, kVersionPatch);
    auto* info = new QLabel(version + QStringLiteral("\n\n"
                                                     "Network utilities: diagnostics, clients and "
                                                     "servers for the common Internet protocols."),
                            panel);
    info->setObjectName(QStringLiteral("InfoLabel"));
    info->setWordWrap(true);
    info->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    info->setMinimumWidth(200);

    auto* close = new QToolButton(panel);
    close->setObjectName(QStringLiteral("CloseBt"));
    close->setToolTip(QStringLiteral("Close"));
    close->setText(QStringLiteral("x"));
    close->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    close->setAutoRaise(true);
    connect(close, &QToolButton::clicked, this, &QDialog::accept);

    // The picture on the left, name and text on the right, the close button
    // in the top right corner: drawn at 365 x 200, larger for a large face.
    auto* text = new QVBoxLayout;
    text->addSpacing(22);
    text->addWidget(name);
    text->addSpacing(6);
    text->addWidget(info, 1);
    auto* body = new QHBoxLayout;
    body->setContentsMargins(14, 0, 12, 12);
    body->setSpacing(8);
    body->addWidget(icon, 0, Qt::AlignVCenter);
    body->addLayout(text, 1);
    auto* corner = new QHBoxLayout;
    corner->setContentsMargins(0, 2, 2, 0);
    corner->addStretch(1);
    corner->addWidget(close);
    auto* inside = new QVBoxLayout(panel);
    inside->setContentsMargins(0, 0, 0, 0);
    inside->setSpacing(0);
    inside->addLayout(corner);
    inside->addLayout(body, 1);
    auto* all = new QVBoxLayout(this);
    all->setContentsMargins(0, 0, 0, 0);
    all->addWidget(panel);
    resize(QSize(365, 200).expandedTo(sizeHint()));

    for (QWidget* w : {static_cast<QWidget*>(panel), static_cast<QWidget*>(icon),
                       static_cast<QWidget*>(name), static_cast<QWidget*>(info)})
        w->installEventFilter(this);

    if (QScreen* screen = (parent ? parent->screen() : nullptr))
        move(screen->geometry().center() - rect().center());
}

bool TAboutForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // Let the window system move the borderless window with the mouse.
        if (QWindow* handle = windowHandle())
            handle->startSystemMove();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace qordex::shell
