#pragma once
// One theme for every window: the desktop's palette, with a window's own
// colours (the launcher's blue-grey, the raw socket tools' panes) only where
// the desktop's text still reads on them.  A dark desktop gives dark windows.

#include <QColor>
#include <QPalette>

class QWidget;

namespace qordex::shell {

// WCAG contrast ratio of two colours, 1 (none) to 21.
double ContrastRatio(const QColor& a, const QColor& b);

// The contrast that running text needs (WCAG AA), and what dimmed text of a
// disabled control keeps so that it stays legible.
constexpr double kTextContrast = 4.5;
constexpr double kDimmedContrast = 2.5;

// `tint` where `text` reads on it; otherwise `ground` (the desktop's colour
// for that role) given the tint's hue when that reads; otherwise `ground`.
QColor TintWhereItReads(const QColor& tint, const QColor& ground, const QColor& text);

// The desktop palette `desktop` with the window colour `window` and the field
// and pane colour `fields`, each kept only where the desktop's text reads on
// it, and dimmed text made legible on the grounds chosen.  An invalid colour
// leaves its role as the desktop has it.
QPalette ToolPalette(const QPalette& desktop, const QColor& window, const QColor& fields = {});

// Gives `w` its colours through ToolPalette and keeps them so when the
// desktop's palette changes while it is open.
void ApplyToolColours(QWidget* w, const QColor& window, const QColor& fields = {});

} // namespace qordex::shell
