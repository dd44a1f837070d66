/*
 * Builds the POP3 client window and turns each button into one call on a TPop3Cli engine that the
 * form owns. Most buttons go through RunCommand, which copies the host, port, login and message
 * number and lines edits into the engine. It puts the standard event handlers back when the engine
 * is idle, applies the SOCKS 5 settings for Connect and Open, and reports the start and result in
 * the status bar. Engine callbacks fill the header edits, the body pane and the status log. Next
 * and GetAll install their own handlers: Next retrieves a message and then advances the message
 * number, and GetAll hands the session to a TPop3GetAll chain that saves into MsgPathEdit's
 * folder.
 */
#include "mail/ui/EmailReadUnit.h"

#include "base/Text.h"
#include "mail/EmailRead.h"
#include "mail/MailSocks.h"
#include "mail/Pop3Prot.h"
#include "mail/ui/B64Unit.h"
#include "platform/DataFolder.h"
#include "platform/DisplayText.h"
#include "platform/MessageLoop.h"
#include "shell/Dialogs.h"
#include "shell/FlatButton.h"
#include "shell/Glyphs.h"
#include "shell/Memo.h"
#include "shell/PanelDrag.h"
#include "shell/ProxyPanel.h"

#include <QCheckBox>
#include <QDir>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>

namespace qordex::mail {
namespace {

// Engine strings are bytes; Q turns them into display text through BytesToDisplay, and S turns
// typed text back into bytes through DisplayToBytes, so both directions use the same mapping.
QString Q(const std::string& s) {
    return BytesToDisplay(s);
}

std::string S(const QString& s) {
    return DisplayToBytes(s);
}

// The initial text is read as UTF-8 and the object name as Latin-1.
QLineEdit* Edit(QWidget* parent, const char* name, const char* text = "") {
    auto* e = new QLineEdit(QString::fromUtf8(text), parent);
    e->setObjectName(QString::fromLatin1(name));
    return e;
}

// A read-only edit for the header fields, which only the OnHeaderEnd callback fills.
QLineEdit* Shown(QWidget* parent, const char* name) {
    QLineEdit* e = Edit(parent, name);
    e->setReadOnly(true);
    return e;
}

// The caption and tooltip are Latin-1 literals. A null hint leaves the button without a tooltip.
QPushButton* Button(QWidget* parent, const char* name, const char* text,
                    const char* hint = nullptr) {
    auto* b = new QPushButton(QString::fromLatin1(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    if (hint)
        b->setToolTip(QString::fromLatin1(hint));
    return b;
}

// Uses the system fixed-width font and an always-visible vertical scroll bar, so protocol lines
// keep their columns.
shell::TMemo* Memo(QWidget* parent, const char* name) {
    auto* m = new shell::TMemo(parent);
    m->setObjectName(QString::fromLatin1(name));
    m->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    return m;
}

} // namespace

// The steps run in this order: create the widgets, lay them out, create and wire the engine, then
// connect the buttons. The click lambdas dereference Pop3Cli1_, so the engine must exist before
// any click can arrive.
TForm5::TForm5(QWidget* parent) : shell::TToolForm(QStringLiteral("TForm5"), parent) {
    setWindowTitle(QStringLiteral("POP3 client"));
    SetToolSize(744, 484);
    auto label = [this](const char* text) { return new QLabel(QString::fromUtf8(text), this); };

    HostEdit = Edit(this, "HostEdit");
    // Port 110 is only the edit's default. The engine's "pop3" service name set below is replaced
    // by whatever this edit holds when a command goes through CopySettings.
    PortEdit = Edit(this, "PortEdit", "110");
    PortEdit->setMaximumWidth(70);
    UsernameEdit = Edit(this, "UsernameEdit");
    PasswordEdit = Edit(this, "PasswordEdit");
    PasswordEdit->setEchoMode(QLineEdit::Password);
    ProxyBt = shell::MakeProxyButton(this);
    // Message number starts at "1" and lines at "0". Both edits must parse as an int, or
    // RunCommand stops with an error dialog.
    MsgNumEdit = Edit(this, "MsgNumEdit", "1");
    MsgNumEdit->setMaximumWidth(70);
    MsgLinesEdit = Edit(this, "MsgLinesEdit", "0");
    MsgLinesEdit->setMaximumWidth(70);
    MsgPathEdit = Edit(this, "MsgPathEdit");
    GetPathBt = shell::MakeFlatButton(this, QStringLiteral("GetPathBt"), QString(),
                                      shell::Glyph(shell::GlyphKind::Tool, u'P', 40));
    // The folder is the per-user data folder, not the program's (which is
    // not writable once installed): the hint says where it is.
    GetPathBt->setToolTip(QStringLiteral("Set the message folder: ") + DefaultMsgPath());

    ConnectBt = Button(this, "ConnectBt", "Connect");
    OpenBt = Button(this, "OpenBt", "Open+", "Connect, Auth");
    UserNameBt = Button(this, "UserNameBt", "Username");
    PasswordBt = Button(this, "PasswordBt", "Password");
    ApopBt = Button(this, "ApopBt", "Apop");
    RpopBt = Button(this, "RpopBt", "Rpop");
    StatBt = Button(this, "StatBt", "Stat");
    ListBt = Button(this, "ListBt", "List");
    ListAllBt = Button(this, "ListAllBt", "ListAll");
    UidlBt = Button(this, "UidlBt", "Uidl");
    LastBt = Button(this, "LastBt", "Last");
    RetrBt = Button(this, "RetrBt", "Retr");
    TopBt = Button(this, "TopBt", "Top");
    DeleteBt = Button(this, "DeleteBt", "Delete");
    ResetBt = Button(this, "ResetBt", "Reset");
    NextBt = Button(this, "NextBt", "Next");
    GetAllBt = Button(this, "GetAllBt", "GetAll");
    QuitBt = Button(this, "QuitBt", "Quit");
    AbortBt = Button(this, "AbortBt", "Abort");
    // Quit and Abort stay disabled until OnSessionConnected enables them, and OnSessionClosed
    // disables them again.
    QuitBt->setEnabled(false);
    AbortBt->setEnabled(false);
    B64Bt = new QToolButton(this);
    B64Bt->setObjectName(QStringLiteral("B64Bt"));
    B64Bt->setText(QStringLiteral("B64/UU Encoder/Decoder"));
    B64Bt->setToolTip(QStringLiteral("Encoder / Decoder (Base64, UUencode, Quoted)"));
    B64Bt->setAutoRaise(true);
    ClearBt = MakeClearButton();
    SaveBt = MakeSaveButton();
    SaveBt->setToolTip(QStringLiteral("Save body to file"));

    FromEdit = Shown(this, "FromEdit");
    ToEdit = Shown(this, "ToEdit");
    SubjectEdit = Shown(this, "SubjectEdit");
    MsgIdEdit = Shown(this, "MsgIdEdit");
    MsgMemo = Memo(this, "MsgMemo");
    MsgMemo->setReadOnly(true);
    DisplayMemo = Memo(this, "DisplayMemo");
    DisplayMemo->setReadOnly(true);
    DisplayMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    DisplayMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);

    auto* server = new QHBoxLayout;
    server->addWidget(label("Host"));
    server->addWidget(HostEdit, 3);
    server->addWidget(PortEdit, 1);
    server->addSpacing(8);
    server->addWidget(label("Username"));
    server->addWidget(UsernameEdit, 2);
    server->addSpacing(8);
    server->addWidget(label("Password"));
    server->addWidget(PasswordEdit, 2);
    server->addSpacing(8);
    server->addWidget(ProxyBt);

    auto* message = new QHBoxLayout;
    message->addWidget(label("Msg. Num."));
    message->addWidget(MsgNumEdit, 1);
    message->addSpacing(8);
    message->addWidget(label("Lines"));
    message->addWidget(MsgLinesEdit, 1);
    message->addSpacing(8);
    message->addWidget(label("Msg. Path"));
    message->addWidget(MsgPathEdit, 6);
    message->addWidget(GetPathBt);
    message->addSpacing(8);
    message->addWidget(ClearBt);
    message->addWidget(SaveBt);

    // Eleven commands above, eight and the Encoder / Decoder below.
    auto* commands = new QGridLayout;
    commands->setHorizontalSpacing(4);
    commands->setVerticalSpacing(4);
    const QPushButton* first[] = {ConnectBt, OpenBt, UserNameBt, PasswordBt, ApopBt, RpopBt,
                                  StatBt,    ListBt, ListAllBt,  UidlBt,     LastBt};
    const QPushButton* second[] = {RetrBt, TopBt, DeleteBt, ResetBt,
                                   NextBt, GetAllBt, QuitBt, AbortBt};
    int column = 0;
    for (const QPushButton* b : first)
        commands->addWidget(const_cast<QPushButton*>(b), 0, column++);
    column = 0;
    for (const QPushButton* b : second)
        commands->addWidget(const_cast<QPushButton*>(b), 1, column++);
    // B64Bt follows the eight second-row buttons at column 8 and spans three columns, so it ends
    // under the eleventh first-row button at column 10.
    commands->addWidget(B64Bt, 1, 8, 1, 3);

    auto* headers = new QGridLayout;
    headers->addWidget(label("From"), 0, 0);
    headers->addWidget(FromEdit, 0, 1);
    headers->addWidget(label("To"), 0, 2);
    headers->addWidget(ToEdit, 0, 3);
    headers->addWidget(label("Subject"), 1, 0);
    headers->addWidget(SubjectEdit, 1, 1);
    headers->addWidget(label("Msg. ID"), 1, 2);
    headers->addWidget(MsgIdEdit, 1, 3);
    headers->setColumnStretch(1, 1);
    headers->setColumnStretch(3, 1);

    auto* content = new QVBoxLayout;
    content->setContentsMargins(8, 8, 8, 0);
    content->setSpacing(4);
    content->addLayout(server);
    content->addLayout(message);
    content->addSpacing(4);
    content->addLayout(commands);
    content->addSpacing(4);
    content->addLayout(headers);
    content->addWidget(label("Body"));
    content->addWidget(MsgMemo, 1);
    content->addWidget(label("Status"));
    content->addWidget(DisplayMemo, 1);

    ProxyPanel = new shell::TProxyPanel(this, QStringLiteral("Proxy Socks5 Configuration"));
    auto* body = new QHBoxLayout;
    body->addLayout(content, 1);
    body->addWidget(ProxyPanel, 0, Qt::AlignTop);
    auto* all = new QVBoxLayout(this);
    all->setContentsMargins(0, 0, 0, 0);
    all->setSpacing(2);
    all->addLayout(body, 1);
    all->addWidget(StatusBar1);
    // These pointers only alias the panel's own widgets. ApplyProxy reads the settings through
    // ProxyPanel->Socks5(), not through these fields.
    PEnableCheck = ProxyPanel->PEnableCheck;
    PAuthCheck = ProxyPanel->PAuthCheck;
    PAddressEdit = ProxyPanel->PAddressEdit;
    PPortEdit = ProxyPanel->PPortEdit;
    PUserEdit = ProxyPanel->PUserEdit;
    PPassEdit = ProxyPanel->PPassEdit;

    // The engine starts with no authentication and message number and lines at 0. Host, port,
    // login and both numbers are overwritten from the edits at each RunCommand.
    Pop3Cli1_ = std::make_unique<TPop3Cli>();
    Pop3Cli1_->SetPort("pop3");
    Pop3Cli1_->SetAuthType(popAuthNone);
    Pop3Cli1_->SetMsgLines(0);
    Pop3Cli1_->SetMsgNum(0);
    Pop3Cli1_->OnDisplay = [this](TCustomPop3Cli*, const std::string& msg) { Log(msg); };
    // Fires once the message header has been parsed, so the four header edits show the message
    // being read.
    Pop3Cli1_->OnHeaderEnd = [this](TCustomPop3Cli* p) {
        SubjectEdit->setText(Q(p->MsgSubject()));
        FromEdit->setText(Q(p->MsgFrom()));
        ToEdit->setText(Q(p->MsgTo()));
        MsgIdEdit->setText(Q(p->MsgId()));
    };
    Pop3Cli1_->OnListBegin = [this](TCustomPop3Cli*) { Log(kListBeginText); };
    Pop3Cli1_->OnListLine = [this](TCustomPop3Cli* p) { Log(ListLineText(*p)); };
    Pop3Cli1_->OnListEnd = [this](TCustomPop3Cli*) { Log(kListEndText); };
    Pop3Cli1_->OnUidlBegin = [this](TCustomPop3Cli*) { Log(kUidlBeginText); };
    Pop3Cli1_->OnUidlLine = [this](TCustomPop3Cli* p) { Log(UidlLineText(*p)); };
    Pop3Cli1_->OnUidlEnd = [this](TCustomPop3Cli*) { Log(kUidlEndText); };
    // Connect is disabled while a session is open. Quit and Abort are enabled only for that time.
    Pop3Cli1_->OnSessionConnected = [this](TCustomPop3Cli*, std::uint16_t) {
        ConnectBt->setEnabled(false);
        QuitBt->setEnabled(true);
        AbortBt->setEnabled(true);
    };
    Pop3Cli1_->OnSessionClosed = [this](TCustomPop3Cli*, std::uint16_t) {
        ConnectBt->setEnabled(true);
        QuitBt->setEnabled(false);
        AbortBt->setEnabled(false);
    };
    // StandardHandlers must run before the GetAll chain is built, and the chain is given the
    // engine plus Log for its own progress lines.
    StandardHandlers();
    getAll_ = std::make_unique<TPop3GetAll>(*Pop3Cli1_, [this](const std::string& l) { Log(l); });
    // Only file errors get a dialog. The success flag is ignored, and other failures appear only
    // through what the chain logs.
    getAll_->OnFinished = [this](bool, const std::string& error, bool fileError) {
        if (fileError)
            shell::ShowError(this, Q(error));
    };

    const std::pair<QPushButton*, void (TForm5::*)()> buttons[] = {
        {ConnectBt, &TForm5::ConnectBtClick},   {OpenBt, &TForm5::OpenBtClick},
        {UserNameBt, &TForm5::UserNameBtClick}, {PasswordBt, &TForm5::PasswordBtClick},
        {ApopBt, &TForm5::ApopBtClick},         {RpopBt, &TForm5::RpopBtClick},
        {StatBt, &TForm5::StatBtClick},         {ListBt, &TForm5::ListBtClick},
        {ListAllBt, &TForm5::ListAllBtClick},   {UidlBt, &TForm5::UidlBtClick},
        {LastBt, &TForm5::LastBtClick},         {RetrBt, &TForm5::RetrBtClick},
        {TopBt, &TForm5::TopBtClick},           {DeleteBt, &TForm5::DeleteBtClick},
        {ResetBt, &TForm5::ResetBtClick},       {NextBt, &TForm5::NextBtClick},
        {GetAllBt, &TForm5::GetAllBtClick},     {QuitBt, &TForm5::QuitBtClick},
        {AbortBt, &TForm5::AbortBtClick},
    };
    // fn is copied into an init-capture because C++17 lambdas cannot capture a structured binding
    // directly.
    for (const auto& [bt, fn] : buttons)
        connect(bt, &QPushButton::clicked, this, [this, fn = fn] { (this->*fn)(); });
    connect(GetPathBt, &QToolButton::clicked, this, [this] { GetPathBtClick(); });
    connect(B64Bt, &QToolButton::clicked, this, [this] { B64BtClick(); });
    connect(ProxyBt, &QToolButton::clicked, this, [this] { ProxyBtClick(); });
    // editingFinished fires on Enter or on leaving the edit, and the handler then adds a trailing
    // slash.
    connect(MsgPathEdit, &QLineEdit::editingFinished, this, [this] { MsgPathEditExit(); });
}

TForm5::~TForm5() {
    // The chain goes before the engine whose events it holds.
    getAll_.reset();
    Pop3Cli1_.reset();
}

// QPointer returns null once the encoder window has been destroyed, so callers never get a
// dangling pointer.
TForm22* TForm5::EncoderWindow() const {
    return b64Form_.data();
}

// Appends "pop3/" to UserDataFolder's path exactly as that function returns it.
QString TForm5::DefaultMsgPath() {
    return QString::fromStdString(UserDataFolder()) + QStringLiteral("pop3/");
}

// Every engine display line and list line goes through here into the status pane, as raw bytes.
void TForm5::Log(const std::string& line) {
    DisplayMemo->AddBytes(line);
}

// On first show, MsgPathEdit is filled with the default folder, so GetAll has a folder without any
// user action.
void TForm5::FirstShow() {
    GetPathBtClick();
}

void TForm5::GetPathBtClick() {
    MsgPathEdit->setText(DefaultMsgPath());
}

// Only a missing '/' is added: "mail" becomes "mail/", "mail/" stays as it is, and an empty edit
// stays empty.
void TForm5::MsgPathEditExit() {
    const QString path = MsgPathEdit->text();
    if (!path.isEmpty() && !path.endsWith(u'/'))
        MsgPathEdit->setText(path + u'/');
}

// The Save button writes the status log, not the message body, and offers the current subject as
// the file name.
shell::TMemo* TForm5::SavePane() const {
    return DisplayMemo;
}

QString TForm5::SavePresetName() const {
    return SubjectEdit->text();
}

QString TForm5::SaveFilter() const {
    return shell::kLongFilter;
}

// Clears the headers, body and log only. The connection, server fields and message number are left
// as they are.
void TForm5::ClearOutput() {
    FromEdit->clear();
    SubjectEdit->clear();
    ToEdit->clear();
    MsgIdEdit->clear();
    MsgMemo->Clear();
    DisplayMemo->Clear();
}

// Request completions are logged, and Stat, List and Last also show their summary in the status
// bar. Message text goes to MsgMemo between the begin and end markers. Next replaces these
// handlers, and RunCommand restores them whenever the engine is idle.
void TForm5::StandardHandlers() {
    TPop3Cli& p = *Pop3Cli1_;
    p.OnRequestDone = [this](TCustomPop3Cli* s, TPop3Request rq, std::uint16_t error) {
        Log(Pop3RequestDoneLine(rq, error));
        if (rq == pop3Stat)
            StatusBar1->showMessage(Q(StatDoneText(*s)));
        else if (rq == pop3List)
            StatusBar1->showMessage(Q(ListDoneText(*s)));
        else if (rq == pop3Last)
            StatusBar1->showMessage(Q(LastDoneText(*s)));
    };
    p.OnMessageBegin = [this](TCustomPop3Cli* s) { MsgMemo->AddBytes(MessageBeginText(*s)); };
    p.OnMessageEnd = [this](TCustomPop3Cli* s) { MsgMemo->AddBytes(MessageEndText(*s)); };
    p.OnMessageLine = [this](TCustomPop3Cli* s) { MsgMemo->AddBytes(s->LastResponse()); };
}

// Both numbers are trimmed and must fit an int: " 12 " gives 12, while "12a" shows an error and
// returns false. MsgNum is set before MsgLines is parsed, so a bad lines value still leaves the
// new message number in the engine.
bool TForm5::CopySettings() {
    TPop3Cli& p = *Pop3Cli1_;
    p.SetHost(S(HostEdit->text()));
    p.SetPort(S(PortEdit->text()));
    p.SetUserName(S(UsernameEdit->text()));
    p.SetPassWord(S(PasswordEdit->text()));
    for (QLineEdit* e : {MsgNumEdit, MsgLinesEdit}) {
        const auto v = ParseDecimal(S(e->text().trimmed()), INT_MIN, INT_MAX);
        if (!v) {
            shell::ShowError(this, Q(NotAnIntegerMessage(S(e->text()))));
            return false;
        }
        if (e == MsgNumEdit)
            p.SetMsgNum(int(*v));
        else
            p.SetMsgLines(int(*v));
    }
    return true;
}

// Pushes the panel's SOCKS 5 settings onto the engine's connection socket. This is called only
// before Connect and Open.
void TForm5::ApplyProxy() {
    ApplyMailSocks(Pop3Cli1_->ConnectionSocket(), ProxyPanel->Socks5());
}

// The header edits are cleared even when CopySettings then fails. MsgIdEdit is not cleared here.
void TForm5::RunCommand(const char* name, const std::function<void()>& op, bool proxy) {
    SubjectEdit->clear();
    FromEdit->clear();
    ToEdit->clear();
    if (!CopySettings())
        return;
    // A request still running (GetAll's, say) keeps its handlers: the new
    // operation is refused anyway, or is Abort, which that request must see.
    const TPop3State state = Pop3Cli1_->State();
    if (state == pop3Ready || state == pop3InternalReady)
        StandardHandlers();
    const QString what = QString::fromLatin1(name);
    StatusBar1->showMessage(what + QStringLiteral(" started"));
    try {
        if (proxy)
            ApplyProxy();
        op();
        // "ok" only means op returned without throwing. The request's result arrives later through
        // OnRequestDone in the log.
        StatusBar1->showMessage(what + QStringLiteral(" ok"));
    } catch (const std::exception& e) {
        StatusBar1->showMessage(what + QStringLiteral(" failed (") + Q(e.what()) + u')');
    }
}

void TForm5::ConnectBtClick() {
    // Connect and Open are the only commands that pass proxy = true, because the proxy matters
    // only when the socket is opened.
    RunCommand(
        "Connect", [this] { Pop3Cli1_->Connect(); }, true);
}

void TForm5::OpenBtClick() {
    RunCommand(
        "Open", [this] { Pop3Cli1_->Open(); }, true);
}

void TForm5::UserNameBtClick() {
    RunCommand("User", [this] { Pop3Cli1_->User(); });
}

void TForm5::PasswordBtClick() {
    RunCommand("Pass", [this] { Pop3Cli1_->Pass(); });
}

void TForm5::RpopBtClick() {
    RunCommand("Rpop", [this] { Pop3Cli1_->RPop(); });
}

void TForm5::ApopBtClick() {
    RunCommand("Apop", [this] { Pop3Cli1_->APop(); });
}

void TForm5::StatBtClick() {
    RunCommand("Stat", [this] { Pop3Cli1_->Stat(); });
}

void TForm5::ListBtClick() {
    RunCommand("List", [this] { Pop3Cli1_->List(); });
}

void TForm5::ListAllBtClick() {
    // The edit is set to "0" before RunCommand, so CopySettings copies message number 0 into the
    // engine for this List.
    MsgNumEdit->setText(QStringLiteral("0"));
    RunCommand("List All", [this] { Pop3Cli1_->List(); });
}

void TForm5::UidlBtClick() {
    RunCommand("Uidl", [this] { Pop3Cli1_->Uidl(); });
}

void TForm5::LastBtClick() {
    RunCommand("Last", [this] { Pop3Cli1_->Last(); });
}

void TForm5::RetrBtClick() {
    RunCommand("Retr", [this] { Pop3Cli1_->Retr(); });
}

void TForm5::TopBtClick() {
    RunCommand("Top", [this] { Pop3Cli1_->Top(); });
}

void TForm5::DeleteBtClick() {
    RunCommand("Delete", [this] { Pop3Cli1_->Dele(); });
}

void TForm5::ResetBtClick() {
    RunCommand("Rset", [this] { Pop3Cli1_->RSet(); });
}

void TForm5::QuitBtClick() {
    RunCommand("Quit", [this] { Pop3Cli1_->Quit(); });
}

void TForm5::AbortBtClick() {
    RunCommand("Abort", [this] { Pop3Cli1_->Abort(); });
}

// Next skips RunCommand: it copies only the message number, not the host, login or lines. It also
// leaves its handlers installed until a later RunCommand finds the engine idle.
void TForm5::NextBtClick() {
    TPop3Cli& p = *Pop3Cli1_;
    if (p.State() != pop3Ready && p.State() != pop3InternalReady) {
        shell::ShowError(this, QStringLiteral("POP3 component not ready"));
        return;
    }
    MsgMemo->Clear();
    // Begin is a no-op and End is cleared, so MsgMemo holds only the message lines, with no begin
    // or end markers.
    p.OnMessageBegin = [](TCustomPop3Cli*) {};
    p.OnMessageEnd = nullptr;
    p.OnMessageLine = [this](TCustomPop3Cli* s) { MsgMemo->AddBytes(s->LastResponse()); };
    p.OnRequestDone = [this](TCustomPop3Cli*, TPop3Request, std::uint16_t error) {
        if (error != 0)
            return;
        // The upper bound INT_MAX - 1 keeps the +1 from overflowing. "41" becomes "42", while
        // "2147483647" fails to parse and leaves the edit unchanged. A failed Retr does not
        // advance the number.
        if (const auto n = ParseDecimal(S(MsgNumEdit->text().trimmed()), INT_MIN, INT_MAX - 1))
            MsgNumEdit->setText(QString::number(*n + 1));
    };
    try {
        // A bad number is turned into an exception so that it shares the one error dialog with
        // failures from Retr.
        const auto n = ParseDecimal(S(MsgNumEdit->text().trimmed()), INT_MIN, INT_MAX);
        if (!n)
            throw std::runtime_error(NotAnIntegerMessage(S(MsgNumEdit->text())));
        p.SetMsgNum(int(*n));
        p.Retr();
    } catch (const std::exception& e) {
        shell::ShowError(this, Q(e.what()));
    }
}

// GetAll needs an idle engine, because the chain takes over the engine's events for the whole run.
void TForm5::GetAllBtClick() {
    if (Pop3Cli1_->State() != pop3Ready && Pop3Cli1_->State() != pop3InternalReady) {
        shell::ShowError(this, QStringLiteral("POP3 component not ready"));
        return;
    }
    const QString folder = MsgPathEdit->text();
    // The proposed folder is ours to make; any other must exist.
    if (folder == DefaultMsgPath())
        QDir().mkpath(folder);
    try {
        // The folder is passed as bytes through S, so it follows the same mapping as the other
        // edits.
        getAll_->Start(S(folder));
    } catch (const std::exception& e) {
        // Puts the form's own handlers back, so a failed start leaves the engine reporting into
        // this window as before.
        StandardHandlers();
        shell::ShowError(this, Q(e.what()));
    }
}

// Each click creates a new window parented to the form, and b64Form_ remembers only the latest
// one.
void TForm5::B64BtClick() {
    auto* form = new TForm22(this);
    b64Form_ = form;
    form->Bt(B64Bt, false);
    form->show();
    PumpMessages();
}

void TForm5::ProxyBtClick() {
    ProxyPanel->Toggle();
}

// The two callbacks are cleared before Abort, so the close it causes does not touch the status bar
// or buttons during shutdown. The encoder window is closed only if B64Bt is disabled and the
// window still exists.
void TForm5::Shutdown() {
    Pop3Cli1_->OnRequestDone = nullptr;
    Pop3Cli1_->OnSessionClosed = nullptr;
    Pop3Cli1_->Abort();
    if (!B64Bt->isEnabled() && b64Form_)
        b64Form_->close();
}

} // namespace qordex::mail
