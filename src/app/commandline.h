#pragma once
// The command line of quorvel and the help text.
#include <QString>
#include <QStringList>

namespace qv {

struct StartupOptions {
    bool schemaAdmin = false;
    bool autoMode = false;
    QString configFile;
    int externalCommand = 0;
    bool help = false;
    // Without a window, as a service; with once, one round and the end.
    bool service = false;
    bool once = false;
};

// `args` without the program name. Every argument is tested, in lower case, against each switch on its
// own, so one argument may set several values; the path of -config: keeps its letter case.
StartupOptions ParseCommandLine(const QStringList& args);

// "Версия " major.minor.release " Сборка " build.
QString VersionText();
// The help text, "\r\n" ending each line.
QString HelpText();

// External commands a second copy may hand over.
inline constexpr int kCommandQuerySlotRestore = 8001;
inline constexpr int kCommandQuerySlotSysRestore = 8002;

} // namespace qv
