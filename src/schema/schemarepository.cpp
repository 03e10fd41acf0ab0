/*
 * Turns stored XSD schemas into the Windows-1251 bytes the schema readers expect, and runs the
 * schema store around its table. Callers configure the store, connect and open it
 * (OpenSchemaRepository does all three) before any other call; every read goes through readRows,
 * which refuses unless the table is open. Rows are matched by schema name and by the number
 * SchemaVersionNumber gives, not by the version text. Changes to the table move the LastChange
 * time through touch, and SetCurrent chooses the row that DeleteCurrent and CurrentSchemaText act
 * on.
 */
#include "schema/schemarepository.h"

#include "common/cp1251.h"
#include "common/errors.h"
#include "xml/textutils.h"
#include "xml/xmlnode.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

namespace qv {

namespace {

// Every name lookup in this file goes through this one comparison, so changing it changes
// SchemaExists, LatestVersion, GetSchemaText and EnumerateTemplates together.
bool sameName(const QString& a, const QString& b) {
    return text::equalsIgnoreCaseCp1251(a, b);
}

// The namespace prefix of the root tag with its colon, e.g. "xs:schema" gives "xs:" and "schema"
// gives "", so tags are built as prefix + "element".
QString schemaPrefix(const TXMLNode& root) {
    const qsizetype colon = root.Name().indexOf(u':');
    return colon >= 0 ? root.Name().left(colon + 1) : QString();
}

// Looks first at the direct element declarations under `node`, then goes depth-first into each
// element child, first through the named complexType its `type` attribute gives (looked up
// anywhere under the schema root, as written), then into the child itself.
const TXMLNode* searchDeclaration(const TXMLNode* node, const QString& wanted, const TXMLNode* schemaRoot,
                                  const QString& prefix, int depth) {
    // Recursive types would otherwise be followed for ever.
    if (!node || depth > 64) return nullptr;
    // The tag is built once per call, so the prefix must be the one used throughout the schema.
    const QString elementTag = prefix + QStringLiteral("element");
    for (const auto& c : node->Children())
        if (c->Name() == elementTag && c->GetAttr(u"name") == wanted) return c.get();
    for (const auto& c : node->Children()) {
        if (!c->IsElement()) continue;
        const QString type = c->GetAttr(u"type");
        if (!type.isEmpty()) {
            const TXMLNode* ct =
                schemaRoot->FindDeep(QString(prefix + QStringLiteral("complexType")), u"name", type);
            if (const TXMLNode* hit = searchDeclaration(ct, wanted, schemaRoot, prefix, depth + 1))
                return hit;
        }
        if (const TXMLNode* hit = searchDeclaration(c.get(), wanted, schemaRoot, prefix, depth + 1))
            return hit;
    }
    return nullptr;
}

// The encoding pseudo-attribute of a leading XML declaration: its value and where the value stands.
struct DeclaredEncoding {
    QString name;
    // -1 means no declaration or no encoding in it; from and length are the untrimmed quoted
    // value, so replacing them keeps the quotes.
    qsizetype from = -1;
    qsizetype length = 0;
};

DeclaredEncoding declaredEncoding(const QString& head) {
    // Anchored at the start after whitespace, so a byte-order mark before the declaration hides
    // it.
    static const QRegularExpression declaration(
        QStringLiteral(R"(^\s*<\?xml\s[^>]*?\bencoding\s*=\s*(["'])([^"']*)\1)"));
    const QRegularExpressionMatch m = declaration.match(head);
    if (!m.hasMatch()) return {};
    return {m.captured(2).trimmed(), m.capturedStart(2), m.capturedLength(2)};
}

bool isCp1251Name(const QString& name) {
    static const QStringList names{QStringLiteral("windows-1251"), QStringLiteral("cp1251"),
                                   QStringLiteral("win-1251"), QStringLiteral("x-cp1251")};
    // Lower-cased first, so "Windows-1251" and "CP1251" also match.
    return names.contains(name.toLower());
}

} // namespace

QByteArray SchemaTextAsCp1251(const QByteArray& stored) {
    // Only a byte-order mark decides here; the declaration is consulted when there is none.
    std::optional<QStringConverter::Encoding> byMark = QStringConverter::encodingForData(stored);
    QString encodingName;
    if (!byMark) {
        // The declaration is ASCII in every encoding a mark-less document may have.
        encodingName = declaredEncoding(QString::fromLatin1(stored.left(256))).name;
        // No declaration, or one naming Windows-1251, returns the bytes untouched, without
        // decoding or checking them.
        if (encodingName.isEmpty() || isCp1251Name(encodingName)) return stored;
    }
    // Stateless, because the whole text is decoded in one call and nothing is carried over.
    QStringDecoder decoder =
        byMark ? QStringDecoder(*byMark, QStringDecoder::Flag::Stateless)
               : QStringDecoder(encodingName.toLatin1().constData(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid()) raise(QStringLiteral("Неизвестная кодировка схемы: ") + encodingName);
    QString text = decoder.decode(stored);
    if (decoder.hasError())
        raise(QStringLiteral("Текст схемы не соответствует её кодировке ") +
              (byMark ? QString::fromLatin1(QStringConverter::nameForEncoding(*byMark)) : encodingName));
    // The mark goes before the declaration is searched, since the search is anchored at the start.
    // Example: UTF-8 with a mark and encoding="UTF-8" is decoded, loses the mark, and gets
    // encoding="Windows-1251".
    if (text.startsWith(QChar::ByteOrderMark)) text.remove(0, 1);
    // The readers see Windows-1251 bytes, so the declaration says so too.
    if (const DeclaredEncoding d = declaredEncoding(text); d.from >= 0)
        text.replace(d.from, d.length, QStringLiteral("Windows-1251"));
    return cp1251::encode(text);
}

// Worked example: "1.2.3" splits into "1","2","3","" and gives 1000000 + 20000 + 300 = 1020300;
// "3000" gives 3000000000, past qint32, so 0.
qint32 SchemaVersionNumber(const QString& version) {
    static constexpr qint64 kWeights[] = {1000000, 10000, 100, 1};
    const QStringList parts = (version + u'.').split(u'.');
    qint64 sum = 0;
    for (qsizetype i = 0; i < parts.size() && i < 4; ++i) {
        bool ok = false;
        const qint64 n = parts[i].toLongLong(&ok);
        if (ok) sum += n * kWeights[i];
        // Checked after every part, so the sum never grows far past 32 bits before the early
        // return of 0.
        if (sum > std::numeric_limits<qint32>::max() || sum < std::numeric_limits<qint32>::min()) return 0;
    }
    return static_cast<qint32>(sum);
}

const TXMLNode* TSchemaRepository::FindTemplateDeclaration(const TXMLNode* node, const QString& wanted,
                                                           const TXMLNode* schemaRoot,
                                                           const QString& prefix) {
    return searchDeclaration(node, wanted, schemaRoot, prefix, 0);
}

TSchemaRepository::TSchemaRepository() = default;

TSchemaRepository::~TSchemaRepository() {
    bestEffort([&] { closeConnection(); });
}

void TSchemaRepository::Configure(const QString& dataFolder, const QString& defaultSchemaName,
                                  const QString& mainSchemaPath) {
    // Example: "C:\Data\\" becomes "C:/Data"; a lone "/" is kept.
    QString folder = QString(dataFolder).replace(u'\\', u'/');
    while (folder.size() > 1 && folder.endsWith(u'/'))
        folder.chop(1);
    m_dataFolder = folder;
    // An empty name keeps the earlier default (initially IQRT_QV); the main schema path is always
    // replaced.
    if (!defaultSchemaName.isEmpty()) m_defaultSchema = defaultSchemaName;
    m_mainSchemaPath = mainSchemaPath;
}

QString TSchemaRepository::tablePath() const {
    return QDir(m_dataFolder).filePath(tableFileName());
}

void TSchemaRepository::ensureOpen() const {
    if (!m_open) raise(QStringLiteral("Таблица хранилища схем XML не открыта"));
}

void TSchemaRepository::closeConnection() {
    // The flags are reset before the table is closed, so the store reads as closed even when close
    // throws.
    m_open = false;
    m_currentId = -1;
    m_table.close();
}

bool TSchemaRepository::Connect() {
    return quietly(false, [&] {
        // Closing first drops the open state and the current row, so OpenTable is needed again
        // after any reconnect.
        closeConnection();
        if (m_dataFolder.isEmpty() || !QFileInfo(m_dataFolder).isDir())
            raise(QStringLiteral("Не найдена папка данных: ") + m_dataFolder);
        m_table.connect(tablePath());
        return true;
    });
}

bool TSchemaRepository::CreateTable() {
    return quietly(false, [&] {
        // Creating leaves the table not open; OpenTable sets the flag after its own call here.
        m_open = false;
        if (!m_table.connected() && !Connect())
            raise(QStringLiteral("Не удалось подключиться к хранилищу схем XML"));
        m_table.create();
        return true;
    });
}

bool TSchemaRepository::OpenTable() {
    return quietly(false, [&] {
        if (!m_table.connected()) raise(QStringLiteral("Хранилище схем XML не подключено"));
        // The result of the creation is not checked; the table is marked open either way.
        if (!m_table.exists()) withQuietErrors(false, [&] { return CreateTable(); });
        m_open = true;
        touch();
        return true;
    });
}

bool TSchemaRepository::Close() {
    return quietly(false, [&] {
        closeConnection();
        return true;
    });
}

QList<SchemaRow> TSchemaRepository::readRows() {
    ensureOpen();
    return m_table.rows();
}

QList<SchemaRow> TSchemaRepository::Rows() {
    return quietly(QList<SchemaRow>(), [&] { return readRows(); });
}

bool TSchemaRepository::SetCurrent(qint64 id) {
    return quietly(false, [&] {
        // An id with no row leaves the current row unchanged and answers false.
        for (const SchemaRow& r : readRows())
            if (r.id == id) {
                m_currentId = id;
                return true;
            }
        return false;
    });
}

bool TSchemaRepository::AddSchema(const QByteArray& xsd, QString& error) {
    error.clear();
    return quietly(false, [&] {
        try {
            ensureOpen();
            // The text is parsed only to find name and version; the stored bytes stay as given.
            const std::unique_ptr<TXMLNode> root = TXMLNode::FromBytes(SchemaTextAsCp1251(xsd));
            const QString prefix = schemaPrefix(*root);
            // The first element declaration found in the document names the schema; the version
            // comes from the root's `version` attribute.
            const TXMLNode* first = root->FindDeep(QString(prefix + QStringLiteral("element")), u"", u"");
            const QString name = first ? first->GetAttr(u"name") : QString();
            if (name.isEmpty()) raise(QStringLiteral("Не удалось определить название схемы"));
            const QString version = root->GetAttr(u"version");
            if (version.isEmpty()) raise(QStringLiteral("Не удалось определить версию схемы"));
            // Compared by version number, so "1.2" is refused when "1.2.0" is stored (both
            // 1020000).
            if (SchemaExists(name, version))
                raise(QStringLiteral("Схема с таким именем и версией уже существует"));
            m_table.add(name, version, SchemaVersionNumber(version), xsd,
                        QStringLiteral("Не удалось добавить схему XSD в хранилище схем"));
            touch();
            return true;
        } catch (const std::exception& e) {
            error = errorText(e);
            throw;
        }
    });
}

bool TSchemaRepository::SchemaExists(const QString& name, const QString& version) {
    return quietly(false, [&] {
        const qint32 number = SchemaVersionNumber(version);
        for (const SchemaRow& r : readRows())
            if (sameName(r.name, name) && r.versionNumber == number) return true;
        return false;
    });
}

QString TSchemaRepository::LatestVersion(const QString& name) {
    return quietly(QString(), [&] {
        const QList<SchemaRow> rows = readRows();
        QString best;
        qint32 bestNumber = 0;
        // Walks from the last row with a strict "greater", so of rows with equal numbers the last
        // one wins; numbers of 0 or below are never chosen, and no match gives an empty text.
        for (qsizetype i = rows.size() - 1; i >= 0; --i) {
            const SchemaRow& r = rows[i];
            if (sameName(r.name, name) && r.versionNumber > bestNumber) {
                bestNumber = r.versionNumber;
                best = r.version;
            }
        }
        return best;
    });
}

bool TSchemaRepository::GetSchemaText(const QString& name, const QString& version, QByteArray& text) {
    try {
        QString v = version;
        if (v.isEmpty()) v = withQuietErrors(true, [&] { return LatestVersion(name); });
        // An empty name means the store's default schema.
        const QString n = name.isEmpty() ? m_defaultSchema : name;
        const qint32 number = SchemaVersionNumber(v);
        const QList<SchemaRow> rows = readRows();
        // The last matching row is taken; when its data is missing the answer is false, with no
        // earlier row tried.
        for (qsizetype i = rows.size() - 1; i >= 0; --i) {
            if (!sameName(rows[i].name, n) || rows[i].versionNumber != number) continue;
            const std::optional<QByteArray> data = m_table.data(rows[i].id);
            if (!data) return false;
            text = SchemaTextAsCp1251(*data);
            return true;
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

bool TSchemaRepository::DeleteCurrent() {
    return quietly(false, [&] {
        ensureOpen();
        // -1 after closing, deleting or before any SetCurrent.
        if (m_currentId <= 0) raise(QStringLiteral("Не выбрана схема"));
        m_table.remove(m_currentId);
        m_currentId = -1;
        touch();
        return true;
    });
}

QByteArray TSchemaRepository::CurrentSchemaText() {
    try {
        ensureOpen();
        const std::optional<QByteArray> data = m_table.data(m_currentId);
        return data ? SchemaTextAsCp1251(*data) : QByteArray();
    } catch (const std::exception&) {
        return {};
    }
}

bool TSchemaRepository::ListSchemaNames(QStringList& list) {
    return quietly(false, [&] {
        for (const SchemaRow& r : readRows())
            if (!list.contains(r.name)) list << r.name;
        return true;
    });
}

void TSchemaRepository::EnumerateTemplates(const std::function<void(const TemplateInfo&)>& callback,
                                           const QString& suffix) {
    try {
        for (const SchemaRow& row : readRows()) {
            const std::optional<QByteArray> data = m_table.data(row.id);
            // A row without data ends the whole walk, not only that row.
            if (!data) return;
            const std::unique_ptr<TXMLNode> root = TXMLNode::FromBytes(SchemaTextAsCp1251(*data));
            const QString prefix = schemaPrefix(*root);
            const QString elementTag = prefix + QStringLiteral("element");
            const QString annotation = prefix + QStringLiteral("annotation/");
            // Only direct children of the root count as templates.
            for (const auto& c : root->Children()) {
                if (c->Name() != elementTag) continue;
                const QString name = c->GetAttr(u"name");
                if (name.size() <= suffix.size()) continue;
                // The search starts one character before where a trailing suffix would stand.
                // Example with suffix "Tpl": "FormTpl" and "FormTplX" pass, "TplForm" does not.
                if (name.indexOf(suffix, qMax<qsizetype>(0, name.size() - suffix.size() - 1)) < 0) continue;
                // A nested declaration of that name fixes the value only when it carries a
                // `default` attribute, even an empty one.
                auto fixed = [&](const QString& wanted) -> std::optional<QString> {
                    const TXMLNode* d = FindTemplateDeclaration(c.get(), wanted, root.get(), prefix);
                    if (d && d->HasAttr(u"default")) return d->GetAttr(u"default");
                    return std::nullopt;
                };
                TemplateInfo info;
                // Caption order: TemplateCaption default, then the annotation's documentation
                // text, then the element name.
                info.caption = fixed(QStringLiteral("TemplateCaption"))
                                   .value_or(c->GetPathText(
                                       QString(annotation + prefix + QStringLiteral("documentation"))));
                if (info.caption.isEmpty()) info.caption = name;
                info.caption = info.caption.left(80);
                info.fullName =
                    fixed(QStringLiteral("TemplateFullName"))
                        .value_or(c->GetPathText(QString(annotation + prefix + QStringLiteral("appinfo"))))
                        .left(255);
                info.scope = fixed(QStringLiteral("TemplateScope")).value_or(QString()).left(80);
                info.templateName = name.left(80);
                info.schemaName = row.name.left(80);
                info.version = row.version.left(20);
                info.versionNumber = row.versionNumber;
                callback(info);
            }
        }
    } catch (const std::exception&) {
        // A schema that cannot be read ends the walk; what was reported stays reported.
    }
}

bool OpenSchemaRepository(TSchemaRepository& repository, const SchemaRepositorySettings& settings,
                          IMessageSink& sink) {
    repository.setQuietErrors(settings.quietErrors);
    repository.setTablePassword(settings.tablePassword);
    repository.Configure(settings.dataFolder, settings.defaultSchemaName, settings.mainSchemaPath);
    // A raised failure puts its own text and " - " before the step's message; a plain false gives
    // only the message.
    auto failure = [](const std::exception& e) { return errorText(e) + QStringLiteral(" - "); };
    const QString connectFailed =
        QStringLiteral("Ошибка при инициализации базы данных модуля хранилища схем XML");
    const QString openFailed = QStringLiteral("Ошибка при загрузке таблицы хранилища схем XML");
    try {
        // Connecting must succeed before the table is opened; each step reports once and stops.
        if (!repository.Connect()) {
            sink.AddMessage(connectFailed, MessageKind::Error);
            return false;
        }
    } catch (const std::exception& e) {
        sink.AddMessage(failure(e) + connectFailed, MessageKind::Error);
        return false;
    }
    try {
        if (!repository.OpenTable()) {
            sink.AddMessage(openFailed, MessageKind::Error);
            return false;
        }
    } catch (const std::exception& e) {
        sink.AddMessage(failure(e) + openFailed, MessageKind::Error);
        return false;
    }
    return true;
}

} // namespace qv
