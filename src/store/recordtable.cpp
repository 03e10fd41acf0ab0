/*
 * Keeps the record table in a SQLite file behind a Qt SQL connection named per instance: it
 * creates the table, rebuilds its fields and indexes to match a fixed design, moves a cursor
 * through a filtered and ordered view, and reads or writes single fields of the current row.
 * Configure sets the folder, then Connect or Load opens the connection, and Load also checks the
 * structure and indexes and upgrades the journals. SetView and ClearView keep filter state,
 * viewSql turns it into SQL, and the cursor methods use edgeRow and stepFrom to set m_currentId,
 * which every field read and write acts on. Writes go through beginWrite and commit, which join an
 * open row update or become savepoints inside a batch. Prepared statements are cached by their SQL
 * text and are dropped whenever the connection closes or the table may be rebuilt.
 */
#include "store/recordtable.h"

#include "common/errors.h"
#include "schema/schemasource.h"
#include "xml/textutils.h"
#include "xml/xmlnode.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace qv {

namespace {

// Gives each instance its own connection name, so two instances in one process never share a Qt
// connection; the atomic add keeps numbers distinct even when instances are built on different
// threads.
QAtomicInteger<quint64> g_connectionCounter;

// The one table all the SQL here works on; some statements below spell its name literally, so a
// rename must change both.
const QString kTable = QStringLiteral("qrtdb");

// Turns the last SQL error of the query into an exception through raise; being noreturn, callers
// need no code after it.
[[noreturn]] void raiseSql(const QSqlQuery& q) {
    raise(q.lastError().text());
}

void prepareOrThrow(QSqlQuery& q, const QString& sql) {
    if (!q.prepare(sql)) raiseSql(q);
}

void execOrThrow(QSqlQuery& q) {
    if (!q.exec()) raiseSql(q);
}

// Width of a designed Char field, and 0 for any other kind or for a name that is not a designed
// field. For example "RECORD_STATE" gives 6, while "XML_DATA" and an expression such as
// "length(TEXT_DOCUMENT)" give 0, so such values are never cut.
int fieldWidth(const QString& name) {
    for (const TableFieldDef& f : TDataModule1::designedFields())
        if (f.name == name) return f.kind == TableFieldKind::Char ? f.width : 0;
    return 0;
}

// Text fields are copies of XML values: a longer value is cut to the field's width.
QVariant fitField(const QString& name, const QVariant& value) {
    // The width is looked up on every call by a linear scan of the design; non-text values such as
    // bools, ints and byte arrays pass through unchanged.
    const int width = fieldWidth(name);
    if (value.typeId() == QMetaType::QString) {
        const QString s = value.toString();
        if (s.isNull()) return QVariant(QStringLiteral("")); // a null text would be an SQL NULL
        // Example: RECORD_STATE has width 6, so "ABCDEFGH" is stored as "ABCDEF"; a field with
        // width 0 keeps text of any length.
        if (width > 0 && s.size() > width) return s.left(width);
    }
    return value;
}

// Char fields are NOT NULL with a default of empty text, and Logical and ShortInt fields are NOT
// NULL with a default of 0, so columns an insert leaves out read back as '' or 0 rather than NULL.
// AUTOINCREMENT makes SQLite keep the highest ID in sqlite_sequence, so IDs of deleted rows are
// never handed out again.
QString columnClause(const TableFieldDef& f) {
    switch (f.kind) {
    case TableFieldKind::AutoInc:
        return f.name + QStringLiteral(" INTEGER PRIMARY KEY AUTOINCREMENT");
    case TableFieldKind::Char:
        return f.name + u' ' + f.typeText() + QStringLiteral(" NOT NULL DEFAULT ''");
    case TableFieldKind::Memo:
        return f.name + QStringLiteral(" BLOB");
    case TableFieldKind::Logical:
        return f.name + QStringLiteral(" BOOLEAN NOT NULL DEFAULT 0");
    case TableFieldKind::ShortInt:
        return f.name + QStringLiteral(" SMALLINT NOT NULL DEFAULT 0");
    }
    // A kind not handled above gets a column with no declared type.
    return f.name;
}

QString normalisedType(QString t) {
    t.remove(u' ');
    return t.toUpper();
}

// IF NOT EXISTS makes the statement do nothing when an index of that name already exists. Example:
// AdsTable1Index7 gives "CREATE INDEX IF NOT EXISTS AdsTable1Index7 ON qrtdb (CONTAINER_TYPE,
// RECORD_STATE, ID)".
QString createIndexSql(const TableIndexDef& ix) {
    return QStringLiteral("CREATE %1INDEX IF NOT EXISTS %2 ON %3 (%4)")
        .arg(ix.unique ? QStringLiteral("UNIQUE ") : QString(), ix.name, kTable, ix.fields.join(u", "));
}

// Columns follow the design order, which structureNeedsUpgrade checks position by position. The
// name is a parameter so restructure can build qrtdb_upgrade with the same definition.
QString createTableSql(const QString& name) {
    QStringList cols;
    for (const TableFieldDef& f : TDataModule1::designedFields())
        cols << columnClause(f);
    return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (%2)").arg(name, cols.join(u", "));
}

// Tries the exact path first. When that gives empty text it falls back to a node that FindDeep
// finds by the bare element name, so a name element placed elsewhere in the document is still
// read.
QString readNamePart(const TXMLNode& doc, const QString& basePath, const QString& name) {
    QString v = doc.GetPathText(QString(basePath + name));
    if (v.isEmpty()) {
        if (const TXMLNode* n = doc.FindDeep(name, u"", u"")) v = n->GetText();
    }
    return v;
}

// CreateTime as day.month.year (hours:minutes:seconds); nullopt when it cannot be read.
std::optional<QString> creationTime(const TXMLNode& doc, bool& empty) {
    // The out flag tells the caller whether the element was absent or empty, as opposed to present
    // but unreadable; both give nullopt. Callers use it to choose between no description at all
    // and the heading without a time.
    const QString raw = doc.GetPathText(u"RecordInfo/CreateTime");
    empty = raw.isEmpty();
    if (empty) return std::nullopt;
    try {
        const QDateTime t = text::parseDateTime(raw, u"yyyy-mm-ddThh:nn:ss");
        if (!t.isValid()) return std::nullopt;
        return t.toString(QStringLiteral("dd.MM.yyyy (HH:mm:ss)"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Example: "xyz" gives " X." with its leading space, so appending it to a surname yields "Surname
// X.". Callers pass only non-empty parts.
QString capitalInitial(const QString& part) {
    return QStringLiteral(" ") + part.left(1).toUpper() + QStringLiteral(".");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Design

QString TableFieldDef::typeText() const {
    switch (kind) {
    case TableFieldKind::AutoInc:
        return QStringLiteral("INTEGER");
    case TableFieldKind::Char:
        return QStringLiteral("CHAR(%1)").arg(width);
    case TableFieldKind::Memo:
        return QStringLiteral("BLOB");
    case TableFieldKind::Logical:
        return QStringLiteral("BOOLEAN");
    case TableFieldKind::ShortInt:
        return QStringLiteral("SMALLINT");
    }
    return {};
}

const QList<TableFieldDef>& TDataModule1::designedFields() {
    using K = TableFieldKind;
    // The list order is the column order of new tables and the order structureNeedsUpgrade
    // compares against, so reordering, renaming or resizing an entry makes the next Load rebuild
    // the table. The static list is built once, on first use.
    static const QList<TableFieldDef> fields = {
        {QStringLiteral("ID"), K::AutoInc, 0},
        {QStringLiteral("OPERATOR_GUID"), K::Char, 38},
        {QStringLiteral("SUBJECT_NAME"), K::Char, 80},
        {QStringLiteral("SUBJECT_FULLNAME"), K::Char, 100},
        {QStringLiteral("SUBJECT_TYPE"), K::Char, 18},
        {QStringLiteral("RECORD_STATE"), K::Char, 6},
        {QStringLiteral("RECORD_SERVER_NUMBER"), K::Char, 38},
        {QStringLiteral("RECORD_INTERNAL_NUMBER"), K::Char, 80},
        {QStringLiteral("PAYCONTRACT_DATE"), K::Char, 19},
        {QStringLiteral("SCHEMA_ROOT"), K::Char, 30},
        {QStringLiteral("SCHEMA_VERSION"), K::Char, 20},
        {QStringLiteral("SCHEMA_NAME"), K::Char, 30},
        {QStringLiteral("XML_DATA"), K::Memo, 0},
        {QStringLiteral("XML_HASH"), K::Char, 30},
        {QStringLiteral("TEXT_DOCUMENT"), K::Memo, 0},
        {QStringLiteral("DOCUMENT_SENT"), K::Logical, 0},
        {QStringLiteral("DOCUMENT_RECEIVED"), K::Logical, 0},
        {QStringLiteral("QRT_TICKET_RECEIVED"), K::Logical, 0},
        {QStringLiteral("QRT_TICKET"), K::Memo, 0},
        {QStringLiteral("DB_MARKER"), K::Char, 60},
        {QStringLiteral("RECORD_SLOT_ID"), K::Char, 38},
        {QStringLiteral("CONTAINER_TYPE"), K::Char, 7},
        {QStringLiteral("RECORD_DESCRIPTION"), K::Char, 80},
        {QStringLiteral("RECORD_ERROR"), K::ShortInt, 0},
    };
    return fields;
}

const QList<TableIndexDef>& TDataModule1::designedIndexes() {
    // Turns Latin-1 literals into a QStringList for the index definitions below.
    auto l = [](std::initializer_list<const char*> names) {
        QStringList r;
        for (const char* n : names)
            r << QString::fromLatin1(n);
        return r;
    };
    // The position in this list matters twice: checkIndexes compares real indexes with these by
    // position, and m_orderIndex is a 1-based position into this list (orderIndexName reads
    // at(m_orderIndex - 1)). Index1 is the unique ID index.
    static const QList<TableIndexDef> indexes = {
        {QStringLiteral("AdsTable1Index1"), l({"ID"}), true},
        {QStringLiteral("AdsTable1Index2"), l({"ID", "CONTAINER_TYPE", "RECORD_STATE"}), false},
        {QStringLiteral("AdsTable1Index3"), l({"RECORD_INTERNAL_NUMBER"}), false},
        {QStringLiteral("AdsTable1Index4"), l({"SUBJECT_TYPE", "SUBJECT_FULLNAME", "CONTAINER_TYPE"}), false},
        {QStringLiteral("AdsTable1Index5"), l({"SUBJECT_TYPE", "PAYCONTRACT_DATE", "ID", "CONTAINER_TYPE"}),
         false},
        {QStringLiteral("AdsTable1Index6"), l({"RECORD_STATE", "RECORD_SLOT_ID", "ID", "CONTAINER_TYPE"}),
         false},
        // Counting a category reads only this index (container, state, ID); without it every count
        // walks the whole table.
        {QStringLiteral("AdsTable1Index7"), l({"CONTAINER_TYPE", "RECORD_STATE", "ID"}), false},
    };
    return indexes;
}

// Gives a filter text such as RECORD_STATE = '<state text>'. It only goes into m_filterText, which
// is used to tell whether the view changed; queries bind the values through viewSql instead.
QString TDataModule1::stateFilterText(RecordState state) {
    return QStringLiteral("RECORD_STATE = '") + vocabulary::text(state) + u'\'';
}

QString TDataModule1::containerFilterText(ContainerType container) {
    return QStringLiteral("CONTAINER_TYPE = '") + vocabulary::text(container) + u'\'';
}

// ---------------------------------------------------------------------------------------------
// Derived fields

DerivedRecordFields TDataModule1::deriveFields(const TXMLNode& doc) {
    // Every field starts empty, so a document without a recognised root or without RecordInfo
    // still yields a usable struct.
    DerivedRecordFields d;
    d.schemaName = doc.GetAttr(u"schema");
    d.schemaVersion = doc.GetAttr(u"version");
    // The root comes from the document element's name; an unknown root skips the whole naming
    // block, and subject names stay empty.
    const std::optional<SchemaRoot> root = vocabulary::schemaRootFromText(doc.Name());
    const QString siid = doc.GetPathText(u"RecordInfo/@SubjectInnerId");
    // Stays true for roots that never read CreateTime; only the config and InfoMessage branches
    // update it.
    bool timeEmpty = true;
    if (root) {
        switch (*root) {
        case SchemaRoot::NPRecord:
        case SchemaRoot::NPCreditHistoryRecord:
        case SchemaRoot::NPCHRecordQuery:
        // Short name is the surname followed by initials, and the full name is all parts joined by
        // spaces. Example: surname "Abc", name "def", patronymic "ghi" give "Abc D. G." and "Abc
        // def ghi"; with only a surname both are "Abc".
        case SchemaRoot::NPCHInfoRecordQuery: {
            const QString base = QStringLiteral("VisualPart/NPRegInfo/NPNamesInfo/");
            const QString sur = readNamePart(doc, base, QStringLiteral("SurName"));
            const QString name = readNamePart(doc, base, QStringLiteral("Name"));
            const QString pat = readNamePart(doc, base, QStringLiteral("Patronimic"));
            d.subjectName = sur;
            d.subjectFullName = sur;
            if (!name.isEmpty()) {
                d.subjectName += capitalInitial(name);
                d.subjectFullName += u' ' + name;
            }
            if (!pat.isEmpty()) {
                d.subjectName += capitalInitial(pat);
                d.subjectFullName += u' ' + pat;
            }
            break;
        }
        case SchemaRoot::JPRecord:
        case SchemaRoot::JPCreditHistoryRecord:
        case SchemaRoot::JPCHRecordQuery: {
            const QString base = QStringLiteral("VisualPart/JPRegInfo/JPNamesInfo/");
            const QString full = readNamePart(doc, base, QStringLiteral("FullName"));
            const QString shortName = readNamePart(doc, base, QStringLiteral("ShortName"));
            // The short name prefers FullName and falls back to Name. The full name adds the short
            // form in brackets: FullName "X" and ShortName "Y" give "X (Y)".
            d.subjectName = full.isEmpty() ? readNamePart(doc, base, QStringLiteral("Name")) : full;
            d.subjectFullName = full;
            if (!shortName.isEmpty()) d.subjectFullName += QStringLiteral(" (") + shortName + u')';
            break;
        }
        case SchemaRoot::ClientCfgRecord: {
            d.subjectName = QStringLiteral("Конфигурация Банка");
            const auto t = creationTime(doc, timeEmpty);
            const QString head = QStringLiteral("Конфигурация Источника Кредитной Истории");
            // Three outcomes: CreateTime absent or empty gives an empty full name; present but
            // unreadable gives the heading alone; readable gives the heading, " от " and the
            // formatted time.
            d.subjectFullName = timeEmpty ? QString() : t ? head + QStringLiteral(" от ") + *t : head;
            break;
        }
        case SchemaRoot::QrtCfgRecord: {
            d.subjectName = QStringLiteral("Конфигурация БКИ");
            const auto t = creationTime(doc, timeEmpty);
            const QString head = QStringLiteral("Конфигурация БКИ");
            d.subjectFullName = timeEmpty ? QString() : t ? head + QStringLiteral(" от ") + *t : head;
            break;
        }
        case SchemaRoot::InfoMessage: {
            const QString topic =
                readNamePart(doc, QStringLiteral("VisualPart/"), QStringLiteral("MessageTopic"));
            d.subjectName = topic;
            d.subjectFullName = topic;
            // The line break and bracketed time are added only when the time can be read; an
            // absent or unreadable time leaves just the topic.
            if (const auto t = creationTime(doc, timeEmpty))
                d.subjectFullName += QStringLiteral("\r\n(от ") + *t + u')';
            break;
        }
        }
        // Person records are every recognised root except the two configuration roots and
        // InfoMessage; only these fall back to the inner identifier.
        const bool person = *root != SchemaRoot::ClientCfgRecord && *root != SchemaRoot::QrtCfgRecord &&
                            *root != SchemaRoot::InfoMessage;
        if (person) {
            // Without an inner identifier the SIID form names nothing: the record stays without a name, so
            // that saving an unnamed record is refused.
            if (d.subjectName.isEmpty() && !siid.isEmpty()) d.subjectName = QStringLiteral("SIID: ") + siid;
            if (d.subjectFullName.isEmpty() && !siid.isEmpty())
                d.subjectFullName = QStringLiteral("SIID: ") + siid;
        }
    }
    // Only a direct child named RecordInfo counts. hasRecordInfo tells SaveXml whether to write
    // the fields below at all, so a document without it leaves those stored fields untouched.
    if (const TXMLNode* info = doc.Children().FindChild(u"RecordInfo")) {
        d.hasRecordInfo = true;
        auto element = [info](QStringView name) {
            const TXMLNode* n = info->Children().FindChild(name);
            // A missing element yields empty text, which is then written as an empty value.
            return n ? n->GetText() : QString();
        };
        d.operatorGuid = element(u"OperatorGUID");
        d.internalNumber = info->GetAttr(u"RecordInnerId");
        d.state = info->GetAttr(u"RecordState");
        // A document with no RecordState attribute is stored as a Draft.
        if (d.state.isEmpty()) d.state = vocabulary::text(RecordState::Draft);
        d.hash = info->GetAttr(u"RecordHashCode");
        d.serverNumber = element(u"ServerNumber");
        d.slotId = element(u"SlotId");
        d.dbMarker = info->GetAttr(u"DatabaseMarker");
        // LastEditTime is stored in the PAYCONTRACT_DATE column by SaveXml, and lastChange() reads
        // it back from there.
        d.lastEdit = element(u"LastEditTime");
    }
    return d;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TDataModule1::TDataModule1(IMessageSink* sink, ISchemaSource* schemas)
    : m_sink(sink), m_schemas(schemas),
      m_connectionName(QStringLiteral("qv_store_%1").arg(g_connectionCounter.fetchAndAddRelaxed(1))) {}

// Close can throw, and a destructor must not, so it runs through bestEffort.
TDataModule1::~TDataModule1() {
    bestEffort([&] { Close(); });
}

// Strips trailing slashes and backslashes but keeps a one-character path, so "/" stays "/".
// Nothing is opened here; the folder is used on the next openConnection.
void TDataModule1::Configure(const QString& dataFolder, bool packOnExit) {
    QString folder = dataFolder;
    while (folder.size() > 1 && (folder.endsWith(u'\\') || folder.endsWith(u'/')))
        folder.chop(1);
    m_dataFolder = folder;
    m_packOnExit = packOnExit;
}

// Backslashes are turned into slashes before joining, so a folder given with either separator
// yields the same path.
QString TDataModule1::tablePath() const {
    return QDir(QDir::fromNativeSeparators(QString(m_dataFolder).replace(u'\\', u'/')))
        .filePath(tableFileName());
}

// The false argument looks the connection up without opening it; with no connection of that name
// the handle is invalid.
QSqlDatabase TDataModule1::database() const {
    return QSqlDatabase::database(m_connectionName, false);
}

// Load sets m_open only after its checks pass, so every table operation that calls this is refused
// on a table that was never loaded or that failed its checks.
void TDataModule1::ensureOpen() const {
    if (!m_open) raise(QStringLiteral("Локальная таблица записей не открыта"));
}

// A current ID of -1 or 0 means no current row, and field reads and writes are then refused.
void TDataModule1::ensureCurrent() const {
    ensureOpen();
    if (m_currentId <= 0) raise(QStringLiteral("Нет текущей записи в локальной таблице"));
}

// Any earlier connection is closed first, which also resets the cursor, view transactions and
// statement cache.
void TDataModule1::openConnection() {
    closeConnection();
    const QString folder = QString(m_dataFolder).replace(u'\\', u'/');
    // The folder is checked before adding the connection, so a missing folder gives this message
    // rather than an SQLite error about the file.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        raise(QStringLiteral("Не найдена папка данных: ") + m_dataFolder);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        db.setDatabaseName(tablePath());
        // Another process holding a lock makes statements wait up to m_busyTimeoutMs before
        // failing as busy.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(m_busyTimeoutMs));
        if (!db.open()) {
            const QString message = db.lastError().text();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connectionName);
            raise(message);
        }
    }
    m_connected = true;
}

// The flags are reset before the connected check, so even without a connection the object ends
// with no open table, no current row and no transaction. Cached statements are dropped before the
// connection is removed, because they hold it.
void TDataModule1::closeConnection() {
    m_open = false;
    m_currentId = -1;
    m_rowUpdate = false; // the ROLLBACK below drops what they held
    m_appendedOver.reset();
    m_batch = false;
    m_statements.clear();
    if (!m_connected) return;
    {
        QSqlDatabase db = database();
        if (db.isOpen()) {
            // Ends any open transaction or savepoint; its result is ignored because there may be
            // none.
            QSqlQuery(QStringLiteral("ROLLBACK"), db);
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(m_connectionName);
    m_connected = false;
}

void TDataModule1::exec(const QString& sql) {
    QSqlQuery q(database());
    if (!q.exec(sql)) raiseSql(q);
}

// The cache is keyed by the exact SQL text, so a different filter or ordering makes a new entry,
// while repeated cursor steps reuse the prepared query. A failed prepare throws and caches
// nothing. The returned reference stays valid until m_statements is cleared.
QSqlQuery& TDataModule1::statement(const QString& sql) {
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
        auto q = std::make_unique<QSqlQuery>(database());
        if (!q->prepare(sql)) raiseSql(*q);
        it = m_statements.emplace(sql, std::move(q)).first;
    }
    return *it->second;
}

// Inside a row update the caller's transaction holds every write; it commits or rolls back once.
// Inside a batch a write is a savepoint of the batch's transaction, so that its failure drops only
// its own changes.
void TDataModule1::beginWrite() {
    // Outside a row update and outside a batch, BEGIN IMMEDIATE takes the write lock at the start,
    // so the row that writeFields reads cannot be changed by another process before it is updated.
    if (m_rowUpdate) return;
    exec(m_batch ? QStringLiteral("SAVEPOINT qv_write") : QStringLiteral("BEGIN IMMEDIATE"));
}
// Used for structure changes, so no other connection can read or write the table while it is
// rebuilt or re-indexed.
void TDataModule1::beginExclusive() {
    exec(QStringLiteral("BEGIN EXCLUSIVE"));
}
// Must pair with beginWrite in the same state: in a row update both do nothing, in a batch this
// releases the qv_write savepoint, and otherwise it commits.
void TDataModule1::commit() {
    if (m_rowUpdate) return;
    exec(m_batch ? QStringLiteral("RELEASE qv_write") : QStringLiteral("COMMIT"));
}

// Results are ignored so it can run inside catch handlers without throwing again. RELEASE follows
// ROLLBACK TO because ROLLBACK TO leaves the savepoint on the stack.
void TDataModule1::rollbackQuietly() {
    if (m_rowUpdate) return;
    QSqlQuery q(database());
    if (m_batch) {
        q.exec(QStringLiteral("ROLLBACK TO qv_write"));
        q.exec(QStringLiteral("RELEASE qv_write"));
    } else {
        q.exec(QStringLiteral("ROLLBACK"));
    }
}

// Needs a current row, and only one row update can be open. Inside a batch it becomes savepoint
// qv_row. Until Commit or Rollback, beginWrite and commit do nothing, so every field write joins
// this transaction.
bool TDataModule1::BeginRowUpdate() {
    return quietly(false, [&] {
        ensureCurrent();
        if (m_rowUpdate) raise(QStringLiteral("Изменение записи уже начато"));
        exec(m_batch ? QStringLiteral("SAVEPOINT qv_row") : QStringLiteral("BEGIN IMMEDIATE"));
        m_rowUpdate = true;
        return true;
    });
}

// Returns true when no row update is open. A failed commit rolls back before rethrowing, so the
// flag never stays set on a transaction that is gone. Clearing m_appendedOver keeps the appended
// row current.
bool TDataModule1::CommitRowUpdate() {
    return quietly(false, [&] {
        if (!m_rowUpdate) return true;
        try {
            exec(m_batch ? QStringLiteral("RELEASE qv_row") : QStringLiteral("COMMIT"));
        } catch (...) {
            RollbackRowUpdate();
            throw;
        }
        m_rowUpdate = false;
        m_appendedOver.reset();
        return true;
    });
}

// The flag is cleared before the SQL, so a failing rollback still leaves no row update. For a row
// update opened by BeginAppend, the cursor goes back to the row that was current before, since the
// inserted row is gone.
void TDataModule1::RollbackRowUpdate() {
    if (!m_rowUpdate) return;
    m_rowUpdate = false;
    if (m_appendedOver) m_currentId = *std::exchange(m_appendedOver, std::nullopt);
    QSqlQuery q(database());
    if (m_batch) {
        q.exec(QStringLiteral("ROLLBACK TO qv_row"));
        q.exec(QStringLiteral("RELEASE qv_row"));
    } else {
        q.exec(QStringLiteral("ROLLBACK"));
    }
}

// Opens a row update whose first step is the insert. The new row becomes current, and the caller's
// later writes and CommitRowUpdate or RollbackRowUpdate finish it. The ID current before is kept,
// so a rollback can restore it.
bool TDataModule1::BeginAppend(const NewRow& row) {
    return quietly(false, [&] {
        ensureOpen();
        if (m_rowUpdate) raise(QStringLiteral("Изменение записи уже начато"));
        const qint64 before = m_currentId;
        exec(m_batch ? QStringLiteral("SAVEPOINT qv_row") : QStringLiteral("BEGIN IMMEDIATE"));
        m_rowUpdate = true;
        m_appendedOver = before;
        try {
            insertRow(row);
        } catch (...) {
            RollbackRowUpdate();
            throw;
        }
        return true;
    });
}

// One BEGIN IMMEDIATE for the whole batch; later writes and row updates become savepoints inside
// it until CommitBatch or RollbackBatch.
bool TDataModule1::BeginBatch() {
    return quietly(false, [&] {
        ensureOpen();
        if (m_batch || m_rowUpdate) raise(QStringLiteral("Изменение записей уже начато"));
        exec(QStringLiteral("BEGIN IMMEDIATE"));
        m_batch = true;
        return true;
    });
}

// Returns true when no batch is open, and refuses while a row update inside the batch is still
// open. A failed commit rolls the whole batch back before rethrowing.
bool TDataModule1::CommitBatch() {
    return quietly(false, [&] {
        if (!m_batch) return true;
        if (m_rowUpdate) raise(QStringLiteral("Изменение записи не закончено"));
        try {
            exec(QStringLiteral("COMMIT"));
        } catch (...) {
            RollbackBatch();
            throw;
        }
        m_batch = false;
        return true;
    });
}

// Drops every write of the batch, including an unfinished row update, with one ROLLBACK.
void TDataModule1::RollbackBatch() {
    if (!m_batch) return;
    m_batch = false;
    m_rowUpdate = false;
    QSqlQuery q(database());
    q.exec(QStringLiteral("ROLLBACK"));
}

// Opens only the connection: the table is not checked and not marked open, so the cursor and field
// operations still refuse until Load.
bool TDataModule1::Connect() {
    return quietly(false, [&] {
        openConnection();
        ClearView();
        return true;
    });
}

// Looks only for a table of that exact name in sqlite_master.
bool TDataModule1::tableExists(const QString& name) {
    QSqlQuery q(database());
    prepareOrThrow(q, QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
    q.addBindValue(name);
    execOrThrow(q);
    return q.next();
}

// The table and all designed indexes are created in one exclusive transaction. IF NOT EXISTS lets
// a second copy of the program that also found no table do the same without error.
void TDataModule1::createTable() {
    beginExclusive();
    try {
        exec(createTableSql(kTable));
        for (const TableIndexDef& ix : designedIndexes())
            exec(createIndexSql(ix));
        commit();
    } catch (...) {
        rollbackQuietly();
        throw;
    }
}

QList<TDataModule1::RealField> TDataModule1::realFields() {
    QSqlQuery q(database());
    // Reading the catalogue first makes the connection notice a structure another copy changed since.
    if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))) raiseSql(q);
    q.finish();
    if (!q.exec(QStringLiteral("PRAGMA table_info(qrtdb)"))) raiseSql(q);
    QList<RealField> real;
    while (q.next())
        real.push_back(
            {q.value(1).toString(), normalisedType(q.value(2).toString()), q.value(5).toInt() != 0});
    return real;
}

// Example: a table whose SUBJECT_NAME is CHAR(60) gives "CHAR(60)" against the designed "CHAR(80)"
// and needs an upgrade; an extra or missing column changes the count. Names compare without case,
// while types are already normalised.
bool TDataModule1::structureNeedsUpgrade() {
    const QList<RealField> real = realFields();
    const QList<TableFieldDef>& design = designedFields();
    if (real.size() != design.size()) return true;
    for (qsizetype i = 0; i < design.size(); ++i) {
        const TableFieldDef& f = design[i];
        if (real[i].name.compare(f.name, Qt::CaseInsensitive) != 0 || real[i].type != f.typeText() ||
            (f.kind == TableFieldKind::AutoInc) != real[i].pk)
            return true;
    }
    return false;
}

// Returns false when, under the exclusive lock, the structure turns out to match already, and true
// after a rebuild. Any failure rolls back, leaving the old table.
bool TDataModule1::restructure() {
    beginExclusive();
    try {
        // The structure is read again under the lock: another copy may have upgraded the table since it
        // was first looked at, and what it wrote into the new fields must stay.
        if (!structureNeedsUpgrade()) {
            commit();
            return false;
        }
        const QList<RealField> real = realFields();
        // Each designed field takes the real field of its name, wherever it stands (converted when its
        // type changed); real fields the design does not know are dropped, designed fields the table
        // lacks start empty.
        QStringList targetCols, sourceExprs;
        for (const TableFieldDef& f : designedFields()) {
            const auto it = std::find_if(real.begin(), real.end(), [&](const RealField& r) {
                return r.name.compare(f.name, Qt::CaseInsensitive) == 0;
            });
            if (it == real.end()) continue;
            // Real names are read from the file, so the name is quoted as an identifier with inner
            // double quotes doubled.
            const QString src = u'"' + QString(it->name).replace(u'"', QStringLiteral("\"\"")) + u'"';
            QString expr;
            switch (f.kind) {
            case TableFieldKind::AutoInc:
            case TableFieldKind::Memo:
                expr = src;
                break;
            case TableFieldKind::Char:
                // Example: a real SUBJECT_NAME of CHAR(100) copied into the designed CHAR(80) is
                // cut to 80 characters, and NULL becomes ''. Logical and ShortInt turn NULL into
                // 0, matching the NOT NULL columns.
                expr = QStringLiteral("COALESCE(substr(%1, 1, %2), '')").arg(src).arg(f.width);
                break;
            case TableFieldKind::Logical:
            case TableFieldKind::ShortInt:
                expr = QStringLiteral("COALESCE(%1, 0)").arg(src);
                break;
            }
            targetCols << f.name;
            sourceExprs << expr;
        }
        // The sequence is read before qrtdb is dropped, because SQLite removes a dropped table's
        // row from sqlite_sequence; when the query fails or finds no row, 0 is kept.
        qint64 sequence = 0;
        {
            QSqlQuery q(database());
            if (q.exec(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = 'qrtdb'")) && q.next())
                sequence = q.value(0).toLongLong();
        }
        exec(QStringLiteral("DROP TABLE IF EXISTS qrtdb_upgrade"));
        exec(createTableSql(QStringLiteral("qrtdb_upgrade")));
        // With no field in common, the new table starts empty.
        if (!targetCols.isEmpty())
            exec(QStringLiteral("INSERT INTO qrtdb_upgrade (%1) SELECT %2 FROM qrtdb")
                     .arg(targetCols.join(u", "), sourceExprs.join(u", ")));
        exec(QStringLiteral("DROP TABLE qrtdb"));
        exec(QStringLiteral("ALTER TABLE qrtdb_upgrade RENAME TO qrtdb"));
        // Identities are never given twice, also across an upgrade.
        exec(QStringLiteral("UPDATE sqlite_sequence SET seq = max(seq, %1) WHERE name = 'qrtdb'")
                 .arg(sequence));
        // Rows copied from a table that had no CONTAINER_TYPE column are given the 'records'
        // container.
        exec(QStringLiteral("UPDATE qrtdb SET CONTAINER_TYPE = 'records' WHERE CONTAINER_TYPE = ''"));
        commit();
        return true;
    } catch (...) {
        rollbackQuietly();
        throw;
    }
}

// Real indexes are read in creation order, with automatic indexes left out because their sql is
// NULL, and compared position by position with the design up to the shorter list. When one
// differs, or after an upgrade, all real indexes are dropped and all designed ones created;
// otherwise only the missing tail is created. Example: six real indexes matching the first six
// designed ones create only Index7.
void TDataModule1::checkIndexes(bool upgraded) {
    struct RealIndex {
        QString name;
        QStringList fields;
    };
    QList<RealIndex> real;
    {
        QSqlQuery q(database());
        if (!q.exec(
                QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'qrtdb' "
                               "AND sql IS NOT NULL ORDER BY rowid")))
            raiseSql(q);
        while (q.next())
            real.push_back({q.value(0).toString(), {}});
    }
    for (RealIndex& ix : real) {
        QSqlQuery q(database());
        if (!q.exec(QStringLiteral("PRAGMA index_info(\"%1\")")
                        .arg(QString(ix.name).replace(u'"', QStringLiteral("\"\"")))))
            raiseSql(q);
        while (q.next())
            ix.fields << q.value(2).toString().toUpper();
    }
    const QList<TableIndexDef>& design = designedIndexes();
    bool differs = upgraded;
    for (qsizetype k = 0; k < real.size() && k < design.size() && !differs; ++k) {
        QStringList want;
        for (const QString& f : design[k].fields)
            want << f.toUpper();
        if (want != real[k].fields) differs = true;
    }
    // With no real indexes there is nothing to drop, and the block below creates all of them.
    if (differs && !real.isEmpty()) {
        beginExclusive();
        try {
            for (const RealIndex& ix : real)
                exec(QStringLiteral("DROP INDEX \"%1\"")
                         .arg(QString(ix.name).replace(u'"', QStringLiteral("\"\""))));
            commit();
        } catch (...) {
            rollbackQuietly();
            throw;
        }
        real.clear();
    }
    // Real indexes beyond the design's count are kept.
    if (real.size() < design.size()) {
        beginExclusive();
        try {
            for (qsizetype k = real.size(); k < design.size(); ++k)
                exec(createIndexSql(design[k]));
            commit();
        } catch (...) {
            rollbackQuietly();
            throw;
        }
        if (m_sink)
            m_sink->AddMessage(QStringLiteral("Индексы локальной базы обновлены"), MessageKind::Notice);
    }
}

// Connects if needed and clears the statement cache, because restructure may drop and recreate
// qrtdb under any prepared statement.
bool TDataModule1::Load() {
    return quietly(false, [&] {
        if (!m_connected) openConnection();
        m_open = false;
        m_statements.clear(); // the table may be rebuilt below
        // A rollback journal and full syncs: a process killed at any moment leaves every row as it was
        // before or after the write. The journal file beside the table also works on shared folders.
        // The journal file is kept and its header zeroed at commit instead of deleting it: each commit
        // then overwrites blocks the file already has, with no file to create, allocate and unlink.
        // A zeroed journal is no hot journal, also to a copy of the program that deletes its journal.
        exec(QStringLiteral("PRAGMA journal_mode=PERSIST"));
        // Limits the kept journal to 4194304 bytes (4 MiB) after a transaction that grew it beyond
        // that.
        exec(QStringLiteral("PRAGMA journal_size_limit=4194304")); // what a large rebuild leaves is cut back
        exec(QStringLiteral("PRAGMA synchronous=FULL"));
        // Pages of 8192 bytes for a new file; a cache that holds the count index of a large table.
        exec(QStringLiteral("PRAGMA page_size=8192"));
        // A negative cache_size is counted in KiB, so -65536 asks for 64 MiB.
        exec(QStringLiteral("PRAGMA cache_size=-65536"));
        if (!tableExists(kTable)) createTable();
        // The table is marked open before the checks, and marked closed again if they throw.
        m_open = true;
        try {
            loadOpened();
        } catch (...) {
            // A table that failed its checks is not open for the operations of the program.
            m_open = false;
            m_currentId = -1;
            throw;
        }
        return true;
    });
}

// The order is: structure, then indexes (forced after a rebuild), then journals, then packing and
// a re-index. A failed rebuild closes the connection entirely and raises a fixed message instead
// of the SQL error.
void TDataModule1::loadOpened() {
    bool upgraded = false;
    if (structureNeedsUpgrade()) {
        try {
            upgraded = restructure();
        } catch (const std::exception&) {
            closeConnection();
            raise(QStringLiteral("Не удалось обновить структуру локальной базы данных"));
        }
    }
    if (upgraded && m_sink)
        m_sink->AddMessage(QStringLiteral("Структура локальной базы данных обновлена"), MessageKind::Notice);
    checkIndexes(upgraded);
    upgradeJournals();
    if (upgraded) {
        // Packing is an extra: another copy of the program holding the table makes it fail.
        if (m_packOnExit) bestEffort([&] { exec(QStringLiteral("VACUUM")); });
        beginExclusive();
        try {
            exec(QStringLiteral("REINDEX qrtdb"));
            commit();
        } catch (...) {
            rollbackQuietly();
            throw;
        }
    }
    ClearView();
}

// Packs only a table that was loaded, and only when asked. Cached statements are dropped first,
// because SQLite refuses VACUUM while statements are still pending. The busy timeout is cut to 200
// ms, so a lock held elsewhere delays closing only briefly.
void TDataModule1::Close() {
    if (m_connected && m_open && m_packOnExit) {
        // Another copy of the program may hold the table: then packing fails, which is fine.
        bestEffort([&] {
            m_statements.clear();
            exec(QStringLiteral("PRAGMA busy_timeout = 200"));
            exec(QStringLiteral("VACUUM"));
        });
    }
    closeConnection();
}

// ---------------------------------------------------------------------------------------------
// Views

struct TDataModule1::ViewSql {
    // Filled only for an active view; its ? marks take the values in binds in order.
    QString where; // empty: every row
    QVariantList binds;
    // Every ordering ends with ID, which makes the key unique; stepFrom relies on that.
    QStringList order; // ascending key of the ordering index
    // Forces SQLite to use this index through INDEXED BY; when empty, SQLite chooses the plan.
    QString indexedBy;
};

// The text filter is kept only to tell whether the view changed; the queries are built in viewSql
// from m_viewStates and m_viewContainer. The ordering is chosen on every call, even when the
// filter is unchanged. Any error is raised again with a prefix.
void TDataModule1::SetView(const QList<RecordState>& states, std::optional<ContainerType> container,
                           bool forceCreationOrder) {
    try {
        QStringList parts;
        for (RecordState s : states)
            parts << stateFilterText(s);
        QString filter = u'(' + parts.join(QStringLiteral(" or ")) + u')';
        if (container) filter += QStringLiteral(" and (") + containerFilterText(*container) + u')';
        // Only a view of exactly the Ready state, without forceCreationOrder, follows the sort
        // mode: mode 1 gives index 4 (type and full name), mode 2 gives index 5 (type and last
        // change), and any other mode gives index 2 (ordered by ID in viewSql).
        if (states.size() == 1 && states.front() == RecordState::Ready && !forceCreationOrder)
            m_orderIndex = m_sortMode == 1 ? 4 : m_sortMode == 2 ? 5 : 2;
        else
            m_orderIndex = 2;
        if (!m_filterActive || filter != m_filterText) {
            // The connection is required only when the filter actually changes.
            if (!m_connected) raise(QStringLiteral("Локальная таблица записей не открыта"));
            m_filterText = filter;
            m_viewStates = states;
            m_viewContainer = container;
            m_filterActive = true;
        }
    } catch (const std::exception& e) {
        raise(QStringLiteral("Ошибка установки фильтра таблицы: ") + QString::fromUtf8(e.what()));
    }
}

// Order index 1 walks by ID, and an inactive view has no WHERE clause, so every row is visible.
void TDataModule1::ClearView() {
    m_filterActive = false;
    m_filterText.clear();
    m_viewStates.clear();
    m_viewContainer.reset();
    m_orderIndex = 1;
}

// 1-based: m_orderIndex 6 names AdsTable1Index6.
QString TDataModule1::orderIndexName() const {
    return designedIndexes().at(m_orderIndex - 1).name;
}

// Choosing the same mode again flips the direction; a new mode starts ascending, except mode 0,
// which starts descending. Example: from mode 0, SetSortMode(1) gives true, and SetSortMode(1)
// again gives false. FetchInView reads this direction only for Ready views.
void TDataModule1::SetSortMode(int mode) {
    if (mode == m_sortMode) {
        m_direction = !m_direction;
        return;
    }
    m_sortMode = mode;
    m_direction = mode != 0;
}

// Example: states {A, B} with container C give "RECORD_STATE IN (?,?) AND CONTAINER_TYPE = ?" with
// binds [A, B, C]. An active view with no states gets the condition 0, so it shows no rows.
TDataModule1::ViewSql TDataModule1::viewSql() const {
    ViewSql v;
    if (m_filterActive) {
        QStringList conds;
        if (!m_viewStates.isEmpty()) {
            QStringList marks;
            for (RecordState s : m_viewStates) {
                marks << QStringLiteral("?");
                v.binds << vocabulary::text(s);
            }
            conds << QStringLiteral("RECORD_STATE IN (") + marks.join(u',') + u')';
        } else {
            conds << QStringLiteral("0");
        }
        if (m_viewContainer) {
            conds << QStringLiteral("CONTAINER_TYPE = ?");
            v.binds << vocabulary::text(*m_viewContainer);
        }
        v.where = conds.join(QStringLiteral(" AND "));
    }
    switch (m_orderIndex) {
    case 4:
        v.order = {QStringLiteral("SUBJECT_TYPE"), QStringLiteral("SUBJECT_FULLNAME"),
                   QStringLiteral("CONTAINER_TYPE"), QStringLiteral("ID")};
        v.indexedBy = QStringLiteral("AdsTable1Index4");
        break;
    case 5:
        v.order = {QStringLiteral("SUBJECT_TYPE"), QStringLiteral("PAYCONTRACT_DATE"), QStringLiteral("ID")};
        v.indexedBy = QStringLiteral("AdsTable1Index5");
        break;
    case 6:
        v.order = {QStringLiteral("RECORD_STATE"), QStringLiteral("RECORD_SLOT_ID"), QStringLiteral("ID")};
        break;
    // Order indexes 1, 2 and 7 all walk by ID alone. Index 6 above sets no INDEXED BY, so SQLite
    // picks the plan.
    default:
        v.order = {QStringLiteral("ID")};
        break;
    }
    return v;
}

namespace {

// Every column takes the same direction, so a descending order walks the whole key backwards.
// Example: {SUBJECT_TYPE, ID} with false gives "SUBJECT_TYPE ASC" replaced by "SUBJECT_TYPE DESC,
// ID DESC".
QString orderBy(const QStringList& cols, bool ascending) {
    QStringList parts;
    for (const QString& c : cols)
        parts << c + (ascending ? QStringLiteral(" ASC") : QStringLiteral(" DESC"));
    return parts.join(QStringLiteral(", "));
}

// INDEXED BY makes SQLite fail the statement rather than fall back to another plan when the index
// is missing.
QString fromClause(const QString& indexedBy) {
    return indexedBy.isEmpty() ? QStringLiteral("qrtdb") : QStringLiteral("qrtdb INDEXED BY ") + indexedBy;
}

} // namespace

namespace {

// Finishes a cached statement on every path, so that no read lock outlives the call.
struct Finish {
    // Holds a reference, so the Finish must not outlive the cached query it finishes.
    QSqlQuery& q;
    ~Finish() { q.finish(); }
};

// Binds by position from 0, so callers list values in the order of the ? marks, with the row ID
// before or after the filter values as their SQL puts them.
void bindAll(QSqlQuery& q, const QVariantList& values) {
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values[i]);
}

} // namespace

// With first true it gives the first row of the view, otherwise the last; offset skips that many
// rows from that end, and a negative offset counts as 0. Example: an ascending view with offset 3
// gives its fourth row. The SQL text depends only on the view's shape, so repeated calls reuse one
// cached statement.
std::optional<qint64> TDataModule1::edgeRow(bool first, int offset) {
    const ViewSql v = viewSql();
    QSqlQuery& q = statement(QStringLiteral("SELECT ID FROM %1%2 ORDER BY %3 LIMIT 1 OFFSET ?")
                                 .arg(fromClause(v.indexedBy),
                                      v.where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + v.where,
                                      orderBy(v.order, first)));
    Finish f{q};
    bindAll(q, QVariantList(v.binds) << qMax(0, offset));
    execOrThrow(q);
    std::optional<qint64> r;
    if (q.next()) r = q.value(0).toLongLong();
    return r;
}

// The next row after `fromId` along the ordering index (or the one before it): seeks by the key of
// that row, so a step costs the same at any depth of the view. Returns false when the row `fromId` is
// gone (or, with `inView`, is not in the view).
bool TDataModule1::stepFrom(qint64 fromId, bool forward, bool inView, std::optional<qint64>& next) {
    // The key of the starting row is read first; with inView, a row that has left the view makes
    // the call return false.
    next.reset();
    const ViewSql v = viewSql();
    const QString andWhere = v.where.isEmpty() ? QString() : QStringLiteral(" AND ") + v.where;
    QVariantList key;
    {
        QSqlQuery& q = statement(QStringLiteral("SELECT %1 FROM qrtdb WHERE ID = ?%2")
                                     .arg(v.order.join(u", "), inView ? andWhere : QString()));
        Finish f{q};
        // The ID bind comes first, matching "ID = ?" before the filter's marks.
        bindAll(q, QVariantList{fromId} << (inView ? v.binds : QVariantList()));
        execOrThrow(q);
        if (!q.next()) return false;
        for (int k = 0; k < v.order.size(); ++k)
            key << q.value(k);
    }
    const QString op = forward ? QStringLiteral(">") : QStringLiteral("<");
    const QString order = orderBy(v.order, forward);
    const QString from = fromClause(v.indexedBy);
    // Every seek also applies the view's filter, so the neighbour found is always in the view,
    // even when the starting row is not.
    auto seek = [&](const QString& cond, const QVariantList& values) {
        QSqlQuery& q = statement(QStringLiteral("SELECT ID FROM %1 WHERE %2%3 ORDER BY %4 LIMIT 1")
                                     .arg(from, cond, andWhere, order));
        Finish f{q};
        bindAll(q, QVariantList(values) << v.binds);
        execOrThrow(q);
        if (q.next()) next = q.value(0).toLongLong();
    };
    // The key ends with ID. First the rows that share the rest of the key (a seek on ID among them),
    // then the first row of the next key: two index seeks instead of a scan of equal keys.
    const qsizetype k = v.order.size();
    QStringList equal;
    for (qsizetype i = 0; i + 1 < k; ++i)
        equal << v.order[i] + QStringLiteral(" = ?");
    equal << QStringLiteral("ID ") + op + QStringLiteral(" ?");
    seek(equal.join(QStringLiteral(" AND ")), key);
    if (!next && k > 1) {
        QStringList marks;
        for (qsizetype i = 0; i + 1 < k; ++i)
            marks << QStringLiteral("?");
        // Two key columns use a plain comparison; more use an SQLite row-value comparison.
        const QString cond = k == 2 ? v.order[0] + u' ' + op + QStringLiteral(" ?")
                                    : u'(' + v.order.mid(0, k - 1).join(u", ") + QStringLiteral(") ") + op +
                                          QStringLiteral(" (") + marks.join(u", ") + u')';
        seek(cond, key.mid(0, k - 1));
    }
    return true;
}

// True when the row exists and passes the current view's filter; with no active view, any existing
// row passes.
bool TDataModule1::rowInView(qint64 id) {
    const ViewSql v = viewSql();
    QSqlQuery& q = statement(QStringLiteral("SELECT 1 FROM qrtdb WHERE ID = ?%1")
                                 .arg(v.where.isEmpty() ? QString() : QStringLiteral(" AND ") + v.where));
    Finish f{q};
    bindAll(q, QVariantList{id} << v.binds);
    execOrThrow(q);
    return q.next();
}

// ---------------------------------------------------------------------------------------------
// Cursor

QList<qint64> TDataModule1::idsInView(const QList<RecordState>& states,
                                      std::optional<ContainerType> container) {
    // Walks the view in ID order, then clears it, so any view set before is lost and the cursor is
    // left at the end. The loop stops when a move fails or passes the last row.
    QList<qint64> ids;
    SetView(states, container, true);
    for (bool more = MoveFirst(); more && !eof(); more = MoveNext())
        ids << currentId();
    ClearView();
    return ids;
}

// Reads the IDs directly in ID order, leaving the view and cursor untouched.
QList<qint64> TDataModule1::idsWithServerNumber(ContainerType container, const QString& number) {
    ensureOpen();
    QSqlQuery& q = statement(QStringLiteral(
        "SELECT ID FROM qrtdb WHERE CONTAINER_TYPE = ? AND RECORD_SERVER_NUMBER = ? ORDER BY ID"));
    Finish f{q};
    bindAll(q, QVariantList{vocabulary::text(container), number});
    execOrThrow(q);
    QList<qint64> ids;
    while (q.next())
        ids << q.value(0).toLongLong();
    return ids;
}

// Switches to ID order but keeps the filter, so a row outside the current view is not found. An ID
// of 0 or below fails without a query.
bool TDataModule1::LocateById(qint64 id) {
    return quietly(false, [&] {
        ensureOpen();
        beforeScroll();
        m_orderIndex = 1;
        // A locate that fails, also by an error, leaves no current row, so that no later write lands on
        // the row that was current before.
        m_currentId = -1;
        m_eof = m_bof = true;
        const bool found = id > 0 && rowInView(id);
        if (found) m_currentId = id;
        m_eof = m_bof = !found;
        return found;
    });
}

// A table not open counts 0, while a failure returns -1. The view is left set to these states as a
// side effect.
qint64 TDataModule1::CountInView(const QList<RecordState>& states, std::optional<ContainerType> container,
                                 bool forceCreationOrder) {
    return quietly<qint64>(-1, [&]() -> qint64 {
        if (!m_open) return 0;
        SetView(states, container, forceCreationOrder);
        const ViewSql v = viewSql();
        QSqlQuery& q =
            statement(QStringLiteral("SELECT COUNT(*) FROM qrtdb%1")
                          .arg(v.where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + v.where));
        Finish f{q};
        bindAll(q, v.binds);
        execOrThrow(q);
        return q.next() ? q.value(0).toLongLong() : 0;
    });
}

// With the previous row's ID the next row is one step away, which keeps sequential paging cheap.
// Otherwise the position is counted from the nearer end: with total 100, position 80 takes offset
// 19 from the other end, and position 10 takes offset 10 from the start.
bool TDataModule1::FetchInView(int position, qint64 previousId, ContainerType container, RecordState state,
                               FetchedRecord& out, qint64 total) {
    return quietly(false, [&] {
        ensureOpen();
        beforeScroll();
        SetView({state}, container, false);
        // Only Ready views follow the sort direction. Other states use order index 2, i.e. ID,
        // walked descending, so the newest row comes first.
        const bool ascending = state == RecordState::Ready && m_direction;
        std::optional<qint64> id;
        if (previousId <= 0 || !stepFrom(previousId, ascending, true, id)) {
            // A position at or past total is counted from the start, finds no row and ends at eof.
            if (position >= total / 2 && position < total)
                id = edgeRow(!ascending, static_cast<int>(total - 1 - position));
            else
                id = edgeRow(ascending, position);
        }
        if (!id) {
            m_eof = true;
            return false;
        }
        m_currentId = *id;
        m_eof = m_bof = false;
        QSqlQuery& q = statement(
            QStringLiteral("SELECT SUBJECT_TYPE, SUBJECT_NAME, SUBJECT_FULLNAME FROM qrtdb WHERE ID = ?"));
        Finish f{q};
        q.bindValue(0, *id);
        execOrThrow(q);
        // The row vanished after it was chosen; the cursor still points at its ID.
        if (!q.next()) return false;
        const RecordTemplate t =
            vocabulary::recordTemplateFromText(q.value(0).toString()).value_or(RecordTemplate::Natural);
        out.id = *id;
        out.templateIndex = static_cast<int>(t);
        out.name = q.value(1).toString();
        // A row that was appended but never saved has no name, and is shown with a fixed
        // placeholder.
        if (out.name.isEmpty()) out.name = QStringLiteral("(новая запись)");
        out.hint = vocabulary::hintHeading(t) + q.value(2).toString();
        return true;
    });
}

// An empty view still returns true, with no current row and both eof and bof set.
bool TDataModule1::MoveFirst() {
    return quietly(false, [&] {
        ensureOpen();
        beforeScroll();
        const auto id = edgeRow(true);
        m_currentId = id.value_or(-1);
        m_eof = m_bof = !id;
        return true;
    });
}

bool TDataModule1::MoveLast() {
    return quietly(false, [&] {
        ensureOpen();
        beforeScroll();
        const auto id = edgeRow(false);
        m_currentId = id.value_or(-1);
        m_eof = m_bof = !id;
        return true;
    });
}

bool TDataModule1::MoveNext() {
    return quietly(false, [&] {
        ensureOpen();
        beforeScroll();
        m_bof = false;
        // With no current row, a step forward starts at the first row of the view.
        if (m_currentId <= 0) return MoveFirst();
        std::optional<qint64> id;
        // Steps by the row's key without requiring it to be in the view, so a current row whose
        // state has just changed still finds its neighbour. A row that is gone yields no neighbour
        // and ends at eof.
        stepFrom(m_currentId, true, false, id);
        if (id)
            m_currentId = *id;
        else
            m_eof = true;
        return true;
    });
}

bool TDataModule1::MovePrior() {
    return quietly(false, [&] {
        ensureOpen();
        beforeScroll();
        m_eof = false;
        // With no current row, a step back starts at the last row of the view.
        if (m_currentId <= 0) return MoveLast();
        std::optional<qint64> id;
        stepFrom(m_currentId, false, false, id);
        if (id)
            m_currentId = *id;
        else
            m_bof = true;
        return true;
    });
}

// ---------------------------------------------------------------------------------------------
// Rows

namespace {

// Whether the stored value equals the one to be written (a null on either side counts as a change).
bool sameStored(const QVariant& stored, const QVariant& value) {
    // Integers compare as numbers whatever their width, so a stored 1 equals a written true. Types
    // not listed, such as doubles, always count as changed and are written.
    if (stored.isNull() || value.isNull()) return false;
    const int st = stored.typeId();
    switch (value.typeId()) {
    case QMetaType::QString:
        return st == QMetaType::QString && stored.toString() == value.toString();
    case QMetaType::QByteArray:
        return st == QMetaType::QByteArray && stored.toByteArray() == value.toByteArray();
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::LongLong:
        return (st == QMetaType::LongLong || st == QMetaType::Int) &&
               stored.toLongLong() == value.toLongLong();
    default:
        return false;
    }
}

} // namespace

// Only the fields whose value changes are written: a field named in an UPDATE rewrites its index
// entries even when the value stays, and a write that changes nothing commits nothing. The row is read
// inside the write transaction, so that another copy of the program cannot change it in between.
void TDataModule1::writeFields(const QStringList& names, const QVariantList& values) {
    // Names and values are parallel lists of equal length, and the names go into the SQL as
    // written, so they must be designed column names. Each value is cut by fitField before the
    // compare, so text longer than the field that matches the stored prefix is not written again.
    // Example: SetSent(true) on a row already sent sends no UPDATE.
    ensureCurrent();
    beginWrite();
    try {
        QStringList sets;
        QVariantList changed;
        {
            QSqlQuery& q =
                statement(QStringLiteral("SELECT %1 FROM qrtdb WHERE ID = ?").arg(names.join(u", ")));
            Finish f{q};
            q.bindValue(0, m_currentId);
            execOrThrow(q);
            if (!q.next()) raise(QStringLiteral("Запись не найдена в локальной таблице"));
            for (qsizetype k = 0; k < names.size(); ++k) {
                const QVariant value = fitField(names[k], values[k]);
                if (sameStored(q.value(static_cast<int>(k)), value)) continue;
                sets << names[k] + QStringLiteral(" = ?");
                changed << value;
            }
        }
        if (!sets.isEmpty()) {
            QSqlQuery& q =
                statement(QStringLiteral("UPDATE qrtdb SET %1 WHERE ID = ?").arg(sets.join(u", ")));
            Finish f{q};
            bindAll(q, changed << m_currentId);
            execOrThrow(q);
            // Any count other than one means the row vanished between the read and the update.
            if (q.numRowsAffected() != 1) raise(QStringLiteral("Запись не найдена в локальной таблице"));
        }
        // Runs even when nothing changed, to end the transaction or savepoint begun above.
        commit();
    } catch (...) {
        rollbackQuietly();
        throw;
    }
}

// A stand-alone insert: outside a row update it commits on its own.
bool TDataModule1::AppendRecord(RecordState state, RecordTemplate tmpl, bool clearViewFirst,
                                ContainerType container, const QString& schemaVersion,
                                const QString& schemaName, const QString& rootName) {
    return quietly(false, [&] {
        ensureOpen();
        return insertRow({state, tmpl, container, schemaVersion, schemaName, rootName, clearViewFirst});
    });
}

// Inside a row update the insert joins it; otherwise it commits on its own.
bool TDataModule1::insertRow(const NewRow& row) {
    // Fields not listed keep their column defaults ('' or 0); the three flags are written as false
    // explicitly. The insert uses a fresh, uncached query.
    if (row.clearViewFirst) ClearView();
    beforeScroll();
    const QStringList names = {QStringLiteral("RECORD_STATE"),      QStringLiteral("SUBJECT_TYPE"),
                               QStringLiteral("SCHEMA_ROOT"),       QStringLiteral("SCHEMA_VERSION"),
                               QStringLiteral("SCHEMA_NAME"),       QStringLiteral("DOCUMENT_SENT"),
                               QStringLiteral("DOCUMENT_RECEIVED"), QStringLiteral("QRT_TICKET_RECEIVED"),
                               QStringLiteral("CONTAINER_TYPE")};
    const QVariantList values = {vocabulary::text(row.state),
                                 vocabulary::text(row.tmpl),
                                 row.rootName,
                                 row.schemaVersion,
                                 row.schemaName,
                                 false,
                                 false,
                                 false,
                                 vocabulary::text(row.container)};
    QStringList marks;
    for (qsizetype k = 0; k < names.size(); ++k)
        marks << QStringLiteral("?");
    beginWrite();
    try {
        QSqlQuery q(database());
        prepareOrThrow(
            q,
            QStringLiteral("INSERT INTO qrtdb (%1) VALUES (%2)").arg(names.join(u", "), marks.join(u", ")));
        for (qsizetype k = 0; k < names.size(); ++k)
            q.addBindValue(fitField(names[k], values[k]));
        execOrThrow(q);
        // The new row's ID comes from SQLite's last insert ID and becomes the current row once the
        // commit succeeds.
        const qint64 id = q.lastInsertId().toLongLong();
        // The statement is finished before the commit, so it holds nothing open when the
        // transaction ends.
        q.finish();
        commit();
        // Inside a row update the commit above does nothing, so the new row is current at once,
        // and RollbackRowUpdate restores the old ID if needed.
        m_currentId = id;
        m_eof = m_bof = false;
    } catch (...) {
        rollbackQuietly();
        throw;
    }
    return true;
}

// Changes the template, schema and container of the current row and clears its three flags; state,
// names and stored documents stay as they are.
bool TDataModule1::ReinitRecord(RecordTemplate tmpl, const QString& rootName, ContainerType container,
                                const QString& schemaVersion, const QString& schemaName) {
    return quietly(false, [&] {
        writeFields({QStringLiteral("SUBJECT_TYPE"), QStringLiteral("SCHEMA_ROOT"),
                     QStringLiteral("SCHEMA_VERSION"), QStringLiteral("SCHEMA_NAME"),
                     QStringLiteral("DOCUMENT_SENT"), QStringLiteral("DOCUMENT_RECEIVED"),
                     QStringLiteral("QRT_TICKET_RECEIVED"), QStringLiteral("CONTAINER_TYPE")},
                    {vocabulary::text(tmpl), rootName, schemaVersion, schemaName, false, false, false,
                     vocabulary::text(container)});
        return true;
    });
}

// An ID of -2 deletes the current row and keeps the view. Any other ID clears the view first, so
// LocateById can find the row in the whole table. Errors are caught here and give false. The
// result tells whether a row was actually removed.
bool TDataModule1::DeleteRecord(qint64 id) {
    try {
        ensureOpen();
        if (id != -2) {
            ClearView();
            if (!LocateById(id)) return false;
        }
        ensureCurrent();
        const qint64 victim = m_currentId;
        // The cursor moves on to the next row of the view, or back when the last one goes.
        std::optional<qint64> next;
        // The neighbour is found before the delete, forward first and backward when the row was
        // the last one; afterwards the key is gone.
        stepFrom(victim, true, false, next);
        if (!next) stepFrom(victim, false, false, next);
        beginWrite();
        try {
            QSqlQuery q(database());
            prepareOrThrow(q, QStringLiteral("DELETE FROM qrtdb WHERE ID = ?"));
            q.addBindValue(victim);
            execOrThrow(q);
            const bool deleted = q.numRowsAffected() == 1;
            q.finish();
            // A send journal entry of the row would outlive it and be taken for another row's later.
            prepareOrThrow(q, QStringLiteral("DELETE FROM QV_SEND_JOURNAL WHERE ID = ?"));
            q.addBindValue(victim);
            execOrThrow(q);
            q.finish();
            commit();
            m_currentId = next.value_or(-1);
            m_eof = !next;
            return deleted;
        } catch (...) {
            rollbackQuietly();
            throw;
        }
    } catch (const std::exception&) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

QVariant TDataModule1::readField(const QString& name) {
    // The name goes into the SQL as written, so it can be an expression such as length(...). A
    // failure returns a null QVariant.
    return quietly(QVariant(), [&] {
        ensureCurrent();
        QSqlQuery& q = statement(QStringLiteral("SELECT %1 FROM qrtdb WHERE ID = ?").arg(name));
        Finish f{q};
        q.bindValue(0, m_currentId);
        execOrThrow(q);
        if (!q.next()) raise(QStringLiteral("Запись не найдена в локальной таблице"));
        return q.value(0);
    });
}

// A missing or NULL value gives an empty byte array.
QByteArray TDataModule1::readBlob(const QString& name) {
    return readField(name).toByteArray();
}

QString TDataModule1::subjectName() {
    return readText(QStringLiteral("SUBJECT_NAME"));
}
QString TDataModule1::subjectFullName() {
    return readText(QStringLiteral("SUBJECT_FULLNAME"));
}
QByteArray TDataModule1::xmlData() {
    return readBlob(QStringLiteral("XML_DATA"));
}
QString TDataModule1::schemaRoot() {
    return readText(QStringLiteral("SCHEMA_ROOT"));
}

QString TDataModule1::schemaName() {
    QString v = readText(QStringLiteral("SCHEMA_NAME"));
    // An empty stored name falls back to the schema source's default, when there is one.
    if (v.isEmpty() && m_schemas) v = m_schemas->DefaultSchemaName();
    return v;
}

QString TDataModule1::schemaVersion() {
    QString v = readText(QStringLiteral("SCHEMA_VERSION"));
    // An empty stored version falls back to the latest version of the default schema, not of the
    // row's own schema name.
    if (v.isEmpty() && m_schemas) v = m_schemas->LatestVersion(m_schemas->DefaultSchemaName());
    return v;
}

QByteArray TDataModule1::textDocument() {
    return readBlob(QStringLiteral("TEXT_DOCUMENT"));
}
bool TDataModule1::hasTextDocument() {
    // A document of one byte or less counts as none; a NULL column gives a NULL length, which
    // reads as 0.
    return readField(QStringLiteral("length(TEXT_DOCUMENT)")).toLongLong() > 1;
}
bool TDataModule1::documentSent() {
    return readField(QStringLiteral("DOCUMENT_SENT")).toBool();
}
bool TDataModule1::documentReceived() {
    return readField(QStringLiteral("DOCUMENT_RECEIVED")).toBool();
}
QString TDataModule1::serverNumber() {
    return readText(QStringLiteral("RECORD_SERVER_NUMBER"));
}

// Text that is not a known state reads as Draft, and an unknown template or container likewise
// falls back to the defaults below.
int TDataModule1::stateIndex() {
    return static_cast<int>(vocabulary::recordStateFromText(readText(QStringLiteral("RECORD_STATE")))
                                .value_or(RecordState::Draft));
}

int TDataModule1::templateIndex() {
    return static_cast<int>(vocabulary::recordTemplateFromText(readText(QStringLiteral("SUBJECT_TYPE")))
                                .value_or(RecordTemplate::Natural));
}

int TDataModule1::containerIndex() {
    return static_cast<int>(vocabulary::containerTypeFromText(readText(QStringLiteral("CONTAINER_TYPE")))
                                .value_or(ContainerType::Records));
}

bool TDataModule1::ticketReceived() {
    return readField(QStringLiteral("QRT_TICKET_RECEIVED")).toBool();
}
QByteArray TDataModule1::ticket() {
    return readBlob(QStringLiteral("QRT_TICKET"));
}
bool TDataModule1::hasTicket() {
    return readField(QStringLiteral("length(QRT_TICKET)")).toLongLong() > 1;
}
QString TDataModule1::databaseMarker() {
    return readText(QStringLiteral("DB_MARKER"));
}
// Filled by SaveXml from the document's LastEditTime.
QString TDataModule1::lastChange() {
    return readText(QStringLiteral("PAYCONTRACT_DATE"));
}
QString TDataModule1::internalNumber() {
    return readText(QStringLiteral("RECORD_INTERNAL_NUMBER"));
}
QString TDataModule1::slotId() {
    return readText(QStringLiteral("RECORD_SLOT_ID"));
}

// Zero or a negative code gives empty text, so only positive codes are shown.
QString TDataModule1::errorCodeText() {
    const int code = readField(QStringLiteral("RECORD_ERROR")).toInt();
    return code > 0 ? QString::number(code) : QString();
}

// ---------------------------------------------------------------------------------------------
// Writing

bool TDataModule1::SaveXml(const TXMLNode& document) {
    // Subject names are written only for a recognised root, so an unknown root keeps the stored
    // names. RecordInfo fields are written only when that element exists. XML_DATA is always
    // written. Everything goes through one writeFields call, so one transaction covers it all.
    return quietly(false, [&] {
        ensureCurrent();
        const DerivedRecordFields d = deriveFields(document);
        QStringList names = {QStringLiteral("SCHEMA_NAME"), QStringLiteral("SCHEMA_VERSION")};
        QVariantList values = {d.schemaName, d.schemaVersion};
        if (vocabulary::schemaRootFromText(document.Name())) {
            names << QStringLiteral("SUBJECT_NAME") << QStringLiteral("SUBJECT_FULLNAME");
            values << d.subjectName << d.subjectFullName;
        }
        if (d.hasRecordInfo) {
            names << QStringLiteral("OPERATOR_GUID") << QStringLiteral("RECORD_INTERNAL_NUMBER")
                  << QStringLiteral("RECORD_STATE") << QStringLiteral("XML_HASH")
                  << QStringLiteral("RECORD_SERVER_NUMBER") << QStringLiteral("RECORD_SLOT_ID")
                  << QStringLiteral("DB_MARKER") << QStringLiteral("PAYCONTRACT_DATE");
            values << d.operatorGuid << d.internalNumber << d.state << d.hash << d.serverNumber << d.slotId
                   << d.dbMarker << d.lastEdit;
        }
        names << QStringLiteral("XML_DATA");
        values << StoredDocumentBytes(document);
        writeFields(names, values);
        return true;
    });
}

bool TDataModule1::SetTextDocument(const QByteArray& bytes) {
    return quietly(false, [&] {
        // The bytes are cut at the first zero byte: "ab\0cd" is stored as "ab".
        const qsizetype zero = bytes.indexOf('\0');
        writeFields({QStringLiteral("TEXT_DOCUMENT")}, {zero >= 0 ? bytes.left(zero) : bytes});
        return true;
    });
}

bool TDataModule1::SetTicket(const QByteArray& bytes) {
    return quietly(false, [&] {
        const qsizetype zero = bytes.indexOf('\0');
        writeFields({QStringLiteral("QRT_TICKET")}, {zero >= 0 ? bytes.left(zero) : bytes});
        return true;
    });
}

bool TDataModule1::SetSent(bool flag) {
    return quietly(false, [&] {
        writeFields({QStringLiteral("DOCUMENT_SENT")}, {flag});
        return true;
    });
}

bool TDataModule1::SetReceived(bool flag) {
    return quietly(false, [&] {
        writeFields({QStringLiteral("DOCUMENT_RECEIVED")}, {flag});
        return true;
    });
}

bool TDataModule1::SetTicketReceived(bool flag) {
    return quietly(false, [&] {
        writeFields({QStringLiteral("QRT_TICKET_RECEIVED")}, {flag});
        return true;
    });
}

bool TDataModule1::SetState(int index) {
    return quietly(false, [&] {
        // A number that names no state raises an error, and the call returns false without
        // writing.
        const auto state = vocabulary::recordStateFromNumber(index);
        if (!state) raise(QStringLiteral("Неизвестное состояние записи: ") + QString::number(index));
        writeFields({QStringLiteral("RECORD_STATE")}, {vocabulary::text(*state)});
        return true;
    });
}

bool TDataModule1::SetError(RecordError code) {
    return quietly(false, [&] {
        // Stored as the enum's integer; errorCodeText shows it only when positive.
        writeFields({QStringLiteral("RECORD_ERROR")}, {static_cast<int>(code)});
        return true;
    });
}

// ---------------------------------------------------------------------------------------------
// Maintenance

bool TDataModule1::ClearOldSlots(RecordState state, std::optional<ContainerType> container) {
    // For the given state, and optionally container, it keeps the newest row of each non-empty
    // slot and deletes the older ones. Example: slot S with IDs 5, 9 and 12 keeps 12 and deletes 9
    // and 5. The view is left inactive with order index 6.
    return quietly(false, [&] {
        ensureOpen();
        QString filter = u'(' + stateFilterText(state) + QStringLiteral(") and (RECORD_SLOT_ID <> '')");
        if (container) filter += QStringLiteral(" and (") + containerFilterText(*container) + u')';
        m_filterText = filter;
        m_filterActive = false; // the next SetView sets its own filter again
        m_orderIndex = 6;
        beginWrite();
        try {
            // From the last row of the slot index back: the first row seen of a slot is its newest.
            QList<qint64> victims;
            {
                QSqlQuery q(database());
                prepareOrThrow(
                    q, QStringLiteral("SELECT ID, RECORD_SLOT_ID FROM qrtdb INDEXED BY AdsTable1Index6 "
                                      "WHERE RECORD_STATE = ? AND RECORD_SLOT_ID <> ''%1 "
                                      "ORDER BY RECORD_STATE DESC, RECORD_SLOT_ID DESC, ID DESC")
                           .arg(container ? QStringLiteral(" AND CONTAINER_TYPE = ?") : QString()));
                q.addBindValue(vocabulary::text(state));
                if (container) q.addBindValue(vocabulary::text(*container));
                execOrThrow(q);
                QString previous;
                while (q.next()) {
                    const QString slot = q.value(1).toString();
                    // Rows arrive sorted by slot, so rows of one slot are adjacent. The WHERE
                    // clause excludes empty slots, so the first row always differs from the empty
                    // initial value and is kept.
                    if (slot == previous)
                        victims << q.value(0).toLongLong();
                    else
                        previous = slot;
                }
            }
            QSqlQuery del(database());
            prepareOrThrow(del, QStringLiteral("DELETE FROM qrtdb WHERE ID = ?"));
            for (qint64 id : victims) {
                del.bindValue(0, id);
                execOrThrow(del);
                // When the current row is deleted, the cursor is left without a current row
                // instead of pointing at a gone ID.
                if (id == m_currentId) m_currentId = -1;
            }
            del.finish();
            commit();
        } catch (...) {
            rollbackQuietly();
            throw;
        }
        return true;
    });
}

} // namespace qv
