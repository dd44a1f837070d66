/*
 * Shows a transfer in a bar, a label and a Cancel button, all fed from one TTransferProgress that
 * Begin starts, SetTotal and Update advance, and End closes. Show copies the progress into the
 * widgets: a percentage when there is one, else a busy bar. running_ is the shared state: it
 * enables Cancel and decides whether Update, SetTotal and End do anything.
 */
#include "shell/ProgressStrip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace qordex::shell {

TProgressStrip::TProgressStrip(QWidget* parent, const QString& name) : QWidget(parent) {
    setObjectName(name);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(name + QStringLiteral("Bar"));
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(true);
    label_ = new QLabel(this);
    label_->setObjectName(name + QStringLiteral("Label"));
    // Room for what it says at most, and its changing words never resize
    // the window.
    label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label_->setMinimumWidth(
        label_->fontMetrics().horizontalAdvance(QStringLiteral("1023.9 MiB of 1023.9 MiB, 1023.9 MiB/s, 59:59 left")));
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setObjectName(name + QStringLiteral("CancelBt"));
    cancel_->setEnabled(false);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // Stretch 2 to 3: the bar takes two fifths of the width beside the button and the words take
    // three fifths.
    row->addWidget(bar_, 2);
    row->addWidget(label_, 3);
    row->addWidget(cancel_);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        // Cancelled is emitted only while a transfer runs, matching the button's enabled state.
        if (running_)
            emit Cancelled();
    });
}

void TProgressStrip::Begin(std::int64_t total) {
    running_ = true;
    progress_.Start(total);
    cancel_->setEnabled(true);
    Show();
}

void TProgressStrip::SetTotal(std::int64_t total) {
    progress_.SetTotal(total);
    if (running_)
        Show();
}

void TProgressStrip::Update(std::int64_t done) {
    if (running_ && progress_.Update(done))
        Show();
}

void TProgressStrip::End(const QString& how) {
    // A second End, or an End with no Begin, changes nothing, so the first outcome's words stay.
    if (!running_)
        return;
    running_ = false;
    cancel_->setEnabled(false);
    Show();
    bar_->setRange(0, 100); // a bar that moved without a size stops
    if (how == QStringLiteral("Done"))
        bar_->setValue(100);
    // For example "Cancelled: " followed by ByteCountText of the bytes done so far.
    label_->setText(how + QStringLiteral(": ") +
                    QString::fromStdString(ByteCountText(progress_.Done())));
}

void TProgressStrip::Show() {
    if (const auto percent = progress_.Percent()) {
        bar_->setRange(0, 100);
        bar_->setValue(*percent);
    } else {
        bar_->setRange(0, 0); // busy: no size to measure against
    }
    label_->setText(QString::fromStdString(progress_.Text()));
}

} // namespace qordex::shell
