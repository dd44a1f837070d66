/*
 * Checks a shown window for faults a person would see, one message per fault. VisibleControls
 * walks the widget tree down to the first control on each branch, and every check works over that
 * list. CutCaptions compares each control's size with CaptionNeeds, and Overlaps compares every
 * pair of control rectangles mapped into window coordinates. UnreadableTexts and ForeignGrounds
 * render the window to an image, map each control's text area to image pixels, and take the most
 * common colour there as its ground. UnreadableTexts writes a sample text into empty line edits
 * before it renders, so it changes the window it checks.
 */
#include "support/WindowChecks.h"

#include "shell/Keyboard.h"
#include "shell/Theme.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionToolButton>
#include <QTabBar>
#include <QToolButton>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace qordex::test {
namespace {

// A widget counts as a control when it is one of these kinds or derives from one; Collect stops
// descending at a control, so a combo box's line edit or a scroll area's scroll bars are never
// reported on their own.
bool IsControl(const QWidget* w) {
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLabel*>(w) ||
           qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
           qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QAbstractScrollArea*>(w) ||
           qobject_cast<const QAbstractSlider*>(w) || qobject_cast<const QTabBar*>(w) ||
           qobject_cast<const QProgressBar*>(w);
}

// Depth-first over direct children in findChildren order; a separate top-level window or a hidden
// widget is skipped together with everything under it, while plain containers are searched
// through.
void Collect(QWidget* w, std::vector<QWidget*>& out) {
    for (QWidget* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isWindow() || !child->isVisible())
            continue;
        if (IsControl(child))
            out.push_back(child);
        else
            Collect(child, out);
    }
}

// The control's object name, or its class name when it has none, then the caption in quotes for a
// button or label with text: a nameless QPushButton with "&OK" reads QPushButton "OK".
QString NameOf(const QWidget* w) {
    QString text;
    if (auto* b = qobject_cast<const QAbstractButton*>(w))
        text = b->text();
    else if (auto* l = qobject_cast<const QLabel*>(w))
        text = l->text();
    QString name = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                             : w->objectName();
    if (!text.isEmpty())
        name += QStringLiteral(" \"%1\"").arg(shell::PlainCaption(text));
    return name;
}

// Keeps the size and moves only the top-left corner, from w's coordinates into those of window,
// which must be an ancestor of w for mapTo.
QRect InWindow(const QWidget* w, const QWidget* window, const QRect& r) {
    return QRect(w->mapTo(window, r.topLeft()), r.size());
}

// The size of a caption's text in the control's font, line by line.
QSize TextSize(const QWidget* w, const QString& caption) {
    const QFontMetrics fm = w->fontMetrics();
    // The mnemonic marker is removed before measuring, so "&Start" is as wide as "Start".
    const QStringList lines = shell::PlainCaption(caption).split(u'\n');
    int width = 0;
    for (const QString& line : lines)
        width = std::max(width, fm.horizontalAdvance(line));
    // Width of the widest line, height of one line times the count: lines of 40 and 55 pixels at a
    // 16-pixel line height give 55 x 32.
    return QSize(width, fm.height() * int(lines.size()));
}

// The rectangle, in w's own coordinates, where the control draws its text: the style's contents
// area for check and radio buttons, a viewport for scroll areas, and fixed insets otherwise; any
// other kind gives an empty rectangle, which callers skip by its size.
QRect TextArea(QWidget* w) {
    if (auto* check = qobject_cast<QCheckBox*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(check);
        opt.text = check->text();
        return check->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, check);
    }
    if (auto* radio = qobject_cast<QRadioButton*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(radio);
        opt.text = radio->text();
        return radio->style()->subElementRect(QStyle::SE_RadioButtonContents, &opt, radio);
    }
    if (qobject_cast<QPushButton*>(w) || qobject_cast<QToolButton*>(w)) {
        // Buttons lose the style's default frame width plus two pixels on every side.
        const int frame = w->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, w) + 2;
        return w->rect().adjusted(frame, frame, -frame, -frame);
    }
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->contentsRect();
    if (qobject_cast<QLineEdit*>(w))
        return w->rect().adjusted(4, 4, -4, -4);
    if (qobject_cast<QComboBox*>(w))
        return w->rect().adjusted(4, 4, -22, -4);
    if (auto* pane = qobject_cast<QAbstractScrollArea*>(w))
        return QRect(pane->viewport()->mapTo(w, QPoint(0, 0)), pane->viewport()->size());
    return {};
}

// Whether the control shows text that can be judged: an icon-only tool button with an icon and a
// label showing a pixmap do not count even when they hold text, and any kind not listed here gives
// false.
bool HasText(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        if (auto* t = qobject_cast<QToolButton*>(w);
            t && t->toolButtonStyle() == Qt::ToolButtonIconOnly && !t->icon().isNull())
            return false;
        return !b->text().isEmpty();
    }
    if (auto* l = qobject_cast<QLabel*>(w))
        return !l->text().isEmpty() && l->pixmap().isNull();
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return !e->text().isEmpty();
    if (auto* c = qobject_cast<QComboBox*>(w))
        return !c->currentText().isEmpty();
    if (auto* p = qobject_cast<QPlainTextEdit*>(w))
        return !p->toPlainText().isEmpty();
    return false;
}

// With a WCAG ratio, white against black (21) gives 0.05 × 20 = 1 and black gives 0, which puts
// ForeignGrounds' 0.2 threshold on a 0 to 1 scale.
double Luminance(const QColor& c) {
    // Against black: (L + 0.05) / 0.05 = ratio, so L = 0.05 * (ratio - 1).
    return 0.05 * (shell::ContrastRatio(c, Qt::black) - 1);
}

} // namespace

std::vector<QWidget*> VisibleControls(QWidget* window) {
    std::vector<QWidget*> out;
    Collect(window, out);
    return out;
}

QSize CaptionNeeds(QWidget* w) {
    QStyle* style = w->style();
    // For a push button: the caption's size, widened by the icon and a 4-pixel gap when there is
    // one, plus the style's button margin across and twice its frame width in both directions; a
    // 60 x 16 caption with margin 6 and frame width 2 needs 70 x 20.
    if (auto* push = qobject_cast<QPushButton*>(w)) {
        if (push->text().isEmpty())
            return {};
        // The text and icon, with the margin and frame the style draws around
        // them (not the style's wish for wide buttons).
        QSize contents = TextSize(w, push->text());
        if (!push->icon().isNull())
            contents = QSize(contents.width() + push->iconSize().width() + 4,
                             std::max(contents.height(), push->iconSize().height()));
        QStyleOptionButton opt;
        opt.initFrom(push);
        const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, &opt, w);
        const int frame = 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, w);
        return QSize(contents.width() + margin + frame, contents.height() + frame);
    }
    // An icon-only tool button with an icon has no caption to fit; the icon widens the contents
    // only in the text-beside-icon style, and the style's sizeFromContents adds the rest.
    if (auto* tool = qobject_cast<QToolButton*>(w)) {
        if (tool->text().isEmpty() ||
            (tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !tool->icon().isNull()))
            return {};
        QSize contents = TextSize(w, tool->text());
        if (tool->toolButtonStyle() == Qt::ToolButtonTextBesideIcon && !tool->icon().isNull())
            contents = QSize(contents.width() + tool->iconSize().width() + 4,
                             std::max(contents.height(), tool->iconSize().height()));
        QStyleOptionToolButton opt;
        opt.initFrom(tool);
        opt.text = tool->text();
        opt.icon = tool->icon();
        opt.iconSize = tool->iconSize();
        opt.toolButtonStyle = tool->toolButtonStyle();
        return style->sizeFromContents(QStyle::CT_ToolButton, &opt, contents, w);
    }
    // The style's sizeFromContents for the matching element adds the indicator and spacing to the
    // text size; the static_cast holds because both kinds derive from QAbstractButton.
    if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) {
        auto* button = static_cast<QAbstractButton*>(w);
        if (button->text().isEmpty())
            return {};
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = button->text();
        return style->sizeFromContents(qobject_cast<QCheckBox*>(w) ? QStyle::CT_CheckBox
                                                                    : QStyle::CT_RadioButton,
                                       &opt, TextSize(w, button->text()), w);
    }
    // Word-wrapped labels and labels with a pixmap are left out; the rest add contents margins,
    // twice margin(), and the indent only when positive, so Qt's default indent of −1 adds
    // nothing.
    if (auto* label = qobject_cast<QLabel*>(w)) {
        if (label->text().isEmpty() || label->wordWrap() || !label->pixmap().isNull())
            return {};
        const QSize text = TextSize(w, label->text());
        const QMargins m = label->contentsMargins();
        const int around = 2 * label->margin() + std::max(0, label->indent());
        return QSize(text.width() + m.left() + m.right() + around,
                     text.height() + m.top() + m.bottom() + 2 * label->margin());
    }
    return {};
}

QStringList CutCaptions(QWidget* window) {
    QStringList faults;
    for (QWidget* w : VisibleControls(window)) {
        const QSize need = CaptionNeeds(w);
        // An empty size (the default −1 x −1 or any zero side) means there is nothing to fit, and
        // the control is skipped.
        if (need.isEmpty())
            continue;
        // Either side falling short is a fault, reported with the actual and needed sizes.
        if (w->width() < need.width() || w->height() < need.height())
            faults << QStringLiteral("%1 is %2 x %3, its caption needs %4 x %5")
                          .arg(NameOf(w))
                          .arg(w->width())
                          .arg(w->height())
                          .arg(need.width())
                          .arg(need.height());
    }
    return faults;
}

QStringList Overlaps(QWidget* window) {
    const std::vector<QWidget*> controls = VisibleControls(window);
    QStringList faults;
    // Each unordered pair is compared once (j starts after i); QRect::intersects needs shared
    // area, so controls that merely touch edge to edge pass.
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const QRect a = InWindow(controls[i], window, controls[i]->rect());
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            const QRect b = InWindow(controls[j], window, controls[j]->rect());
            if (a.intersects(b))
                faults << QStringLiteral("%1 and %2 overlap").arg(NameOf(controls[i]),
                                                                   NameOf(controls[j]));
        }
    }
    return faults;
}

double BestContrast(const QImage& image, const QRect& area, const QColor& ground) {
    // Starting at 1, the ratio of a colour against itself, an area wholly outside the image reads
    // as no contrast at all.
    double best = 1;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            best = std::max(best, shell::ContrastRatio(image.pixelColor(x, y), ground));
    return best;
}

QColor GroundOf(const QImage& image, const QRect& area) {
    // Counts exact RGB values; the strict > keeps the first colour with the top count in QHash
    // order, which Qt leaves unspecified, so a tie may go either way.
    QHash<QRgb, int> counts;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb most = 0;
    int best = -1;
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it.value() > best) {
            best = it.value();
            most = it.key();
        }
    return QColor::fromRgb(most);
}

QStringList UnreadableTexts(QWidget* window) {
    // Empty line edits get a sample text so their text pixels exist to be judged.
    for (QWidget* w : VisibleControls(window))
        if (auto* edit = qobject_cast<QLineEdit*>(w); edit && edit->text().isEmpty())
            edit->setText(QStringLiteral("Sample 42"));
    // Lets the pending events from the new texts run before the window is rendered.
    QApplication::processEvents();
    const QImage shot = window->grab().toImage();
    const qreal dpr = shot.devicePixelRatio();
    // Widens a logical rectangle outward to whole image pixels: at ratio 1.5, logical x from 3 to
    // 10 gives floor(4.5) = 4 to ceil(11 × 1.5) − 1 = 16.
    auto toPixels = [dpr](const QRect& r) {
        return QRect(QPoint(int(std::floor(r.left() * dpr)), int(std::floor(r.top() * dpr))),
                     QPoint(int(std::ceil((r.right() + 1) * dpr)) - 1,
                            int(std::ceil((r.bottom() + 1) * dpr)) - 1));
    };
    QStringList faults;
    for (QWidget* w : VisibleControls(window)) {
        if (!HasText(w))
            continue;
        const QRect area = toPixels(InWindow(w, window, TextArea(w)));
        // Areas under 2 pixels a side, the empty TextArea result among them, are skipped.
        if (area.width() < 2 || area.height() < 2)
            continue;
        const QColor ground = GroundOf(shot, area);
        // Disabled controls need only 2:1; enabled ones need shell::kTextContrast.
        const double need = w->isEnabled() ? shell::kTextContrast : 2.0;
        // The best single pixel decides, so any text pixel with enough contrast against the ground
        // passes the control.
        const double got = BestContrast(shot, area, ground);
        if (got < need)
            faults << QStringLiteral("%1 reads at %2:1 on %3 (needs %4:1)")
                          .arg(NameOf(w))
                          .arg(got, 0, 'f', 2)
                          .arg(ground.name())
                          .arg(need, 0, 'f', 1);
    }
    return faults;
}

// A ground is foreign when its luminance is above 0.2 under a dark desktop or below 0.2 under a
// light one; the window's ground is the most common colour of the whole image.
QStringList ForeignGrounds(QWidget* window, bool darkDesktop) {
    const QImage shot = window->grab().toImage();
    const qreal dpr = shot.devicePixelRatio();
    auto foreign = [darkDesktop](const QColor& c) {
        const double l = Luminance(c);
        return darkDesktop ? l > 0.2 : l < 0.2;
    };
    QStringList faults;
    const QColor windowGround = GroundOf(shot, shot.rect());
    if (foreign(windowGround))
        faults << QStringLiteral("the window's ground is %1").arg(windowGround.name());
    for (QWidget* w : VisibleControls(window)) {
        const bool field = qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) ||
                           qobject_cast<QAbstractScrollArea*>(w);
        // Only enabled line edits, combo boxes and scroll areas are judged.
        if (!field || !w->isEnabled())
            continue;
        QRect area = InWindow(w, window, TextArea(w));
        // Scales the logical text area by the device pixel ratio, truncating each value.
        area = QRect(int(area.left() * dpr), int(area.top() * dpr), int(area.width() * dpr),
                     int(area.height() * dpr));
        if (area.width() < 2 || area.height() < 2)
            continue;
        const QColor ground = GroundOf(shot, area);
        if (foreign(ground))
            faults << QStringLiteral("%1 has the ground %2").arg(NameOf(w), ground.name());
    }
    return faults;
}

} // namespace qordex::test
