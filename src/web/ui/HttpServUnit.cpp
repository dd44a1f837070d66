/*
 * Builds the HTTP server tool window and connects it to the server object tool_. User actions call
 * into tool_ through Start, Stop and Disconnect. tool_ reports back through callbacks set in the
 * constructor: log lines go to the memo and client lines to the list. Its start and stop events
 * change the Start button's caption, the fields' enabled state and an integer tag property on that
 * button. StartBtClick reads that tag to choose between starting and stopping, so the button
 * changes state only when tool_ reports it.
 */
#include "web/ui/HttpServUnit.h"

#include "base/Text.h"
#include "net/WSocketLib.h"
#include "shell/Dialogs.h"
#include "shell/FlatButton.h"
#include "shell/Glyphs.h"
#include "shell/Memo.h"
#include "tools/FailureText.h"

#include <QAction>
#include <climits>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStandardPaths>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace qordex::web {
namespace {
// Name of the dynamic property on StartBt: 0 while stopped, and 1 once tool_ has reported a start.
const char* const kTag = "tag";
} // namespace

TForm19::TForm19(QWidget* parent) : shell::TToolForm(QStringLiteral("TForm19"), parent) {
    setWindowTitle(QStringLiteral("HTTP server"));
    SetToolSize(644, 414);
    SetToolColours(QColor(214, 222, 210), QColor(240, 242, 238));

    // A width of 0 leaves the edit free to stretch, as DirEdit does across three grid columns.
    auto edit = [this](const char* name, const char* text, int width) {
        auto* e = new QLineEdit(QString::fromLatin1(text), this);
        e->setObjectName(QString::fromLatin1(name));
        if (width > 0)
            e->setFixedWidth(width);
        return e;
    };
    AddrEdit = edit("AddrEdit", "0.0.0.0", 110);
    PortEdit = edit("PortEdit", "80", 50);
    MaxEdit = edit("MaxEdit", "50", 50);
    DocEdit = edit("DocEdit", "index.htm", 110);
    DirEdit = edit("DirEdit", "", 0);
    StartBt = new QPushButton(QStringLiteral("Start"), this);
    StartBt->setObjectName(QStringLiteral("StartBt"));
    StartBt->setProperty(kTag, 0);
    LaunchBt = new QToolButton(this);
    LaunchBt->setObjectName(QStringLiteral("LaunchBt"));
    LaunchBt->setText(QStringLiteral("Open"));
    LaunchBt->setToolTip(QStringLiteral("Open home page"));
    LaunchBt->setAutoRaise(true);
    // Stays disabled until tool_ reports a start.
    LaunchBt->setEnabled(false);
    HelpBt = shell::MakeFlatButton(this, QStringLiteral("HelpBt"), QStringLiteral("Server self tests"),
                                   shell::Glyph(shell::GlyphKind::Tool, QLatin1Char('?'), 120));
    QToolButton* ClearBt = MakeClearButton();
    ClearBt->setObjectName(QStringLiteral("ClearBt"));
    DisplayMemo = new shell::TMemo(this);
    DisplayMemo->setObjectName(QStringLiteral("DisplayMemo"));
    DisplayMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    DisplayMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The cap is applied before each new line: 400 old ones and the newest.
    DisplayMemo->setMaximumBlockCount(kHttpLogLines + 1);
    Clients = new QListWidget(this);
    Clients->setObjectName(QStringLiteral("Clients"));
    Clients->setContextMenuPolicy(Qt::ActionsContextMenu);
    // The action appears as the list's right-click menu through ActionsContextMenu.
    Disconnect1 = new QAction(QStringLiteral("Disconnect"), Clients);
    Disconnect1->setObjectName(QStringLiteral("Disconnect1"));
    Clients->addAction(Disconnect1);
    DisplayHeaderCheckBox = new QCheckBox(QStringLiteral("Show header request"), this);
    DisplayHeaderCheckBox->setObjectName(QStringLiteral("DisplayHeaderCheckBox"));

    auto label = [this](const char* text) { return new QLabel(QString::fromLatin1(text), this); };
    auto* fields = new QGridLayout;
    fields->addWidget(label("Address"), 0, 0);
    fields->addWidget(AddrEdit, 0, 1);
    fields->addWidget(label("Port"), 0, 2);
    fields->addWidget(PortEdit, 0, 3);
    fields->addWidget(label("Max conn."), 0, 4);
    fields->addWidget(MaxEdit, 0, 5);
    fields->addWidget(label("Def. documment"), 1, 0);
    fields->addWidget(DocEdit, 1, 1);
    fields->addWidget(label("Def. directory"), 1, 2);
    fields->addWidget(DirEdit, 1, 3, 1, 3);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(StartBt);
    buttons->addWidget(LaunchBt);
    buttons->addStretch(1);
    buttons->addWidget(DisplayHeaderCheckBox);
    buttons->addWidget(HelpBt);
    buttons->addWidget(ClearBt);

    auto* left = new QVBoxLayout;
    left->addWidget(label("Server activity"));
    left->addWidget(DisplayMemo, 1);
    auto* right = new QVBoxLayout;
    right->addWidget(label("Clients"));
    right->addWidget(Clients, 1);
    auto* panes = new QHBoxLayout;
    panes->addLayout(left, 3);
    panes->addLayout(right, 1);

    auto* all = new QVBoxLayout(this);
    all->setContentsMargins(8, 8, 8, 8);
    all->setSpacing(4);
    all->addLayout(fields);
    all->addLayout(buttons);
    all->addLayout(panes, 1);

    // Kept as a replaceable member; LaunchBtClick calls it only when it is set.
    OpenUrl = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    connect(StartBt, &QPushButton::clicked, this, [this] { StartBtClick(); });
    connect(LaunchBt, &QToolButton::clicked, this, [this] { LaunchBtClick(); });
    connect(HelpBt, &QToolButton::clicked, this, [this] { HelpBtClick(); });
    connect(DocEdit, &QLineEdit::editingFinished, this, [this] { DocEditExit(); });
    connect(Disconnect1, &QAction::triggered, this, [this] { Disconnect1Click(); });
    // The header flag is written at once on each toggle and copied again at every start, so a
    // change made while stopped is kept.
    connect(DisplayHeaderCheckBox, &QCheckBox::toggled, this,
            [this](bool on) { tool_.ShowHeaders = on; });

    tool_.OnLog = [this](const std::string& line) { Display(QString::fromStdString(line)); };
    // The tag becomes 1 only here, when tool_ reports a running server; the next click on StartBt
    // then stops it.
    tool_.OnStarted = [this] {
        StartBt->setProperty(kTag, 1);
        SetEditsEnabled(false);
        StartBt->setText(QStringLiteral("Stop"));
        LaunchBt->setEnabled(true);
    };
    tool_.OnStopped = [this] {
        SetEditsEnabled(true);
        StartBt->setText(QStringLiteral("Start"));
        LaunchBt->setEnabled(false);
        StartBt->setProperty(kTag, 0);
    };
    // The item text is the line tool_ sends, and Disconnect1Click later hands that same text back
    // to name the client.
    tool_.OnClientAdded = [this](const std::string& line) {
        Clients->addItem(QString::fromStdString(line));
    };
    // clearAll empties the list at once. Otherwise every item whose text matches exactly is
    // deleted, which also removes it from the list widget.
    tool_.OnClientRemoved = [this](const std::string& line, bool clearAll) {
        if (clearAll) {
            Clients->clear();
            return;
        }
        const auto found = Clients->findItems(QString::fromStdString(line), Qt::MatchExactly);
        for (QListWidgetItem* item : found)
            delete item;
    };
}

// Each callback captures this, so they are all cleared here and tool_ can no longer reach this
// form while it is destroyed.
TForm19::~TForm19() {
    tool_.OnLog = nullptr;
    tool_.OnStarted = nullptr;
    tool_.OnStopped = nullptr;
    tool_.OnClientAdded = nullptr;
    tool_.OnClientRemoved = nullptr;
}

int TForm19::StartTag() const {
    return StartBt->property(kTag).toInt();
}

// Overwrites DirEdit with an "HttpRoot" folder under the application's local data location, or
// under the home directory when Qt reports no such location.
void TForm19::FirstShow() {
    LaunchBt->setText(QStringLiteral("Open ") + DocEdit->text().trimmed());
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    DirEdit->setText(QDir(data.isEmpty() ? QDir::homePath() : data).filePath(QStringLiteral("HttpRoot")));
}

void TForm19::SetEditsEnabled(bool on) {
    // All five fields are locked while the server runs and unlocked again by OnStopped.
    for (QLineEdit* e : {AddrEdit, PortEdit, MaxEdit, DocEdit, DirEdit})
        e->setEnabled(on);
}

void TForm19::Display(const QString& line) {
    DisplayMemo->AddLine(line);
}

void TForm19::StartBtClick() {
    // A tag of 1 means running, so the click only asks tool_ to stop; resetting the tag is left to
    // OnStopped.
    if (StartTag() == 1) {
        tool_.Stop();
        return;
    }
    const std::string max = MaxEdit->text().toStdString();
    // The trimmed text must parse as a decimal within int range; otherwise the error quotes the
    // text as typed and nothing starts.
    const auto maxClients = ParseDecimal(Trim(max), INT_MIN, INT_MAX);
    if (!maxClients) {
        shell::ShowError(this, QString::fromStdString(NotAnIntegerMessage(max)));
        return;
    }
    const QString doc = DocEdit->text().trimmed();
    // The Open caption is updated before the start attempt, so it names the document even if the
    // start throws.
    LaunchBt->setText(QStringLiteral("Open ") + doc);
    tool_.ShowHeaders = DisplayHeaderCheckBox->isChecked();
    // Only ESocketException is caught; its lines, built with the port as typed, go to the activity
    // log.
    try {
        tool_.Start(AddrEdit->text().toStdString(), PortEdit->text().toStdString(), int(*maxClients),
                    DirEdit->text().trimmed().toStdString(), doc.toStdString());
    } catch (const ESocketException& e) {
        // The window stays stopped with its fields enabled.
        for (const std::string& line : FailureLines(e, PortEdit->text().toStdString()))
            Display(QString::fromStdString(line));
    }
}

QString TForm19::HomeUrl() {
    const bool running = tool_.Running();
    // The port the listener holds: a service name or 0 becomes its number.
    const std::string port =
        Trim(running ? tool_.Server().BoundPort() : PortEdit->text().toStdString());
    // While the server runs, the document comes from the server rather than from the field.
    const std::string doc =
        running ? tool_.Server().DefaultDoc() : Trim(DocEdit->text().toStdString());
    QString url = QStringLiteral("http://") + QString::fromStdString(GetLocalHostName());
    // A browser would try port 80 when the URL names none.
    if (port != "80" && port != "http")
        url += QStringLiteral(":") + QString::fromStdString(port);
    return url + QStringLiteral("/") + QString::fromStdString(doc);
}

void TForm19::LaunchBtClick() {
    if (OpenUrl)
        OpenUrl(HomeUrl());
}

void TForm19::HelpBtClick() {
    // HelpTexts is called on the class, so the lines are shown whether or not the server runs.
    for (const std::string& text : THttpServTool::HelpTexts())
        Display(QString::fromStdString(text));
}

void TForm19::DocEditExit() {
    // The caption uses the text untrimmed here, while FirstShow and StartBtClick trim it.
    LaunchBt->setText(QStringLiteral("Open ") + DocEdit->text());
}

void TForm19::Disconnect1Click() {
    QListWidgetItem* item = Clients->currentItem();
    // A current item that is not selected disconnects nothing.
    if (!item || !item->isSelected())
        return;
    tool_.Disconnect(item->text().toStdString());
}

void TForm19::ClearOutput() {
    DisplayMemo->Clear();
}

// Stops only a running server; on a stopped window the call does nothing.
void TForm19::Shutdown() {
    if (tool_.Running())
        tool_.Stop();
}

} // namespace qordex::web
