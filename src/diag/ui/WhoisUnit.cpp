/*
 * Runs the Whois window. The server is either a known registry picked in ComboBox1 or a name typed
 * there; the port and the query sit beside it. Request hands these to TWhoisClient. The client's
 * status, line and done callbacks drive the status bar, Memo1 and the button states. A change in
 * the combo box swaps the logo and the status text, and a click on the logo (caught by
 * eventFilter) opens the registry's home page. Shutdown clears the client's callbacks before
 * aborting it, and the destructor frees the client before the controls.
 */
#include "diag/ui/WhoisUnit.h"

#include "diag/Whois.h"
#include "diag/ui/CountryListUnit.h"
#include "platform/DisplayText.h"
#include "shell/FlatButton.h"
#include "shell/Memo.h"
#include "shell/PanelDrag.h"
#include "shell/ProxyPanel.h"
#include "shell/WebAddress.h"

#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace qordex::diag {
// Draws a 100×40 badge: the look's text, bold, 16 px, centred on its colour.
QPixmap WhoisLogo(int index) {
    struct Look {
        const char* text;
        QColor back, fore;
    };
    static const Look looks[] = {
        {"InterNIC", QColor(20, 60, 130), Qt::white},   {"NetSol", QColor(0, 110, 70), Qt::white},
        {"ARIN", QColor(0, 80, 150), Qt::white},        {"AfriNIC", QColor(200, 120, 0), Qt::white},
        {"APNIC", QColor(0, 120, 160), Qt::white},      {"LACNIC", QColor(30, 140, 60), Qt::white},
        {"RIPE NCC", QColor(0, 60, 120), QColor(250, 200, 0)},
        {"whois", QColor(225, 225, 225), QColor(90, 90, 90)},
    };
    // An index outside 0..7 falls back to the last look; e.g. 9 or -1 draws "whois".
    const Look& look = looks[index >= 0 && index < 8 ? index : 7];
    QPixmap pm(100, 40);
    pm.fill(look.back);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(look.fore);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(16);
    p.setFont(f);
    p.drawText(pm.rect(), Qt::AlignCenter, QString::fromLatin1(look.text));
    return pm;
}

TForm17::TForm17(QWidget* parent)
    : shell::TToolForm(QStringLiteral("TForm17"), parent),
      client_(std::make_unique<TWhoisClient>()) {
    setWindowTitle(QStringLiteral("Whois"));
    resize(560, 420);

    ComboBox1 = new QComboBox(this);
    ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
    ComboBox1->setEditable(true);
    // One item per registry, then an empty item; index 0 is the first registry, which matches
    // ShowLogo(0) and FirstShow's status.
    for (const WhoisRegistry& r : WhoisRegistries())
        ComboBox1->addItem(QString::fromLatin1(r.name));
    ComboBox1->addItem(QString());
    ComboBox1->setCurrentIndex(0);
    ComboBox1->setMinimumWidth(160);

    PortEdit = new QLineEdit(QStringLiteral("43"), this);
    PortEdit->setObjectName(QStringLiteral("PortEdit"));
    PortEdit->setFixedWidth(50);
    DomainEdit = new QLineEdit(this);
    DomainEdit->setObjectName(QStringLiteral("DomainEdit"));
    // Lets eventFilter select the whole query when it is clicked.
    DomainEdit->installEventFilter(this);

    WhoisBt = new QPushButton(QStringLiteral("Request"), this);
    WhoisBt->setObjectName(QStringLiteral("WhoisBt"));
    CancelBt = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBt->setObjectName(QStringLiteral("CancelBt"));
    CancelBt->setEnabled(false);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setFixedSize(100, 40);
    // A QLabel emits no click signal, so its mouse release is caught in eventFilter.
    Image1->installEventFilter(this);

    CodesBt = shell::MakeFlatButton(this, QStringLiteral("CodesBt"),
                                    QStringLiteral("Internet Country Codes"), CountryCodesGlyph());
    ProxyBt = shell::MakeProxyButton(this);

    Memo1 = new shell::TMemo(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);

    auto label = [this](const char* text) { return new QLabel(QString::fromLatin1(text), this); };
    auto* form = new QGridLayout;
    form->addWidget(label("Server"), 0, 0);
    form->addWidget(ComboBox1, 0, 1);
    form->addWidget(PortEdit, 0, 2);
    form->addWidget(label("Domain"), 1, 0);
    form->addWidget(DomainEdit, 1, 1, 1, 2);

    auto* buttons = new QVBoxLayout;
    buttons->addWidget(WhoisBt);
    buttons->addWidget(CancelBt);

    auto* tools = new QHBoxLayout;
    tools->addWidget(CodesBt);
    tools->addWidget(MakeClearButton());
    tools->addWidget(MakeSaveButton());
    tools->addWidget(ProxyBt);

    auto* right = new QVBoxLayout;
    right->addWidget(Image1, 0, Qt::AlignRight);
    right->addLayout(tools);

    auto* top = new QHBoxLayout;
    top->addLayout(form, 1);
    top->addLayout(buttons);
    top->addLayout(right);

    auto* box = new QVBoxLayout;
    box->addLayout(top);
    box->addWidget(Memo1, 1);

    // Beside the other controls, not over them.
    ProxyPanel = new shell::TProxyPanel(this, QStringLiteral("Proxy Socks5 Configuration"));
    auto* body = new QHBoxLayout;
    body->addLayout(box, 1);
    body->addWidget(ProxyPanel, 0, Qt::AlignTop);
    auto* all = new QVBoxLayout(this);
    all->setContentsMargins(9, 9, 9, 0);
    all->addLayout(body, 1);
    all->addWidget(StatusBar1);

    // These capture `this`; Shutdown sets them to null before the window goes away.
    client_->OnStatus = [this](const std::string& text) { SetStatus(text); };
    client_->OnLine = [this](const std::string& line) { Memo1->AddBytes(line); };
    client_->OnDone = [this](TWhoisEnd) { Ended(); };

    connect(WhoisBt, &QPushButton::clicked, this, [this] { WhoisBtClick(); });
    connect(DomainEdit, &QLineEdit::returnPressed, this, [this] { WhoisBtClick(); });
    connect(CancelBt, &QPushButton::clicked, this, [this] { CancelBtClick(); });
    connect(ComboBox1, &QComboBox::currentTextChanged, this, [this] { ComboBox1Change(); });
    connect(CodesBt, &QToolButton::clicked, this, [this] { CodesBtClick(); });
    connect(ProxyBt, &QToolButton::clicked, this, [this] { ProxyBtClick(); });
    ShowLogo(0);
}

TForm17::~TForm17() {
    // The socket goes first: none of its events reaches the controls freed after.
    client_.reset();
}

// Shows the first registry's logo and status text, matching the combo box's index 0.
void TForm17::FirstShow() {
    ShowLogo(0);
    SetStatus(WhoisRegistries().front().status);
}

void TForm17::Shutdown() {
    // The country-code list window is closed along with this one.
    if (codesList_)
        codesList_->close();
    // Cleared first, so nothing set off by Abort can reach the window through them.
    client_->OnStatus = nullptr;
    client_->OnLine = nullptr;
    client_->OnDone = nullptr;
    client_->Abort();
}

// Empties the output and the status bar, then puts focus back in the query field.
void TForm17::ClearOutput() {
    Memo1->Clear();
    StatusBar1->clearMessage();
    DomainEdit->setFocus();
}

QString TForm17::SavePresetName() const {
    return DomainEdit->text();
}

TForm23* TForm17::CountryListWindow() const {
    return codesList_;
}

void TForm17::ShowLogo(int index) {
    logo_ = index;
    Image1->setPixmap(WhoisLogo(index));
    // kWhoisTypedLogo stands for a typed server: it has no home page, so no hand cursor and no
    // tooltip.
    const bool registry = index != kWhoisTypedLogo;
    Image1->setCursor(registry ? Qt::PointingHandCursor : Qt::ArrowCursor);
    Image1->setToolTip(registry ? QStringLiteral("Open home page") : QString());
}

void TForm17::SetStatus(const std::string& text) {
    StatusBar1->showMessage(BytesToDisplay(text));
}

void TForm17::ComboBox1Change() {
    // Runs on every text change. A second click while a request runs is stopped by Busy() in
    // WhoisBtClick.
    WhoisBt->setEnabled(true);
    // An unknown name gets the typed logo and an empty status.
    const WhoisRegistry* r = FindWhoisRegistry(DisplayToBytes(ComboBox1->currentText()));
    ShowLogo(r ? r->logo : kWhoisTypedLogo);
    SetStatus(r ? r->status : "");
}

void TForm17::Image1Click() {
    // Only a known registry opens a page; clicking the logo of a typed server does nothing.
    if (const WhoisRegistry* r = FindWhoisRegistry(DisplayToBytes(ComboBox1->currentText())))
        shell::OpenWebAddress(QString::fromLatin1(r->homePage));
}

void TForm17::CodesBtClick() {
    // The list window is held in codesList_, which Shutdown closes.
    OpenCountryList(this, CodesBt, codesList_);
}

void TForm17::ProxyBtClick() {
    ProxyPanel->Toggle();
}

void TForm17::WhoisBtClick() {
    // All three fields must be filled and no request may be running; otherwise the click is
    // ignored.
    if (DomainEdit->text().isEmpty() || ComboBox1->currentText().isEmpty() ||
        PortEdit->text().isEmpty() || client_->Busy())
        return;
    TWhoisClient::Request request;
    // The combo box text is resolved to a server with WhoisServerFor, so a registry name and a
    // typed host both work.
    request.server = WhoisServerFor(DisplayToBytes(ComboBox1->currentText()));
    request.port = DisplayToBytes(PortEdit->text());
    request.query = DisplayToBytes(DomainEdit->text());
    request.socks = ProxyPanel->Socks5();
    Memo1->Clear();
    StatusBar1->clearMessage();
    // The buttons stay in this state until OnDone calls Ended.
    WhoisBt->setEnabled(false);
    CancelBt->setEnabled(true);
    client_->Start(request);
}

void TForm17::CancelBtClick() {
    // The buttons are restored only when the client reports the end through OnDone.
    client_->Cancel();
}

void TForm17::Ended() {
    WhoisBt->setEnabled(true);
    CancelBt->setEnabled(false);
    Memo1->setFocus();
}

bool TForm17::eventFilter(QObject* watched, QEvent* event) {
    // The release on the logo is consumed.
    if (watched == Image1 && event->type() == QEvent::MouseButtonRelease) {
        Image1Click();
        return true;
    }
    // This release is not consumed, so the edit handles it first. The zero-time single shot then
    // selects everything after that handling has placed the cursor.
    if (watched == DomainEdit && event->type() == QEvent::MouseButtonRelease) {
        // A click selects the whole query, ready to be typed over.
        QTimer::singleShot(0, DomainEdit, [edit = DomainEdit] { edit->selectAll(); });
    }
    return shell::TToolForm::eventFilter(watched, event);
}

} // namespace qordex::diag
