#pragma once
// Opening the record table at program start and closing it at the end, with the operator's messages.
#include "common/messages.h"

#include <QString>

namespace qv {

class TDataModule1;

struct RecordTableSettings {
    QString dataFolder;      // LocalDB/DataFolder
    bool packOnExit = false; // LocalDB/PackDBOnExit
    bool quietErrors = true; // the opposite of Common/DebugMode
};

// Configures, connects and loads (creating or upgrading the table). A failure is one error line on
// the sink: "Ошибка при инициализации модуля локальной базы данных" or "Ошибка при загрузке таблицы"
// (preceded by the failure's text and " - " when the module raised one).
bool OpenRecordTable(TDataModule1& table, const RecordTableSettings& settings, IMessageSink& sink);
// Closes (and, when configured, packs) the table; failures are ignored.
void CloseRecordTable(TDataModule1& table) noexcept;

} // namespace qv
