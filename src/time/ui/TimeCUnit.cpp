/*
 * Builds the Time client window and ties it to tool_, which runs the requests. It has an editable
 * server list, a TCP/UDP choice, Time and Daytime buttons, Cancel, a clock-sync option, a result
 * field, a log memo and a SOCKS5 proxy panel. A click gathers these settings into a TTimeRequest
 * for tool_.Start. The tool's OnLog, OnTimeEdit and OnIdle callbacks write to the memo, the result
 * field and the button states. While a request runs only Cancel is enabled, and Get DayTime stays
 * disabled while sync is checked.
 */
#include "time/ui/TimeCUnit.h"

#include "shell/Memo.h"
#include "shell/PanelDrag.h"
#include "shell/ProxyPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace qordex::timetools {
namespace {

// Public servers of the Time protocol offered by the address list.
const char* const kTimeServers[] = {
    "time.nist.gov",        "time-a-g.nist.gov",   "time-b-g.nist.gov",
    "time-c-g.nist.gov",    "time-d-g.nist.gov",   "time-a-wwv.nist.gov",
    "time-b-wwv.nist.gov",  "time-c-wwv.nist.gov", "time-d-wwv.nist.gov",
    "time-a-b.nist.gov",    "time-b-b.nist.gov",
};

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

TForm9::TForm9(QWidget* parent, TClock& clock)
    : shell::TToolForm(QStringLiteral("TForm9"), parent), tool_(clock) {
    setWindowTitle(QStringLiteral("Time client"));
    SetToolSize(460, 260);

    Memo1 = new shell::TMemo(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));

    Addr = new QComboBox(this);
    Addr->setObjectName(QStringLiteral("Addr"));
    Addr->setEditable(true);
    for (const char* s : kTimeServers)
        Addr->addItem(QString::fromLatin1(s));
    // Nothing is preselected: the address starts empty until the user picks or types one.
    Addr->setCurrentIndex(-1);
    Addr->setEditText(QString());
    Addr->setMinimumWidth(170);

    TCPradio = new QRadioButton(QStringLiteral("TCP"), this);
    TCPradio->setObjectName(QStringLiteral("TCPradio"));
    // TCP is the default; Request derives udp only from this button, as !TCPradio->isChecked().
    TCPradio->setChecked(true);
    UDPradio = new QRadioButton(QStringLiteral("UDP"), this);
    UDPradio->setObjectName(QStringLiteral("UDPradio"));

    GetTimeBt = new QPushButton(QStringLiteral("Get Time"), this);
    GetTimeBt->setObjectName(QStringLiteral("GetTimeBt"));
    GetDayTimeBt = new QPushButton(QStringLiteral("Get DayTime"), this);
    GetDayTimeBt->setObjectName(QStringLiteral("GetDayTimeBt"));
    CancelBt = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBt->setObjectName(QStringLiteral("CancelBt"));
    // Cancel is enabled only while a request runs, and SyncCheckClick reads it as the "busy" flag.
    CancelBt->setEnabled(false);
    SyncCheck = new QCheckBox(QStringLiteral("Synchonize local clock"), this);
    SyncCheck->setObjectName(QStringLiteral("SyncCheck"));
    TimeEdit = new QLineEdit(this);
    TimeEdit->setObjectName(QStringLiteral("TimeEdit"));
    ProxyBt = shell::MakeProxyButton(this);

    auto* address = new QHBoxLayout;
    address->addWidget(new QLabel(QStringLiteral("Address"), this));
    address->addWidget(Addr, 1);
    auto* proto = new QHBoxLayout;
    proto->addWidget(TCPradio);
    proto->addWidget(UDPradio);
    proto->addStretch(1);
    proto->addWidget(ProxyBt);
    auto* buttons = new QGridLayout;
    buttons->addWidget(GetTimeBt, 0, 0);
    buttons->addWidget(GetDayTimeBt, 0, 1);
    buttons->addWidget(CancelBt, 1, 0);
    buttons->addWidget(MakeClearButton(), 1, 1, Qt::AlignRight);

    auto* right = new QVBoxLayout;
    right->addLayout(address);
    right->addLayout(proto);
    right->addLayout(buttons);
    right->addWidget(SyncCheck);
    right->addWidget(TimeEdit);
    right->addStretch(1);

    auto* all = new QHBoxLayout;
    all->setContentsMargins(8, 8, 8, 8);
    all->addWidget(Memo1, 1);
    all->addLayout(right);

    // Request reads the SOCKS5 settings from this panel on each click, so changes apply to the
    // next request.
    ProxyPanel = new shell::TProxyPanel(this, QStringLiteral("Proxy Socks5 Configuration"));
    shell::LayOutBeside(this, all, ProxyPanel);

    connect(GetTimeBt, &QPushButton::clicked, this, [this] { GetTimeBtClick(); });
    connect(GetDayTimeBt, &QPushButton::clicked, this, [this] { GetDayTimeBtClick(); });
    connect(CancelBt, &QPushButton::clicked, this, [this] { CancelBtClick(); });
    connect(SyncCheck, &QCheckBox::clicked, this, [this] { SyncCheckClick(); });
    connect(ProxyBt, &QToolButton::clicked, this, [this] { ProxyBtClick(); });

    tool_.OnLog = [this](const std::string& line) { Memo1->AddLine(Q(line)); };
    tool_.OnTimeEdit = [this](const std::string& text) {
        // The size is given explicitly, so a Daytime text holding a NUL byte is not cut there; the
        // bytes are decoded as UTF-8.
        TimeEdit->setText(QString::fromUtf8(text.data(), qsizetype(text.size())));
    };
    tool_.OnIdle = [this] { ResetButtons(); };
}

// tool_ is destroyed after this body runs; clearing the callbacks first keeps its events away from
// widgets already torn down.
TForm9::~TForm9() {
    tool_.OnLog = nullptr;
    tool_.OnTimeEdit = nullptr;
    tool_.OnIdle = nullptr;
}

void TForm9::GetTimeBtClick() {
    Request(false);
}

void TForm9::GetDayTimeBtClick() {
    Request(true);
}

// The buttons are switched before Start because a refused request calls OnIdle inside Start; done
// afterwards, this would leave all buttons disabled.
void TForm9::Request(bool daytime) {
    CancelBt->setEnabled(true);
    GetTimeBt->setEnabled(false);
    GetDayTimeBt->setEnabled(false);
    TTimeRequest r;
    r.server = Addr->currentText().trimmed().toStdString();
    r.udp = !TCPradio->isChecked();
    r.daytime = daytime;
    r.socks = ProxyPanel->Socks5();
    // Copied now because the tool reads Sync only when the Time answer arrives.
    tool_.Sync = SyncCheck->isChecked();
    tool_.Start(r);
}

void TForm9::ResetButtons() {
    GetTimeBt->setEnabled(true);
    // A Daytime answer cannot set the clock, so the button stays off while sync is requested.
    GetDayTimeBt->setEnabled(!SyncCheck->isChecked());
    CancelBt->setEnabled(false);
}

void TForm9::CancelBtClick() {
    tool_.Cancel();
}

// Enables Get DayTime only when sync is off and no request runs; e.g. unchecking sync mid-request
// keeps it disabled until ResetButtons.
void TForm9::SyncCheckClick() {
    // A set clock comes only from a Time answer.
    GetDayTimeBt->setEnabled(!SyncCheck->isChecked() && !CancelBt->isEnabled());
}

void TForm9::ProxyBtClick() {
    ProxyPanel->Toggle();
}

void TForm9::ClearOutput() {
    TimeEdit->clear();
    Memo1->Clear();
}

// Cancels only a running request, so closing an idle window adds no "aborted" to the result field.
void TForm9::Shutdown() {
    if (tool_.Busy())
        tool_.Cancel();
}

} // namespace qordex::timetools
