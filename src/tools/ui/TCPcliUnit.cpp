/*
 * A TCP/UDP client window that collects its fields and the proxy panel into a TcpClientSettings,
 * hands it to tool_, and shows what tool_ reports through callbacks set in the constructor. Status
 * and sent lines go to Memo2 and received data to Memo1. The connect button's "tag" property holds
 * the connection state: Connected sets 1 and the caption "Disconnect", ResetWindow sets 0 and
 * "Connect", and ConnectBtClick reads it to choose between connecting and disconnecting. The
 * destructor and Shutdown clear callbacks so that tool_ stops reaching the window's controls.
 * Enter in the message box sends unless multiline is checked.
 */
#include "tools/ui/TCPcliUnit.h"

#include "platform/DisplayText.h"
#include "shell/Dialogs.h"
#include "shell/FlatButton.h"
#include "shell/Glyphs.h"
#include "shell/Keyboard.h"
#include "shell/Memo.h"
#include "shell/PanelDrag.h"
#include "shell/ProxyPanel.h"

#include <QCheckBox>
#include <QBoxLayout>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

namespace qordex::tools {
namespace {

// Name of the dynamic property on ConnectBt that ConnectTag reads and Connected and ResetWindow
// write.
const char* const kTag = "tag";
// Lines each pane keeps: a peer that never stops must not fill the memory.
constexpr int kPaneLines = 100000;

QLineEdit* Edit(QWidget* parent, const char* name, const char* text) {
    auto* e = new QLineEdit(QString::fromLatin1(text), parent);
    e->setObjectName(QString::fromLatin1(name));
    return e;
}

QCheckBox* Check(QWidget* parent, const char* name, const char* text, bool on) {
    auto* c = new QCheckBox(QString::fromLatin1(text), parent);
    c->setObjectName(QString::fromLatin1(name));
    c->setChecked(on);
    return c;
}

// Builds an output pane with its block count capped at kPaneLines, so a long session keeps the
// newest lines only.
shell::TMemo* Pane(QWidget* parent, const char* name) {
    auto* m = new shell::TMemo(parent);
    m->setObjectName(QString::fromLatin1(name));
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m->setMaximumBlockCount(kPaneLines);
    return m;
}

} // namespace

TForm13::TForm13(QWidget* parent) : shell::TToolForm(QStringLiteral("TForm13"), parent) {
    setWindowTitle(QStringLiteral("TCP/UDP client"));
    SetToolSize(574, 454);
    SetToolColours(QColor(210, 220, 230), QColor(237, 239, 243));
    auto label = [this](const char* text) { return new QLabel(QString::fromLatin1(text), this); };

    Memo2 = Pane(this, "Memo2");
    Memo1 = Pane(this, "Memo1");
    ServerEdit = Edit(this, "ServerEdit", "localhost");
    // Starts empty, and ConnectBtClick does nothing until a port is typed.
    PortEdit = Edit(this, "PortEdit", "");
    ProtTCP = new QRadioButton(QStringLiteral("TCP"), this);
    ProtTCP->setObjectName(QStringLiteral("ProtTCP"));
    ProtTCP->setChecked(true);
    ProtUDP = new QRadioButton(QStringLiteral("UDP"), this);
    ProtUDP->setObjectName(QStringLiteral("ProtUDP"));
    LineEndBox = new QComboBox(this);
    LineEndBox->setObjectName(QStringLiteral("LineEndBox"));
    for (const char* item : kLineEndItems)
        LineEndBox->addItem(QString::fromLatin1(item));
    // kLineEndItems and kDefaultLineEndItem come from the header; LineEndFromItem later maps the
    // chosen text back.
    LineEndBox->setCurrentIndex(kDefaultLineEndItem);

    ConnectBt = new QPushButton(QStringLiteral("Connect"), this);
    ConnectBt->setObjectName(QStringLiteral("ConnectBt"));
    // Tag 0 means the button connects; Connected switches it to 1.
    ConnectBt->setProperty(kTag, 0);
    AbortBt = shell::MakeFlatButton(this, QStringLiteral("AbortBt"), QStringLiteral("Abort"),
                                    shell::Glyph(shell::GlyphKind::Tool, u'X', 0));
    // Enabled only while a connection is being attempted or held; ConnectBtClick turns it on and
    // ResetWindow turns it off.
    AbortBt->setEnabled(false);
    ProxyBt = shell::MakeProxyButton(this);

    NumericBox = Check(this, "NumericBox", "Show frame binary data", false);
    TextCheck = Check(this, "TextCheck", "Force text mode", true);

    SendMemo = new QPlainTextEdit(this);
    SendMemo->setObjectName(QStringLiteral("SendMemo"));
    SendMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    SendMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    SendMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Routes SendMemo's key presses through eventFilter so Enter can send.
    SendMemo->installEventFilter(this);
    MultilineCheck = Check(this, "MultilineCheck", "multiline", false);
    SendBt = new QPushButton(QStringLiteral("Send"), this);
    SendBt->setObjectName(QStringLiteral("SendBt"));
    // Stays off until Connected runs, so nothing can be sent without a connection.
    SendBt->setEnabled(false);
    ClearBt = MakeClearButton();
    SaveBt = MakeSaveButton();

    // The two panes on the left take what the window has to spare; the
    // settings keep their column on the right.
    auto* panes = new QVBoxLayout;
    panes->setSpacing(2);
    panes->addWidget(label("Status / Data sent"));
    // The stretch factors 3 and 5 split the pane height between the status and received panes.
    panes->addWidget(Memo2, 3);
    panes->addSpacing(4);
    panes->addWidget(label("Data received"));
    panes->addWidget(Memo1, 5);

    auto* protocol = new QHBoxLayout;
    protocol->addWidget(PortEdit, 1);
    protocol->addWidget(ProtTCP);
    protocol->addWidget(ProtUDP);
    auto* connect_ = new QHBoxLayout;
    connect_->addWidget(ConnectBt);
    connect_->addWidget(AbortBt);
    connect_->addStretch(1);
    connect_->addWidget(ProxyBt);
    auto* send = new QHBoxLayout;
    send->addWidget(SendBt);
    send->addStretch(1);
    send->addWidget(ClearBt);
    send->addWidget(SaveBt);

    auto* settings = new QVBoxLayout;
    settings->setSpacing(2);
    settings->addWidget(label("Server"));
    settings->addWidget(ServerEdit);
    settings->addSpacing(4);
    settings->addWidget(label("Port"));
    settings->addLayout(protocol);
    settings->addSpacing(4);
    settings->addWidget(label("Line end"));
    settings->addWidget(LineEndBox, 0, Qt::AlignLeft);
    settings->addSpacing(6);
    settings->addLayout(connect_);
    settings->addSpacing(6);
    settings->addWidget(NumericBox);
    settings->addWidget(TextCheck);
    settings->addSpacing(4);
    settings->addWidget(label("Message"));
    settings->addWidget(SendMemo, 1);
    settings->addWidget(MultilineCheck);
    settings->addSpacing(4);
    settings->addLayout(send);

    auto* content = new QHBoxLayout;
    content->setContentsMargins(8, 4, 8, 8);
    content->setSpacing(12);
    content->addLayout(panes, 2);
    // Factors 2 and 1 give the panes two thirds of the width.
    content->addLayout(settings, 1);

    ProxyPanel = new shell::TProxyPanel(this, QStringLiteral("Proxy Socks5 Configuration"));
    shell::LayOutBeside(this, content, ProxyPanel);

    connect(ConnectBt, &QPushButton::clicked, this, [this] { ConnectBtClick(); });
    connect(AbortBt, &QToolButton::clicked, this, [this] { AbortBtClick(); });
    connect(SendBt, &QPushButton::clicked, this, [this] { SendBtClick(); });
    connect(MultilineCheck, &QCheckBox::clicked, this, [this] { MultilineCheckClick(); });
    connect(ProxyBt, &QToolButton::clicked, this, [this] { ProxyBtClick(); });
    // Connected after the initial setChecked calls, so only later changes reach tool_; the
    // starting states (frame data off, text mode on) are not pushed from here.
    connect(NumericBox, &QCheckBox::toggled, this, [this](bool on) { tool_.ShowFrame = on; });
    connect(TextCheck, &QCheckBox::toggled, this, [this](bool on) { tool_.TextMode = on; });

    // All tool_ output goes through these callbacks; the destructor and Shutdown null them so
    // tool_ cannot call back into removed widgets.
    tool_.OnStatus = [this](const std::string& line) { Memo2->AddBytes(line); };
    tool_.OnConnected = [this] { Connected(); };
    tool_.OnConnectEnabled = [this] { ConnectBt->setEnabled(true); };
    tool_.OnReset = [this] { ResetWindow(); };
    // frame may be null when there is no frame to show; entries may be empty.
    tool_.OnReceived = [this](const std::string* frame, const std::vector<std::string>& e) {
        Received(frame, e);
    };
}

TForm13::~TForm13() {
    // The socket goes with the window and must reach none of its controls.
    tool_.OnStatus = nullptr;
    tool_.OnConnected = nullptr;
    tool_.OnConnectEnabled = nullptr;
    tool_.OnReset = nullptr;
    tool_.OnReceived = nullptr;
}

int TForm13::ConnectTag() const {
    // A missing property converts to 0, the same as "not connected".
    return ConnectBt->property(kTag).toInt();
}

void TForm13::SetFieldsEnabled(bool on) {
    // Only the connection fields; the message box, check boxes and proxy panel stay usable while
    // connected.
    for (QWidget* w :
         std::initializer_list<QWidget*>{ProtTCP, ProtUDP, LineEndBox, ServerEdit, PortEdit})
        w->setEnabled(on);
}

void TForm13::ConnectBtClick() {
    // Connected state: the same button disconnects, and the window is reset when tool_ reports
    // through its callbacks.
    if (ConnectTag() == 1) {
        tool_.Disconnect();
        return;
    }
    if (tool_.Connected())
        return;
    TcpClientSettings s;
    s.server = DisplayToBytes(ServerEdit->text());
    s.port = DisplayToBytes(PortEdit->text());
    // Empty server or port returns without any message and leaves the buttons as they were.
    if (s.server.empty() || s.port.empty())
        return;
    s.udp = ProtUDP->isChecked();
    s.lineEnd = LineEndFromItem(LineEndBox->currentText().toStdString());
    s.useProxy = ProxyPanel->PEnableCheck->isChecked();
    s.proxyAddress = DisplayToBytes(ProxyPanel->PAddressEdit->text());
    s.proxyPort = DisplayToBytes(ProxyPanel->PPortEdit->text());
    s.proxyAuth = ProxyPanel->PAuthCheck->isChecked();
    s.proxyUser = DisplayToBytes(ProxyPanel->PUserEdit->text());
    s.proxyPassword = DisplayToBytes(ProxyPanel->PPassEdit->text());
    // Disabled for the attempt; ResetWindow leaves it alone, so only the OnConnectEnabled callback
    // turns it back on.
    ConnectBt->setEnabled(false);
    AbortBt->setEnabled(true);
    // The wait pumps the loop; nothing of the window is touched after it.
    tool_.Connect(s);
}

void TForm13::Connected() {
    // Switches ConnectBtClick to the disconnect branch.
    ConnectBt->setProperty(kTag, 1);
    shell::SetCaption(ConnectBt, QStringLiteral("Disconnect"));
    SendBt->setEnabled(true);
    SetFieldsEnabled(false);
}

// Also reached when an attempt fails or is aborted, returning every control to its pre-connect
// state except ConnectBt's enabled flag.
void TForm13::ResetWindow() {
    shell::SetCaption(ConnectBt, QStringLiteral("Connect"));
    ConnectBt->setProperty(kTag, 0);
    SendBt->setEnabled(false);
    AbortBt->setEnabled(false);
    SetFieldsEnabled(true);
}

void TForm13::AbortBtClick() {
    tool_.Abort();
}

void TForm13::Received(const std::string* frame, const std::vector<std::string>& entries) {
    // Updates are paused so a frame and many entries repaint once instead of once per line.
    Memo1->setUpdatesEnabled(false);
    if (frame)
        Memo1->AddBytes(*frame);
    for (const std::string& e : entries)
        Memo1->AddBytes(e);
    Memo1->setUpdatesEnabled(true);
}

void TForm13::SendBtClick() {
    std::vector<std::string> shown;
    // Send fills shown with the lines to echo; they are logged only when it returns true, while
    // the message box is cleared either way.
    if (tool_.Send(DisplayToBytes(SendMemo->toPlainText()), MultilineCheck->isChecked(), &shown))
        for (const std::string& line : shown)
            Memo2->AddBytes(line);
    SendMemo->clear();
    // Repaints at once so the cleared box shows before any further work runs.
    SendMemo->repaint();
    SendMemo->setFocus();
}

void TForm13::MultilineCheckClick() {
    const Qt::ScrollBarPolicy bars =
        MultilineCheck->isChecked() ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    SendMemo->setVerticalScrollBarPolicy(bars);
    SendMemo->setHorizontalScrollBarPolicy(bars);
    SendMemo->setFocus();
}

bool TForm13::eventFilter(QObject* watched, QEvent* event) {
    // Modifiers are not checked, so Shift+Enter sends too while multiline is off.
    if (watched == SendMemo && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            !MultilineCheck->isChecked()) {
            // One line only: Enter sends instead of breaking the line.
            SendBtClick();
            // Returning true swallows the key, so no line break reaches the box.
            return true;
        }
    }
    return shell::TToolForm::eventFilter(watched, event);
}

void TForm13::ProxyBtClick() {
    ProxyPanel->Toggle();
}

void TForm13::ClearOutput() {
    Memo1->Clear();
    Memo2->Clear();
    SendMemo->clear();
}

shell::TMemo* TForm13::SavePane() const {
    // Only the received-data pane is saved, not the status pane.
    return Memo1;
}

QString TForm13::SavePresetName() const {
    return ServerEdit->text(); // the frame adds ".txt"
}

QString TForm13::SaveFilter() const {
    return shell::kLongFilter;
}

void TForm13::Shutdown() {
    // Disconnects only an established connection; the Abort below handles one still being made.
    if (ConnectTag() == 1)
        tool_.Disconnect();
    // A connection still being made goes too, silently.
    tool_.OnReset = nullptr;
    tool_.OnStatus = nullptr;
    // Runs after OnReset and OnStatus are cleared, so the abort updates neither the buttons nor
    // Memo2.
    tool_.Socket().Abort();
}

} // namespace qordex::tools
