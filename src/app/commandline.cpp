/*
 * Turns the program's arguments into StartupOptions and builds the version line and the help text
 * that main prints for the help switch. Parsing never fails: unknown arguments are ignored and a
 * bad command number becomes zero.
 */
#include "app/commandline.h"

namespace qv {

namespace {
// Both prefixes are lower case because they are matched against the lowered argument; their length
// marks where the value starts.
const QString kConfig = QStringLiteral("-config:");
const QString kCmd = QStringLiteral("-cmd:");
} // namespace

StartupOptions ParseCommandLine(const QStringList& args) {
    StartupOptions o;
    // Arguments are read left to right, so a later -config: or -cmd: replaces the value of an
    // earlier one.
    for (const QString& original : args) {
        const QString a = original.toLower();
        if (a.startsWith(QLatin1String("-schemas"))) o.schemaAdmin = true;
        if (a.startsWith(QLatin1String("-automode"))) o.autoMode = true;
        if (a.startsWith(QLatin1String("-service"))) o.service = true;
        if (a.startsWith(QLatin1String("-once"))) o.once = true;
        // The switch is matched in any letter case, but the path is taken as typed: file names are
        // case-sensitive here.
        if (a.startsWith(kConfig)) o.configFile = original.mid(kConfig.size());
        if (a.startsWith(kCmd)) {
            bool ok = false;
            // The number is read from the lowered text. For example "-CMD:8001" becomes
            // "-cmd:8001", whose tail "8001" gives 8001; "-cmd:x" fails the conversion and leaves
            // 0, which means no command.
            const int n = a.mid(kCmd.size()).toInt(&ok, 10);
            o.externalCommand = ok ? n : 0;
        }
        // The file path of -config: is not searched: on Linux every "/home/..." holds "/h".
        const QString searched = a.startsWith(kConfig) ? kConfig : a;
        // Any argument holding one of these anywhere sets help, so "--help" and "/?" both match.
        for (const char* h : {"-?", "/?", "-h", "/h", "help"})
            if (searched.contains(QLatin1String(h))) o.help = true;
    }
    return o;
}

// The four parts come from the QV_VERSION_* build macros, in the order major, minor, release,
// build.
QString VersionText() {
    return QStringLiteral("Версия %1.%2.%3 Сборка %4")
        .arg(QV_VERSION_MAJOR)
        .arg(QV_VERSION_MINOR)
        .arg(QV_VERSION_RELEASE)
        .arg(QV_VERSION_BUILD);
}

QString HelpText() {
    // Lines end in "\r\n"; main turns them into "\n" before writing the text to standard output.
    const QString eol = QStringLiteral("\r\n");
    return QStringLiteral("Quorvel Ventra - (c) Quorvel Software") + eol + VersionText() + eol + eol +
           QStringLiteral("Параметры командной строки:") + eol +
           QStringLiteral(
               "   -automode : запуск в режиме автоматической обработки (+ режим автозапуска сеанса связи)") +
           eol +
           QStringLiteral(
               "   -config:<file_path> : путь к файлу конфигурации (файл создаётся автоматически)") +
           eol +
           QStringLiteral(
               "   -service : работа без окна, как служба: папка импорта, подготовка, сеанс связи по "
               "таймеру и автоматическая подпись; сообщения в стандартный вывод") +
           eol +
           QStringLiteral(
               "   -service -once : один цикл (импорт, подготовка, сеанс связи) и выход с кодом: 0 - "
               "все записи прошли, 1 - ошибки или нет связи с БКИ, 2 - ошибка параметров или "
               "конфигурации") +
           eol + QStringLiteral("   -help (-h) : информация о параметрах командной строки (это окно)") + eol;
}

} // namespace qv
