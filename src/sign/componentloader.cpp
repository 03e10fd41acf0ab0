#include "sign/componentloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace qv::sign {

QString programFolder() {
    if (QString home = qEnvironmentVariable("QUORVEL_HOME"); !home.isEmpty()) return home;
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

QStringList componentFolders() {
    const QString env = qEnvironmentVariable("QUORVEL_COMPONENTS");
    if (!env.isEmpty()) return env.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return {programFolder() + QStringLiteral("/components")};
}

QString findComponentFile(const QString& fileName) {
    for (const QString& folder : componentFolders()) {
        const QFileInfo fi(QDir(folder).filePath(fileName));
        if (fi.isFile()) return fi.absoluteFilePath();
    }
    return {};
}

} // namespace qv::sign
