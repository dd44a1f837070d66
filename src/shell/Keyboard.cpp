#include "shell/Keyboard.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QBoxLayout>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSet>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QToolButton>
#include <algorithm>
#include <map>

namespace qordex::shell {
namespace {

const char* const kMnemonic = "qordexMnemonic";

bool IsField(const QWidget* w) {
    return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
           qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QPlainTextEdit*>(w) ||
           qobject_cast<const QTextEdit*>(w) || qobject_cast<const QAbstractItemView*>(w);
}

// A leaf the user sees and works: the walk does not look inside it (a combo
// box's own line edit, a pane's viewport and scroll bars).
bool IsControl(const QWidget* w) {
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLabel*>(w) ||
           qobject_cast<const QLineEdit*>(w) || qobject_cast<const QComboBox*>(w) ||
           qobject_cast<const QAbstractSpinBox*>(w) || qobject_cast<const QAbstractScrollArea*>(w) ||
           qobject_cast<const QAbstractSlider*>(w) || qobject_cast<const QTabBar*>(w);
}

class Walk {
public:
    std::vector<QWidget*> order;

    void Widget(QWidget* w) {
        if (!w || seen_.contains(w))
            return;
        seen_.insert(w);
        if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
            order.push_back(tabs);
            for (int i = 0; i < tabs->count(); ++i)
                Widget(tabs->widget(i));
            return;
        }
        if (IsControl(w)) {
            order.push_back(w);
            return;
        }
        if (w->layout())
            Layout(w->layout());
        for (QWidget* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!child->isWindow())
                Widget(child);
    }

    void Layout(QLayout* layout) {
        if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
            std::vector<std::pair<std::pair<int, int>, QLayoutItem*>> cells;
            for (int i = 0; i < grid->count(); ++i) {
                int row, column, rows, columns;
                grid->getItemPosition(i, &row, &column, &rows, &columns);
                cells.push_back({{row, column}, grid->itemAt(i)});
            }
            std::stable_sort(cells.begin(), cells.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& cell : cells)
                Item(cell.second);
            return;
        }
        for (int i = 0; i < layout->count(); ++i)
            Item(layout->itemAt(i));
    }

    void Item(QLayoutItem* item) {
        if (!item)
            return;
        if (item->widget())
            Widget(item->widget());
        else if (item->layout())
            Layout(item->layout());
    }

private:
    QSet<QWidget*> seen_;
};

// The field an item begins with: the item itself, or the first item of a
// nested layout (a host edit with its port edit beside it).
QWidget* FirstField(QLayoutItem* item) {
    while (item) {
        if (QWidget* w = item->widget())
            return IsField(w) ? w : nullptr;
        QLayout* inner = item->layout();
        if (!inner || inner->count() == 0)
            return nullptr;
        item = inner->itemAt(0);
    }
    return nullptr;
}

// A caption: not a picture, a link, or a value shown for copying (a path).
bool WantsBuddy(const QLabel* label) {
    return !label->buddy() && !label->text().isEmpty() && label->pixmap().isNull() &&
           !label->openExternalLinks() && label->textFormat() != Qt::RichText &&
           !(label->textInteractionFlags() & Qt::TextSelectableByMouse);
}

void BuddiesIn(QLayout* layout) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->layout()) {
            BuddiesIn(item->layout());
            continue;
        }
        auto* label = qobject_cast<QLabel*>(item->widget());
        if (!label || !WantsBuddy(label))
            continue;
        QWidget* field = nullptr;
        if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
            int row, column, rows, columns;
            grid->getItemPosition(i, &row, &column, &rows, &columns);
            field = FirstField(grid->itemAtPosition(row, column + columns));
            if (!field && !grid->itemAtPosition(row, column + columns))
                field = FirstField(grid->itemAtPosition(row + rows, column));
        } else if (i + 1 < layout->count()) {
            field = FirstField(layout->itemAt(i + 1));
        }
        if (field)
            label->setBuddy(field);
    }
}

void BuddiesUnder(QWidget* w) {
    if (w->layout())
        BuddiesIn(w->layout());
    for (QWidget* child : w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!child->isWindow() && !IsControl(child))
            BuddiesUnder(child);
}

QString CaptionOf(const QWidget* w) {
    if (auto* label = qobject_cast<const QLabel*>(w))
        return label->buddy() ? label->text() : QString();
    auto* button = qobject_cast<const QAbstractButton*>(w);
    if (!button)
        return {};
    // A glyph button shows no caption, whatever its text.
    if (auto* tool = qobject_cast<const QToolButton*>(w);
        tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !tool->icon().isNull())
        return {};
    return button->text();
}

void SetCaptionText(QWidget* w, const QString& text) {
    if (auto* label = qobject_cast<QLabel*>(w))
        label->setText(text);
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        button->setText(text);
}

// The letter after a lone '&', or a null character when there is none.
QChar MarkedLetter(const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'&')
            continue;
        if (text[i + 1] == u'&') {
            ++i;
            continue;
        }
        return text[i + 1].toUpper();
    }
    return {};
}

bool Typeable(QChar c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}

// Where `letter` may be marked in `plain`: a word's first letter first.
qsizetype PlaceFor(const QString& plain, QChar letter) {
    qsizetype any = -1;
    for (qsizetype i = 0; i < plain.size(); ++i) {
        if (plain[i].toUpper() != letter)
            continue;
        if (i == 0 || !plain[i - 1].isLetterOrNumber())
            return i;
        if (any < 0)
            any = i;
    }
    return any;
}

QString Marked(const QString& plain, qsizetype at) {
    QString out;
    for (qsizetype i = 0; i < plain.size(); ++i) {
        if (i == at)
            out += u'&';
        out += plain[i];
        if (plain[i] == u'&')
            out += u'&'; // a literal ampersand stays one
    }
    return out;
}

// The tab widget page `w` lies on, or null when it is on no page.
QWidget* PageOf(QWidget* w, QWidget* window) {
    for (QWidget* p = w; p && p != window; p = p->parentWidget()) {
        QWidget* stack = p->parentWidget();
        if (qobject_cast<QStackedWidget*>(stack) && qobject_cast<QTabWidget*>(stack->parentWidget()))
            return p;
    }
    return nullptr;
}

void Assign(const std::vector<QWidget*>& controls, QSet<QChar> used) {
    for (QWidget* w : controls)
        if (QChar c = MarkedLetter(CaptionOf(w)); !c.isNull())
            used.insert(c);
    for (QWidget* w : controls) {
        const QString caption = CaptionOf(w);
        if (caption.isEmpty() || !MarkedLetter(caption).isNull())
            continue;
        const QString plain = PlainCaption(caption);
        std::vector<qsizetype> candidates;
        for (qsizetype i = 0; i < plain.size(); ++i)
            if (Typeable(plain[i]) && (i == 0 || !plain[i - 1].isLetterOrNumber()))
                candidates.push_back(i);
        for (qsizetype i = 0; i < plain.size(); ++i)
            if (Typeable(plain[i]))
                candidates.push_back(i);
        for (qsizetype at : candidates) {
            const QChar letter = plain[at].toUpper();
            if (used.contains(letter))
                continue;
            used.insert(letter);
            SetCaptionText(w, Marked(plain, at));
            w->setProperty(kMnemonic, QVariant::fromValue(letter));
            break;
        }
    }
}

} // namespace

std::vector<QWidget*> LayoutOrder(QWidget* window) {
    Walk walk;
    if (window->layout())
        walk.Layout(window->layout());
    for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!child->isWindow())
            walk.Widget(child);
    return walk.order;
}

void BuddiesFromLayout(QWidget* window) {
    BuddiesUnder(window);
}

void AssignMnemonics(QWidget* window) {
    std::vector<QWidget*> own;
    std::vector<QWidget*> pageOrder;
    std::map<QWidget*, std::vector<QWidget*>> pages;
    for (QWidget* w : LayoutOrder(window)) {
        if (QWidget* page = PageOf(w, window)) {
            if (!pages.count(page))
                pageOrder.push_back(page);
            pages[page].push_back(w);
        } else {
            own.push_back(w);
        }
    }
    QSet<QChar> used;
    Assign(own, used);
    for (QWidget* w : own)
        if (QChar c = MarkedLetter(CaptionOf(w)); !c.isNull())
            used.insert(c);
    for (QWidget* page : pageOrder)
        Assign(pages[page], used);
}

void TabOrderFromLayout(QWidget* window) {
    QWidget* previous = nullptr;
    for (QWidget* w : LayoutOrder(window)) {
        if (!(w->focusPolicy() & Qt::TabFocus))
            continue;
        if (previous)
            QWidget::setTabOrder(previous, w);
        previous = w;
    }
}

void FinishKeyboard(QWidget* window) {
    BuddiesFromLayout(window);
    AssignMnemonics(window);
    TabOrderFromLayout(window);
}

QString PlainCaption(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size())
            ++i;
        out += text[i];
    }
    return out;
}

void SetCaption(QAbstractButton* button, const QString& caption) {
    const QVariant letter = button->property(kMnemonic);
    const qsizetype at = letter.isValid() ? PlaceFor(caption, letter.value<QChar>()) : -1;
    button->setText(at < 0 ? caption : Marked(caption, at));
}

} // namespace qordex::shell
