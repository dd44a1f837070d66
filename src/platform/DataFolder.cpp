#include "platform/DataFolder.h"

#include <QDir>
#include <QStandardPaths>

namespace qordex {

std::string UserDataFolder() {
    // The generic location, not the application's: that one is named after
    // the program that asks (the launcher or qordex-cli).
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir(base).filePath(QStringLiteral("qordex")).toStdString() + "/";
}

} // namespace qordex
