/*
 * Turns the desktop palette into a tool's palette. Each of the tool's own colours is tested
 * against the desktop's text by WCAG contrast, then kept, given the desktop's lightness, or
 * dropped, and disabled text is lifted wherever it fades into its ground. ApplyToolColours
 * attaches a single PaletteFollower to the widget; it holds the colours and rebuilds the palette
 * from the application's whenever that palette changes.
 */
#include "shell/Theme.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace qordex::shell {
namespace {

// WCAG relative luminance of a colour.
double Luminance(const QColor& c) {
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// Dimmed text that has faded into `ground` is brought back half way to the
// enabled text colour, so a disabled control still says what it is.
void KeepDimmedLegible(QPalette& pal, QPalette::ColorRole text, const QColor& ground) {
    if (ContrastRatio(pal.color(QPalette::Disabled, text), ground) >= kDimmedContrast)
        return;
    const QColor on = pal.color(QPalette::Active, text);
    // For example, black enabled text on a white ground gives 0.45 in each channel, a mid grey.
    auto mix = [](double a, double b) { return 0.55 * a + 0.45 * b; };
    pal.setColor(QPalette::Disabled, text,
                 QColor::fromRgbF(float(mix(on.redF(), ground.redF())),
                                  float(mix(on.greenF(), ground.greenF())),
                                  float(mix(on.blueF(), ground.blueF()))));
}

// Re-applies a window's colours when the desktop changes its palette.
class PaletteFollower : public QObject {
public:
    PaletteFollower(QWidget* w, const QColor& window, const QColor& fields)
        : QObject(w), window_(window), fields_(fields) {
        // The follower filters its own parent, and as that widget's child it is freed together
        // with it.
        w->installEventFilter(this);
    }
    void Set(const QColor& window, const QColor& fields) {
        window_ = window;
        fields_ = fields;
    }
    void Apply(QWidget* w) const { w->setPalette(ToolPalette(QApplication::palette(w), window_, fields_)); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ApplicationPaletteChange && watched == parent())
            Apply(static_cast<QWidget*>(watched));
        // Returning false lets the widget handle the palette change as usual.
        return false;
    }

private:
    QColor window_, fields_;
};

} // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    // The 0.05 keeps the ratio finite: white on black gives 1.05 / 0.05 = 21, and equal colours
    // give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor TintWhereItReads(const QColor& tint, const QColor& ground, const QColor& text) {
    if (ContrastRatio(tint, text) >= kTextContrast)
        return tint;
    // A dark desktop: its own colour, given the tint's hue.
    const QColor tinted = QColor::fromHsvF(tint.hsvHueF(), tint.hsvSaturationF(), ground.valueF());
    return ContrastRatio(tinted, text) >= kTextContrast ? tinted : ground;
}

QPalette ToolPalette(const QPalette& desktop, const QColor& window, const QColor& fields) {
    QPalette pal = desktop;
    if (window.isValid()) {
        const QColor ground = TintWhereItReads(window, desktop.color(QPalette::Window),
                                               desktop.color(QPalette::WindowText));
        // All three groups get the window ground, so an inactive or disabled window keeps the same
        // colour.
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            pal.setColor(group, QPalette::Window, ground);
    }
    if (fields.isValid()) {
        const QColor ground = TintWhereItReads(fields, desktop.color(QPalette::Base),
                                               desktop.color(QPalette::Text));
        // Only Active and Inactive get the field ground; the Disabled group keeps the desktop's,
        // and the Text check below measures against that.
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            pal.setColor(group, QPalette::Base, ground);
            pal.setColor(group, QPalette::AlternateBase, ground);
        }
    }
    const QColor window_ = pal.color(QPalette::Window);
    KeepDimmedLegible(pal, QPalette::WindowText, window_);
    KeepDimmedLegible(pal, QPalette::ButtonText, pal.color(QPalette::Button));
    KeepDimmedLegible(pal, QPalette::Text, pal.color(QPalette::Disabled, QPalette::Base));
    return pal;
}

void ApplyToolColours(QWidget* w, const QColor& window, const QColor& fields) {
    PaletteFollower* follower = nullptr;
    for (QObject* child : w->children())
        if ((follower = dynamic_cast<PaletteFollower*>(child)))
            break;
    if (follower)
        follower->Set(window, fields);
    else
        follower = new PaletteFollower(w, window, fields);
    follower->Apply(w);
}

} // namespace qordex::shell
