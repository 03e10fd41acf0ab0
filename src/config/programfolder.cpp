/*
 * Locates the program folder and derives from it the fixed subfolders and the configuration file
 * path, joining names with "/" through join.
 */
#include "config/programfolder.h"

#include "common/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace qv::programfolder {

// All trailing separators go: "/opt/q//" and "db" give "/opt/q/db".
QString join(const QString& folder, const QString& name) {
    QString f = folder;
    while (f.endsWith(u'/') || f.endsWith(u'\\'))
        f.chop(1);
    return f + u'/' + name;
}

QString path() {
    QString dir = qEnvironmentVariable("QUORVEL_HOME");
    // Without an application object the folder comes from the /proc/self/exe link, which resolves
    // to the running executable on Linux.
    if (dir.isEmpty())
        dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                           : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    dir = QDir::fromNativeSeparators(dir);
    if (!dir.endsWith(u'/')) dir += u'/';
    return dir;
}

QStringList folderNames() {
    return {QStringLiteral("db"), QStringLiteral("auto_import"), QStringLiteral("import_ready"),
            QStringLiteral("export"), QStringLiteral("log")};
}

void createFolders(const QString& programFolder) {
    for (const QString& name : folderNames()) {
        const QString full = join(programFolder, name);
        // mkpath also succeeds for a folder that already exists, so only a folder that cannot be
        // made stops the loop.
        if (!QDir().mkpath(full))
            throw EQrtError(QStringLiteral("Ошибка при создании папки ") + programFolder + name);
    }
}

QString configFile(const QString& programFolder, const QString& commandLineName, IMessageSink& sink) {
    if (commandLineName.isEmpty()) return join(programFolder, QStringLiteral("QRTclient.config"));
    // The default file is returned above without a message; only a command-line name is reported.
    sink.AddMessage(QStringLiteral("Выбран файл конфигурации: ") + commandLineName, MessageKind::Info);
    if (!commandLineName.contains(u'\\') && !commandLineName.contains(u'/'))
        return join(programFolder, commandLineName);
    // Either separator is accepted; a relative path resolves against the current folder.
    return QDir::fromNativeSeparators(QString(commandLineName).replace(u'\\', u'/'));
}

} // namespace qv::programfolder
