/*
 * Finds component files: programFolder and executableFolder give the base folders,
 * componentFolders turns them into an ordered search list, and findComponentFile returns the first
 * match in that order.
 */
#include "sign/componentloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace qv::sign {

QString programFolder() {
    // A non-empty QUORVEL_HOME wins; an empty value counts as unset.
    if (QString home = qEnvironmentVariable("QUORVEL_HOME"); !home.isEmpty()) return home;
    return executableFolder();
}

QString executableFolder() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    // Without an application object, the path of /proc/self/exe is resolved and its last segment
    // is cut off, e.g. /opt/q/bin/app gives /opt/q/bin.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

QStringList componentFolders() {
    const QString env = qEnvironmentVariable("QUORVEL_COMPONENTS");
    // When the variable is set, only its folders are searched; empty entries, as in "a::b", are
    // dropped.
    if (!env.isEmpty()) return env.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    QStringList folders{programFolder() + QStringLiteral("/components")};
    // An installed program keeps its components beside the executable while its program folder is the
    // user's own.
    const QString installed = executableFolder() + QStringLiteral("/components");
    // Comparing QDir objects keeps one folder from being searched twice when the program folder is
    // the executable's own.
    if (QDir(installed) != QDir(folders.first())) folders << installed;
    return folders;
}

QString findComponentFile(const QString& fileName) {
    for (const QString& folder : componentFolders()) {
        const QFileInfo fi(QDir(folder).filePath(fileName));
        // Only regular files count; a folder of that name is passed over.
        if (fi.isFile()) return fi.absoluteFilePath();
    }
    return {};
}

} // namespace qv::sign
