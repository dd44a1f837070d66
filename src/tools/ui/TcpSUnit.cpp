/*
 * A TCP server window: StartBtClick copies the port, banner, client limit and line end into a
 * TcpServerSettings and calls tool_.Start, and tool_ reports back through callbacks set in the
 * constructor. OnRunning enables or locks the fields and flips the start button's caption and
 * "tag" property between Start (0) and Stop (1); OnClientAdded and OnClientRemoved keep the client
 * list in step; OnStatus and OnData fill the two panes. Sending and disconnecting name the
 * selected client by its list text. Enter in the message box sends unless multiline is checked,
 * and a click in the banner or client-limit edit selects its whole text.
 */
#include "tools/ui/TcpSUnit.h"

#include "shell/Keyboard.h"
#include "shell/Dialogs.h"
#include "shell/Memo.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace qordex::tools {
namespace {
// Name of the dynamic property on StartBt that StartTag reads and Running writes.
const char* const kTag = "tag";
// Lines each pane keeps; the oldest go first.
constexpr int kPaneLines = 100000;
} // namespace

TForm14::TForm14(QWidget* parent) : shell::TToolForm(QStringLiteral("TForm14"), parent) {
    setWindowTitle(QStringLiteral("TCP server"));
    SetToolSize(644, 454);
    SetToolColours(QColor(210, 220, 230), QColor(237, 239, 243));

    // Returns QWidget*, so it only names a widget; its result is not used as the derived type.
    auto named = [](QWidget* w, const char* name) {
        w->setObjectName(QString::fromLatin1(name));
        return w;
    };
    Memo2 = new shell::TMemo(this);
    named(Memo2, "Memo2");
    Memo1 = new shell::TMemo(this);
    named(Memo1, "Memo1");
    Memo1->setMaximumBlockCount(kPaneLines);
    Memo2->setMaximumBlockCount(kPaneLines);
    ClientListBox = new QListWidget(this);
    named(ClientListBox, "ClientListBox");
    // Right-clicking the list shows its actions, here only Disconnect1.
    ClientListBox->setContextMenuPolicy(Qt::ActionsContextMenu);
    Disconnect1 = new QAction(QStringLiteral("Disconnect"), ClientListBox);
    Disconnect1->setObjectName(QStringLiteral("Disconnect1"));
    ClientListBox->addAction(Disconnect1);
    NumericBox = new QCheckBox(QStringLiteral("Show frame binary data"), this);
    named(NumericBox, "NumericBox");
    TextCheck = new QCheckBox(QStringLiteral("Force text mode"), this);
    named(TextCheck, "TextCheck");
    TextCheck->setChecked(true);
    PortEdit = new QLineEdit(this);
    named(PortEdit, "PortEdit");
    StartBt = new QPushButton(QStringLiteral("Start"), this);
    named(StartBt, "StartBt");
    // Tag 0 means the button starts the server; Running sets it to 1 while serving.
    StartBt->setProperty(kTag, 0);
    WelcomeEdit = new QLineEdit(QStringLiteral("Welcome to Qordex TCP server"), this);
    named(WelcomeEdit, "WelcomeEdit");
    // Shows the start of the banner instead of its end.
    WelcomeEdit->setCursorPosition(0);
    // Left empty by default; the text goes to the settings unchecked, empty or not.
    MaxCliEdit = new QLineEdit(this);
    named(MaxCliEdit, "MaxCliEdit");
    LineEndBox = new QComboBox(this);
    named(LineEndBox, "LineEndBox");
    for (const char* item : kLineEndItems)
        LineEndBox->addItem(QString::fromLatin1(item));
    LineEndBox->setCurrentIndex(kDefaultLineEndItem);
    EchoBox = new QCheckBox(QStringLiteral("Echo server"), this);
    named(EchoBox, "EchoBox");
    SendMemo = new QPlainTextEdit(this);
    named(SendMemo, "SendMemo");
    SendMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    SendMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    SendMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    SendMemo->setFixedHeight(48);
    MultilineCheck = new QCheckBox(QStringLiteral("multiline"), this);
    named(MultilineCheck, "MultilineCheck");
    SendBt = new QPushButton(QStringLiteral("Send"), this);
    named(SendBt, "SendBt");
    // Enabled only while Running reports the server as running.
    SendBt->setEnabled(false);

    auto label = [this](const char* text) { return new QLabel(QString::fromLatin1(text), this); };
    auto* statusCol = new QVBoxLayout;
    statusCol->addWidget(label("Status / Data sent"));
    statusCol->addWidget(Memo2);
    auto* clientsCol = new QVBoxLayout;
    clientsCol->addWidget(label("Clients"));
    clientsCol->addWidget(ClientListBox);
    auto* settings = new QGridLayout;
    settings->addWidget(label("Local Port"), 0, 0);
    settings->addWidget(PortEdit, 0, 1);
    settings->addWidget(label("Welcome banner"), 1, 0);
    settings->addWidget(WelcomeEdit, 1, 1);
    settings->addWidget(label("Max. clients"), 2, 0);
    settings->addWidget(MaxCliEdit, 2, 1);
    settings->addWidget(label("Line end"), 3, 0);
    settings->addWidget(LineEndBox, 3, 1);
    settings->addWidget(EchoBox, 4, 1);
    settings->addWidget(StartBt, 5, 1);
    auto* top = new QHBoxLayout;
    top->addLayout(statusCol, 3);
    top->addLayout(clientsCol, 2);
    // The stretch factors 3, 2 and 2 give the status pane the widest column.
    top->addLayout(settings, 2);

    auto* checks = new QHBoxLayout;
    checks->addWidget(label("Data received"));
    checks->addStretch(1);
    checks->addWidget(NumericBox);
    checks->addWidget(TextCheck);
    checks->addWidget(MakeClearButton());
    checks->addWidget(MakeSaveButton());

    auto* send = new QHBoxLayout;
    send->addWidget(label("Message"));
    send->addWidget(SendMemo, 1);
    send->addWidget(MultilineCheck);
    send->addWidget(SendBt);

    auto* all = new QVBoxLayout(this);
    all->setContentsMargins(8, 8, 8, 8);
    all->setSpacing(4);
    // The top row and the received pane share the height equally.
    all->addLayout(top, 3);
    all->addLayout(checks);
    all->addWidget(Memo1, 3);
    all->addLayout(send);

    connect(StartBt, &QPushButton::clicked, this, [this] { StartBtClick(); });
    connect(SendBt, &QPushButton::clicked, this, [this] { SendBtClick(); });
    connect(Disconnect1, &QAction::triggered, this, [this] { Disconnect1Click(); });
    connect(MultilineCheck, &QCheckBox::clicked, this, [this] { MultilineCheckClick(); });
    // Connected after the initial states are set, so only later changes reach tool_; the starting
    // text-mode state is not pushed from here.
    connect(EchoBox, &QCheckBox::toggled, this, [this](bool on) { tool_.Echo = on; });
    connect(NumericBox, &QCheckBox::toggled, this, [this](bool on) { tool_.ShowFrame = on; });
    connect(TextCheck, &QCheckBox::toggled, this, [this](bool on) { tool_.TextMode = on; });
    // SendMemo for Enter-to-send, the two edits for select-all on click.
    SendMemo->installEventFilter(this);
    WelcomeEdit->installEventFilter(this);
    MaxCliEdit->installEventFilter(this);

    // All tool_ output reaches the window only through these; the destructor nulls them.
    tool_.OnStatus = [this](const std::string& l) { Memo2->AddBytes(l); };
    tool_.OnData = [this](const std::string& l) { Memo1->AddBytes(l); };
    tool_.OnRunning = [this](bool running) { Running(running); };
    tool_.OnClientAdded = [this](const std::string& e) { ClientAdded(e); };
    tool_.OnClientRemoved = [this](const std::string& e) { ClientRemoved(e); };
}

TForm14::~TForm14() {
    // The clients go with the tool and report nothing more to the controls.
    tool_.OnStatus = nullptr;
    tool_.OnData = nullptr;
    tool_.OnRunning = nullptr;
    tool_.OnClientAdded = nullptr;
    tool_.OnClientRemoved = nullptr;
}

int TForm14::StartTag() const {
    return StartBt->property(kTag).toInt();
}

QString TForm14::SavePresetName() const {
    // For example, port 8080 gives "Server8080".
    return QStringLiteral("Server") + PortEdit->text(); // the frame adds ".txt"
}

void TForm14::StartBtClick() {
    // Running: the same button stops the server, and Running resets the window.
    if (StartTag() == 1) {
        tool_.Stop();
        return;
    }
    // No port: nothing happens and no message is shown.
    if (PortEdit->text().isEmpty())
        return;
    // Kept disabled for the length of the Start call and re-enabled once it returns.
    StartBt->setEnabled(false);
    TcpServerSettings s;
    s.port = PortEdit->text().toStdString();
    s.banner = WelcomeEdit->text().toStdString();
    s.maxClients = MaxCliEdit->text().toStdString();
    s.lineEnd = LineEndFromItem(LineEndBox->currentText().toStdString());
    // The button's caption and tag change only when tool_ calls OnRunning, not on Start's return.
    tool_.Start(s);
    StartBt->setEnabled(true);
}

void TForm14::Running(bool running) {
    // The banner edit and the echo box stay editable while running; port, client limit and line
    // end lock.
    PortEdit->setEnabled(!running);
    MaxCliEdit->setEnabled(!running);
    LineEndBox->setEnabled(!running);
    SendBt->setEnabled(running);
    shell::SetCaption(StartBt, running ? QStringLiteral("Stop") : QStringLiteral("Start"));
    StartBt->setProperty(kTag, running ? 1 : 0);
    if (!running)
        ClientListBox->clear();
}

void TForm14::ClientAdded(const std::string& entry) {
    ClientListBox->addItem(QString::fromStdString(entry));
    // Row 0 is selected for the first client, or when nothing is selected; otherwise the user's
    // choice stays.
    if (ClientListBox->count() == 1 || ClientListBox->selectedItems().isEmpty())
        ClientListBox->setCurrentRow(0);
}

void TForm14::ClientRemoved(const std::string& entry) {
    // Matches the whole entry text, so every item with the same text is removed.
    const auto found = ClientListBox->findItems(QString::fromStdString(entry), Qt::MatchExactly);
    for (QListWidgetItem* item : found)
        delete item;
    // Keeps a client selected after the selected one leaves, as long as any remain.
    if (ClientListBox->count() > 0 && ClientListBox->selectedItems().isEmpty())
        ClientListBox->setCurrentRow(0);
}

void TForm14::SendBtClick() {
    QListWidgetItem* item = ClientListBox->currentItem();
    // A current item that is not selected does not count, as after the user deselects it.
    if (!item || !item->isSelected()) {
        shell::Dialogs().Message(this, QMessageBox::Warning, windowTitle(),
                                 QStringLiteral("Select a client to send message."),
                                 QMessageBox::Ok);
        return;
    }
    // The client is named by its list text, so the entries tool_ adds must be unique for this to
    // reach one client.
    tool_.Send(item->text().toStdString(), SendMemo->toPlainText().toStdString(),
               MultilineCheck->isChecked());
    // Reached after any Send call; the message is cleared whether or not it went out.
    SendMemo->clear();
    SendMemo->repaint();
    SendMemo->setFocus();
}

void TForm14::Disconnect1Click() {
    QListWidgetItem* item = ClientListBox->currentItem();
    // Does nothing when no client is selected; removal from the list comes through
    // OnClientRemoved.
    if (item && item->isSelected())
        tool_.Disconnect(item->text().toStdString());
}

void TForm14::MultilineCheckClick() {
    const Qt::ScrollBarPolicy bars =
        MultilineCheck->isChecked() ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    SendMemo->setVerticalScrollBarPolicy(bars);
    SendMemo->setHorizontalScrollBarPolicy(bars);
    SendMemo->setFocus();
}

bool TForm14::eventFilter(QObject* watched, QEvent* event) {
    if (watched == SendMemo && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Modifiers are not checked, so Shift+Enter also sends while multiline is off.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            !MultilineCheck->isChecked()) {
            SendBtClick();
            // Swallowing the key keeps the line break out of the box.
            return true;
        }
    }
    if ((watched == WelcomeEdit || watched == MaxCliEdit) &&
        event->type() == QEvent::MouseButtonPress) {
        auto* edit = static_cast<QLineEdit*>(watched);
        // After the click has placed the cursor, so that the selection stays.
        QTimer::singleShot(0, edit, [edit] { edit->selectAll(); });
    }
    // The press is not consumed, so the edit still gets it and places the cursor first.
    return shell::TToolForm::eventFilter(watched, event);
}

void TForm14::ClearOutput() {
    Memo1->Clear();
    Memo2->Clear();
    SendMemo->clear();
}

void TForm14::Shutdown() {
    // All stopping and client cleanup is left to tool_.
    tool_.Shutdown();
}

} // namespace qordex::tools
