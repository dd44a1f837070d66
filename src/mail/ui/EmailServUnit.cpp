/*
 * Builds the SMTP server window and relays between its controls and a TSmtpServerTool. The
 * constructor lays out the address, banner, folder and timeout fields, the client list and the
 * status pane. It then points the tool's four callbacks at the form, so logged lines reach the
 * pane and client rows are added, updated or removed in the list. The destructor clears those
 * callbacks again. Start toggles the tool, locking the fields while it runs. Rows are found by
 * their first column's text, the client id.
 */
#include "mail/ui/EmailServUnit.h"

#include "shell/Keyboard.h"
#include "shell/Memo.h"
#include "tools/FailureText.h"

#include <QAction>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace qordex::mail {
namespace {
constexpr int kColumns = 6; // id, "address:port", recipient, user, sender, file
// Cap on the status pane's line count. Past it the pane drops its oldest lines, so a long-running
// server does not grow the log without bound.
constexpr int kPaneLines = 100000;
} // namespace

TForm18::TForm18(QWidget* parent) : shell::TToolForm(QStringLiteral("TForm18"), parent) {
    setWindowTitle(QStringLiteral("SMTP server"));
    SetToolSize(560, 420);

    auto edit = [this](const char* name, const char* text) {
        auto* e = new QLineEdit(QString::fromUtf8(text), this);
        e->setObjectName(QString::fromLatin1(name));
        return e;
    };
    AddressEdit = edit("AddressEdit", "0.0.0.0");
    PortEdit = edit("PortEdit", "25");
    WelcomeEdit = edit("WelcomeEdit", "Qordex SMTP server ready.");
    FolderEdit = edit("FolderEdit", "");
    TimeoutEdit = edit("TimeoutEdit", "300");
    TimeoutEdit->setToolTip(QStringLiteral("Seconds a silent client is kept before 421"));
    StartBt = new QPushButton(QStringLiteral("Start"), this);
    StartBt->setObjectName(QStringLiteral("StartBt"));
    ClientList = new QTreeWidget(this);
    ClientList->setObjectName(QStringLiteral("ClientList"));
    ClientList->setColumnCount(kColumns);
    // Only the first two columns get headers; the other four stay unlabelled because they are
    // hidden below.
    ClientList->setHeaderLabels({QStringLiteral("Thread ID"), QStringLiteral("IP : Port")});
    ClientList->setRootIsDecorated(false);
    ClientList->setSelectionBehavior(QAbstractItemView::SelectRows);
    ClientList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ClientList->setColumnWidth(0, 65);
    ClientList->setColumnWidth(1, 163);
    // The other sub-items are kept for the tool, not shown.
    for (int c = 2; c < kColumns; ++c)
        ClientList->setColumnHidden(c, true);
    // With this policy, a right-click on the list pops up the list's own actions, here just
    // Disconnect1.
    ClientList->setContextMenuPolicy(Qt::ActionsContextMenu);
    Disconnect1 = new QAction(QStringLiteral("Disconnect"), ClientList);
    Disconnect1->setObjectName(QStringLiteral("Disconnect1"));
    ClientList->addAction(Disconnect1);
    Memo1 = new shell::TMemo(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setMaximumBlockCount(kPaneLines);

    auto label = [this](const char* text) { return new QLabel(QString::fromLatin1(text), this); };
    auto* fields = new QGridLayout;
    fields->addWidget(label("Server address"), 0, 0);
    auto* addr = new QHBoxLayout;
    addr->addWidget(AddressEdit, 1);
    addr->addWidget(PortEdit);
    PortEdit->setFixedWidth(60);
    fields->addLayout(addr, 0, 1);
    fields->addWidget(label("Welcome banner"), 1, 0);
    fields->addWidget(WelcomeEdit, 1, 1);
    fields->addWidget(label("Destination folder"), 2, 0);
    fields->addWidget(FolderEdit, 2, 1);
    fields->addWidget(label("Idle timeout (s)"), 3, 0);
    fields->addWidget(TimeoutEdit, 3, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(StartBt);
    buttons->addStretch(1);
    buttons->addWidget(MakeClearButton());

    auto* left = new QVBoxLayout;
    left->addLayout(fields);
    left->addLayout(buttons);
    left->addStretch(1);
    auto* right = new QVBoxLayout;
    right->addWidget(label("User List"));
    right->addWidget(ClientList);
    auto* top = new QHBoxLayout;
    top->addLayout(left, 1);
    top->addLayout(right, 1);

    auto* all = new QVBoxLayout(this);
    all->setContentsMargins(8, 8, 8, 8);
    all->setSpacing(4);
    all->addLayout(top, 2);
    all->addWidget(label("Server Status"));
    all->addWidget(Memo1, 3);

    connect(StartBt, &QPushButton::clicked, this, [this] { StartBtClick(); });
    connect(Disconnect1, &QAction::triggered, this, [this] { Disconnect1Click(); });

    // Each callback captures this, so the destructor must clear them before the form goes away.
    tool_.OnLog = [this](const std::string& l) { Log(l); };
    tool_.OnRowAdded = [this](const TSmtpServerTool::Row& r) { RowAdded(r); };
    tool_.OnRowChanged = [this](const TSmtpServerTool::Row& r) { RowChanged(r); };
    tool_.OnRowRemoved = [this](const std::string& id) { RowRemoved(id); };
}

// tool_ is destroyed after this body runs. Clearing its callbacks first keeps any report during
// its teardown from reaching the form's widgets.
TForm18::~TForm18() {
    tool_.OnLog = nullptr;
    tool_.OnRowAdded = nullptr;
    tool_.OnRowChanged = nullptr;
    tool_.OnRowRemoved = nullptr;
}

void TForm18::FirstShow() {
    // Only an empty folder gets the default, so a path the user typed earlier is kept.
    if (FolderEdit->text().isEmpty())
        FolderEdit->setText(QString::fromStdString(DefaultMailFolder()));
    // Long texts show their beginning.
    for (QLineEdit* e : {WelcomeEdit, FolderEdit})
        e->setCursorPosition(0);
}

void TForm18::Log(const std::string& line) {
    Memo1->AddBytes(line);
}

void TForm18::SetEditsEnabled(bool on) {
    for (QLineEdit* e : {AddressEdit, PortEdit, WelcomeEdit, FolderEdit, TimeoutEdit})
        e->setEnabled(on);
}

void TForm18::StartBtClick() {
    // The same button stops a running server and starts a stopped one. Stopping unlocks the fields
    // for the next start.
    if (tool_.Running()) {
        tool_.Stop();
        shell::SetCaption(StartBt, QStringLiteral("Start"));
        SetEditsEnabled(true);
        return;
    }
    tool_.Folder = FolderEdit->text().toStdString();
    // An empty folder falls back to the default for this run only; the edit itself stays empty.
    if (tool_.Folder.empty())
        tool_.Folder = DefaultMailFolder();
    bool ok = false;
    // Trimmed before parsing, so " 300 " gives 300. "abc" fails the ok check, "-5" fails the sign
    // check, and "0" passes, meaning no timeout.
    const int timeout = TimeoutEdit->text().trimmed().toInt(&ok);
    if (!ok || timeout < 0) {
        Log("The idle timeout must be a number of seconds (0: none)");
        return;
    }
    tool_.Server.SetTimeout(timeout);
    // A socket failure leaves the caption at Start and the fields enabled. Each failure line goes
    // to the pane.
    try {
        tool_.Start(AddressEdit->text().toStdString(), PortEdit->text().toStdString(),
                    WelcomeEdit->text().toStdString());
    } catch (const ESocketException& e) {
        // The window stays stopped and says why (port 25 needs root).
        for (const std::string& line : FailureLines(e, PortEdit->text().toStdString()))
            Log(line);
        return;
    }
    // Reached only once Start returned without throwing.
    shell::SetCaption(StartBt, QStringLiteral("Stop"));
    SetEditsEnabled(false);
}

void TForm18::RowAdded(const TSmtpServerTool::Row& row) {
    QStringList texts;
    // Each string of the row becomes one column's text, in the same order as the row.
    for (const std::string& s : row)
        texts << QString::fromStdString(s);
    ClientList->addTopLevelItem(new QTreeWidgetItem(texts));
}

void TForm18::RowChanged(const TSmtpServerTool::Row& row) {
    // Matches column 0 exactly. An unknown id finds nothing and changes nothing; duplicate ids all
    // get updated.
    const auto found = ClientList->findItems(QString::fromStdString(row[0]), Qt::MatchExactly);
    for (QTreeWidgetItem* item : found)
        for (int c = 0; c < int(row.size()); ++c)
            item->setText(c, QString::fromStdString(row[std::size_t(c)]));
}

void TForm18::RowRemoved(const std::string& id) {
    const auto found = ClientList->findItems(QString::fromStdString(id), Qt::MatchExactly);
    // Deleting a QTreeWidgetItem also takes it out of the tree. An id not in the list is a no-op.
    for (QTreeWidgetItem* item : found)
        delete item;
}

void TForm18::Disconnect1Click() {
    QTreeWidgetItem* item = ClientList->currentItem();
    // The current item can linger with no selection, so both must hold before the client is
    // disconnected.
    if (item && item->isSelected())
        tool_.Disconnect(item->text(0).toStdString());
}

void TForm18::ClearOutput() {
    Memo1->Clear();
}

void TForm18::Shutdown() {
    // Clients are dropped first; the server is then stopped only if it is still running.
    tool_.DisconnectAll();
    if (tool_.Running())
        tool_.Stop();
}

} // namespace qordex::mail
