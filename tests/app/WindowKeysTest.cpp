// The main flows from the keyboard alone, in every window: Alt + the
// underlined letter of every caption (no two alike among the controls seen
// together) reaches its control, Tab walks the controls in the order the
// layout shows them, the frame's keys (Ctrl+W, Ctrl+S, Ctrl+L; Esc in a
// secondary window), and Enter in each tool's main field.

#include "diag/PingThread.h"
#include "diag/Trace.h"
#include "diag/ui/DnsUnit.h"
#include "diag/ui/PingUnit.h"
#include "diag/ui/TraceUnit.h"
#include "diag/ui/WhoisUnit.h"
#include "platform/MessageLoop.h"
#include "shell/Keyboard.h"
#include "shell/Memo.h"
#include "shell/SecondaryForm.h"
#include "shell/ToolForm.h"
#include "support/AllWindows.h"
#include "support/ScriptedDialogs.h"
#include "support/WindowChecks.h"
#include "support/WindowHarness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QStatusBar>
#include <QTest>
#include <QToolButton>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace qordex;
using namespace qordex::test;
using ::testing::IsEmpty;

// Test names and failures name the window, not its bytes.
void PrintTo(const QString& s, std::ostream* os) {
    *os << s.toStdString();
}

namespace {

// The letter after a lone '&' of a caption, or a null character.
QChar MnemonicOf(const QString& text) {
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

// The caption a control shows, when it is one that takes a mnemonic.
QString CaptionOf(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->buddy() ? label->text() : QString();
    auto* button = qobject_cast<QAbstractButton*>(w);
    if (!button)
        return {};
    if (auto* tool = qobject_cast<QToolButton*>(w);
        tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !tool->icon().isNull())
        return {};
    return button->text();
}

QString NameOf(QWidget* w) {
    return (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                      : w->objectName()) +
           QStringLiteral(" \"") + shell::PlainCaption(CaptionOf(w)) + u'"';
}

std::vector<std::string> Lines(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

bool IsTool(const QString& name) {
    return !WindowNamed(name).secondary && name != QStringLiteral("launcher");
}

std::string Named(const ::testing::TestParamInfo<QString>& info) {
    QString name = info.param;
    name.replace(u'-', u'_');
    return name.toStdString();
}

class EveryWindow : public ::testing::TestWithParam<QString> {};

// A button of an exclusive group that is not the checked one: Tab reaches
// the group at its checked button, the arrow keys move within it.
bool PassedOverInItsGroup(QWidget* w) {
    auto* button = qobject_cast<QAbstractButton*>(w);
    if (!button || !button->isCheckable() || button->isChecked())
        return false;
    if (QButtonGroup* group = button->group())
        return group->exclusive() && group->checkedButton();
    if (!button->autoExclusive())
        return false;
    for (auto* sibling : button->parentWidget()->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
        if (sibling != button && sibling->autoExclusive() && sibling->isChecked())
            return true;
    return false;
}

// The controls Tab stops at, in the layout's order.
std::vector<QWidget*> TabStops(QWidget* window) {
    std::vector<QWidget*> stops;
    for (QWidget* w : shell::LayoutOrder(window))
        if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
            !w->focusProxy() && !PassedOverInItsGroup(w))
            stops.push_back(w);
    return stops;
}

// The control of `stops` that holds the focus (or holds the widget that has it).
QWidget* FocusedStop(const std::vector<QWidget*>& stops) {
    for (QWidget* f = QApplication::focusWidget(); f; f = f->parentWidget())
        if (std::find(stops.begin(), stops.end(), f) != stops.end())
            return f;
    return QApplication::focusWidget();
}

} // namespace

TEST_P(EveryWindow, EveryCaptionHasItsOwnMnemonicThatReachesItsControl) {
    if (PlacedByPositions(GetParam()))
        GTEST_SKIP() << "its captions change after they are marked; it gets its keys with its layout";
    OpenWindow w(GetParam());
    // The proxy panel's controls are seen with the others once it is open.
    if (auto* proxy = w->findChild<QAbstractButton*>(QStringLiteral("ProxyBt"))) {
        proxy->click();
        OpenWindow::Settle();
    }
    std::map<QChar, QWidget*> taken;
    QStringList faults;
    std::vector<QWidget*> without;
    for (QWidget* c : VisibleControls(w.get())) {
        const QString caption = CaptionOf(c);
        if (caption.isEmpty())
            continue;
        const QChar letter = MnemonicOf(caption);
        if (letter.isNull()) {
            without.push_back(c);
            continue;
        }
        if (auto [at, fresh] = taken.emplace(letter, c); !fresh)
            faults << QStringLiteral("%1 and %2 share Alt+%3").arg(NameOf(at->second), NameOf(c), letter);
    }
    // A caption goes without only when every letter it has is taken.
    for (QWidget* c : without)
        for (QChar ch : shell::PlainCaption(CaptionOf(c)))
            if (ch.isLetterOrNumber() && ch.unicode() < 128 && !taken.count(ch.toUpper())) {
                faults << QStringLiteral("%1 has no mnemonic, though %2 is free").arg(NameOf(c), ch);
                break;
            }
    EXPECT_THAT(Lines(faults), IsEmpty());

    // Each one works: a label's puts the focus into its field, a button's
    // presses the button (whose own handlers are let go first).
    for (auto [letter, c] : taken) {
        if (!c->isEnabled() || !c->isVisible())
            continue;
        if (auto* label = qobject_cast<QLabel*>(c)) {
            QWidget* field = label->buddy();
            if (!field->isEnabled() || !field->isVisible())
                continue;
            QTest::keyClick(w.get(), Qt::Key(letter.unicode()), Qt::AltModifier);
            QWidget* focus = QApplication::focusWidget();
            EXPECT_TRUE(focus == field || (focus && field->isAncestorOf(focus)))
                << NameOf(c).toStdString() << " Alt+" << char(letter.unicode());
            continue;
        }
        auto* button = static_cast<QAbstractButton*>(c);
        QObject::disconnect(button, nullptr, nullptr, nullptr);
        int presses = 0;
        QObject::connect(button, &QAbstractButton::clicked, [&presses] { ++presses; });
        QTest::keyClick(w.get(), Qt::Key(letter.unicode()), Qt::AltModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return presses == 1; }, 2000))
            << NameOf(c).toStdString() << " Alt+" << char(letter.unicode());
        if (w.Gone())
            break;
    }
}

TEST_P(EveryWindow, TabWalksTheControlsInTheOrderOfTheLayout) {
    OpenWindow w(GetParam());
    const std::vector<QWidget*> stops = TabStops(w.get());
    if (stops.empty())
        return;
    stops.front()->setFocus(Qt::TabFocusReason);
    QStringList walked, wanted;
    for (QWidget* s : stops)
        wanted << NameOf(s);
    for (std::size_t i = 0; i < stops.size(); ++i) {
        QWidget* at = FocusedStop(stops);
        walked << (at ? NameOf(at) : QStringLiteral("(nothing)"));
        if (!at)
            break;
        // An editable text box keeps Tab as a character: Ctrl+Tab leaves it.
        auto* text = qobject_cast<QPlainTextEdit*>(at);
        const bool keepsTab = text && !text->isReadOnly() && !text->tabChangesFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab,
                        keepsTab ? Qt::ControlModifier : Qt::NoModifier);
    }
    EXPECT_EQ(Lines(walked), Lines(wanted));
    EXPECT_EQ(FocusedStop(stops), stops.front()) << "Tab comes round to the first control";
}

TEST_P(EveryWindow, FrameKeys) {
    OpenWindow w(GetParam());
    const bool tool = IsTool(GetParam());
    // Ctrl+L and Ctrl+S press the window's Clear and Save buttons.
    const std::pair<Qt::Key, std::vector<const char*>> roles[] = {
        {Qt::Key_L, {"ClearBt", "SpeedButton1"}},
        {Qt::Key_S, {"SaveBt", "SaveBodyBt"}},
    };
    for (const auto& [key, names] : roles) {
        QAbstractButton* button = nullptr;
        for (const char* name : names)
            if (auto* b = w->findChild<QAbstractButton*>(QString::fromLatin1(name)); b && b->isVisible())
                button = b;
        if (!button || !button->isEnabled())
            continue;
        QObject::disconnect(button, nullptr, nullptr, nullptr);
        int presses = 0;
        QObject::connect(button, &QAbstractButton::clicked, [&presses] { ++presses; });
        QTest::keyClick(w.get(), key, Qt::ControlModifier);
        EXPECT_EQ(presses, 1) << button->objectName().toStdString();
    }
    // Ctrl+W closes a tool window, Esc a secondary one.
    if (GetParam() == QStringLiteral("launcher"))
        return;
    QTest::keyClick(w.get(), tool ? Qt::Key_W : Qt::Key_Escape,
                    tool ? Qt::ControlModifier : Qt::NoModifier);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(w.Gone() || !w->isVisible()) << (tool ? "Ctrl+W" : "Esc");
}

INSTANTIATE_TEST_SUITE_P(All, EveryWindow, ::testing::ValuesIn(AllWindowNames()), Named);

// Enter in a tool's main field runs its main action.
TEST(EnterKey, PingStartsARequest) {
    OpenWindow w(QStringLiteral("ping"));
    auto* form = static_cast<diag::TForm2*>(w.get());
    auto* host = w->findChild<QLineEdit*>(QStringLiteral("HostEdit"));
    host->setText(QStringLiteral("127.0.0.1"));
    host->setFocus();
    QTest::keyClick(host, Qt::Key_Return);
    EXPECT_EQ(form->WorkerCount() + int(form->Stats().Sent()), 1) << "one request started";
    // The request ends by itself; nothing outlives the test.
    EXPECT_TRUE(PumpUntil([] { return diag::TPingThread::LiveCount() == 0; }, 30000));
}

TEST(EnterKey, DnsLooksUpAndWithAServerQueriesIt) {
    OpenWindow w(QStringLiteral("dns"));
    auto* host = w->findChild<QLineEdit*>(QStringLiteral("HostEdit"));
    auto* memo = w->findChild<shell::TMemo*>(QStringLiteral("Memo1"));
    host->setText(QStringLiteral("localhost"));
    host->setFocus();
    QTest::keyClick(host, Qt::Key_Return);
    ASSERT_FALSE(memo->Lines().isEmpty());
    EXPECT_EQ(memo->Lines().first(), "Waiting for DNS...");
    ASSERT_TRUE(PumpUntil([&] { return memo->Lines().size() >= 2; }, 10000));
    // With a server of its own, Lookup is off and Enter asks that server.
    w->findChild<QCheckBox*>(QStringLiteral("DNSCheck"))->click();
    w->findChild<QLineEdit*>(QStringLiteral("DNSServerEdit"))->setText(QStringLiteral("127.0.0.1"));
    memo->Clear();
    host->setFocus();
    QTest::keyClick(host, Qt::Key_Return);
    ASSERT_FALSE(memo->Lines().isEmpty());
    EXPECT_TRUE(memo->Lines().first().startsWith("Request ID")) << memo->Lines().first().toStdString();
}

TEST(EnterKey, WhoisSendsTheRequest) {
    OpenWindow w(QStringLiteral("whois"));
    auto* domain = w->findChild<QLineEdit*>(QStringLiteral("DomainEdit"));
    auto* status = w->findChild<QStatusBar*>(QStringLiteral("StatusBar1"));
    w->findChild<QComboBox*>(QStringLiteral("ComboBox1"))->setEditText(QStringLiteral("127.0.0.1"));
    w->findChild<QLineEdit*>(QStringLiteral("PortEdit"))->setText(QStringLiteral("1"));
    domain->setText(QStringLiteral("example.test"));
    domain->setFocus();
    QTest::keyClick(domain, Qt::Key_Return);
    auto* request = w->findChild<QPushButton*>(QStringLiteral("WhoisBt"));
    ASSERT_TRUE(PumpUntil([&] { return request->isEnabled(); }, 10000));
    EXPECT_TRUE(status->currentMessage().startsWith("Connection "))
        << status->currentMessage().toStdString();
}

TEST(EnterKey, TracerouteStarts) {
    OpenWindow w(QStringLiteral("traceroute"));
    auto* host = w->findChild<QLineEdit*>(QStringLiteral("HostEdit"));
    auto* start = w->findChild<QPushButton*>(QStringLiteral("StartBt"));
    host->setText(QStringLiteral("127.0.0.1"));
    host->setFocus();
    QTest::keyClick(host, Qt::Key_Return);
    EXPECT_FALSE(start->isEnabled()) << "a trace runs";
    w->findChild<QPushButton*>(QStringLiteral("CancelBt"))->click();
    EXPECT_TRUE(start->isEnabled());
    // The workers let go by Cancel end by themselves; nothing outlives the test.
    EXPECT_TRUE(PumpUntil([] { return diag::TTraceThread::LiveCount() == 0; }, 60000));
}
