#include "tools/ui/BroadSendUnit.h"

#include "platform/DisplayText.h"
#include "shell/Dialogs.h"
#include "tools/FailureText.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace qordex::tools {

TForm12::TForm12(QWidget* parent) : shell::TToolForm(QStringLiteral("TForm12"), parent) {
    setWindowTitle(QStringLiteral("Broadcast sender"));
    SetToolSize(394, 144);
    SetToolColours(QColor(210, 220, 230), QColor(237, 239, 243));

    PortEdit = new QLineEdit(QStringLiteral("600"), this);
    PortEdit->setObjectName(QStringLiteral("PortEdit"));
    PortEdit->setFixedWidth(60);
    LocalPortEdit = new QLineEdit(QStringLiteral("0"), this);
    LocalPortEdit->setObjectName(QStringLiteral("LocalPortEdit"));
    LocalPortEdit->setFixedWidth(60);
    // Disabled from the start because Auto starts checked, the same state AnyPortCheckBoxClick
    // gives a checked box.
    LocalPortEdit->setEnabled(false);
    AnyPortCheckBox = new QCheckBox(QStringLiteral("Auto"), this);
    AnyPortCheckBox->setObjectName(QStringLiteral("AnyPortCheckBox"));
    AnyPortCheckBox->setChecked(true);
    MessageEdit = new QLineEdit(this);
    MessageEdit->setObjectName(QStringLiteral("MessageEdit"));
    SendBt = new QPushButton(QStringLiteral("Send"), this);
    SendBt->setObjectName(QStringLiteral("SendBt"));

    auto label = [this](const char* text) { return new QLabel(QString::fromLatin1(text), this); };
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(8, 8, 8, 8);
    grid->addWidget(label("Dest Port"), 0, 0);
    grid->addWidget(PortEdit, 0, 1);
    grid->addWidget(label("UDP"), 0, 2);
    grid->addWidget(label("Local Port"), 1, 0);
    grid->addWidget(LocalPortEdit, 1, 1);
    grid->addWidget(AnyPortCheckBox, 1, 2);
    // The empty stretching fourth column keeps the fields at their natural width on the left.
    grid->setColumnStretch(3, 1);
    auto* send = new QHBoxLayout;
    send->addWidget(MessageEdit, 1);
    send->addWidget(SendBt);
    // The message row spans all four grid columns so the line edit can take the spare width.
    grid->addLayout(send, 2, 0, 1, 4);
    grid->setRowStretch(3, 1);

    connect(SendBt, &QPushButton::clicked, this, [this] { SendBtClick(); });
    connect(MessageEdit, &QLineEdit::returnPressed, this, [this] { SendBtClick(); });
    // Bound to clicked, not toggled: clicked fires only on user clicks, so the setChecked in
    // LocalPortEditChange never runs this handler, which on unchecking would clear the edit the
    // user is typing in.
    connect(AnyPortCheckBox, &QCheckBox::clicked, this, [this] { AnyPortCheckBoxClick(); });
    // textChanged also fires on the setText and clear calls in AnyPortCheckBoxClick, so the box is
    // re-derived from the text either way.
    connect(LocalPortEdit, &QLineEdit::textChanged, this, [this] { LocalPortEditChange(); });
}

void TForm12::SendBtClick() {
    try {
        // Both ports go over as raw text, so empty or non-numeric input reaches the sender as it
        // is, and any check on it happens there.
        sender_.Send("255.255.255.255", PortEdit->text().toStdString(),
                     LocalPortEdit->text().toStdString(), DisplayToBytes(MessageEdit->text()));
    } catch (const ESocketException& e) {
        // The window is left as it was, the message still there to retry.
        QStringList lines;
        // The local port text goes to FailureLines with the exception, so the dialog text can
        // refer to the port that was asked for.
        for (const std::string& line : FailureLines(e, LocalPortEdit->text().toStdString()))
            lines << QString::fromStdString(line);
        shell::ShowError(this, lines.join(u'\n'));
        return;
    }
    // Reached only when Send returned without throwing.
    MessageEdit->clear();
    MessageEdit->setFocus();
}

void TForm12::AnyPortCheckBoxClick() {
    if (AnyPortCheckBox->isChecked()) {
        LocalPortEdit->setText(QStringLiteral("0"));
        LocalPortEdit->setEnabled(false);
    } else {
        LocalPortEdit->setEnabled(true);
        // Clearing fires textChanged with "", which unchecks the box; it is already unchecked, so
        // the state holds.
        LocalPortEdit->clear();
        LocalPortEdit->setFocus();
    }
}

void TForm12::LocalPortEditChange() {
    // An exact match: "00" or " 0" leaves Auto unchecked even though they may name the same port.
    AnyPortCheckBox->setChecked(LocalPortEdit->text() == QStringLiteral("0"));
}

} // namespace qordex::tools
