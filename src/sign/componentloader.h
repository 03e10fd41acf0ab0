#pragma once
// Where the outside components are looked for: the folders of $QUORVEL_COMPONENTS (separated by
// ":"), else components/ in the program folder ($QUORVEL_HOME, else the executable's folder) and then
// components/ beside the executable.
#include <QLibrary>
#include <QString>
#include <QStringList>

namespace qv::sign {

// What a component says of itself.
struct ComponentInfo {
    QString file;
    QString name;
    QString version;
    QString description;
    QString provider;
};

QString programFolder();
QString executableFolder();
QStringList componentFolders();
// The full path of the first existing file of that name in the component folders, or empty.
QString findComponentFile(const QString& fileName);

// Loads a component library and asks its entry function for its description. The library stays
// loaded for the rest of the process: objects and Qt types live in it. Null with `failure` set when
// the file is missing, has no entry function, or speaks another interface.
template <typename Component>
const Component* loadComponent(const char* libraryName, const char* entryPoint, const char* interfaceId,
                               ComponentInfo& info, QString& failure) {
    using Entry = const Component* (*)();
    const QString file = findComponentFile(QString::fromLatin1(libraryName));
    if (file.isEmpty()) {
        failure = QStringLiteral("Не найден файл компонента ") + QString::fromLatin1(libraryName);
        return nullptr;
    }
    QLibrary lib(file);
    auto entry = reinterpret_cast<Entry>(lib.resolve(entryPoint));
    const Component* c = entry ? entry() : nullptr;
    if (!c) {
        failure = lib.errorString();
        return nullptr;
    }
    if (c->structSize < sizeof(Component) || qstrcmp(c->interfaceId, interfaceId) != 0) {
        failure = QStringLiteral("Компонент ") + file + QStringLiteral(" имеет другой интерфейс");
        return nullptr;
    }
    info = {file, QString::fromUtf8(c->name), QString::fromUtf8(c->version),
            QString::fromUtf8(c->description), QString::fromUtf8(c->provider)};
    return c;
}

} // namespace qv::sign
