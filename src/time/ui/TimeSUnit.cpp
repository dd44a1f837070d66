/*
 * Builds the Time server window and runs a TTimeServ from it. Two checkboxes choose TCP and UDP,
 * one button toggles between Start and Stop, and two labels count requests per protocol beside a
 * log memo. The button's "tag" property is 0 when stopped and 1 when running. Only the OnStart and
 * OnStop handlers change it, so the button follows the server's real state and not the click. The
 * OnQuery handler only bumps a counter and never refuses a request.
 */
#include "time/ui/TimeSUnit.h"

#include "shell/Keyboard.h"
#include "shell/Memo.h"
#include "time/TimeCodec.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace qordex::timetools {
namespace {
// Name of the dynamic property on StartBt that holds the running state read by StartTag.
const char* const kTag = "tag";
} // namespace

TForm10::TForm10(QWidget* parent, TClock& clock)
    : shell::TToolForm(QStringLiteral("TForm10"), parent), server_(clock) {
    setWindowTitle(QStringLiteral("Time server"));
    SetToolSize(420, 230);

    Memo1 = new shell::TMemo(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    StartBt = new QPushButton(QStringLiteral("Start"), this);
    StartBt->setObjectName(QStringLiteral("StartBt"));
    // 0 means stopped, so the first click starts the server.
    StartBt->setProperty(kTag, 0);
    CheckBox1 = new QCheckBox(QStringLiteral("TCP"), this);
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    CheckBox1->setChecked(true);
    CheckBox2 = new QCheckBox(QStringLiteral("UDP"), this);
    CheckBox2->setObjectName(QStringLiteral("CheckBox2"));
    CheckBox2->setChecked(true);
    Label4 = new QLabel(QStringLiteral("GetTime - 32bit - port 37"), this);
    Label4->setObjectName(QStringLiteral("Label4"));
    TCPConnects = new QLabel(QStringLiteral("0"), this);
    TCPConnects->setObjectName(QStringLiteral("TCPConnects"));
    UDPConnects = new QLabel(QStringLiteral("0"), this);
    UDPConnects->setObjectName(QStringLiteral("UDPConnects"));

    auto* boxes = new QHBoxLayout;
    boxes->addWidget(CheckBox1);
    boxes->addWidget(CheckBox2);
    boxes->addStretch(1);
    auto* counters = new QGridLayout;
    counters->addWidget(new QLabel(QStringLiteral("TCP requests:"), this), 0, 0);
    counters->addWidget(TCPConnects, 0, 1);
    counters->addWidget(new QLabel(QStringLiteral("UDP requests:"), this), 1, 0);
    counters->addWidget(UDPConnects, 1, 1);
    counters->setColumnStretch(1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(StartBt);
    buttons->addStretch(1);
    buttons->addWidget(MakeClearButton());

    auto* right = new QVBoxLayout;
    right->addLayout(boxes);
    right->addWidget(new QLabel(QStringLiteral("Response format"), this));
    right->addWidget(Label4);
    right->addLayout(counters);
    right->addStretch(1);
    right->addLayout(buttons);

    auto* all = new QHBoxLayout(this);
    all->setContentsMargins(8, 8, 8, 8);
    all->addWidget(Memo1, 1);
    all->addLayout(right);

    connect(StartBt, &QPushButton::clicked, this, [this] { StartBtClick(); });
    connect(CheckBox1, &QCheckBox::clicked, this, [this] { CheckBoxClick(); });
    connect(CheckBox2, &QCheckBox::clicked, this, [this] { CheckBoxClick(); });

    server_.OnStart = [this](TTimeServ*) { ServerStarted(); };
    server_.OnStop = [this](TTimeServ*) { ServerStopped(); };
    // Continue is left as it came, so every request is answered; the sender's address is ignored.
    server_.OnQuery = [this](TTimeServ*, const SockAddr&, TTimeProtocol p, bool&) { Query(p); };
}

TForm10::~TForm10() {
    server_.OnStart = nullptr;
    server_.OnStop = nullptr;
    server_.OnQuery = nullptr;
}

int TForm10::StartTag() const {
    return StartBt->property(kTag).toInt();
}

void TForm10::StartBtClick() {
    // Tag 1 means running; the label flips back to "Start" only when the server's OnStop arrives.
    if (StartTag() == 1) {
        server_.Stop();
        return;
    }
    TTimeProtocols set;
    set.tcp = CheckBox1->isChecked();
    set.udp = CheckBox2->isChecked();
    // The choice is stored before the empty check, so an empty set replaces the earlier one too.
    server_.SetTimeProtocol(set);
    if (set.Empty()) {
        Memo1->AddLine(QStringLiteral("No protocol selected to start"));
        return;
    }
    Memo1->AddLine(QStringLiteral("Waiting for socket"));
    try {
        // On success the server raises OnStart, and ServerStarted then writes "Server started" and
        // flips the button.
        server_.Start();
    } catch (const ESocketException& e) {
        // Nothing listens: the window stays stopped and says why.
        const std::string msg = e.what();
        // Only the first line of the exception text goes to the memo; a message without CR or LF
        // is kept whole.
        Memo1->AddLine(QString::fromStdString(msg.substr(0, msg.find_first_of("\r\n"))));
    }
}

void TForm10::CheckBoxClick() {
    // With neither protocol checked, Start would open nothing, so the button is disabled.
    StartBt->setEnabled(CheckBox1->isChecked() || CheckBox2->isChecked());
}

void TForm10::ServerStarted() {
    StartBt->setProperty(kTag, 1);
    shell::SetCaption(StartBt, QStringLiteral("Stop"));
    Memo1->AddLine(QStringLiteral("Server started"));
    // Counters restart at zero with each start, not when the server stops.
    TCPConnects->setText(QStringLiteral("0"));
    UDPConnects->setText(QStringLiteral("0"));
}

void TForm10::ServerStopped() {
    StartBt->setProperty(kTag, 0);
    shell::SetCaption(StartBt, QStringLiteral("Start"));
    Memo1->AddLine(QStringLiteral("Server closed."));
}

void TForm10::Query(TTimeProtocol p) {
    // The counter is chosen by protocol: TCP requests go to TCPConnects and all others to
    // UDPConnects.
    QLabel* counter = p == tpTCP ? TCPConnects : UDPConnects;
    counter->setText(QString::fromStdString(NextCounterText(counter->text().toStdString())));
}

void TForm10::Shutdown() {
    // Stop closes the listeners and any open connections; OnStop, and so "Server closed.", follows
    // only if something was running or open.
    server_.Stop();
}

} // namespace qordex::timetools
