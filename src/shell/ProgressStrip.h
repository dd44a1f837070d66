#pragma once
// The progress of a long transfer in a tool window: a bar (moving without a
// size), what it says in words (bytes done, size, rate, time left), and a
// Cancel button beside it.  It shows at most ten updates a second.

#include "base/Progress.h"

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace qordex::shell {

class TProgressStrip : public QWidget {
    Q_OBJECT
public:
    // Named `name`; its bar is `name` + "Bar", its text `name` + "Label", its
    // button `name` + "CancelBt".
    TProgressStrip(QWidget* parent, const QString& name);

    // A transfer begins: `total` bytes, negative when the size is unknown.
    void Begin(std::int64_t total);
    void SetTotal(std::int64_t total);
    // Bytes done so far; repaints when a display is due.
    void Update(std::int64_t done);
    // The transfer is over; `how` replaces the words ("Done", "Cancelled").
    void End(const QString& how);
    bool Running() const { return running_; }

    QProgressBar* Bar() const { return bar_; }
    QLabel* Label() const { return label_; }
    QPushButton* CancelButton() const { return cancel_; }
    const TTransferProgress& Progress() const { return progress_; }

signals:
    void Cancelled();

private:
    void Show();

    QProgressBar* bar_;
    QLabel* label_;
    QPushButton* cancel_;
    TTransferProgress progress_;
    bool running_ = false;
};

} // namespace qordex::shell
