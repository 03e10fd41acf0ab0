// The export commands of the main window: records leave as XML, text or CSV files, as ZIP package volumes or
// as files in a folder; after a package the operator may delete them.
#include "ui/batchscope.h"
#include "ui/cattree.h"
#include "ui/inputform.h"
#include "ui/mainform.h"
#include "ui/statusframe.h"

#include "common/errorkit.h"
#include "exchange/export.h"
#include "store/recordtable.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>

namespace qv {

// When saveFileHook is set it answers in place of the dialog. Otherwise the dialog opens in the
// exporter's export folder, with the proposed name joined onto that folder when one is given; an
// empty return means the operator cancelled.
QString TMainForm::askSaveFile(const QString& title, const QString& filter, const QString& proposed) {
    if (saveFileHook) return saveFileHook(title, filter, proposed);
    const QString start = proposed.isEmpty() ? m_modules.exporter().exportFolder()
                                             : QDir(m_modules.exporter().exportFolder()).filePath(proposed);
    return QFileDialog::getSaveFileName(this, title, start, filter);
}

// Returns an empty string when the operator cancels, so callers stop there; any other result
// carries an extension.
QString TMainForm::chooseExportFile(const QString& title, const QString& filter, const QString& extension,
                                    bool proposeName) {
    // The name proposed is the located record's safe name; a batch proposes none.
    const QString proposed =
        proposeName ? TExportModule::SafeFileName(m_modules.recordTable().subjectFullName()) + extension
                    : QString();
    QString file = askSaveFile(title, filter, proposed);
    // The extension is added only when the chosen name has none: "report" becomes "report.zip",
    // while "report.txt" is kept as typed.
    if (!file.isEmpty() && QFileInfo(file).suffix().isEmpty()) file += extension;
    return file;
}

void TMainForm::setStatusNote(const QString& text) {
    m_hint->setText(text);
}

// A single record needs no confirmation and returns true at once. For a batch the question reads
// lead, the record count, the category caption of the batch's container and state, then tail; only
// a Yes answer lets the export go on.
bool TMainForm::confirmBatchExport(const Targets& t, const QString& lead, const QString& tail) {
    return !t.batch ||
           ShowBalloon(lead + QString::number(t.ids.size()) + QStringLiteral(" шт.) из категории [") +
                           vocabulary::categoryCaption(t.container, static_cast<RecordState>(t.stateIndex)) +
                           tail,
                       BalloonKind::Question, BalloonButtons::YesNo) == BalloonResult::Yes;
}

// Must be called only from inside a catch block, because it rethrows the exception being handled
// in order to sort it. It clears the status note left by the running export, reports a user cancel
// as a notice with its own message, and reports any other standard exception as an error framed by
// prefix and suffix.
void TMainForm::exportFailed(const QString& prefix, const QString& suffix) {
    setStatusNote(QString());
    try {
        throw;
    } catch (const EUserCancel& e) {
        m_status->AddMessage(e.message(), MessageKind::Notice);
    } catch (const std::exception& e) {
        m_status->AddMessage(prefix + errorText(e) + suffix, MessageKind::Error);
    }
}

// Writes the selected records into one or more ZIP volumes, then offers those same records for
// deletion. The steps run in order: pick the records, pick the file, confirm a batch, warn when
// the batch needs several volumes, write each record into the open volume, close the last volume,
// report, and only then delete and unmark.
void TMainForm::exportPackage() {
    if (!EditingGuard(GuardedOp::Export)) return;
    auto& table = m_modules.recordTable();
    auto& exporter = m_modules.exporter();
    QString prefix;
    bool exported = false;
    // t is declared outside the try block because the deletion step after it still needs to know
    // whether this was a batch.
    Targets t;
    try {
        t = selectedRecords();
        // An empty selection ends the command quietly, without a message.
        if (t.ids.isEmpty()) return;
        const QString file =
            chooseExportFile(QStringLiteral("Выберите файл для экспорта пакета"),
                             QStringLiteral("ZIP Archive (*.zip)"), QStringLiteral(".zip"), !t.batch);
        if (file.isEmpty()) return;
        const int total = int(t.ids.size());
        if (t.batch) {
            if (!confirmBatchExport(t, QStringLiteral("Экспортировать выделенные записи ("),
                                    QStringLiteral("] в пакет?")))
                return;
            // Only a batch larger than one volume gets this warning; declining it ends the command
            // before anything is written.
            if (total > packageVolumeSize &&
                ShowBalloon(
                    QStringLiteral("Формат архива позволяет сохранять в каждом пакете ограниченное "
                                   "количество записей. Для кажой группы из ") +
                        QString::number(packageVolumeSize) +
                        QStringLiteral(" записей будет создан файл архив вида \"<имя файла> - block N.zip\" "
                                       "\r\nПродолжить?"),
                    BalloonKind::Information, BalloonButtons::OkCancel) != BalloonResult::Ok)
                return;
        }
        const QFileInfo chosen(file);
        int volumes = 0;
        {
            BatchScope scope(*this, t.batch);
            setStatusNote(QStringLiteral("   (Escape) - отмена. Экспорт пакета записей..."));
            for (int i = 0; i < total; ++i) {
                // A new volume starts at every multiple of packageVolumeSize, and before each one
                // after the first the open volume is closed. With a volume size of 100 and 250
                // records, volumes start at records 0, 100 and 200; the first two are closed
                // inside the loop and the third after it.
                if (i % packageVolumeSize == 0) {
                    if (volumes > 0) {
                        must([&] { return exporter.EndPackage(); },
                             QStringLiteral("Не удалось закончить экспорт пакета"));
                        m_status->AddMessage(QStringLiteral("Создан очередной том архива"),
                                             MessageKind::Info);
                    }
                    ++volumes;
                    // The first volume uses the chosen path unchanged; later ones sit in the same
                    // folder with " - block N" added to the base name, so a.zip is followed by "a
                    // - block 2.zip", "a - block 3.zip" and so on.
                    const QString name =
                        volumes == 1
                            ? file
                            : chosen.dir().filePath(chosen.completeBaseName() + QStringLiteral(" - block ") +
                                                    QString::number(volumes) + u'.' + chosen.suffix());
                    // Each volume is begun with the count of the whole selection, not the number
                    // of records that goes into that volume.
                    must([&] { return exporter.BeginPackage(name, total); },
                         QStringLiteral("Не удалось начать экспорт пакета записей"));
                }
                // Each record is located by its id before its data is read, because the table
                // accessors below read the located record; a record that cannot be found aborts
                // the whole export.
                if (!table.locateAnywhere(t.ids[i]))
                    qv::raise(QStringLiteral("Не удалось найти выбранную запись в таблице"));
                // prefix is refreshed for each record so that a failure message names the record
                // being exported.
                prefix = recordPrefix();
                // The package entry is named by the subject's full name and the record's last
                // change, joined by a space.
                const QString entry = table.subjectFullName() + u' ' + table.lastChange();
                must(
                    [&] {
                        return exporter.AddToPackage(entry, table.xmlData(), table.textDocument(),
                                                     table.ticket());
                    },
                    QStringLiteral("Не удалось экспортировать запись в пакет"));
                m_status->AddMessage(prefix + QStringLiteral("Запись подготовлена для экспорта в пакет"),
                                     MessageKind::Info);
                // Lets the window process pending events between records while the loop runs.
                QCoreApplication::processEvents();
            }
            // The volumes are complete and on the disk before the records may be deleted.
            must([&] { return exporter.EndPackage(); },
                 QStringLiteral("Не удалось закончить экспорт пакета"));
            // Set only after the final volume is closed, so a failure anywhere above leaves the
            // records undeleted.
            exported = true;
            setStatusNote(QString());
        }
        m_status->AddMessage(QStringLiteral("Записи экспортированы пакетом в файл ") +
                                 QDir::toNativeSeparators(file) + QStringLiteral(", всего записей: ") +
                                 QString::number(total) + QStringLiteral(" (шт.)"),
                             MessageKind::Report);
        // The volume count is reported from packageVolumeSize records upward; exactly
        // packageVolumeSize records still make a single volume.
        if (total >= packageVolumeSize)
            m_status->AddMessage(QStringLiteral("Всего томов архива: ") + QString::number(volumes),
                                 MessageKind::Report);
    } catch (...) {
        // Every failure, a cancel included, lands here; exported stays false, so nothing is
        // deleted.
        exportFailed(prefix, QStringLiteral(" - Не удалось экспортировать запись в пакет"));
    }
    if (exported) {
        // The same records are offered for deletion: the marks still name them.
        deleteRecords(false);
        // A single-record export has no marks to clear.
        if (t.batch) m_tree->UnmarkAll();
    }
    // Reached after success or failure; the early returns inside the try block leave the focus
    // where it was.
    m_tree->FocusTree();
}

namespace {

// What differs between the group exports of XML, text documents and their CSV form.
struct GroupExportText {
    // title and filter feed the save dialog, extension is added when the chosen name has none,
    // question ends the batch confirmation, perRecord is logged after each record, and suffix
    // follows the error text on failure.
    QString title, filter, extension, question, perRecord, suffix;
};

// xml takes precedence over csv. For text exports csv switches only the filter and extension; the
// prompts and messages stay the same.
GroupExportText groupExportText(bool xml, bool csv) {
    if (xml)
        return {QStringLiteral("Выберите файл для экспорта"),
                QStringLiteral("XML (*.xml)"),
                QStringLiteral(".xml"),
                QStringLiteral("] в формате XML?"),
                QStringLiteral("Запись подготовлена для экспорта в формате XML"),
                QStringLiteral(" - Не удалось экспортировать запись")};
    return {QStringLiteral("Выберите файл для экспорта Текстового документа"),
            csv ? QStringLiteral("CSV (*.csv)") : QStringLiteral("Credit HIstory Protocol (*.chip)"),
            csv ? QStringLiteral(".csv") : QStringLiteral(".chip"),
            QStringLiteral("] в текстовом формате?"),
            QStringLiteral("Текстовый документ записи подготовлен для экспорта"),
            QStringLiteral(" - Не удалось экспортировать Текстовый Документ")};
}

} // namespace

// Exports the selection as XML or as text documents. A batch is written as one group file that is
// begun, filled record by record and then ended; a single record is written straight to the chosen
// file. Nothing is deleted afterwards.
void TMainForm::exportGroup(GroupExport kind) {
    if (!EditingGuard(GuardedOp::Export)) return;
    auto& table = m_modules.recordTable();
    auto& exporter = m_modules.exporter();
    const bool xml = kind == GroupExport::Xml;
    const GroupExportText text = groupExportText(xml, kind == GroupExport::Csv);
    QString prefix;
    try {
        const Targets t = selectedRecords();
        if (t.ids.isEmpty()) return;
        const QString file = chooseExportFile(text.title, text.filter, text.extension, !t.batch);
        if (file.isEmpty()) return;
        if (!confirmBatchExport(
                t,
                xml ? QStringLiteral("Экспортировать выделенные записи (")
                    : QStringLiteral("Экспортировать Текстовые документы выделенных записей ("),
                text.question))
            return;
        // Counts the records actually written; the summary reports this count, not the size of the
        // selection.
        int count = 0;
        {
            BatchScope scope(*this, t.batch);
            if (t.batch) {
                setStatusNote(QStringLiteral("   (Escape) - отмена. Экспорт записей..."));
                if (xml) {
                    // The group name passed to BeginXmlGroup depends on the batch's container:
                    // Mail records use CH_QUERY, all others IQRT_QV.
                    const QString group = t.container == ContainerType::Mail ? QStringLiteral("CH_QUERY")
                                                                             : QStringLiteral("IQRT_QV");
                    must([&] { return exporter.BeginXmlGroup(file, group); },
                         QStringLiteral("Не удалось начать экспорт группы записей"));
                } else {
                    must([&] { return exporter.BeginTextGroup(file); },
                         QStringLiteral("Не удалось начать экспорт группы записей"));
                }
            }
            for (qint64 id : t.ids) {
                if (!table.locateAnywhere(id))
                    qv::raise(QStringLiteral("Не удалось найти выбранную запись в таблице"));
                prefix = recordPrefix();
                // Four cases by format and batch: batch XML appends to the open group, single XML
                // writes the whole file, batch text appends to the open group, and single text
                // writes the document alone.
                if (xml && t.batch) {
                    must([&] { return exporter.AddXmlToGroup(table.xmlData()); },
                         QStringLiteral("Не удалось экспортировать запись из группы записей"));
                } else if (xml) {
                    must([&] { return exporter.WriteRecordXml(table.xmlData(), file); },
                         QStringLiteral("Ошибка в модуле экспорта"));
                } else if (t.batch) {
                    // A group takes the CSV form only from the CSV command; a single document goes as it is.
                    must(
                        [&] {
                            return kind == GroupExport::Csv
                                       ? exporter.AddCsvToGroup(table.textDocument(), table.subjectFullName())
                                       : exporter.AddTextToGroup(table.textDocument(),
                                                                 table.subjectFullName());
                        },
                        QStringLiteral("Не удалось экспортировать запись из группы записей"));
                } else {
                    // A single text export refuses a record without a text document, whereas a
                    // batch hands every document to the group writer without this check.
                    const QByteArray document = table.textDocument();
                    if (document.isEmpty())
                        qv::raise(QStringLiteral("У этой записи Текстовый Документ отсутствует"));
                    must([&] { return exporter.WriteText(document, file); },
                         QStringLiteral("Ошибка в модуле экспорта"));
                }
                ++count;
                m_status->AddMessage(prefix + text.perRecord, MessageKind::Info);
                QCoreApplication::processEvents();
            }
            // The group is closed in the same format it was begun with, after the last record.
            if (t.batch)
                must([&] { return xml ? exporter.EndXmlGroup() : exporter.EndTextGroup(); },
                     QStringLiteral("Не удалось закончить экспорт группы записей"));
            setStatusNote(QString());
        }
        m_status->AddMessage(QStringLiteral("Записи экспортированы в файл ") +
                                 QDir::toNativeSeparators(file) + QStringLiteral(", всего записей: ") +
                                 QString::number(count) + QStringLiteral(" (шт.)"),
                             MessageKind::Report);
        // Marks are cleared only after a complete export; on failure they stay in place.
        if (t.batch) m_tree->UnmarkAll();
    } catch (...) {
        exportFailed(prefix, text.suffix);
    }
    m_tree->FocusTree();
}

// Writes each selected record as separate files in a chosen folder and then, as the package export
// does, offers the records for deletion and clears the marks. Each record gets an .xml file, plus
// a .chip file when it has a text document and a .chit file when it has a ticket, all on one base
// path.
void TMainForm::exportFolder() {
    if (!EditingGuard(GuardedOp::Export)) return;
    auto& table = m_modules.recordTable();
    auto& exporter = m_modules.exporter();
    QString prefix;
    bool exported = false;
    Targets t;
    try {
        t = selectedRecords();
        if (t.ids.isEmpty()) return;
        const QString folder =
            askFolder(QStringLiteral("Папка для экспорта записей пакетом"), exporter.exportFolder());
        if (folder.isEmpty()) return;
        const int total = int(t.ids.size());
        if (!confirmBatchExport(t, QStringLiteral("Экспортировать выделенные записи ("),
                                QStringLiteral("] в папку?")))
            return;
        {
            BatchScope scope(*this, t.batch);
            setStatusNote(QStringLiteral("   (Escape) - отмена. Экспорт пакета записей..."));
            // mkpath creates any missing parent folders and also succeeds when the folder already
            // exists.
            if (!QDir().mkpath(folder)) qv::raise(QStringLiteral("Не удалось создать папку ") + folder);
            for (qint64 id : t.ids) {
                // The files are written one by one, so the window's own cancel is the one to honour.
                if (m_sessionCancel) throw EUserCancel(QStringLiteral("Экспорт прерван пользователем"));
                if (!table.locateAnywhere(id))
                    qv::raise(QStringLiteral("Не удалось найти выбранную запись в таблице"));
                prefix = recordPrefix();
                // UniqueBaseInFolder computes the base path for each record from the folder and
                // the subject name, and all of that record's files share it.
                const QString base = TExportModule::UniqueBaseInFolder(folder, table.subjectFullName());
                must([&] { return exporter.WriteRecordXml(table.xmlData(), base + QStringLiteral(".xml")); },
                     QStringLiteral("Ошибка при экспорте XML записи"));
                if (const QByteArray document = table.textDocument(); !document.isEmpty())
                    must([&] { return exporter.WriteText(document, base + QStringLiteral(".chip")); },
                         QStringLiteral("Ошибка при экспорте текста записи"));
                if (const QByteArray ticket = table.ticket(); !ticket.isEmpty())
                    must([&] { return exporter.WriteText(ticket, base + QStringLiteral(".chit")); },
                         QStringLiteral("Ошибка при экспорте квитанции записи"));
                m_status->AddMessage(prefix + QStringLiteral("Запись экспортирована в папку"),
                                     MessageKind::Info);
                QCoreApplication::processEvents();
            }
            // The files are on the disk before the records may be deleted.
            must([&] { return exporter.SyncFolder(folder); }, QStringLiteral("Ошибка в модуле экспорта"));
            // Set only after SyncFolder succeeds, so a failed write or a cancel leaves the records
            // in place.
            exported = true;
            setStatusNote(QString());
        }
        m_status->AddMessage(QStringLiteral("Записи экспортированы пакетом в папку ") +
                                 QDir::toNativeSeparators(folder) + QStringLiteral(", всего записей: ") +
                                 QString::number(total) + QStringLiteral(" (шт.)"),
                             MessageKind::Report);
    } catch (...) {
        exportFailed(prefix, QStringLiteral(" - Не удалось экспортировать запись в пакет"));
    }
    if (exported) {
        deleteRecords(false);
        if (t.batch) m_tree->UnmarkAll();
    }
    m_tree->FocusTree();
}

// Writes the ticket of the record focused in the tree to a file the operator chooses. The ticket
// is checked before the dialog opens, so a record without one fails with an error and no file is
// asked for.
void TMainForm::exportTicket() {
    if (!EditingGuard(GuardedOp::Export)) return;
    auto& table = m_modules.recordTable();
    QString prefix;
    try {
        // Always the focused record, whatever is marked.
        if (!m_tree->LocateFocusedRecord())
            qv::raise(QStringLiteral("Не удалось найти выбранную запись в таблице"));
        prefix = recordPrefix();
        const QByteArray ticket = table.ticket();
        if (ticket.isEmpty()) qv::raise(QStringLiteral("У этой записи отсутствует Квитанция БКИ"));
        const QString file =
            chooseExportFile(QStringLiteral("Выберите файл для экспорта Квитанции БКИ"),
                             QStringLiteral("Credit HIstory Ticket (*.chit)"), QStringLiteral(".chit"), true);
        if (file.isEmpty()) return;
        must([&] { return m_modules.exporter().WriteText(ticket, file); },
             QStringLiteral("Ошибка в модуле экспорта"));
        m_status->AddMessage(prefix + QStringLiteral("Квитанция БКИ экспортирована в файл ") +
                                 QDir::toNativeSeparators(file),
                             MessageKind::Info);
    } catch (const std::exception& e) {
        m_status->AddMessage(prefix + errorText(e) +
                                 QStringLiteral(" - Не удалось экспортировать Квитанцию БКИ"),
                             MessageKind::Error);
    }
}

} // namespace qv
