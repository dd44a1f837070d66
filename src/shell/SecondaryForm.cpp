#include "shell/SecondaryForm.h"

#include "shell/Glyphs.h"

namespace qordex::shell {

TSecondaryForm::TSecondaryForm(const QString& className, QWidget* opener)
    : QWidget(nullptr, Qt::Window), opener_(opener) {
    setObjectName(className);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(Glyph(GlyphKind::App));
}

} // namespace qordex::shell
