/*
 * Runs the Ping window. Each Ping press, Enter in the host field or repeat-timer tick goes through
 * StartBatch. StartBatch checks the fields, starts up to kMaxBulk TPingThread workers, lists each
 * in workers_ and counts it in running_. Each worker's finished signal is queued back to
 * WorkerDone on this thread, which unlists and deletes the worker, prints its result and adds it
 * to stats_. With Repeat checked, Timer1 starts the next batch unless too many requests are still
 * out. Cancel stops the chain and sets summaryPending_, so the summary prints once running_ falls
 * to 0. DetachWorkers lets every worker go when the window closes.
 */
#include "diag/ui/PingUnit.h"

#include "diag/PingThread.h"
#include "shell/Dialogs.h"
#include "shell/Memo.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace qordex::diag {
namespace {

// Builds a short numeric field owned by `parent`, with its object name and a fixed width of 70.
QLineEdit* MakeEdit(QWidget* parent, const char* name, const char* text) {
    auto* e = new QLineEdit(QString::fromLatin1(text), parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setFixedWidth(70);
    return e;
}

} // namespace

TForm2::TForm2(QWidget* parent) : shell::TToolForm(QStringLiteral("TForm2"), parent) {
    setWindowTitle(QStringLiteral("Ping"));
    resize(560, 330);

    Memo1 = new shell::TMemo(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));

    HostEdit = new QLineEdit(this);
    HostEdit->setObjectName(QStringLiteral("HostEdit"));
    // Starting values: TTL 40, timeout 1000, packet size 56, repeat interval 500.
    Edit1 = MakeEdit(this, "Edit1", "40");
    Edit2 = MakeEdit(this, "Edit2", "1000");
    Edit3 = MakeEdit(this, "Edit3", "56");
    Edit4 = MakeEdit(this, "Edit4", "500");

    RepeatCheck = new QCheckBox(QStringLiteral("Repeat"), this);
    RepeatCheck->setObjectName(QStringLiteral("RepeatCheck"));

    BulkBox = new QComboBox(this);
    BulkBox->setObjectName(QStringLiteral("BulkBox"));
    // Editable, so any count may be typed; StartBatch parses it and caps it at kMaxBulk.
    BulkBox->setEditable(true);
    for (const char* item : {"1", "2", "3", "4", "5", "10", "15", "20", ""})
        BulkBox->addItem(QString::fromLatin1(item));
    BulkBox->setCurrentIndex(0);
    BulkBox->setFixedWidth(70);

    PingBt = new QPushButton(QStringLiteral("Ping"), this);
    PingBt->setObjectName(QStringLiteral("PingBt"));
    CancelBt = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBt->setObjectName(QStringLiteral("CancelBt"));
    // Only LockControls(true) enables Cancel, and StartBatch calls that only in repeat mode.
    CancelBt->setEnabled(false);

    // One tick per batch: Timer1Timer stops the timer on entry, and StartBatch starts it again
    // after each repeated batch.
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));

    auto* form = new QGridLayout;
    auto label = [this](const char* text) { return new QLabel(QString::fromLatin1(text), this); };
    form->addWidget(label("Host"), 0, 0);
    form->addWidget(HostEdit, 0, 1, 1, 2);
    form->addWidget(label("Time To Live"), 1, 0);
    form->addWidget(Edit1, 1, 1);
    form->addWidget(label("Time Out"), 2, 0);
    form->addWidget(Edit2, 2, 1);
    form->addWidget(label("Packet Size"), 3, 0);
    form->addWidget(Edit3, 3, 1);
    form->addWidget(RepeatCheck, 4, 0);
    form->addWidget(Edit4, 4, 1);
    form->addWidget(label("interval"), 4, 2);
    form->addWidget(label("Bulk packets"), 5, 0);
    form->addWidget(BulkBox, 5, 1);
    form->addWidget(label("threads"), 5, 2);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(PingBt);
    buttons->addWidget(CancelBt);

    auto* tools = new QHBoxLayout;
    tools->addStretch(1);
    tools->addWidget(MakeClearButton());
    tools->addWidget(MakeSaveButton());

    auto* right = new QVBoxLayout;
    right->addLayout(form);
    right->addLayout(buttons);
    right->addStretch(1);
    right->addLayout(tools);

    auto* top = new QHBoxLayout(this);
    top->addWidget(Memo1, 1);
    top->addLayout(right);

    connect(PingBt, &QPushButton::clicked, this, [this] { PingBtClick(); });
    // Enter in the host field acts exactly like the Ping button.
    connect(HostEdit, &QLineEdit::returnPressed, this, [this] { PingBtClick(); });
    connect(CancelBt, &QPushButton::clicked, this, [this] { CancelBtClick(); });
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    connect(Edit4, &QLineEdit::editingFinished, this, [this] { Edit4Exit(); });

    // "Sending" lines come from the workers; they are appended on this thread.
    relay_ = std::make_shared<PingLineRelay>(
        this, [this](const std::string& line) { Memo1->AddLine(QString::fromStdString(line)); });
}

TForm2::~TForm2() {
    // Running workers must not call back into a window that is being freed, so they are let go
    // first.
    DetachWorkers();
}

// Counts the listed workers whose thread has ended while their queued WorkerDone has not run yet.
int TForm2::FinishedWorkerCount() const {
    return int(std::count_if(workers_.begin(), workers_.end(),
                             [](const TPingThread* w) { return w->isFinished(); }));
}

QString TForm2::SavePresetName() const {
    return HostEdit->text();
}

// Resets only the counters and statistics; workers_ and detached_ are left as they are.
void TForm2::FirstShow() {
    stats_.Reset();
    running_ = 0;
    summaryPending_ = false;
    rearm_ = 0;
    timerStarted_ = 0;
}

void TForm2::Shutdown() {
    DetachWorkers();
}

void TForm2::DetachWorkers() {
    // Runs only once: Shutdown and the destructor both call this function, and the second call
    // does nothing.
    if (detached_)
        return;
    detached_ = true;
    // From here on, "Sending" lines from workers still running are not shown in Memo1.
    relay_->Detach();
    Timer1->stop();
    // From the last to the first: none reports to this window again, each is
    // freed when it ends on its own.
    for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
        TPingThread* w = *it;
        // Workers are started at the lowest priority; one that is still running gets normal
        // priority back.
        if (w->isRunning())
            w->setPriority(QThread::NormalPriority);
        // Removes the queued finished→WorkerDone link, so this window never handles the worker's
        // completion.
        disconnect(w, nullptr, this, nullptr);
        DetachPingThread(w);
    }
    // The list is emptied, so any WorkerDone already queued finds nothing and returns.
    workers_.clear();
}

void TForm2::LockControls(bool locked) {
    // BulkBox is not in this list and stays usable while locked; Cancel is always in the opposite
    // state to the inputs.
    for (QWidget* w :
         std::initializer_list<QWidget*>{HostEdit, Edit1, Edit2, Edit3, Edit4, PingBt, RepeatCheck})
        w->setEnabled(!locked);
    CancelBt->setEnabled(locked);
}

void TForm2::PingBtClick() {
    StartBatch();
}

void TForm2::StartBatch() {
    // No host, or the window is closing: nothing starts.
    if (detached_ || HostEdit->text().isEmpty())
        return;
    const std::optional<int> bulk = IntegerOrError(BulkBox->currentText());
    // A count that is not an integer shows its error; zero or a negative count is ignored without
    // a message.
    if (!bulk || *bulk <= 0)
        return;
    const QLineEdit* fields[] = {Edit1, Edit2, Edit3}; // TTL, timeout, size
    std::optional<int> values[3];
    // The fields are checked in order TTL, timeout, size; the first one that is not an integer
    // shows its error, and no worker starts.
    for (int i = 0; i < 3; ++i)
        if (!(values[i] = IntegerOrError(fields[i]->text())))
            return;
    // Each request is a thread with its own socket: a typing slip must not start thousands.
    const int count = std::min(*bulk, kMaxBulk);
    const std::string host = HostEdit->text().toStdString();
    for (int i = 0; i < count; ++i) {
        // These are set for every worker, so a summary pending from an earlier Cancel is dropped
        // and stats_ keep adding up.
        rearm_ = 1;
        ++running_;
        summaryPending_ = false;
        // A single batch leaves the controls usable; only repeat mode locks them until Cancel.
        if (RepeatCheck->isChecked())
            LockControls(true);
        // A single batch and the first batch of a repeat run get the relay; batches started by the
        // timer (timerStarted_ == 1) get none and show no "Sending" lines.
        auto* w = new TPingThread(host, *values[0], *values[1], *values[2],
                                  timerStarted_ == 1 ? nullptr : relay_);
        // Queued: WorkerDone runs on this thread from the event loop, after the worker has emitted
        // its last signal.
        connect(
            w, &QThread::finished, this, [this, w] { WorkerDone(w); }, Qt::QueuedConnection);
        workers_.push_back(w);
        w->start(QThread::LowestPriority);
    }
    // The next batch goes out one interval after this one, whatever answers
    // are still outstanding: a lost request holds up nobody but itself.
    if (RepeatCheck->isChecked()) {
        // IntegerOrError may show its error; afterwards `alive` is null if the window closed
        // meanwhile.
        const QPointer<TForm2> alive(this); // the dialog runs the loop: the window may close
        if (auto interval = IntegerOrError(Edit4->text())) {
            // A negative interval is clamped, e.g. "-5" gives 0; Timer1Timer later raises 0 to 10
            // ms when it has to wait.
            Timer1->setInterval(std::max(0, *interval));
            Timer1->start();
        } else if (!alive) {
            return;
        }
    }
}

void TForm2::WorkerDone(TPingThread* worker) {
    // A worker let go at close is no longer listed; its completion is not ours.
    auto it = std::find(workers_.begin(), workers_.end(), worker);
    // A worker that is not listed was let go by DetachWorkers, or was already handled.
    if (it == workers_.end())
        return;
    workers_.erase(it);
    // The results are read before the delete below frees the worker.
    const QString line = QString::fromStdString(worker->ResultLine());
    const bool success = worker->Success();
    const std::uint32_t roundTrip = worker->RoundTrip();
    delete worker; // it has ended: `finished` was its last act
    // While the application is closing down, the window is not updated.
    if (QCoreApplication::closingDown())
        return;

    // Example: Cancel with 2 workers out sets summaryPending_; the first completion leaves
    // running_ at 1, and the second leaves it at 0 and prints the summary.
    --running_;
    Memo1->AddLine(line);
    stats_.Add(success, roundTrip);
    if (summaryPending_ && running_ == 0)
        PrintSummary();
}

void TForm2::Timer1Timer() {
    // Each tick runs once. Cancel (rearm_ 0) or clearing Repeat ends the chain here.
    Timer1->stop();
    if (rearm_ != 1 || !RepeatCheck->isChecked())
        return;
    // Requests that never come back must not pile up without end: while as
    // many as kMaxOutstanding are out, the next batch waits one more interval.
    if (running_ + std::max(1, std::min(BulkBox->currentText().toInt(), kMaxBulk)) >
        kMaxOutstanding) {
        // Retries after one more interval without starting a batch; an interval of 0 becomes 10
        // ms.
        Timer1->start(std::max(Timer1->interval(), 10)); // an interval of 0 must not spin
        return;
    }
    // Every batch from now on runs without the relay.
    timerStarted_ = 1;
    StartBatch();
}

void TForm2::Edit4Exit() {
    // Only changes the interval; a running timer keeps its current wait, and text that is not an
    // integer shows its error and keeps the old interval.
    if (auto interval = IntegerOrError(Edit4->text()))
        Timer1->setInterval(std::max(0, *interval));
}

std::optional<int> TForm2::IntegerOrError(const QString& text) {
    // Used by every numeric field; the error text is built from the rejected text itself.
    std::optional<int> value = ParsePingInteger(text.toStdString());
    if (!value)
        shell::ShowError(this, QString::fromStdString(NotAnIntegerMessage(text.toStdString())));
    return value;
}

void TForm2::CancelBtClick() {
    // A tick that is already queued finds rearm_ 0 and does nothing.
    rearm_ = 0;
    // Outside repeat mode the batch just runs to its end: nothing is unlocked and no summary
    // follows.
    if (RepeatCheck->isChecked()) {
        Timer1->stop();
        LockControls(false);
        summaryPending_ = true;
        // Nothing still out: the summary prints now, otherwise it prints at the last WorkerDone.
        if (running_ == 0)
            PrintSummary();
    }
    timerStarted_ = 0;
    RepeatCheck->setEnabled(true);
}

// Prints the packet and time lines, then clears the statistics so the next run starts from zero.
void TForm2::PrintSummary() {
    summaryPending_ = false;
    Memo1->AddLine(QString::fromStdString(stats_.PacketLine()));
    Memo1->AddLine(QString::fromStdString(stats_.TimeLine()));
    stats_.Reset();
    Memo1->AddLine(QString());
    running_ = 0;
}

} // namespace qordex::diag
