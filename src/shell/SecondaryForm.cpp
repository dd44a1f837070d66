/*
 * Sets up a top-level secondary window that frees itself on close, takes the desktop theme and the
 * window keys, and finishes its keyboard on its first show.
 */
#include "shell/SecondaryForm.h"

#include "shell/Glyphs.h"
#include "shell/Keyboard.h"
#include "shell/Theme.h"
#include "shell/ToolForm.h"

namespace qordex::shell {

TSecondaryForm::TSecondaryForm(const QString& className, QWidget* opener)
    : QWidget(nullptr, Qt::Window), opener_(opener) {
    setObjectName(className);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(Glyph(GlyphKind::App));
    ApplyToolColours(this, QColor(), QColor());
    // Esc closes a secondary window, as it closes a dialog.
    InstallWindowKeys(this, true);
}

void TSecondaryForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!keysFinished_) {
        // keysFinished_ stops a later show from reassigning mnemonics and tab order.
        keysFinished_ = true;
        FinishKeyboard(this);
    }
}

} // namespace qordex::shell
