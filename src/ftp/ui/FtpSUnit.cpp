/*
 * Builds the FTP server window and drives a TFtpServerTool from it. The constructor lays out the
 * settings fields, permission boxes, client count and log, then wires the tool's callbacks back to
 * the form: Allowed reads the boxes, OnLog writes to the memo, and OnStarted and OnStopped switch
 * the Start button between Start and Stop through its tag property. StartBtClick either stops the
 * server, or checks the limits, copies the account and folder into the tool and starts it. The
 * button stays disabled until a start or stop callback, or a failed start, enables it again. The
 * client count is refreshed after each start attempt and, deferred, after each change the tool
 * reports.
 */
#include "ftp/ui/FtpSUnit.h"

#include "base/Text.h"
#include "shell/Keyboard.h"
#include "shell/Memo.h"
#include "tools/FailureText.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace qordex::ftp {
namespace {
// Name of the dynamic property that holds the Start button's state: 0 while stopped, 1 while
// listening. StartTag reads it, and ServerStarted and ServerStopped write it.
const char* const kTag = "tag";
} // namespace

TForm8::TForm8(QWidget* parent) : shell::TToolForm(QStringLiteral("TForm8"), parent) {
    setWindowTitle(QStringLiteral("FTP server"));
    SetToolSize(600, 500);

    auto edit = [this](const char* name, const char* text) {
        auto* e = new QLineEdit(QString::fromLatin1(text), this);
        e->setObjectName(QString::fromLatin1(name));
        return e;
    };
    // These are only the texts shown at first; none of them reaches the tool until StartBtClick
    // copies them or ApplyLimits parses them.
    AddressEdit = edit("AddressEdit", "0.0.0.0");
    PortEdit = edit("PortEdit", "21");
    UserEdit = edit("UserEdit", "qordex");
    PassEdit = edit("PassEdit", "tewlim");
    SharingEdit = edit("SharingEdit", "c:\\");
    LoginTimeoutEdit = edit("LoginTimeoutEdit", "60");
    IdleTimeoutEdit = edit("IdleTimeoutEdit", "300");
    DataTimeoutEdit = edit("DataTimeoutEdit", "60");
    PerAddressEdit = edit("PerAddressEdit", "10");
    // "c:\\" is a folder of another system: the folder it stands for here is
    // shown under it.
    SharingPathLabel = new QLabel(this);
    SharingPathLabel->setObjectName(QStringLiteral("SharingPathLabel"));
    SharingPathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    StartBt = new QPushButton(QStringLiteral("Start"), this);
    StartBt->setObjectName(QStringLiteral("StartBt"));
    StartBt->setProperty(kTag, 0);
    ListCliBt = new QPushButton(QStringLiteral("List clients"), this);
    ListCliBt->setObjectName(QStringLiteral("ListCliBt"));
    ClientCountLabel = new QLabel(QStringLiteral("0"), this);
    ClientCountLabel->setObjectName(QStringLiteral("ClientCountLabel"));
    InfoMemo = new shell::TMemo(this);
    InfoMemo->setObjectName(QStringLiteral("InfoMemo"));
    InfoMemo->setMaximumBlockCount(100000);
    auto check = [this](const char* name, const char* text, bool on) {
        auto* c = new QCheckBox(QString::fromLatin1(text), this);
        c->setObjectName(QString::fromLatin1(name));
        c->setChecked(on);
        return c;
    };
    // Get, Put and Rename start out allowed; deleting, directory changes and overwriting are
    // refused until their boxes are ticked.
    GetCheck = check("GetCheck", "Can Get", true);
    PutCheck = check("PutCheck", "Can Put", true);
    RenameCheck = check("RenameCheck", "Can Rename", true);
    DeleCheck = check("DeleCheck", "Can Delete", false);
    ChangeDirCheck = check("ChangeDirCheck", "Can Change Directory", false);
    MakeDirCheck = check("MakeDirCheck", "Can Make Directory", false);
    RemDirCheck = check("RemDirCheck", "Can Remove Directory", false);
    OverwriteCheck = check("OverwriteCheck", "Can Overwrite", false);

    auto label = [this](const char* text) { return new QLabel(QString::fromLatin1(text), this); };
    auto* fields = new QGridLayout;
    int row = 0;
    // Each field puts its label in column 0 and its edit in column 1. The extra row++ after the
    // sharing edit puts the resolved-folder label directly under it and moves every later field
    // down one row.
    for (auto [text, e] : {std::pair{"Address", AddressEdit}, {"Port", PortEdit}, {"UserName", UserEdit},
                           {"Password", PassEdit}, {"Sharing directory", SharingEdit},
                           {"Login timeout (s)", LoginTimeoutEdit}, {"Idle timeout (s)", IdleTimeoutEdit},
                           {"Data timeout (s)", DataTimeoutEdit}, {"Clients per address", PerAddressEdit}}) {
        fields->addWidget(label(text), row, 0);
        fields->addWidget(e, row++, 1);
        if (e == SharingEdit)
            fields->addWidget(SharingPathLabel, row++, 1);
    }
    auto* count = new QHBoxLayout;
    count->addWidget(label("Clients:"));
    count->addWidget(ClientCountLabel);
    count->addStretch(1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(StartBt);
    buttons->addWidget(ListCliBt);
    buttons->addStretch(1);
    buttons->addWidget(MakeClearButton());

    auto* right = new QVBoxLayout;
    right->addLayout(fields);
    for (QCheckBox* c : {GetCheck, PutCheck, RenameCheck, DeleCheck, ChangeDirCheck, MakeDirCheck,
                         RemDirCheck, OverwriteCheck})
        right->addWidget(c);
    right->addLayout(count);
    right->addStretch(1);
    right->addLayout(buttons);

    auto* all = new QHBoxLayout(this);
    all->setContentsMargins(8, 8, 8, 8);
    all->addWidget(InfoMemo, 1);
    all->addLayout(right);

    connect(StartBt, &QPushButton::clicked, this, [this] { StartBtClick(); });
    connect(ListCliBt, &QPushButton::clicked, this, [this] { ListCliBtClick(); });
    // Keeps the resolved-folder label in step with each edit of the sharing text; the call below
    // fills it for the default text.
    connect(SharingEdit, &QLineEdit::textChanged, this, [this] { ShowSharedFolder(); });
    ShowSharedFolder();

    // The boxes are read at each command, so changes apply while running.
    tool_.Allowed = [this](FtpPermission p) {
        switch (p) {
        case FtpPermission::Get: return GetCheck->isChecked();
        case FtpPermission::Put: return PutCheck->isChecked();
        case FtpPermission::Rename: return RenameCheck->isChecked();
        case FtpPermission::Dele: return DeleCheck->isChecked();
        case FtpPermission::ChangeDir: return ChangeDirCheck->isChecked();
        case FtpPermission::MakeDir: return MakeDirCheck->isChecked();
        case FtpPermission::RemoveDir: return RemDirCheck->isChecked();
        case FtpPermission::Overwrite: return OverwriteCheck->isChecked();
        }
        // Reached only for a value outside the listed permissions, and such a value is refused.
        return false;
    };
    tool_.OnLog = [this](const std::string& line) { Log(line); };
    tool_.OnStarted = [this] { ServerStarted(); };
    tool_.OnStopped = [this] { ServerStopped(); };
    // A client leaving is reported before the server lets go of it.
    tool_.OnClientsChanged = [this] { QTimer::singleShot(0, this, [this] { RefreshCount(); }); };
}

TForm8::~TForm8() {
    // Clears every callback before tool_ is destroyed. tool_ goes with the members, before the
    // base class deletes the child widgets, so nothing the tool does while it is torn down calls
    // back into this form.
    tool_.OnLog = nullptr;
    tool_.OnStarted = nullptr;
    tool_.OnStopped = nullptr;
    tool_.OnClientsChanged = nullptr;
    tool_.Allowed = nullptr;
}

int TForm8::StartTag() const {
    return StartBt->property(kTag).toInt();
}

void TForm8::Log(const std::string& line) {
    InfoMemo->AddLine(QString::fromStdString(line));
}

void TForm8::StartBtClick() {
    // While listening, a click stops the server. The button stays disabled until the tool's
    // OnStopped callback reaches ServerStopped.
    if (StartTag() == 1) {
        StartBt->setEnabled(false);
        tool_.Stop();
        return;
    }
    QApplication::processEvents();
    // The limits are checked before anything else changes, so a bad number leaves the button
    // enabled and the server untouched.
    if (!ApplyLimits())
        return;
    // The button stays disabled during the start. ServerStarted turns it into Stop and enables it,
    // and the catch below enables it again if Start throws.
    StartBt->setEnabled(false);
    for (const std::string& line : tool_.StartupLines())
        Log(line);
    // The account and folder are copied before each start. EnableEdits(false) locks these edits
    // while serving, so they cannot drift from what the tool is using.
    tool_.UserName = UserEdit->text().toStdString();
    tool_.Password = PassEdit->text().toStdString();
    tool_.SharingDir = SharingEdit->text().toStdString();
    try {
        tool_.Start(AddressEdit->text().toStdString(), PortEdit->text().toStdString());
    } catch (const ESocketException& e) {
        // Nothing started: say why and let the user try again.
        for (const std::string& line : qordex::FailureLines(e, PortEdit->text().toStdString()))
            Log(line);
        StartBt->setEnabled(true);
    }
    // Runs whether or not Start succeeded, so the label shows the server's count either way.
    RefreshCount();
}

bool TForm8::ApplyLimits() {
    struct Field {
        QLineEdit* edit;
        const char* name;
        int* target;
    } fields[] = {
        {LoginTimeoutEdit, "Login timeout", &tool_.Server().LoginTimeout},
        {IdleTimeoutEdit, "Idle timeout", &tool_.Server().IdleTimeout},
        {DataTimeoutEdit, "Data timeout", &tool_.Server().DataTimeout},
        {PerAddressEdit, "Clients per address", &tool_.Server().MaxClientsPerAddress},
    };
    // Checks every field before writing any, so one bad value leaves all four server limits as
    // they were. The trimmed text must pass ParseDecimal within 0 to 604800; for example, 700000
    // in the idle field logs "Idle timeout must be a whole number (0: none)" and returns false.
    for (const Field& f : fields)
        if (!ParseDecimal(f.edit->text().trimmed().toStdString(), 0, 604800)) {
            Log(std::string(f.name) + " must be a whole number (0: none)");
            return false;
        }
    for (const Field& f : fields)
        *f.target = int(*ParseDecimal(f.edit->text().trimmed().toStdString(), 0, 604800));
    return true;
}

void TForm8::ServerStarted() {
    // Tag 1 marks the server as listening; StartTag, Serving and the next click all depend on it.
    StartBt->setProperty(kTag, 1);
    shell::SetCaption(StartBt, QStringLiteral("Stop"));
    StartBt->setEnabled(true);
    // Only the text settings are locked while serving. The permission boxes stay enabled because
    // Allowed reads them at each command.
    EnableEdits(false);
}

void TForm8::ServerStopped() {
    StartBt->setProperty(kTag, 0);
    shell::SetCaption(StartBt, QStringLiteral("Start"));
    StartBt->setEnabled(true);
    EnableEdits(true);
}

void TForm8::EnableEdits(bool on) {
    for (QLineEdit* e : {AddressEdit, PortEdit, UserEdit, PassEdit, SharingEdit, LoginTimeoutEdit,
                         IdleTimeoutEdit, DataTimeoutEdit, PerAddressEdit})
        e->setEnabled(on);
}

void TForm8::ShowSharedFolder() {
    const std::string text = SharingEdit->text().toStdString();
    const std::string folder = SharedFolderFor(text);
    SharingPathLabel->setVisible(folder != text);
    SharingPathLabel->setText(QStringLiteral("= ") + QString::fromStdString(folder));
}

void TForm8::RefreshCount() {
    ClientCountLabel->setText(QString::number(tool_.Server().ClientCount()));
}

void TForm8::ListCliBtClick() {
    for (const std::string& line : tool_.ClientLines())
        Log(line);
}

void TForm8::ClearOutput() {
    InfoMemo->Clear();
}

void TForm8::Shutdown() {
    // Stops only a server that is running, so closing a stopped window leaves the tool as it is.
    if (tool_.Server().Active())
        tool_.Stop();
}

} // namespace qordex::ftp
