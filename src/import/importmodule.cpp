#include "import/importmodule.h"

#include "common/cp1251.h"
#include "exchange/export.h"
#include "logic/workflowlogic.h"
#include "store/journals.h"
#include "store/recordtable.h"
#include "store/rowupdate.h"
#include "store/xmlrecordmodule.h"
#include "xml/xmlnode.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

#include <sys/file.h>
#include <sys/stat.h>

namespace qv {
namespace {

QString programVersion() {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(QV_VERSION_MAJOR)
        .arg(QV_VERSION_MINOR)
        .arg(QV_VERSION_RELEASE)
        .arg(QV_VERSION_BUILD);
}

QString nativeJoin(const QString& folder, const QString& name) {
    QString f = QDir::fromNativeSeparators(folder);
    while (f.size() > 1 && f.endsWith(u'/'))
        f.chop(1);
    return f + u'/' + name;
}

// Identity of the file's contents as they stand: a crash-resume goes on only with the same file.
QString fileKey(const QString& path, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return {};
    return QStringLiteral("%1|%2|%3|%4.%5")
        .arg(QFileInfo(path).absoluteFilePath())
        .arg(qint64(st.st_size))
        .arg(qulonglong(st.st_ino))
        .arg(qint64(st.st_mtim.tv_sec))
        .arg(qint64(st.st_mtim.tv_nsec));
}

QString keyOfPath(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return fileKey(path, f.handle());
}

// Control bytes other than tab, CR, LF and the one unassigned code 0x98 are not Windows-1251 text.
qsizetype firstNonText(QByteArrayView b) {
    for (qsizetype i = 0; i < b.size(); ++i) {
        const auto c = static_cast<unsigned char>(b[i]);
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x98) return i;
    }
    return -1;
}

QByteArray foreignWrap(QByteArrayView info, ForeignKind kind) {
    const QByteArray root = kind == ForeignKind::MP ? "ForeignMP" : "ForeignIP";
    QByteArray out;
    out.reserve(info.size() + 600);
    out += "<" + root + " schema=\"" + root +
           "\" version=\"3.4\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><VisualPart>";
    out += info;
    out += "</VisualPart><RecordInfo>";
    for (const char* n : {"CreateTime", "LastEditTime", "ServerNumber", "SlotId"})
        out += QByteArray("<") + n + "></" + n + ">";
    out += "<OperationType>append</OperationType>";
    for (const char* n : {"OperatorGUID", "OperatorName", "OperatorPhone", "OperatorOrganizationName",
                          "OperatorOrganizationFeedback"})
        out += QByteArray("<") + n + "></" + n + ">";
    out += "</RecordInfo></" + root + ">";
    return out;
}

} // namespace

struct TImportModule::FileRun {
    QString path;
    QFile* file = nullptr;
    QString key;
    RootScan scan;
    qint64 firstId = -1;
    int count = 0;
    QString sourceFile;
    // The records of the open group: counted once it is committed.
    qint64 groupFirstId = -1;
    int groupCount = 0;
};

TImportModule::TImportModule(TDataModule1& table, TXmlRecordModule& xml, TBLogic& logic,
                             TExportModule* exporter, IMessageSink* sink)
    : m_table(table), m_xml(xml), m_logic(logic), m_exporter(exporter), m_sink(sink),
      m_timer(std::make_unique<QTimer>()) {
    m_timer->setInterval(1500);
    m_timer->setSingleShot(false);
    QObject::connect(m_timer.get(), &QTimer::timeout, [this] { TimerTick(); });
}

TImportModule::~TImportModule() {
    Stop();
}

void TImportModule::setTimerInterval(int ms) {
    m_timer->setInterval(ms);
}
int TImportModule::timerInterval() const {
    return m_timer->interval();
}
bool TImportModule::timerActive() const {
    return m_timer->isActive();
}

QString TImportModule::faultFolder() const {
    return nativeJoin(m_importFolder, faultFolderName());
}

void TImportModule::message(const QString& text, MessageKind kind) {
    if (m_deferring)
        m_deferred.append({text, kind});
    else if (m_sink)
        m_sink->AddMessage(text, kind);
}

void TImportModule::pumpEvents() {
    if (m_host.processEvents)
        m_host.processEvents();
    else
        QCoreApplication::processEvents();
}

void TImportModule::Configure(const QString& importFolder, const QString& readyFolder, bool errorToFault,
                              bool copyToReady, bool autoSearch) {
    auto trim = [](QString f) {
        f = QDir::fromNativeSeparators(f);
        while (f.size() > 1 && f.endsWith(u'/'))
            f.chop(1);
        return f;
    };
    m_importFolder = trim(importFolder);
    m_readyFolder = trim(readyFolder);
    m_errorToFault = errorToFault;
    m_copyToReady = copyToReady;
    m_autoSearch = autoSearch;
    releaseWatcher();
    if (m_autoSearch) {
        startWatching();
        m_timer->start();
    }
}

void TImportModule::startWatching() {
    m_watcher = std::make_unique<QFileSystemWatcher>();
    QObject::connect(m_watcher.get(), &QFileSystemWatcher::directoryChanged, [this] { m_timer->start(); });
    QObject::connect(m_watcher.get(), &QFileSystemWatcher::fileChanged, [this] { m_timer->start(); });
    watchFolder();
}

// A folder that is missing is made; one that cannot be made yet is tried again at every tick.
bool TImportModule::watchFolder() {
    if (!m_watcher) return false;
    if (!m_watcher->directories().isEmpty()) return true;
    if (m_importFolder.isEmpty()) return false;
    QDir().mkpath(m_importFolder);
    return QFileInfo(m_importFolder).isDir() && m_watcher->addPath(m_importFolder);
}

bool TImportModule::watching() const {
    return m_watcher && !m_watcher->directories().isEmpty();
}

void TImportModule::releaseWatcher() {
    m_watcher.reset();
}

void TImportModule::Stop() {
    m_timer->stop();
    releaseWatcher();
}

void TImportModule::TimerTick() {
    if (m_busy || (m_host.busy && m_host.busy())) {
        m_timer->start();
        return;
    }
    m_timer->stop();
    // Until the folder is watched no notification would restart the timer: it keeps polling.
    const bool watched = !m_autoSearch || watchFolder();
    try {
        if (ImportFolder(m_importFolder, true) || !watched) m_timer->start();
    } catch (const std::exception& e) {
        message(errorText(e) + QStringLiteral(" - Ошибка обработки файлов импорта"), MessageKind::Error);
        if (!watched) m_timer->start();
    }
}

// ---------------------------------------------------------------------------------------------------
// Journal: one row per committed record of a file that is still being imported.

QSet<int> TImportModule::journaled(const QString& key) {
    return ImportJournal(m_table).ordinals(key);
}

void TImportModule::clearJournal(const QString& key) {
    if (key.isEmpty()) return;
    // A journal left behind only costs a look at the next run of the same file.
    bestEffort([&] { ImportJournal(m_table).clear(key); });
}

void TImportModule::pruneJournal() {
    // A key names a file's path and identity (size, inode, time): once the file is gone or changed, no
    // run can go on with it, and its entries would stay for ever.
    bestEffort([&] {
        ImportJournal journal(m_table);
        for (const QString& key : journal.keys()) {
            const QString path = key.section(u'|', 0, -4);
            if (keyOfPath(path) != key) journal.clear(key);
        }
    });
}

// ---------------------------------------------------------------------------------------------------

void TImportModule::openRecordsState() {
    if (!m_exporter || !m_exporter->recordsStateEnabled()) return;
    // The records-state file is an extra for the lender's systems; the import goes on without it.
    bestEffort([&] { m_exporter->OpenRecordsState(); });
}

void TImportModule::saveRecordsState() {
    if (!m_exporter || !m_exporter->recordsStateEnabled()) return;
    bestEffort([&] { m_exporter->SaveRecordsState(); }); // as OpenRecordsState
}

bool TImportModule::ImportFile(const QString& path, bool exclusive) {
    m_busy = true;
    m_stop = false;
    m_lastCount = 0;
    m_lastGroups = 0;
    m_lastHoldMs = 0;
    if (m_host.setWindowEnabled) m_host.setWindowEnabled(false);
    if (m_host.setStatusText) m_host.setStatusText(QStringLiteral("   (Escape) - отмена. Импорт записей..."));
    auto leave = [&] {
        if (m_host.setWindowEnabled) m_host.setWindowEnabled(true);
        if (m_host.setStatusText) m_host.setStatusText(QString());
    };
    QFile file(path);
    m_openFailed = true;
    // Reads go in whole windows and whole records, so Qt's own buffer would only copy them once more.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (!m_folderRun) m_busy = false;
        leave();
        return false;
    }
    // Another program still holding the file exclusively is left for a later run.
    if (exclusive && ::flock(file.handle(), LOCK_EX | LOCK_NB) != 0) {
        if (!m_folderRun) m_busy = false;
        leave();
        return false;
    }
    m_openFailed = false;
    if (!m_folderRun) {
        openRecordsState();
        m_states.clear();
        m_containers.clear();
    }
    FileRun run;
    run.path = path;
    run.file = &file;
    run.key = fileKey(path, file.handle());
    run.sourceFile = QFileInfo(path).absoluteFilePath();
    bool ok = false;
    m_stage = RecordError::None;
    try {
        importEntries(run);
        ok = true;
    } catch (const EUserCancel& e) {
        message(e.message(), MessageKind::Notice);
    } catch (const std::exception& e) {
        message(errorText(e) + QStringLiteral(" - Не удалось импортировать запись из файла ") + path +
                    QStringLiteral(", код ошибки импорта: ") + QString::number(static_cast<int>(m_stage)),
                MessageKind::Error);
    }
    m_lastCount = run.count;
    bestEffort([&] { m_table.ClearView(); });
    bestEffort([&] { m_xml.Release(); });
    file.close();
    if (ok) {
        const QString text = QStringLiteral("Всего из файла ") + path +
                             QStringLiteral(" импортировано записей: ") + QString::number(run.count) +
                             QStringLiteral(" (шт.)");
        message(text, run.count == 1 ? MessageKind::Info : MessageKind::Report);
    }
    // Outside the watched folder the file stays where it is, so its journal is of no further use.
    if (!m_folderRun) clearJournal(run.key);
    if (!m_folderRun) {
        afterRun(run.count == 1, run.firstId);
        m_busy = false;
        if (m_host.sessionTick) m_host.sessionTick();
    }
    leave();
    return ok;
}

void TImportModule::afterRun(bool single, qint64 firstId) {
    saveRecordsState();
    if (m_host.refreshCategories && !m_containers.isEmpty()) m_host.refreshCategories(m_containers, m_states);
    if (single && firstId > 0 && m_host.selectRecord) m_host.selectRecord(firstId);
}

void TImportModule::importEntries(FileRun& run) {
    run.scan = RootNodeScanner::Scan(*run.file);
    const QSet<int> done = journaled(run.key);
    int total = 0;
    for (const TFilePair& entry : run.scan.entries)
        if (run.scan.foreign == ForeignKind::None || entry.name == u"info") ++total;
    CommitGroup group(m_table, m_groupBudgetMs);
    m_deferring = true;
    int ordinal = -1;
    try {
        for (const TFilePair& entry : run.scan.entries) {
            if (run.scan.foreign != ForeignKind::None && entry.name != u"info") continue;
            ++ordinal;
            pumpEvents();
            if (m_stop || (m_host.applicationEnding && m_host.applicationEnding())) {
                group.commit();
                groupCommitted(run, ordinal, total);
                throw EUserCancel(QStringLiteral("Импорт прерван пользователем"));
            }
            if (done.contains(ordinal)) continue;
            if (group.beforeRecord()) groupCommitted(run, ordinal, total);
            m_stage = RecordError::None;
            bool rowAdded = false;
            try {
                importOne(run, entry, ordinal, m_stage, rowAdded);
            } catch (...) {
                // Only the row of the failed record takes its stage; an earlier record's row keeps its own.
                if (rowAdded) bestEffort([&] { m_table.SetError(m_stage); }); // the failure itself is told
                throw;
            }
        }
        group.commit();
        groupCommitted(run, ordinal + 1, total);
    } catch (...) {
        // The records before a failure are whole and stay; a group that cannot be committed is dropped
        // with what was to be said of it, and the journal lets a later run take its records again.
        if (group.open())
            bestEffort([&] {
                group.commit();
                groupCommitted(run, ordinal, total);
            });
        m_deferring = false;
        m_deferred.clear();
        m_lastGroups = group.groups();
        m_lastHoldMs = group.longestHoldMs();
        throw;
    }
    m_deferring = false;
    m_lastGroups = group.groups();
    m_lastHoldMs = group.longestHoldMs();
}

// The group's records are in: they are counted and told, and a long file shows how far it got.
void TImportModule::groupCommitted(FileRun& run, int passed, int total) {
    if (run.firstId < 0) run.firstId = run.groupFirstId;
    run.count += run.groupCount;
    run.groupFirstId = -1;
    run.groupCount = 0;
    const auto deferred = std::exchange(m_deferred, {});
    if (m_sink)
        for (const auto& [text, kind] : deferred)
            m_sink->AddMessage(text, kind);
    if (passed < total && m_host.setStatusText)
        m_host.setStatusText(
            QStringLiteral("   (Escape) - отмена. Импорт записей: %1 из %2").arg(passed).arg(total));
}

void TImportModule::importOne(FileRun& run, const TFilePair& entry, int ordinal, RecordError& stage,
                              bool& rowAdded) {
    // Read the element's bytes from the handle the scan used: a file replaced meanwhile is not mixed in.
    if (m_buffer.size() < entry.length) m_buffer.resize(qsizetype(entry.length));
    if (!run.file->seek(entry.position) || run.file->read(m_buffer.data(), entry.length) != entry.length ||
        m_buffer.at(0) != '<')
        raise(QStringLiteral("Файл импорта изменился во время чтения: ") + run.path);
    const QByteArrayView bytes(m_buffer.constData(), qsizetype(entry.length));
    if (const qsizetype bad = firstNonText(bytes); bad >= 0)
        raise(QStringLiteral(
                  "Запись содержит байт, который не является текстом Windows-1251 (0x%1, позиция %2 в файле)")
                  .arg(static_cast<unsigned char>(bytes[bad]), 2, 16, QLatin1Char('0'))
                  .arg(entry.position + bad));
    stage = RecordError::ImportRead;
    const QByteArray text =
        run.scan.foreign != ForeignKind::None ? foreignWrap(bytes, run.scan.foreign) : bytes.toByteArray();
    must([&] { return m_xml.LoadText(text); }, QStringLiteral("Неправильный формат записи XML"), Cause::Told);
    stage = RecordError::ImportParsed;
    const bool prepare = setUpRecord(run.sourceFile);
    TXMLNode* doc = m_xml.Document();
    const auto tmpl = m_xml.TemplateType();
    const ContainerType container = vocabulary::defaultContainer(tmpl);
    const auto state = m_xml.State();
    const QString addFailure = QStringLiteral("Не удалось добавить импортированную запись");
    // The new row, its XML and the journal entry are one row update of the group: after a crash the
    // record is either fully in with its entry, or neither is and the record is taken again.
    {
        RowUpdate update(
            m_table, {state, tmpl, container, doc->GetAttr(u"version"), doc->GetAttr(u"schema"), doc->Name()},
            addFailure);
        must([&] { return m_table.SaveXml(*doc); }, addFailure, Cause::Told);
        try {
            ImportJournal(m_table).add(run.key, ordinal, m_table.currentId());
        } catch (const std::exception& e) {
            raise(addFailure + QStringLiteral(": ") + errorText(e));
        }
        update.commit();
    }
    rowAdded = true;
    if (run.groupFirstId < 0) run.groupFirstId = m_table.currentId();
    stage = RecordError::ImportAdded;
    recordImported(container, state, prepare);
    if (!prepare) reportState(state);
    ++run.groupCount;
}

// Gives the record the program's bookkeeping; false when it arrived verified and is not prepared.
bool TImportModule::setUpRecord(const QString& sourceFile) {
    if (m_xml.RecordVerify() == u"1") {
        must([&] { return m_xml.SetRecordVerify(QString()); },
             QStringLiteral("Ошибка при сбросе флага верификации"), Cause::Told);
        return false;
    }
    must([&] { return m_xml.SetState(errorState()); },
         QStringLiteral("Ошибка при установке состояния записи"), Cause::Told);
    must([&] { return m_xml.SetServerNumber(QString()); },
         QStringLiteral("Ошибка при установке входящего номера записи"), Cause::Told);
    const QDateTime t = now();
    must([&] { return m_xml.SetCreateTime(nullptr, t); },
         QStringLiteral("Ошибка при установке времени создания записи"), Cause::Told);
    must([&] { return m_xml.SetLastEditTime(nullptr, t); },
         QStringLiteral("Ошибка при установке времени последнего изменения записи"), Cause::Told);
    must([&] { return m_xml.WriteOperatorData(); },
         QStringLiteral("Ошибка при установке данных оператора для записи"), Cause::Told);
    must([&] { return m_xml.SetClient(QStringLiteral("Quorvel"), programVersion()); },
         QStringLiteral("Ошибка при установке имени и версии ПО клиента для записи"), Cause::Told);
    if (m_xml.HasAttachmentList()) {
        // Files named like "<file name without .xml>*.*.attachment" beside the imported file; matched
        // by hand so that wildcard characters in the lender's file names are taken literally.
        const QFileInfo fi(sourceFile);
        const QString prefix = fi.fileName().left(std::max<qsizetype>(0, fi.fileName().size() - 4));
        const QString suffix = QStringLiteral(".attachment");
        QList<RecordAttachment> found;
        const QStringList names = fi.dir().entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        for (const QString& n : names) {
            if (!n.startsWith(prefix) || !n.endsWith(suffix) || n.size() <= prefix.size() + suffix.size())
                continue;
            const QString middle = n.mid(prefix.size(), n.size() - prefix.size() - suffix.size());
            if (!middle.contains(u'.')) continue;
            const qsizetype last = n.lastIndexOf(u'.');
            const qsizetype before = n.lastIndexOf(u'.', last - 1);
            found.append({fi.dir().absoluteFilePath(n), n.mid(before + 1, last - before - 1), QString()});
        }
        if (!found.isEmpty())
            must([&] { return m_xml.AddAttachments(found); },
                 QStringLiteral("Ошибка при добавлении приложения"), Cause::Told);
    }
    return true;
}

// The records-state export hears of a record that the bureau or the lender has a number for.
void TImportModule::reportState(RecordState state) {
    if (!m_exporter || !m_exporter->recordsStateEnabled() ||
        (m_xml.ServerNumber().isEmpty() && m_xml.RecordInnerId().isEmpty()))
        return;
    must(
        [&] {
            return m_exporter->ReportRecordState(m_xml.ServerNumber(), m_xml.RecordInnerId(),
                                                 m_xml.SubjectInnerId(), m_xml.ServerResponseCode(),
                                                 m_xml.ServerResponseText(), state, false);
        },
        QStringLiteral("Не удалось сохранить изменение состояния запси"), Cause::Told);
}

// A new record is counted in its category, or goes on to preparation when asked.
void TImportModule::recordImported(ContainerType container, RecordState state, bool prepare) {
    m_containers.insert(container);
    if (prepare) {
        finishRecord();
        return;
    }
    m_states.insert(state);
    message(QStringLiteral("[") + m_table.subjectName() + QStringLiteral("] ") +
                QStringLiteral("Запись импортирована и помещена в [") +
                vocabulary::categoryCaption(container, state) + u']',
            MessageKind::Info);
}

void TImportModule::finishRecord() {
    const auto tmpl = m_xml.TemplateType();
    const ContainerType container = vocabulary::defaultContainer(tmpl);
    QString failure;
    try {
        m_logic.PrepareRecord(m_xml, m_table, false, m_exporter);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    RecordState state = RecordState::Out;
    if (failure.isEmpty()) {
        message(QStringLiteral("[") + m_table.subjectName() + QStringLiteral("] ") +
                    QStringLiteral("Запись импортирована и подготовлена к отправке, помещена в [") +
                    QStringLiteral("Исходящие") + u']',
                MessageKind::Info);
    } else {
        state = errorState();
        m_xml.SetState(int(state));
        must([&] { return m_table.SaveXml(*m_xml.Document()); },
             QStringLiteral("Не удалось сохранить выбранную запись"), Cause::Told);
        message(QStringLiteral("[") + m_table.subjectName() + QStringLiteral("] ") + failure +
                    QStringLiteral(" - Не удалось подготовить к отправке, перемещена в [") +
                    vocabulary::categoryCaption(container, state) + u']',
                MessageKind::Error);
        // A prepared record was reported by the preparation itself.
        reportState(state);
    }
    m_states.insert(state);
}

void TImportModule::moveToFault(const QString& path) {
    const QString fault = faultFolder();
    QDir().mkpath(fault);
    const QFileInfo fi(path);
    QString target = nativeJoin(fault, fi.fileName());
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = nativeJoin(fault, fi.completeBaseName() + QStringLiteral(" (%1).").arg(n) + fi.suffix());
    if (QFile::rename(path, target))
        message(QStringLiteral("Файл импорта с ошибкой перемещён в папку ") + fault + QStringLiteral(": ") +
                    target,
                MessageKind::Error);
    else
        message(QStringLiteral("Не удалось переместить файл импорта с ошибкой в папку ") + fault +
                    QStringLiteral(": ") + path,
                MessageKind::Error);
}

// The copy of an imported file in the ready folder; false with the reason when there is none.
bool TImportModule::copyToReady(const QString& path, QString& why) {
    if (!QDir().mkpath(m_readyFolder)) {
        why = QStringLiteral("папку не удалось создать");
        return false;
    }
    const QString target = nativeJoin(m_readyFolder, QFileInfo(path).fileName());
    if (QFileInfo::exists(target) && !QFile::remove(target)) {
        why = QStringLiteral("не удалось заменить имеющийся там ") + target;
        return false;
    }
    QFile source(path);
    if (!source.copy(target)) {
        why = QStringLiteral("ошибка копирования: ") + source.errorString();
        return false;
    }
    return true;
}

// A file still being written is left for a later tick: it is taken once its size and time stayed the
// same from one look to the next.
bool TImportModule::fileSettled(const QString& path) {
    const QFileInfo fi(path);
    const QPair<qint64, QDateTime> now{fi.size(), fi.lastModified()};
    const auto it = m_seen.constFind(path);
    const bool settled = it != m_seen.constEnd() && it.value() == now;
    m_seen.insert(path, now);
    return settled;
}

bool TImportModule::ImportFolder(const QString& folderIn, bool deleteAfterImport) {
    const QString folder = folderIn.isEmpty() ? m_importFolder : QDir::fromNativeSeparators(folderIn);
    const QDir dir(folder);
    if (dir.exists(markerFileName())) {
        // Each round moves its records out of the agent state; the bound guards a table that refuses.
        for (int round = 0; round < 1000 && ImportAgentRecords(); ++round) {
        }
        QFile::remove(dir.filePath(markerFileName()));
    }
    QStringList files =
        dir.entryList({QStringLiteral("*.xml")}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    if (files.isEmpty()) {
        m_seen.clear();
        m_announced = false;
        return false;
    }
    const bool watched = deleteAfterImport;
    pruneJournal();
    m_busy = true;
    m_folderRun = true;
    m_stop = false;
    openRecordsState();
    m_states.clear();
    m_containers.clear();
    // The watched folder says it once while its files wait (still written, held by their writer, or
    // waiting for their copy), not at every tick; again once a file has left it.
    if (!watched || !m_announced) message(QStringLiteral("Импорт записей..."), MessageKind::Report);
    if (watched) m_announced = true;
    try {
        for (const QString& name : files) {
            if (m_stop) break;
            const QString path = dir.filePath(name);
            if (!QFileInfo::exists(path)) continue; // gone since the listing
            const QString keyBefore = keyOfPath(path);
            bool ok = false;
            if (watched && m_copyPending.value(path) == keyBefore && !keyBefore.isEmpty()) {
                // Its records are in; only its copy in the ready folder is missing.
                ok = true;
            } else {
                m_copyPending.remove(path);
                if (watched && !fileSettled(path)) continue;
                ok = ImportFile(path, true);
            }
            m_folderRun = true;
            m_busy = true;
            if (m_stop) break; // a cancelled file stays, its journal lets the next run go on
            if (ok) {
                QString why;
                if (m_copyToReady && !m_readyFolder.isEmpty() && !copyToReady(path, why)) {
                    // The file stays, and with it its journal: the next run copies it without
                    // importing its records again.
                    if (!m_copyPending.contains(path))
                        message(QStringLiteral("Файл импорта не скопирован в папку ") + m_readyFolder +
                                    QStringLiteral(" (") + why + QStringLiteral(") и оставлен на месте: ") +
                                    path,
                                MessageKind::Error);
                    if (watched)
                        m_copyPending.insert(path, keyBefore);
                    else
                        clearJournal(keyBefore); // as for an operator's file that was copied
                    m_seen.remove(path);
                    continue;
                }
                m_copyPending.remove(path);
                // Only the file that was imported goes: one replaced meanwhile is taken next time.
                if (deleteAfterImport && keyOfPath(path) == keyBefore) {
                    if (QFile::remove(path)) {
                        clearJournal(keyBefore);
                        m_announced = false; // the files left are a new lot
                    }
                } else if (!deleteAfterImport) {
                    // The operator's file stays: importing it again is the operator's choice, not a
                    // repeat the journal should skip.
                    clearJournal(keyBefore);
                }
            } else if (watched && !m_openFailed && QFileInfo::exists(path) && keyOfPath(path) == keyBefore) {
                // A file that could not be opened (gone, or held by its writer) is simply tried again.
                moveToFault(path);
                if (!QFileInfo::exists(path)) {
                    clearJournal(keyBefore);
                    m_announced = false;
                }
            }
            m_seen.remove(path);
        }
    } catch (...) {
        m_folderRun = false;
        m_busy = false;
        throw;
    }
    m_folderRun = false;
    afterRun(false, -1);
    m_busy = false;
    if (m_host.sessionTick) m_host.sessionTick();
    return true;
}

bool TImportModule::ImportOperatorFolder(const QString& folder) {
    return quietly(false, [&] { return ImportFolder(folder, false); });
}

bool TImportModule::ImportAgentRecords() {
    QList<qint64> ids;
    try {
        m_table.ClearView();
        m_table.SetView({RecordState::Agent}, std::nullopt, true);
        for (bool more = m_table.MoveFirst(); more && !m_table.eof() && m_table.hasCurrent();
             more = m_table.MoveNext()) {
            if (!ids.isEmpty() && ids.last() == m_table.currentId()) break;
            ids.append(m_table.currentId());
        }
        m_table.ClearView();
    } catch (const std::exception& e) {
        message(errorText(e) + QStringLiteral(" - Не удалось импортировать запись"), MessageKind::Error);
        return false;
    }
    if (ids.isEmpty()) return false;
    if (m_host.setWindowEnabled) m_host.setWindowEnabled(false);
    if (m_host.setStatusText) m_host.setStatusText(QStringLiteral("   (Escape) - отмена. Импорт записей..."));
    const bool wasBusy = m_busy;
    m_busy = true;
    m_stop = false;
    m_containers.clear();
    openRecordsState();
    m_states.clear();
    message(QStringLiteral("Импорт записей..."), MessageKind::Report);
    int count = 0;
    bool result = true;
    try {
        for (qint64 id : ids) {
            pumpEvents();
            if (m_stop || (m_host.applicationEnding && m_host.applicationEnding()))
                throw EUserCancel(QStringLiteral("Импорт прерван пользователем"));
            if (!m_table.LocateById(id)) continue;
            RecordError stage = RecordError::None;
            try {
                stage = RecordError::ImportRead;
                must([&] { return m_xml.LoadText(m_table.xmlData()); },
                     QStringLiteral("Неправильный формат записи XML"), Cause::Told);
                stage = RecordError::ImportParsed;
                const bool prepare = setUpRecord(QString());
                if (m_xml.State() == RecordState::Agent)
                    must([&] { return m_xml.SetState(errorState()); },
                         QStringLiteral("Ошибка при установке состояния записи"), Cause::Told);
                TXMLNode* doc = m_xml.Document();
                const auto tmpl = m_xml.TemplateType();
                const ContainerType container = vocabulary::defaultContainer(tmpl);
                const auto state = m_xml.State();
                const QString initFailure =
                    QStringLiteral("Не удалось инициализировать импортированную запись");
                must([&] { return m_table.BeginRowUpdate(); }, initFailure, Cause::Told);
                try {
                    must(
                        [&] {
                            return m_table.ReinitRecord(tmpl, doc->Name(), container,
                                                        doc->GetAttr(u"version"), doc->GetAttr(u"schema"));
                        },
                        initFailure, Cause::Told);
                    must([&] { return m_table.SaveXml(*doc); }, initFailure, Cause::Told);
                    must([&] { return m_table.CommitRowUpdate(); }, initFailure, Cause::Told);
                } catch (...) {
                    m_table.RollbackRowUpdate();
                    throw;
                }
                stage = RecordError::ImportAdded;
                recordImported(container, state, prepare);
                ++count;
            } catch (const EUserCancel&) {
                throw;
            } catch (const std::exception& e) {
                // The row leaves the agent state whatever happened, so that it is not taken again.
                bestEffort([&] {
                    m_table.SetError(stage);
                    m_table.ReinitRecord(RecordTemplate::Natural, vocabulary::text(SchemaRoot::NPRecord),
                                         ContainerType::Records, QString(), QString());
                    m_table.SetState(errorState());
                });
                message(errorText(e) +
                            QStringLiteral(" - Не удалось импортировать запись, код ошибки импорта: ") +
                            QString::number(static_cast<int>(stage)),
                        MessageKind::Error);
            }
        }
        saveRecordsState();
        m_table.ClearView();
        must([&] { return m_xml.Release(); }, QStringLiteral("Не удалось свободить загруженный XML объект"),
             Cause::Told);
        message(QStringLiteral("Всего импортировано записей: ") + QString::number(count) +
                    QStringLiteral(" (шт.)"),
                MessageKind::Report);
        if (m_host.refreshCategories && !m_containers.isEmpty())
            m_host.refreshCategories(m_containers, m_states);
        if (m_host.sessionTick) m_host.sessionTick();
    } catch (const EUserCancel& e) {
        message(e.message(), MessageKind::Notice);
        result = false;
    } catch (const std::exception& e) {
        message(errorText(e) + QStringLiteral(" - Не удалось импортировать запись"), MessageKind::Error);
        result = false;
    }
    m_busy = wasBusy;
    if (m_host.setWindowEnabled) m_host.setWindowEnabled(true);
    if (m_host.setStatusText) m_host.setStatusText(QString());
    return result;
}

} // namespace qv
