/*
 * Writes an export's files: single record files, group files that collect many records into one
 * XML or text file, packages built through PackageWriter, and the records-state XML kept across
 * runs. Group and package calls form sequences. A Begin call opens the target and sets the busy
 * flag, Add calls append after checking the cancel and ending flags, and the End call closes the
 * target and clears busy. Every public call runs its body through quietly and returns a bool. A
 * failure inside a group or package also closes it and frees the module. Reports need
 * OpenRecordsState first, and SaveRecordsState consumes the loaded tree.
 */
#include "exchange/export.h"

#include "common/cp1251.h"
#include "exchange/packagewriter.h"
#include "schema/normalise.h"
#include "xml/xmlnode.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>

#include <fcntl.h>
#include <unistd.h>

namespace qv {

namespace {

const QByteArray kCrLf = QByteArrayLiteral("\r\n");

QString msgCancelled() {
    return QStringLiteral("Экспорт прерван пользователем");
}
QString msgStreamClosed() {
    return QStringLiteral("Поток для записи файла закрыт");
}
QString msgNoPackage() {
    return QStringLiteral("Не загружен модуль упаковки файлов");
}

QByteArray listHeading() {
    return cp1251::encode(QStringLiteral("Перечень Текстовых Документов:\r\n\r\n"));
}

void writeWholeFile(const QString& fileName, const QByteArray& bytes) {
    QFile f(fileName);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) raise(f.errorString());
    if (f.write(bytes) != bytes.size()) raise(f.errorString());
    if (!f.flush()) raise(f.errorString());
}

// The text of a record's XML after its declaration ("?>"); the whole text when it has none.
QByteArray withoutDeclaration(const QByteArray& xml) {
    // Only a declaration written "<?xml " with a space is seen, and the first "?>" ends it. For
    // <?xml version="1.0"?><R/> the result is <R/>. A declaration start without "?>" raises.
    if (!xml.contains("<?xml ")) return xml;
    const qsizetype end = xml.indexOf("?>");
    if (end < 0) raise(QStringLiteral("Ошибка в XML коде записи"));
    return xml.mid(end + 2);
}

} // namespace

TExportModule::TExportModule() = default;

// Ends whatever is still open: an unfinished package is dropped and an open group file is closed.
TExportModule::~TExportModule() {
    releasePackage();
    closeGroup();
}

// Adapts a void body to QuietErrors::quietly. The wrapper yields true only when body returns
// without throwing, and an early return inside body counts as success.
template <typename F> bool TExportModule::quietly(F&& body) {
    return QuietErrors::quietly(false, [&] {
        body();
        return true;
    });
}

// A failure inside a group or package ends it: the file is closed and the module is free again.
template <typename F> bool TExportModule::inGroup(F&& body) {
    return quietly([&] {
        try {
            body();
        } catch (...) {
            // The exception is rethrown after the cleanup so that quietly still receives it.
            m_busy = false;
            closeGroup();
            throw;
        }
    });
}

template <typename F> bool TExportModule::inPackage(F&& body) {
    return quietly([&] {
        try {
            body();
        } catch (...) {
            // This is the same cleanup as inGroup but for the package; a group file open at the
            // same time stays open.
            m_busy = false;
            releasePackage();
            throw;
        }
    });
}

bool TExportModule::Configure(const QString& exportFolder, const QString& recordsStateFile,
                              bool recordsStateEnabled) {
    // Trailing backslashes and slashes are cut, but a lone "/" is kept: "out//" becomes "out",
    // while "/" stays "/". Nothing is checked on disk, so the call always returns true.
    QString folder = exportFolder;
    while (folder.endsWith(u'\\') || (folder.size() > 1 && folder.endsWith(u'/')))
        folder.chop(1);
    m_exportFolder = folder;
    m_recordsStateFile = recordsStateFile;
    m_recordsStateEnabled = recordsStateEnabled;
    return true;
}

bool TExportModule::WriteRecordXml(const QByteArray& xml, const QString& fileName) {
    // The file is truncated and rewritten in place with the bytes exactly as given, so a failure
    // midway leaves a partial file.
    return quietly([&] { writeWholeFile(fileName, xml); });
}

bool TExportModule::WriteText(const QByteArray& text, const QString& fileName) {
    return quietly([&] { writeWholeFile(fileName, text); });
}

bool TExportModule::SyncFolder(const QString& folder) {
    return quietly([&] {
        // The descriptor is closed before either raise, so a failed sync does not leave it open.
        const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) raise(QStringLiteral("Не удалось открыть папку ") + folder);
        // One call for every file of the export instead of one fsync per file.
        const bool ok = ::syncfs(fd) == 0;
        ::close(fd);
        if (!ok) raise(QStringLiteral("Не удалось записать на диск файлы папки ") + folder);
    });
}

// ---- Group files.

void TExportModule::closeGroup() {
    // Works with no group open, because the pointer check guards the close and resetting a null
    // pointer does nothing.
    if (m_group) m_group->close();
    m_group.reset();
}

void TExportModule::checkAddAllowed() const {
    // Cancellation and ending are checked first, so they report EUserCancel even when the stream
    // is also closed.
    if (m_cancel || m_ending) throw EUserCancel(msgCancelled());
    if (!m_group || !m_group->isOpen()) raise(msgStreamClosed());
}

void TExportModule::writeGroup(const QByteArray& bytes) {
    // Each piece is flushed at once, so the group file on disk holds every record added so far.
    if (m_group->write(bytes) != bytes.size() || !m_group->flush()) raise(m_group->errorString());
}

bool TExportModule::BeginXmlGroup(const QString& fileName, const QString& groupName) {
    // The flags and the group name are set before the old group is closed. If opening fails,
    // inGroup clears busy again.
    m_busy = true;
    m_cancel = false;
    m_groupName = groupName;
    closeGroup();
    const bool ok = inGroup([&] {
        m_group = std::make_unique<QFile>(fileName);
        if (!m_group->open(QIODevice::WriteOnly | QIODevice::Truncate)) raise(m_group->errorString());
        // The group gets its own declaration and a root element named after the group, both
        // encoded in Windows-1251. Group "Records" starts with the declaration line, CRLF,
        // "<Records>" and CRLF.
        writeGroup(QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"Windows-1251\"?>\r\n<") +
                   cp1251::encode(groupName) + QByteArrayLiteral(">\r\n"));
    });
    return ok;
}

bool TExportModule::AddXmlToGroup(const QByteArray& xml) {
    return inGroup([&] {
        checkAddAllowed();
        // Each record loses its own declaration, so the group file keeps a single one.
        writeGroup(withoutDeclaration(xml));
    });
}

bool TExportModule::EndXmlGroup() {
    return inGroup([&] {
        if (!m_group || !m_group->isOpen()) raise(msgStreamClosed());
        // Busy is cleared here only when the closing tag was written; after a failure, inGroup
        // clears it instead.
        writeGroup(kCrLf + QByteArrayLiteral("</") + cp1251::encode(m_groupName) + QByteArrayLiteral(">") +
                   kCrLf);
        closeGroup();
        m_busy = false;
    });
}

bool TExportModule::BeginTextGroup(const QString& fileName) {
    m_busy = true;
    m_cancel = false;
    closeGroup();
    return inGroup([&] {
        m_group = std::make_unique<QFile>(fileName);
        if (!m_group->open(QIODevice::WriteOnly | QIODevice::Truncate)) raise(m_group->errorString());
        writeGroup(listHeading());
    });
}

bool TExportModule::AddTextToGroup(const QByteArray& textDocument, const QString& fullName) {
    return inGroup([&] {
        checkAddAllowed();
        // Each text document follows three line breaks and a record label encoded in Windows-1251.
        // Then come the document's bytes unchanged and a line of 79 "=" characters.
        QByteArray part = kCrLf + kCrLf + kCrLf + cp1251::encode(QStringLiteral("Запись: ") + fullName) +
                          kCrLf + kCrLf + textDocument + kCrLf + QByteArray(79, '=') + kCrLf;
        writeGroup(part);
    });
}

bool TExportModule::AddCsvToGroup(const QByteArray& d, const QString& fullName) {
    return inGroup([&] {
        checkAddAllowed();
        // Fixed positions of the bureau's document layout. Short documents, or documents without
        // a CR at or after position 20, give empty fields rather than anything outside the text.
        const qsizetype cr = d.indexOf('\r');
        // The kind is the three bytes from offset 19. The heading also starts at offset 19 and
        // takes cr - 20 bytes, so with the first CR at offset 40 it is bytes 19 to 38. Everything
        // from offset 303 on is the free text.
        const QByteArray kind = d.mid(19, 3);
        const QByteArray heading = cr >= 20 ? d.mid(19, cr - 20) : QByteArray();
        QByteArray rest = d.size() > 303 ? d.mid(303) : QByteArray();
        // Line breaks and semicolons in the free text become spaces, so the record stays one line
        // of four fields.
        for (char& c : rest)
            if (c == '\r' || c == '\n' || c == ';') c = ' ';
        writeGroup(kind + ';' + heading + ';' + cp1251::encode(fullName) + ';' + rest + kCrLf);
    });
}

bool TExportModule::EndTextGroup() {
    return inGroup([&] {
        if (!m_group || !m_group->isOpen()) raise(msgStreamClosed());
        if (!m_group->flush()) raise(m_group->errorString());
        closeGroup();
        m_busy = false;
    });
}

// ---- Packages.

void TExportModule::releasePackage() {
    m_package.reset(); // a package not ended leaves nothing under its name
    m_packageNames.clear();
}

bool TExportModule::BeginPackage(const QString& fileName, int expectedRecords) {
    m_busy = true;
    m_cancel = false;
    return inPackage([&] {
        // Any previous unfinished package is dropped before the new writer is made, and a negative
        // expected count reserves nothing.
        releasePackage();
        m_package = std::make_unique<PackageWriter>(fileName);
        m_packageNames.reserve(qMax(0, expectedRecords));
    });
}

QString TExportModule::uniqueEntryName(const QString& name) {
    // Names compare in lower case, so "Rec" and "rec" collide. Each collision appends " - " and a
    // random number below 9999 to the name built so far. For example, "rec" taken gives "rec -
    // 17", and if that is taken too, "rec - 17 - 503". The lower-case form is recorded so later
    // entries avoid it.
    QString out = name;
    while (m_packageNames.contains(out.toLower()))
        out += QStringLiteral(" - ") + QString::number(QRandomGenerator::global()->bounded(9999));
    m_packageNames.insert(out.toLower());
    return out;
}

bool TExportModule::AddToPackage(const QString& entryName, const QByteArray& xml,
                                 const QByteArray& textDocument, const QByteArray& ticket,
                                 QString* usedName) {
    return inPackage([&] {
        // This is checked before a name is reserved, so a cancelled add leaves the set of names
        // unchanged.
        if (m_cancel || m_ending) throw EUserCancel(msgCancelled());
        if (!m_package) raise(msgNoPackage());
        const QString name = uniqueEntryName(SafeFileName(entryName));
        if (usedName) *usedName = name;
        const QDateTime now = QDateTime::currentDateTime();
        // Suffixes are appended as they stand, so base "rec" gives "rec1.xml", "rec.chip" and
        // "rec.chit". Empty payloads add no entry, yet the name stays reserved. All entries share
        // one timestamp, and their names are UTF-8.
        const struct {
            const char* suffix;
            const QByteArray* bytes;
        } entries[] = {{"1.xml", &xml}, {".chip", &textDocument}, {".chit", &ticket}};
        for (const auto& e : entries)
            if (!e.bytes->isEmpty()) m_package->add((name + QLatin1String(e.suffix)).toUtf8(), *e.bytes, now);
    });
}

bool TExportModule::EndPackage() {
    // Names and busy are cleared before anything can fail. Moving the writer out leaves m_package
    // null even when finish throws, and the local pointer destroys the writer when the body ends.
    m_packageNames.clear();
    return quietly([&] {
        m_busy = false;
        if (!m_package) raise(msgNoPackage());
        std::unique_ptr<PackageWriter> package = std::move(m_package);
        package->finish();
    });
}

// ---- Records-state file.

bool TExportModule::OpenRecordsState() {
    // Any tree from before is dropped first.
    m_state.reset();
    return quietly([&] {
        // A file that cannot be parsed, or whose root has no name, gives way to a fresh
        // RecordsState root instead of failing the export. Its old content is overwritten at the
        // next save.
        if (QFileInfo::exists(m_recordsStateFile)) {
            try {
                m_state = TXMLNode::FromFile(m_recordsStateFile);
                if (m_state && m_state->Name().isEmpty()) m_state.reset();
            } catch (const std::exception&) {
                m_state.reset();
            }
        }
        if (!m_state) m_state = std::make_unique<TXMLNode>(QStringLiteral("RecordsState"));
    });
}

bool TExportModule::ReportRecordState(const QString& serverNumber, const QString& recordInnerId,
                                      const QString& subjectInnerId, const QString& responseCode,
                                      const QString&, RecordState state, bool deleted) {
    return quietly([&] {
        // Only Draft and Fault states are recorded. Other states, a missing tree or a record with
        // neither number are skipped, and the call still returns true.
        if ((state != RecordState::Draft && state != RecordState::Fault) || !m_state) return;
        if (serverNumber.isEmpty() && recordInnerId.isEmpty()) return;
        static const QString kServer = QStringLiteral("ServerNumber");
        static const QString kInner = QStringLiteral("RecordInnerId");
        static const QString kState = QStringLiteral("RecordState");
        TXMLNode* element = nullptr;
        auto findBy = [&](const QString& attr, const QString& value) -> TXMLNode* {
            for (const auto& child : m_state->Children())
                if (child->IsElement() && child->GetAttr(attr) == value) return child.get();
            return nullptr;
        };
        // The record is looked up by server number first, then by inner id, among element children
        // only; without a match, a new Record element is appended. A record first reported by
        // inner id alone and later with both keys is found by inner id and gains the server
        // number.
        if (!serverNumber.isEmpty()) element = findBy(kServer, serverNumber);
        if (!element && !recordInnerId.isEmpty()) element = findBy(kInner, recordInnerId);
        if (!element) element = m_state->Children().AddChild(QStringLiteral("Record"));
        if (!serverNumber.isEmpty()) element->SetAttr(kServer, serverNumber);
        if (!recordInnerId.isEmpty()) element->SetAttr(kInner, recordInnerId);
        // The replaced state moves to OldRecordState, while a first report leaves that attribute
        // unset. RecordDeleted is always written, as "true" or empty.
        const QString previous = element->GetAttr(kState);
        element->SetAttr(kState, vocabulary::text(state));
        if (!previous.isEmpty()) element->SetAttr(QStringLiteral("OldRecordState"), previous);
        if (!subjectInnerId.isEmpty()) element->SetAttr(QStringLiteral("SubjectInnerId"), subjectInnerId);
        if (!responseCode.isEmpty()) element->SetAttr(QStringLiteral("ServerResponseCode"), responseCode);
        element->SetAttr(QStringLiteral("RecordDeleted"), deleted ? QStringLiteral("true") : QString());
    });
}

bool TExportModule::SaveRecordsState() {
    return quietly([&] {
        if (!m_state) return;
        // Moving the tree out means the state is gone after any save, whether it succeeded or not.
        // A second save then does nothing, and reports are ignored until OpenRecordsState runs
        // again.
        const std::unique_ptr<TXMLNode> document = std::move(m_state);
        const QByteArray bytes = StoredDocumentBytes(*document);
        const QFileInfo info(m_recordsStateFile);
        QDir().mkpath(info.absolutePath());
        // A crash while writing must not cost the file that grew over many runs.
        QSaveFile f(m_recordsStateFile);
        if (!f.open(QIODevice::WriteOnly)) raise(f.errorString());
        if (f.write(bytes) != bytes.size()) raise(f.errorString());
        if (!f.commit()) raise(f.errorString());
    });
}

// ---- File names.

QString TExportModule::SafeFileName(const QString& fullName) {
    // SanitiseFileName's result is trimmed first, and an empty name also counts as dots alone.
    QString name = SanitiseFileName(fullName).trimmed();
    // A name of dots alone would name the folder itself or its parent.
    bool onlyDots = true;
    for (QChar c : name)
        if (c != u'.') onlyDots = false;
    if (onlyDots) name.clear();
    // A file name holds at most 255 bytes; room is left for " - <number>" and the extensions.
    constexpr qsizetype kMaxBytes = 200;
    // Whole characters are chopped until the UTF-8 form fits. Two code units go at once when the
    // last is the low half of a surrogate pair, so no half pair remains. For example, 150 Cyrillic
    // letters (300 bytes) are cut to 100 letters (200 bytes).
    while (name.toUtf8().size() > kMaxBytes) {
        name.chop(name.size() >= 2 && name.back().isLowSurrogate() ? 2 : 1);
    }
    // Trimmed again because a cut can leave a trailing space; anything left empty becomes
    // "record".
    name = name.trimmed();
    return name.isEmpty() ? QStringLiteral("record") : name;
}

QString TExportModule::FileInFolder(const QString& folder, const QString& fullName,
                                    const QString& extension) {
    // The check compares the file's absolute folder with the given one and raises when the name
    // would place the file elsewhere. The returned path therefore always lies directly in folder.
    const QString path = QDir(folder).filePath(SafeFileName(fullName) + extension);
    if (QFileInfo(path).absoluteDir() != QDir(folder))
        raise(QStringLiteral("Недопустимое имя файла: ") + fullName);
    return path;
}

QString TExportModule::UniqueBaseInFolder(const QString& folder, const QString& fullName) {
    const QString safe = SafeFileName(fullName);
    const QDir dir(folder);
    // A base counts as taken when any file, hidden ones included, is named base plus an extension,
    // or when anything exists at base itself.
    auto taken = [&](const QString& base) {
        return !dir.entryList({QDir::toNativeSeparators(base) + QStringLiteral(".*")},
                              QDir::Files | QDir::Hidden)
                    .isEmpty() ||
               QFileInfo::exists(dir.filePath(base));
    };
    QString base = safe;
    // Unlike uniqueEntryName, each retry starts again from SafeFileName's result, so suffixes do
    // not pile up: with "rec.xml" present, "rec" becomes something like "rec - 4211". The returned
    // path has no extension.
    while (taken(base))
        base = safe + QStringLiteral(" - ") + QString::number(QRandomGenerator::global()->bounded(9999));
    const QString path = dir.filePath(base);
    if (QFileInfo(path).absoluteDir() != dir) raise(QStringLiteral("Недопустимое имя файла: ") + fullName);
    return path;
}

} // namespace qv
