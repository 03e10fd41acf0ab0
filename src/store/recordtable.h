#pragma once
// The local record table "qrtdb.adt": one row per record, with the plain fields the category tree
// lists, counts and sorts by. The file is an SQLite database reached through Qt SQL. Several copies of
// the program may share it: every write is one IMMEDIATE transaction, readers wait on a busy time-out,
// and the rollback journal keeps every row as it was before or after an operation when a process dies.
#include "common/errorkit.h"
#include "common/messages.h"
#include "vocabulary/vocabulary.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>
#include <memory>
#include <optional>

class QSqlDatabase;
class QSqlQuery;

namespace qv {

class TXMLNode;
class ISchemaSource;

enum class TableFieldKind { AutoInc, Char, Memo, Logical, ShortInt };

struct TableFieldDef {
    QString name;
    TableFieldKind kind;
    int width = 0; // characters, Char fields only
    // The declared SQLite type, as PRAGMA table_info reports it (the structure check compares it).
    QString typeText() const;
};

struct TableIndexDef {
    QString name;
    QStringList fields;
    bool unique = false;
};

// The code a row keeps of its last failed processing step (RECORD_ERROR); stored as its number.
enum class RecordError : int {
    None = 0, // also the import stage "nothing read yet"
    // The stage an import reached when the record failed.
    ImportRead = 1,
    ImportParsed = 2,
    ImportAdded = 3,
    PrepareChecks = 3,       // a credit-history record failed its checks during preparation
    BureauRefused = 4,       // the bureau refused the record at its first check
    BureauRefusedSigned = 5, // the bureau refused the doubly signed document
};

// One row as FetchInView gives it to the category tree.
struct FetchedRecord {
    qint64 id = -1;
    int templateIndex = 0;
    QString name;
    QString hint;
};

// The plain fields SaveXml derives from a record's XML (exposed for tests and import).
struct DerivedRecordFields {
    QString schemaName, schemaVersion;
    QString subjectName, subjectFullName;
    bool hasRecordInfo = false;
    QString operatorGuid, internalNumber, state, hash, serverNumber, slotId, dbMarker, lastEdit;
};

// A row to be appended: what AppendRecord and BeginAppend write into it before its contents.
struct NewRow {
    RecordState state = RecordState::Draft;
    RecordTemplate tmpl = RecordTemplate::Natural;
    ContainerType container = ContainerType::Records;
    QString schemaVersion;
    QString schemaName;
    QString rootName;
    bool clearViewFirst = true;
};

// The record table: the one open table of records, its cursor, views, row writes and journals.
class TDataModule1 : public QuietErrors {
public:
    static QString tableFileName() { return QStringLiteral("qrtdb.adt"); }
    static QString tableName() { return QStringLiteral("qrtdb"); }
    static const QList<TableFieldDef>& designedFields();
    static const QList<TableIndexDef>& designedIndexes();
    static DerivedRecordFields deriveFields(const TXMLNode& document);

    // `sink` gets the important messages of Load; `schemas` answers the empty schema name and version
    // of a row with the repository's defaults (both may be null).
    explicit TDataModule1(IMessageSink* sink = nullptr, ISchemaSource* schemas = nullptr);
    ~TDataModule1(); // closes; failures ignored
    TDataModule1(const TDataModule1&) = delete;
    TDataModule1& operator=(const TDataModule1&) = delete;

    void setMessageSink(IMessageSink* sink) { m_sink = sink; }
    void setSchemaSource(ISchemaSource* schemas) { m_schemas = schemas; }
    // How long an operation waits for another copy of the program that holds the table.
    void setBusyTimeoutMs(int ms) { m_busyTimeoutMs = ms; }

    // ---- Opening and closing.
    void Configure(const QString& dataFolder, bool packOnExit);
    QString dataFolder() const { return m_dataFolder; }
    bool Connect();
    bool Load();
    void Close();
    bool isOpen() const { return m_open; }
    QString tablePath() const;

    // ---- Views. The filter text is kept as the operator-readable form; the query is parameterised.
    void SetView(const QList<RecordState>& states, std::optional<ContainerType> container,
                 bool forceCreationOrder);
    void ClearView();
    QString filterText() const { return m_filterActive ? m_filterText : QString(); }
    QString orderIndexName() const;
    void SetSortMode(int mode);
    void ToggleDirection() { m_direction = !m_direction; }
    int sortMode() const { return m_sortMode; }
    bool direction() const { return m_direction; }
    static QString stateFilterText(RecordState state);
    static QString containerFilterText(ContainerType container);

    // ---- Cursor.
    bool LocateById(qint64 id);
    // The ids of the rows of these states in creation order, taken before a walk that moves rows out of
    // them; the view is cleared afterwards.
    QList<qint64> idsInView(const QList<RecordState>& states, std::optional<ContainerType> container);
    // The rows of `container` that hold the bureau's number `number`, in creation order.
    QList<qint64> idsWithServerNumber(ContainerType container, const QString& number);
    // A locate that ignores the view: a batch's own rows are found whatever category the tree read last
    // while the batch let events run.
    bool locateAnywhere(qint64 id) {
        ClearView();
        return LocateById(id);
    }
    qint64 CountInView(const QList<RecordState>& states, std::optional<ContainerType> container,
                       bool forceCreationOrder);
    // `total`, when known, is the category's count: a far jump into its second half is then counted from
    // the other end, so that no jump walks past more than half of the category.
    bool FetchInView(int position, qint64 previousId, ContainerType container, RecordState state,
                     FetchedRecord& out, qint64 total = -1);
    bool MoveFirst();
    bool MoveLast();
    bool MoveNext();
    bool MovePrior();
    bool eof() const { return m_eof; }
    bool bof() const { return m_bof; }
    bool hasCurrent() const { return m_currentId > 0; }

    // ---- Rows.
    bool AppendRecord(RecordState state, RecordTemplate tmpl, bool clearViewFirst, ContainerType container,
                      const QString& schemaVersion, const QString& schemaName, const QString& rootName);
    bool ReinitRecord(RecordTemplate tmpl, const QString& rootName, ContainerType container,
                      const QString& schemaVersion, const QString& schemaName);
    // -2 deletes the current row; any failure gives false whatever QuietErrors says.
    bool DeleteRecord(qint64 id = -2);

    // ---- Reading the current row (empty results when there is none).
    qint64 currentId() const { return m_currentId; }
    QString subjectName();
    QString subjectFullName();
    QByteArray xmlData();
    QString schemaRoot();
    QString schemaVersion();
    QString schemaName();
    QByteArray textDocument();
    bool hasTextDocument();
    bool documentSent();
    bool documentReceived();
    QString serverNumber();
    int stateIndex();
    RecordState state() { return static_cast<RecordState>(stateIndex()); }
    int templateIndex();
    RecordTemplate recordTemplate() { return static_cast<RecordTemplate>(templateIndex()); }
    int containerIndex();
    ContainerType container() { return static_cast<ContainerType>(containerIndex()); }
    bool ticketReceived();
    QByteArray ticket();
    bool hasTicket();
    QString databaseMarker();
    QString lastChange();
    QString errorCodeText();
    QString internalNumber();
    QString slotId();

    // ---- Writing the current row.
    bool SaveXml(const TXMLNode& document);
    bool SetTextDocument(const QByteArray& bytes);
    bool SetTicket(const QByteArray& bytes);
    bool SetSent(bool flag);
    bool SetReceived(bool flag);
    bool SetTicketReceived(bool flag);
    bool SetState(int stateIndex);
    bool SetState(RecordState state) { return SetState(static_cast<int>(state)); }
    bool SetError(RecordError code);

    // ---- Grouped writes. Between BeginRowUpdate and CommitRowUpdate every write of the current row
    // (SaveXml, Set*) joins one transaction, so that a crash or a failure leaves the row as it was before
    // or as it is after all of them. RollbackRowUpdate drops them; it never fails.
    bool BeginRowUpdate();
    bool CommitRowUpdate();
    void RollbackRowUpdate();
    bool inRowUpdate() const { return m_rowUpdate; }
    // Appends a row inside a new row update (no current row needed, so also in an empty table): the
    // row becomes current, and CommitRowUpdate makes it durable with what was written into it, while
    // RollbackRowUpdate drops it and makes the row current again that was current before.
    bool BeginAppend(const NewRow& row);

    // ---- Batches. Between BeginBatch and CommitBatch the writes of many rows share one transaction,
    // so that they cost one synchronised commit instead of one each: a row update (or a single write)
    // inside a batch is a savepoint that drops only its own changes when it fails, and nothing of the
    // batch is durable, or seen by another copy of the program, before CommitBatch. A crash loses the
    // whole batch, so a caller commits it before anything outside the table (a send to the bureau)
    // depends on what it holds, and keeps it short: other copies cannot write meanwhile.
    // RollbackBatch drops every write of the batch; it never fails.
    bool BeginBatch();
    bool CommitBatch();
    void RollbackBatch();
    bool inBatch() const { return m_batch; }

    // ---- Maintenance.
    bool ClearOldSlots(RecordState state, std::optional<ContainerType> container);

    // The connection, for the journals of the same file, tests and the benchmark (valid while open).
    QSqlDatabase database() const;

private:
    struct ViewSql;
    void ensureOpen() const;
    void ensureCurrent() const;
    void openConnection();
    void closeConnection();
    void exec(const QString& sql);
    void beginWrite();
    void beginExclusive();
    void commit();
    void rollbackQuietly();
    void writeFields(const QStringList& names, const QVariantList& values);
    QVariant readField(const QString& name);
    QString readText(const QString& name) { return readField(name).toString(); }
    QByteArray readBlob(const QString& name);
    bool tableExists(const QString& name);
    void upgradeJournals();
    bool insertRow(const NewRow& row);
    struct RealField {
        QString name, type;
        bool pk;
    };
    QList<RealField> realFields();
    bool structureNeedsUpgrade();
    // False when the table needed no upgrade once it was held exclusively.
    bool restructure();
    void checkIndexes(bool upgraded);
    // Load's work once the table exists: upgrade, indexes, journals.
    void loadOpened();
    void createTable();
    void beforeScroll() { setQuietErrors(true); }
    ViewSql viewSql() const;
    bool stepFrom(qint64 fromId, bool forward, bool inView, std::optional<qint64>& next);
    QSqlQuery& statement(const QString& sql);
    std::optional<qint64> edgeRow(bool first, int offset = 0);
    bool rowInView(qint64 id);

    IMessageSink* m_sink;
    ISchemaSource* m_schemas;
    QString m_connectionName;
    QString m_dataFolder;
    bool m_packOnExit = false;
    bool m_connected = false;
    bool m_open = false;
    int m_busyTimeoutMs = 30000;
    bool m_rowUpdate = false;
    std::optional<qint64> m_appendedOver; // in a row update begun by BeginAppend: the row current before
    bool m_batch = false;

    // The current view.
    bool m_filterActive = false;
    QString m_filterText;
    QList<RecordState> m_viewStates;
    std::optional<ContainerType> m_viewContainer;
    int m_orderIndex = 1; // 1..7, the designed index that orders the view
    int m_sortMode = 0;
    bool m_direction = false;

    // Prepared statements by their text; dropped with the connection.
    std::map<QString, std::unique_ptr<QSqlQuery>> m_statements;

    qint64 m_currentId = -1;
    bool m_eof = false;
    bool m_bof = false;
};

} // namespace qv
