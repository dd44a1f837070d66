#pragma once
// Opening any window of AllWindows for a look at it, and putting it away:
// a desktop font size or palette for the while, the window shown with its
// layouts settled, and closed as a person closes it.

#include "support/AllWindows.h"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QPointer>
#include <QWidget>
#include <memory>

namespace qordex::test {

// The desktop font at `points` while it lives.
class FontScope {
public:
    explicit FontScope(int points) : saved_(QApplication::font()) {
        QFont f = saved_;
        f.setPointSize(points);
        QApplication::setFont(f);
    }
    ~FontScope() { QApplication::setFont(saved_); }

private:
    QFont saved_;
};

// The desktop palette `p` while it lives.
class PaletteScope {
public:
    explicit PaletteScope(const QPalette& p) : saved_(QApplication::palette()) {
        QApplication::setPalette(p);
    }
    ~PaletteScope() { QApplication::setPalette(saved_); }

private:
    QPalette saved_;
};

// A window of AllWindows, shown, active and laid out; closed at the end.
class OpenWindow {
public:
    explicit OpenWindow(const QString& name) : window_(WindowNamed(name).make()) {
        window_->show();
        window_->activateWindow();
        Settle();
    }
    ~OpenWindow() { Dispose(); }
    OpenWindow(const OpenWindow&) = delete;
    OpenWindow& operator=(const OpenWindow&) = delete;

    QWidget* get() const { return window_.data(); }
    QWidget* operator->() const { return window_.data(); }
    bool Gone() const { return window_.isNull(); }

    // Lets pending layout requests and resizes run.
    static void Settle() {
        for (int i = 0; i < 3; ++i) {
            QApplication::sendPostedEvents();
            QApplication::processEvents();
        }
    }
    // Closes the window (tool windows free themselves then) and frees it.
    void Dispose() {
        if (!window_)
            return;
        window_->setAttribute(Qt::WA_DeleteOnClose, true);
        if (window_->objectName() != QStringLiteral("MainForm"))
            window_->close();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete window_.data();
    }

private:
    QPointer<QWidget> window_;
};

} // namespace qordex::test
