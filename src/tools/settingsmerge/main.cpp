// settingsmerge <new config> <updating config>
// Carries every key of a newly delivered configuration file into the operator's one: values of the new
// file win, keys and sections found only in the operator's file stay, nothing is deleted. Both files go
// through the program's own profile class, so the tool reads them as the program does (the first of
// repeated sections and keys counts) and the operator's file keeps its comments, blank lines and every
// line the merge does not change. The result reaches the file in one step, under the lock the program
// takes for its own writes, so a failure never leaves it half-written and a running program loses
// nothing. Exit codes: 0 merged, 1 a file is missing or cannot be read or written, 2 usage.
#include "common/errors.h"
#include "config/inifile.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cstdio>

namespace {

void out(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
}

// The folder of the program: $QUORVEL_HOME when set, like the program beside which it is installed.
QString programFolder() {
    const QString home = qEnvironmentVariable("QUORVEL_HOME");
    return home.isEmpty() ? QCoreApplication::applicationDirPath() : home;
}

// A bare name is taken from the program's folder; any other is used as given.
QString complete(const QString& name) {
    if (name.contains(u'/') || name.contains(u'\\')) return QString(name).replace(u'\\', u'/');
    return QDir(programFolder()).filePath(name);
}

// Every key of the file as the program reads it, in file order.
QList<qv::IniFile::Entry> entriesOf(const qv::IniFile& ini) {
    QList<qv::IniFile::Entry> entries;
    QStringList sections;
    for (const QString& section : ini.sections()) {
        if (sections.contains(section, Qt::CaseInsensitive)) continue;
        sections << section;
        QStringList keys;
        for (const QString& key : ini.keys(section)) {
            if (keys.contains(key, Qt::CaseInsensitive)) continue;
            keys << key;
            entries.append({section, key, ini.readString(section, key)});
        }
    }
    return entries;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2) {
        out(stdout, QStringLiteral("Usage: settingsmerge.exe <new config> <updating config>"));
        return 2;
    }
    const QString newFile = complete(args.at(0));
    const QString targetFile = complete(args.at(1));
    for (const QString& f : {newFile, targetFile}) {
        if (!QFileInfo(f).isFile()) {
            out(stderr, QStringLiteral("Не удалось загрузить файл конфигурации\r\n") +
                            QFileInfo(f).absoluteFilePath());
            return 1;
        }
    }
    for (const QString& f : {newFile, targetFile}) {
        if (QFile file(f); !file.open(QIODevice::ReadOnly)) {
            out(stderr, QStringLiteral("Не удалось загрузить файл конфигурации\r\n") +
                            QFileInfo(f).absoluteFilePath() + QStringLiteral(": ") + file.errorString());
            return 1;
        }
    }

    const qv::IniFile source(newFile);
    qv::IniFile target(targetFile);
    try {
        target.writeStrings(entriesOf(source));
    } catch (const qv::EQrtError& e) {
        out(stderr, QStringLiteral("Не удалось записать файл конфигурации\r\n") +
                        QFileInfo(targetFile).absoluteFilePath() + QStringLiteral("\r\n") + e.message());
        return 1;
    }
    return 0;
}
