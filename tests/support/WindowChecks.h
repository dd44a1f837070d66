#pragma once
// What a person sees in a window, as checks: captions cut short, controls
// drawn over each other, text that does not read on its ground.  Each
// returns one line per fault, naming the control, so that an empty list
// means the window is right.

#include <QColor>
#include <QImage>
#include <QRect>
#include <QStringList>
#include <vector>

class QWidget;

namespace qordex::test {

// The visible controls of `window` (buttons, labels, fields, panes, lists),
// not the parts they are built of (a combo box's line edit, a pane's scroll
// bars).
std::vector<QWidget*> VisibleControls(QWidget* window);

// The width (and height) a button, check box, radio button or label needs to
// show its caption whole: the text's advance in its font plus what its style
// draws around it.  An empty size for a control without a caption to fit.
QSize CaptionNeeds(QWidget* control);

// Buttons, check boxes and labels narrower or lower than their caption needs.
QStringList CutCaptions(QWidget* window);

// Pairs of visible controls that cover a part of each other.
QStringList Overlaps(QWidget* window);

// The most contrast any pixel of `area` has against `ground`: the text drawn
// there, when there is text.
double BestContrast(const QImage& image, const QRect& area, const QColor& ground);

// The colour most pixels of `area` have: the ground of what is drawn there.
QColor GroundOf(const QImage& image, const QRect& area);

// Captions and field texts whose pixels do not stand out from their ground
// (WCAG 4.5 for enabled controls, 2 for disabled ones), in a picture of the
// window as it is shown; empty fields get a sample text first.
QStringList UnreadableTexts(QWidget* window);

// Grounds (the window's, its fields' and panes') that are light under a
// dark desktop palette or dark under a light one: a patchwork.
QStringList ForeignGrounds(QWidget* window, bool darkDesktop);

} // namespace qordex::test
