// settingsmerge <new config> <updating config>
// Carries every key of a newly delivered configuration file into the operator's one: values of the new
// file win, keys and sections found only in the operator's file stay, nothing is deleted, file order is
// kept. The result reaches the file in one step (temporary file + rename), so a failure never leaves
// it half-written. Exit codes: 0 merged, 1 a file is missing or cannot be read or written, 2 usage.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>

#include <cstdio>
#include <list>
#include <string>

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

bool load(CSimpleIniA& ini, const QString& path, QString& error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        error = f.errorString();
        return false;
    }
    const QByteArray bytes = f.readAll();
    if (ini.LoadData(bytes.constData(), static_cast<size_t>(bytes.size())) < 0) {
        error = QStringLiteral("unreadable");
        return false;
    }
    return true;
}

std::list<CSimpleIniA::Entry> inFileOrder(std::list<CSimpleIniA::Entry> entries) {
    entries.sort(CSimpleIniA::Entry::LoadOrder());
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

    CSimpleIniA source(/*isUtf8*/ true, /*multiKey*/ false, /*multiLine*/ false);
    CSimpleIniA target(true, false, false);
    target.SetSpaces(false);
    QString error;
    for (auto [ini, path] : {std::pair{&source, newFile}, std::pair{&target, targetFile}}) {
        if (!load(*ini, path, error)) {
            out(stderr, QStringLiteral("Не удалось загрузить файл конфигурации\r\n") +
                            QFileInfo(path).absoluteFilePath() + QStringLiteral(": ") + error);
            return 1;
        }
    }

    CSimpleIniA::TNamesDepend sections;
    source.GetAllSections(sections);
    for (const auto& section : inFileOrder(sections)) {
        // Lines ahead of the first section header belong to no section; profile files have none such.
        if (!*section.pItem) continue;
        CSimpleIniA::TNamesDepend keys;
        source.GetAllKeys(section.pItem, keys);
        for (const auto& key : inFileOrder(keys)) {
            const char* value = source.GetValue(section.pItem, key.pItem, "");
            if (target.SetValue(section.pItem, key.pItem, value) < 0) {
                out(stderr, QStringLiteral("Не удалось записать файл конфигурации\r\n") +
                                QFileInfo(targetFile).absoluteFilePath());
                return 1;
            }
        }
    }

    std::string text;
    QSaveFile save(targetFile);
    if (target.Save(text) < 0 || !save.open(QIODevice::WriteOnly | QIODevice::Unbuffered) ||
        save.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) ||
        !save.commit()) {
        out(stderr, QStringLiteral("Не удалось записать файл конфигурации\r\n") +
                        QFileInfo(targetFile).absoluteFilePath() + QStringLiteral(": ") + save.errorString());
        return 1;
    }
    return 0;
}
