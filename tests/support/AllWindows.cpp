/*
 * Builds, once, the list of every window the program can open, each with a picture name and a
 * factory: the launcher, each catalogue tool that has a create function, then the secondary
 * windows and About. The other functions walk that list by name, and WindowNamed throws for a name
 * it does not hold.
 */
#include "support/AllWindows.h"

#include "app/MainForm.h"
#include "app/ToolCatalog.h"
#include "diag/ui/CountryListUnit.h"
#include "diag/ui/DnsListUnit.h"
#include "ftp/ui/DirUnit.h"
#include "mail/ui/B64Unit.h"
#include "shell/AboutForm.h"
#include "shell/ToolForm.h"

#include <QHash>
#include <stdexcept>

namespace qordex::test {
namespace {

// The picture names of the tools, by launcher button.
const QHash<QString, QString>& ToolNames() {
    // Keyed by the catalogue's button name; a tool whose button is absent here keeps its class
    // name as picture name.
    static const QHash<QString, QString> names = {
        {"PingBt", "ping"},           {"DNSBt", "dns"},
        {"HTTPBt", "http"},           {"HttpServBt", "http-server"},
        {"EmailRBt", "pop3"},         {"EmailSBt", "smtp"},
        {"EmailServBt", "smtp-server"}, {"FTPcliBt", "ftp"},
        {"FTPsrvBt", "ftp-server"},   {"TCPCliBt", "tcpclient"},
        {"TCPSrvBt", "tcp-server"},   {"UDPlistenerBt", "udplistener"},
        {"BroadSendBt", "broadcast"}, {"TimeCliBt", "timeclient"},
        {"TimeSrvBt", "timeserver"},  {"TraceBt", "traceroute"},
        {"WhoisBt", "whois"},         {"InfoBt", "netinfo"},
    };
    return names;
}

} // namespace

const std::vector<WindowEntry>& AllWindows() {
    // The immediately called lambda fills the static vector on first use; later calls return the
    // same list.
    static const std::vector<WindowEntry> windows = [] {
        std::vector<WindowEntry> all;
        all.push_back({QStringLiteral("launcher"), [] { return new app::TMainForm; }, false});
        // Catalogue entries without a create function are skipped, so only tools that can be made
        // get a picture.
        for (const app::ToolEntry& tool : app::ToolCatalog())
            if (tool.create)
                all.push_back({ToolNames().value(tool.button, tool.className),
                               [create = tool.create]() -> QWidget* { return create(); }, false});
        all.push_back({QStringLiteral("dns-servers"),
                       [] { return new diag::TForm21(nullptr, nullptr); }, true});
        all.push_back({QStringLiteral("country-codes"),
                       [] { return new diag::TForm23(nullptr, nullptr); }, true});
        all.push_back({QStringLiteral("encoder"), [] { return new mail::TForm22(nullptr); }, true});
        all.push_back({QStringLiteral("directory"),
                       [] { return new ftp::TDirectoryForm(nullptr, nullptr); }, true});
        all.push_back({QStringLiteral("about"), [] { return new shell::TAboutForm; }, true});
        return all;
    }();
    return windows;
}

bool PlacedByPositions(const QString& name) {
    // Matches the picture names that the tool name table gives the HTTP client and server buttons.
    return name == QStringLiteral("http") || name == QStringLiteral("http-server");
}

std::vector<QString> AllWindowNames() {
    std::vector<QString> names;
    for (const WindowEntry& w : AllWindows())
        names.push_back(w.name);
    return names;
}

const WindowEntry& WindowNamed(const QString& name) {
    for (const WindowEntry& w : AllWindows())
        if (w.name == name)
            return w;
    // An unknown name throws out_of_range carrying that name.
    throw std::out_of_range(name.toStdString());
}

} // namespace qordex::test
