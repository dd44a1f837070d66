#pragma once
// What a person at the keyboard expects of a window: every field's caption
// label points at its field, every caption carries a mnemonic (Alt + the
// underlined letter) that no other control shown with it has, and Tab walks
// the controls in the order the layout shows them.

#include <QString>
#include <vector>

class QAbstractButton;
class QLabel;
class QWidget;

namespace qordex::shell {

// The window's controls (buttons, fields, panes, lists, labels) in the order
// its layouts show them: boxes item by item, grids row by row, a tab
// widget's pages after their tab bar.  Controls outside every layout (a
// floating panel) follow at the end, in the order they were made.
std::vector<QWidget*> LayoutOrder(QWidget* window);

// Gives each caption label without a buddy the field that follows it in
// its layout (right of it, else below it), so that its mnemonic and a
// click on it reach that field.
void BuddiesFromLayout(QWidget* window);

// Puts a mnemonic into the caption of every button, check box and buddy
// label, first letters of words first, no letter twice among the controls
// that can be seen together (a tab widget's pages share only the window's
// own).  Captions that already have one keep it; a caption whose letters
// are all taken goes without.
void AssignMnemonics(QWidget* window);

// Tab order = LayoutOrder, for the controls that take focus by Tab.
void TabOrderFromLayout(QWidget* window);

// All three, in that order: what a window calls once its layout is built.
void FinishKeyboard(QWidget* window);

// A caption with its mnemonic marker taken out ("&Connect" -> "Connect").
QString PlainCaption(const QString& text);

// Changes a button's caption, keeping the letter of its mnemonic when the
// new caption has it ("&Start" -> "&Stop", "&Connect" -> "Dis&connect").
void SetCaption(QAbstractButton* button, const QString& caption);

} // namespace qordex::shell
