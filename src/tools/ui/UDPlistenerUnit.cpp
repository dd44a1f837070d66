#include "tools/ui/UDPlistenerUnit.h"

#include "shell/Keyboard.h"
#include "shell/Memo.h"
#include "tools/FailureText.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace qordex::tools {
namespace {
// Name of the dynamic property on StartBt that StartTag reads and the session handlers write.
const char* const kTag = "tag";
} // namespace

TForm11::TForm11(QWidget* parent) : shell::TToolForm(QStringLiteral("TForm11"), parent) {
    setWindowTitle(QStringLiteral("UDP listener"));
    SetToolSize(394, 276);
    SetToolColours(QColor(210, 220, 230), QColor(237, 239, 243));

    Memo1 = new shell::TMemo(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    DataAvailable = new shell::TMemo(this);
    DataAvailable->setObjectName(QStringLiteral("DataAvailable"));
    // kMaxPaneLines caps both panes, so a busy port keeps the newest lines only.
    Memo1->setMaximumBlockCount(kMaxPaneLines);
    DataAvailable->setMaximumBlockCount(kMaxPaneLines);

    PortEdit = new QLineEdit(QStringLiteral("600"), this);
    PortEdit->setObjectName(QStringLiteral("PortEdit"));
    PortEdit->setFixedWidth(60);
    AddressEdit = new QLineEdit(QStringLiteral("0.0.0.0"), this);
    AddressEdit->setObjectName(QStringLiteral("AddressEdit"));
    // Starts disabled because Any starts checked, as AnyServerCheckBoxClick would leave it.
    AddressEdit->setEnabled(false);
    AddressEdit->setFixedWidth(110);
    AnyServerCheckBox = new QCheckBox(QStringLiteral("Any"), this);
    AnyServerCheckBox->setObjectName(QStringLiteral("AnyServerCheckBox"));
    AnyServerCheckBox->setChecked(true);
    LineEndCheck = new QCheckBox(QStringLiteral("Use line-end"), this);
    LineEndCheck->setObjectName(QStringLiteral("LineEndCheck"));
    LineEndCheck->setChecked(true);
    StartBt = new QPushButton(QStringLiteral("Start"), this);
    StartBt->setObjectName(QStringLiteral("StartBt"));
    // Tag 0 means stopped; SessionConnected sets 1.
    StartBt->setProperty(kTag, 0);

    auto label = [this](const char* text) { return new QLabel(QString::fromLatin1(text), this); };
    auto* fields = new QGridLayout;
    fields->addWidget(label("Port"), 0, 0);
    auto* port = new QHBoxLayout;
    port->addWidget(PortEdit);
    port->addWidget(label("UDP"));
    port->addStretch(1);
    fields->addLayout(port, 0, 1);
    fields->addWidget(label("Address"), 1, 0);
    fields->addWidget(AddressEdit, 1, 1);
    fields->addWidget(AnyServerCheckBox, 2, 1);
    fields->addWidget(LineEndCheck, 3, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(StartBt);
    buttons->addStretch(1);
    buttons->addWidget(MakeClearButton());

    auto* right = new QVBoxLayout;
    right->addLayout(fields);
    right->addStretch(1);
    right->addLayout(buttons);

    auto* top = new QHBoxLayout;
    top->addWidget(Memo1, 1);
    top->addLayout(right);

    auto* all = new QVBoxLayout(this);
    all->setContentsMargins(8, 8, 8, 8);
    all->setSpacing(4);
    all->addLayout(top, 3);
    all->addWidget(label("Data received"));
    all->addWidget(DataAvailable, 2);

    connect(StartBt, &QPushButton::clicked, this, [this] { StartBtClick(); });
    // Bound to clicked, not toggled: the setChecked in AddressEditChange does not emit clicked, so
    // it cannot run this handler, which on unchecking would clear the address being typed.
    connect(AnyServerCheckBox, &QCheckBox::clicked, this, [this] { AnyServerCheckBoxClick(); });
    // Also fires on the setText and clear calls in AnyServerCheckBoxClick, re-deriving the box
    // from the text.
    connect(AddressEdit, &QLineEdit::textChanged, this, [this] { AddressEditChange(); });
    // Only later changes reach listener_ from here; StartBtClick copies the current state before
    // each start.
    connect(LineEndCheck, &QCheckBox::toggled, this, [this](bool on) { listener_.LineEnd = on; });

    listener_.OnStarted = [this] { SessionConnected(); };
    listener_.OnClosed = [this] { SessionClosed(); };
    // s is the sender's line for Memo1; e holds the data entries for DataAvailable.
    listener_.OnDatagram = [this](const std::string& s, const std::vector<std::string>& e) {
        Datagram(s, e);
    };
}

TForm11::~TForm11() {
    // The socket goes with the window and raises nothing more.
    listener_.OnStarted = nullptr;
    listener_.OnClosed = nullptr;
    listener_.OnDatagram = nullptr;
}

int TForm11::StartTag() const {
    return StartBt->property(kTag).toInt();
}

void TForm11::StartBtClick() {
    if (StartTag() == 1) {
        // Fields are re-enabled before Stop; SessionClosed enables them again when the close is
        // reported.
        EnableFields();
        listener_.Stop();
        return;
    }
    // Copied here as well, so the listener uses the box's current state whether or not a toggle
    // was seen.
    listener_.LineEnd = LineEndCheck->isChecked();
    try {
        listener_.Start(PortEdit->text().toStdString(), AddressEdit->text().toStdString());
    } catch (const ESocketException& e) {
        // The window stays stopped with its fields enabled.
        for (const std::string& line : FailureLines(e, PortEdit->text().toStdString()))
            Memo1->AddLine(QString::fromStdString(line));
        return;
    }
    // Fields lock only after Start returns without throwing; the tag and caption wait for
    // OnStarted.
    PortEdit->setEnabled(false);
    AddressEdit->setEnabled(false);
    AnyServerCheckBox->setEnabled(false);
}

void TForm11::EnableFields() {
    PortEdit->setEnabled(true);
    // The address is editable only when Any is unchecked, keeping the edit's state tied to the
    // box.
    AddressEdit->setEnabled(!AnyServerCheckBox->isChecked());
    AnyServerCheckBox->setEnabled(true);
}

void TForm11::SessionConnected() {
    StartBt->setProperty(kTag, 1);
    Memo1->AddLine(QStringLiteral("Server started"));
    shell::SetCaption(StartBt, QStringLiteral("Stop"));
}

void TForm11::SessionClosed() {
    StartBt->setProperty(kTag, 0);
    EnableFields();
    Memo1->AddLine(QStringLiteral("Server closed."));
    shell::SetCaption(StartBt, QStringLiteral("Start"));
    // Data from the closed session is dropped; the log in Memo1 keeps its lines.
    DataAvailable->Clear();
}

void TForm11::Datagram(const std::string& sender, const std::vector<std::string>& entries) {
    Memo1->AddLine(QString::fromStdString(sender));
    for (const std::string& e : entries)
        DataAvailable->AddBytes(e);
}

void TForm11::AnyServerCheckBoxClick() {
    if (AnyServerCheckBox->isChecked()) {
        AddressEdit->setText(QStringLiteral("0.0.0.0"));
        AddressEdit->setEnabled(false);
    } else {
        // Clearing fires textChanged with "", which leaves Any unchecked as wanted.
        AddressEdit->clear();
        AddressEdit->setEnabled(true);
        AddressEdit->setFocus();
    }
}

void TForm11::AddressEditChange() {
    AnyServerCheckBox->setChecked(AddressEdit->text().trimmed() == QStringLiteral("0.0.0.0"));
}

void TForm11::ClearOutput() {
    DataAvailable->Clear();
    Memo1->Clear();
}

void TForm11::Shutdown() {
    // Stops only a listener that is running; a stopped window is left alone.
    if (listener_.Listening()) {
        EnableFields();
        listener_.Stop();
    }
}

} // namespace qordex::tools
