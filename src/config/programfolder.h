#pragma once
// The program folder and what lives in it.
#include "common/messages.h"

#include <QString>
#include <QStringList>

namespace qv::programfolder {

// $QUORVEL_HOME when set, else the folder of the executable; always with a trailing "/".
QString path();

// The folders the program keeps beside itself, in the order they are made.
QStringList folderNames();

// Makes the missing folders in order; throws EQrtError "Ошибка при создании папки " + folder + name on
// the first that cannot be made (the rest are not tried).
void createFolders(const QString& programFolder);

// The configuration file: the name given on the command line (reported in `sink`; a bare name is taken
// from the program folder) or "QRTclient.config" in the program folder.
QString configFile(const QString& programFolder, const QString& commandLineName, IMessageSink& sink);

// Joins a folder (with or without a trailing "\" or "/") and a relative name with "/".
QString join(const QString& folder, const QString& name);

} // namespace qv::programfolder
