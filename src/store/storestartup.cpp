/*
 * Opens the record table in a fixed order: the message sink and error mode first, then the
 * configuration, then Connect and then Load. Each stage that fails writes one error line and stops
 * the sequence. Closing swallows all failures.
 */
#include "store/storestartup.h"

#include "common/errorkit.h"
#include "store/recordtable.h"

namespace qv {

bool OpenRecordTable(TDataModule1& table, const RecordTableSettings& settings, IMessageSink& sink) {
    // The sink is attached before Connect, so the table has somewhere to send its own messages
    // during connect and load.
    table.setMessageSink(&sink);
    table.setQuietErrors(settings.quietErrors);
    table.Configure(settings.dataFolder, settings.packOnExit);
    const QString connectFailed = QStringLiteral("Ошибка при инициализации модуля локальной базы данных");
    const QString loadFailed = QStringLiteral("Ошибка при загрузке таблицы");
    try {
        if (!table.Connect()) {
            sink.AddMessage(connectFailed, MessageKind::Error);
            return false;
        }
    } catch (const std::exception& e) {
        // A thrown failure and a false result end in the same line, except that the thrown one
        // puts its own text before it.
        sink.AddMessage(errorText(e) + QStringLiteral(" - ") + connectFailed, MessageKind::Error);
        return false;
    }
    try {
        if (!table.Load()) {
            sink.AddMessage(loadFailed, MessageKind::Error);
            return false;
        }
    } catch (const std::exception& e) {
        sink.AddMessage(errorText(e) + QStringLiteral(" - ") + loadFailed, MessageKind::Error);
        return false;
    }
    // The quiet-errors setting is applied again after a successful load.
    table.setQuietErrors(settings.quietErrors);
    return true;
}

void CloseRecordTable(TDataModule1& table) noexcept {
    bestEffort([&] { table.Close(); });
}

} // namespace qv
