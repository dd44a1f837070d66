#include "shell/Memo.h"

#include "platform/DisplayText.h"

#include <QFontDatabase>
#include <cmath>

namespace qordex::shell {

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setLineWrapMode(QPlainTextEdit::NoWrap);
}

void TMemo::AddLine(const QString& line) { appendPlainText(line); }

void TMemo::AddBytes(std::string_view bytes) { appendPlainText(BytesToDisplay(bytes)); }

void TMemo::resizeEvent(QResizeEvent* event) {
    // Device pixels round down at the bottom and right of a fractionally
    // scaled widget, so the text area would cover the last row and column
    // where the frame draws its edge.
    const qreal ratio = devicePixelRatioF();
    const int inset = ratio != std::floor(ratio) ? 1 : 0;
    if (viewportMargins() != QMargins(0, 0, inset, inset))
        setViewportMargins(0, 0, inset, inset);
    QPlainTextEdit::resizeEvent(event);
}

QStringList TMemo::Lines() const {
    if (document()->isEmpty())
        return {};
    return toPlainText().split(u'\n');
}

} // namespace qordex::shell
