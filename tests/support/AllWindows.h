#pragma once
// Every window of the program, for the tests that look at all of them (layout,
// contrast, keyboard) and for `make screenshots`: the launcher, the eighteen
// tool windows of its catalogue, the secondary windows and About.

#include <QString>
#include <functional>
#include <vector>

class QWidget;

namespace qordex::test {

struct WindowEntry {
    QString name;                   // file stem of its picture: "ping", "dns-servers"
    std::function<QWidget*()> make; // a new window, opened alone
    bool secondary;                 // a secondary window: Esc closes it
};

const std::vector<WindowEntry>& AllWindows();

// True for the windows still placed by positions rather than by layouts
// (the HTTP client and server): the layout and mnemonic checks pass them over
// until they are laid out like the others.
bool PlacedByPositions(const QString& name);

// The names, for parameterised tests.
std::vector<QString> AllWindowNames();
const WindowEntry& WindowNamed(const QString& name);

} // namespace qordex::test
