#pragma once
// Where the outside components are looked for: the folders of $QUORVEL_COMPONENTS (separated by
// ":"), else components/ in the program folder ($QUORVEL_HOME, else the executable's folder).
#include <QString>
#include <QStringList>

namespace qv::sign {

QString programFolder();
QStringList componentFolders();
// The full path of the first existing file of that name in the component folders, or empty.
QString findComponentFile(const QString& fileName);

} // namespace qv::sign
