#pragma once
// Records that arrive as XML files: a file or a folder the operator picks, the watched import folder
// the module empties by itself, and the records an outside agent wrote into the table in state agent.
//
// Nothing is lost and nothing is imported twice: each record's row, its XML and an entry of a small
// journal (file identity, record ordinal) are committed together, in groups of records that share one
// commit, a file leaves the import folder only after all of its records are in, and a run after a crash
// goes on with the records the journal does not hold. What is said of a record waits for its group's
// commit, so that nothing is reported that a crash could still take back. A watched-folder file that fails is
// moved into the "fault" folder of the import folder so that the timer does not take it again at every tick.
#include "common/errorkit.h"
#include "common/messages.h"
#include "import/importscan.h"
#include "store/recordtable.h"
#include "vocabulary/vocabulary.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class QFile;
class QFileSystemWatcher;
class QTimer;

namespace qv {

class TDataModule1;
class TXmlRecordModule;
class TExportModule;
class TBLogic;

// What the main window lends the import module; every member may be left empty.
struct ImportHost {
    // A record is edited, a session, a batch, an import or an export runs: the timer waits.
    std::function<bool()> busy;
    std::function<void(bool)> setWindowEnabled;
    std::function<void(const QString&)> setStatusText;
    // Lets pending events run (Escape); QCoreApplication::processEvents when empty.
    std::function<void()> processEvents;
    std::function<bool()> applicationEnding;
    // The categories that received records.
    std::function<void(const QSet<ContainerType>&, const QSet<RecordState>&)> refreshCategories;
    std::function<void(qint64)> selectRecord;
    // Runs the automatic session tick when its timer is on.
    std::function<void()> sessionTick;
};

class TImportModule : public QuietErrors {
public:
    static QString markerFileName() { return QStringLiteral("time4agent.$$$"); }
    static QString faultFolderName() { return QStringLiteral("fault"); }

    TImportModule(TDataModule1& table, TXmlRecordModule& xml, TBLogic& logic, TExportModule* exporter,
                  IMessageSink* sink);
    ~TImportModule();
    TImportModule(const TImportModule&) = delete;
    TImportModule& operator=(const TImportModule&) = delete;

    void setHost(ImportHost host) { m_host = std::move(host); }
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    // 1500 ms; tests shorten it.
    void setTimerInterval(int ms);
    int timerInterval() const;
    bool timerActive() const;
    // The import folder is watched for changes (it exists and the watcher took it).
    bool watching() const;

    void Configure(const QString& importFolder, const QString& readyFolder, bool errorToFault,
                   bool copyToReady, bool autoSearch);
    QString importFolder() const { return m_importFolder; }
    QString faultFolder() const;

    bool ImportFile(const QString& path, bool exclusive);
    bool ImportFolder(const QString& folder, bool deleteAfterImport);
    bool ImportOperatorFolder(const QString& folder);
    bool ImportAgentRecords();
    void Stop();

    // How long a group of records is meant to hold the table's write lock (200 ms: a loaded machine
    // overshoots by some tens of milliseconds, and another copy should wait no more than about 250).
    // Tests shorten it.
    void setGroupBudgetMs(int ms) { m_groupBudgetMs = ms; }
    // The operator's Escape: the running import commits the records done and ends before its next one.
    void RequestStop() { m_stop = true; }
    bool stopRequested() const { return m_stop; }
    bool busy() const { return m_busy; }
    // The records the last ImportFile added (tests and the tree's selection).
    int lastFileCount() const { return m_lastCount; }
    // The commits of the last ImportFile and the longest time one of them held the write lock.
    int lastFileGroups() const { return m_lastGroups; }
    double lastFileLongestHoldMs() const { return m_lastHoldMs; }

    // The timer's work, public so that tests can drive it without waiting.
    void TimerTick();

private:
    struct FileRun;
    void message(const QString& text, MessageKind kind);
    void pumpEvents();
    QDateTime now() const { return m_clock ? m_clock() : QDateTime::currentDateTime(); }
    QSet<int> journaled(const QString& key);
    void clearJournal(const QString& key);
    // Drops the entries of files that are gone or changed since.
    void pruneJournal();
    void openRecordsState();
    void saveRecordsState();
    void afterRun(bool single, qint64 firstId);
    void importEntries(FileRun& run);
    void groupCommitted(FileRun& run, int passed, int total);
    void importOne(FileRun& run, const TFilePair& entry, int ordinal, RecordError& stage, bool& rowAdded);
    bool setUpRecord(const QString& sourceFile);
    void finishRecord();
    void recordImported(ContainerType container, RecordState state, bool prepare);
    void reportState(RecordState state);
    void moveToFault(const QString& path);
    bool fileSettled(const QString& path);
    void startWatching();
    bool watchFolder();
    void releaseWatcher();
    bool copyToReady(const QString& path, QString& why);
    RecordState errorState() const { return m_errorToFault ? RecordState::Fault : RecordState::Draft; }

    TDataModule1& m_table;
    TXmlRecordModule& m_xml;
    TBLogic& m_logic;
    TExportModule* m_exporter;
    IMessageSink* m_sink;
    ImportHost m_host;
    std::function<QDateTime()> m_clock;

    QString m_importFolder, m_readyFolder;
    bool m_errorToFault = true, m_copyToReady = true, m_autoSearch = false;

    bool m_busy = false, m_stop = false, m_folderRun = false;
    RecordError m_stage = RecordError::None; // how far the current record got
    bool m_openFailed = false;
    int m_lastCount = 0;
    int m_lastGroups = 0;
    double m_lastHoldMs = 0;
    int m_groupBudgetMs = 200;
    // While a group is open: what is to be said of its records once it is committed.
    bool m_deferring = false;
    QList<QPair<QString, MessageKind>> m_deferred;
    QSet<RecordState> m_states;
    QSet<ContainerType> m_containers;
    QByteArray m_buffer; // one record's bytes, enlarged only for a longer record

    // Size and time of each waiting file when the timer last looked.
    QHash<QString, QPair<qint64, QDateTime>> m_seen;
    // Files imported whose copy to the ready folder failed, with the identity they had then.
    QHash<QString, QString> m_copyPending;
    // "Импорт записей..." was said for the files now waiting in the watched folder.
    bool m_announced = false;

    std::unique_ptr<QTimer> m_timer;
    std::unique_ptr<QFileSystemWatcher> m_watcher;
};

} // namespace qv
