/*
 * Holds one XML record at a time and edits its RecordInfo block, its attachment list and its
 * repeated child elements. A load first releases the current document and then loads the XSD from
 * the schema source, keeping it while name and version stay the same. It then finds the template
 * element named like the record's root. m_document is the record being edited, and m_owned holds
 * it only when the module owns it. Public methods wrap their bodies in quietly with a fallback
 * result (false, empty text, a null node), while the private helpers raise. Child edits walk the
 * template's content model so that new children land in schema order.
 */
#include "store/xmlrecordmodule.h"

#include "schema/schemasource.h"
#include "vocabulary/vocabulary.h"
#include "xml/xmlnode.h"

namespace qv {

namespace {

// Each record gets this namespace as its xmlns:xsi attribute after it is loaded or attached.
const QString kXsiNamespace = QStringLiteral("http://www.w3.org/2001/XMLSchema-instance");
// A maxOccurs of "unbounded" counts as this number, so it can be compared with child counts like
// any other bound.
constexpr int kUnbounded = 10000;

QString timeText(const QDateTime& t) {
    // Gives local wall-clock text without zone or fractions, e.g. a time of 14:05:09 ends in
    // "T14:05:09".
    return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

// Reads an occurrence bound. Missing or non-numeric text gives `absent`, and "unbounded" gives
// kUnbounded. For example, maxOccurs="3" gives 3, and maxOccurs="x" gives `absent`.
int occurs(const TXMLNode* decl, QStringView attr, int absent) {
    const QString v = decl->GetAttr(attr);
    if (v.isEmpty()) return absent;
    if (v == u"unbounded") return kUnbounded;
    bool ok = false;
    const int n = v.toInt(&ok);
    return ok ? n : absent;
}

// A particle that may occur no time (minOccurs and maxOccurs "0", compared as texts as the record's
// creation does): the template markers hidden in a template root. It is never part of a record.
bool neverOccurs(const TXMLNode& particle) {
    return particle.GetAttr(u"minOccurs") == u"0" && particle.GetAttr(u"maxOccurs") == u"0";
}

// Only direct children that are elements are kept, in document order, so that positions line up
// with the element declarations of a content model.
QList<TXMLNode*> elementChildren(const TXMLNode* parent) {
    QList<TXMLNode*> r;
    for (const auto& c : parent->Children())
        if (c->IsElement()) r << c.get();
    return r;
}

QString cut255(const QString& s) {
    return s.left(255);
}

} // namespace

// m_clock supplies the time written into CreateTime of a newly built record.
TXmlRecordModule::TXmlRecordModule(ISchemaSource* schemas)
    : m_schemas(schemas), m_clock([] { return QDateTime::currentDateTime(); }) {}

TXmlRecordModule::~TXmlRecordModule() = default;

void TXmlRecordModule::setOperatorInfo(const OperatorData& info) {
    // Each operator field is stored cut to its first 255 characters. WriteOperatorData later
    // copies them into a record.
    m_operator = {cut255(info.operatorName), cut255(info.operatorPhone), cut255(info.organizationName),
                  cut255(info.organizationFeedback), cut255(info.operatorGuid)};
}

// ---------------------------------------------------------------------------------------------
// Loading and releasing

void TXmlRecordModule::releaseDocument() {
    // With no document loaded, the release callback is not called.
    if (!m_document) return;
    // The callback runs while the document is still in place. A lent document, where m_owned is
    // empty, is only forgotten and not freed.
    if (m_onRelease) m_onRelease();
    m_document = nullptr;
    m_owned.reset();
}

bool TXmlRecordModule::Release() {
    return quietly(false, [&] {
        releaseDocument();
        return true;
    });
}

void TXmlRecordModule::ClearAll() {
    // The document is dropped even when the release callback throws. The schema state is cleared
    // as well, so the next load fetches the schema again.
    try {
        releaseDocument();
    } catch (...) {
        m_document = nullptr;
        m_owned.reset();
    }
    m_template = nullptr;
    m_schemaDoc.reset();
    m_schemaText.clear();
    m_schemaName.clear();
    m_schemaVersion.clear();
    m_prefix.clear();
}

void TXmlRecordModule::LoadSchema(const QString& name, const QString& version) {
    // The same name and version keep the loaded schema and the template found in it.
    if (m_schemaDoc && name == m_schemaName && version == m_schemaVersion) return;
    // m_template points into the old schema document, so all schema state goes before fetching. A
    // failure below then leaves neither schema nor template.
    m_template = nullptr;
    m_schemaDoc.reset();
    m_schemaText.clear();
    m_schemaName.clear();
    m_schemaVersion.clear();
    m_prefix.clear();
    const QString failure =
        QStringLiteral("Не удалось загрузить шаблон для полей ввода (схему XML), схема: ") + name +
        QStringLiteral(", версия: ") + version;
    QByteArray text;
    // No schema source, or no text for this name and version, raises the load failure naming both.
    if (!m_schemas || !m_schemas->GetSchemaText(name, version, text)) raise(failure);
    std::unique_ptr<TXMLNode> doc;
    try {
        doc = TXMLNode::FromBytes(text);
    } catch (const std::exception&) {
        raise(failure);
    }
    // A parse exception is turned into the load failure. A parsed document whose root has an empty
    // name counts as no schema.
    if (!doc || doc->Name().isEmpty())
        raise(QStringLiteral("Отсутствует шаблон для полей ввода (схема XML)"));
    m_schemaDoc = std::move(doc);
    m_schemaText = text;
    m_schemaName = name;
    m_schemaVersion = version;
    // resolve uses this prefix to recognise types of the schema's own namespace. collectCandidates
    // uses it to build the documentation path.
    m_prefix = m_schemaDoc->SchemaPrefix();
}

void TXmlRecordModule::findTemplate(const QString& rootName, const QString& missingText) {
    // The template is the schema child whose name attribute equals the root name. An empty root
    // name fails even when such a child is found.
    m_template = m_schemaDoc ? m_schemaDoc->FindChildByAttr(u"name", rootName) : nullptr;
    if (!m_template || rootName.isEmpty()) {
        m_template = nullptr;
        raise(missingText);
    }
}

bool TXmlRecordModule::LoadRecordXml(const QByteArray& xml, const QString& rootName,
                                     const QString& schemaVersion, const QString& schemaName) {
    return quietly(false, [&] {
        try {
            releaseDocument();
        } catch (const std::exception&) {
            raise(QStringLiteral("Не удалось очистить прошлый загруженный XML объект"));
        }
        QString version = schemaVersion;
        // The stored bytes end at the first zero byte, e.g. "<R/>" followed by zero bytes parses
        // as "<R/>". Bytes without a zero are used whole. Empty text builds a new record below.
        const qsizetype zero = xml.indexOf('\0');
        const QByteArray text = zero >= 0 ? xml.left(zero) : xml;
        if (!text.isEmpty()) {
            // A stored text that cannot be read fails the load: a new record in its place would be saved
            // over the stored bytes by whoever loads and saves.
            std::unique_ptr<TXMLNode> doc;
            try {
                doc = TXMLNode::FromBytes(text);
            } catch (const std::exception&) {
                doc.reset();
            }
            if (!doc || doc->Name().isEmpty()) raise(unreadableRecordText());
            m_owned = std::move(doc);
            m_document = m_owned.get();
        }
        // An empty version argument falls back to the stored record's version attribute. For a new
        // record it stays empty.
        if (version.isEmpty() && m_document) version = m_document->GetAttr(u"version");
        LoadSchema(schemaName, version);
        const QString missing = QStringLiteral("Отсутствует шаблон для полей ввода (схема XML): ") +
                                schemaName + QStringLiteral(", версия: ") + version;
        if (!m_schemaDoc) raise(missing);
        findTemplate(rootName, missing + QStringLiteral(", шаблон: ") + rootName);
        if (!m_document) {
            try {
                // The new record is built from the template with its optional parts. Any failure
                // while building drops the half-built document and raises one message with the
                // cause's text appended.
                m_owned = m_template->BuildFromSchemaElement(true, false, true);
                m_document = m_owned.get();
                m_document->Children().RemoveByName(u"OldVisualPart");
                const TXMLNode* create = m_document->SelectNode(u"RecordInfo/CreateTime");
                if (!create) raise(QStringLiteral("Не найден элемент CreateTime в XML"));
                // SelectNode yields a const node. The document is owned here, so the write goes
                // into m_document itself.
                const_cast<TXMLNode*>(create)->SetText(timeText(m_clock()));
                withQuietErrors(false, [&] { return WriteOperatorData(m_document); });
            } catch (const std::exception& e) {
                m_document = nullptr;
                m_owned.reset();
                raise(QStringLiteral("Невозможно создать шаблон полей ввода. ") + errorText(e));
            }
        }
        m_document->SetAttr(QStringLiteral("xmlns:xsi"), kXsiNamespace);
        // The root must carry the version and schema the load was asked for; a new record has
        // whatever the template put into its root.
        if (m_document->GetAttr(u"version") != version)
            raise(QStringLiteral("Версия схемы не соответствует версии схемы шаблона"));
        if (m_document->GetAttr(u"schema") != schemaName)
            raise(QStringLiteral("Имя схемы не соответствует имени схемы шаблона"));
        return true;
    });
}

bool TXmlRecordModule::AttachDocument(TXMLNode* node, bool copy) {
    return quietly(false, [&] {
        releaseDocument();
        if (!node) raise(QStringLiteral("Отсутствует XML объект"));
        // With `copy`, a deep copy becomes owned. Without it, only the caller's node is pointed at
        // and m_owned stays empty.
        if (copy) {
            auto c = std::make_unique<TXMLNode>(node->Name(), nullptr, node->Kind(), node->Value());
            c->CopyFrom(*node);
            m_owned = std::move(c);
            m_document = m_owned.get();
        } else {
            m_document = node;
        }
        try {
            const QString schema = m_document->GetAttr(u"schema");
            const QString version = m_document->GetAttr(u"version");
            // Both attributes are needed to pick the schema, so either one empty refuses the
            // document before anything is loaded.
            if (schema.isEmpty() || version.isEmpty())
                raise(QStringLiteral("В корневом узле XML отсутствует информация о версии схемы записи"));
            LoadSchema(schema, version);
            if (!m_document->Children().FindChild(u"VisualPart"))
                raise(QStringLiteral("Не найден элемент VisualPart в XML"));
            if (!m_document->Children().FindChild(u"RecordInfo"))
                raise(QStringLiteral("Не найден элемент RecordInfo в XML"));
            // The template is looked up by the document's own root name, not by a name the caller
            // gives.
            findTemplate(m_document->Name(), QStringLiteral("Для схемы ") + schema + u' ' + version +
                                                 QStringLiteral(" не найден шаблон для полей ввода ") +
                                                 m_document->Name() + u' ');
            m_document->SetAttr(QStringLiteral("xmlns:xsi"), kXsiNamespace);
        } catch (...) {
            // A document that failed its checks is not kept: the caller still owns a lent node.
            m_document = nullptr;
            m_owned.reset();
            throw;
        }
        return true;
    });
}

bool TXmlRecordModule::LoadText(const QByteArray& text) {
    return quietly(false, [&] {
        std::unique_ptr<TXMLNode> doc;
        try {
            doc = TXMLNode::FromBytes(text);
        } catch (const std::exception&) {
            raise(QStringLiteral("Ошибка при анализе XML данных"));
        }
        try {
            // The tree is attached as a lent node first. A failed attach has already cleared
            // m_document, and the local pointer frees the parse at the end of scope.
            withQuietErrors(false, [&] { return AttachDocument(doc.get(), false); });
        } catch (const std::exception&) {
            raise(QStringLiteral("Ошибка при обработке XML объекта"));
        }
        // Ownership moves only after every check passed. m_document already points at this tree.
        m_owned = std::move(doc);
        return true;
    });
}

// ---------------------------------------------------------------------------------------------
// RecordInfo

TXMLNode* TXmlRecordModule::target(TXMLNode* other) const {
    // A non-null `other` is edited instead of the loaded record. With neither one present, the
    // call raises.
    TXMLNode* doc = other ? other : m_document;
    if (!doc) raise(QStringLiteral("Отсутствует XML объект"));
    return doc;
}

TXMLNode* TXmlRecordModule::recordInfo(TXMLNode* doc) const {
    TXMLNode* info = doc->Children().FindChild(u"RecordInfo");
    if (!info) raise(QStringLiteral("Не найден элемент RecordInfo в XML"));
    return info;
}

void TXmlRecordModule::setInfoElement(TXMLNode* doc, const QString& name, const QString& value) {
    // Unlike setInfoAttr, which creates the attribute, the element must already exist in
    // RecordInfo.
    TXMLNode* e = recordInfo(doc)->Children().FindChild(name);
    if (!e) raise(QStringLiteral("Не найден элемент ") + name + QStringLiteral(" в XML"));
    e->SetText(value);
}

void TXmlRecordModule::setInfoAttr(TXMLNode* doc, const QString& name, const QString& value) {
    recordInfo(doc)->SetAttr(name, value);
}

QString TXmlRecordModule::infoAttr(const QString& name) {
    // No document or no RecordInfo gives empty text rather than a failure.
    return quietly(QString(), [&] {
        TXMLNode* doc = target(nullptr);
        const TXMLNode* info = doc->Children().FindChild(u"RecordInfo");
        return info ? info->GetAttr(name) : QString();
    });
}

QString TXmlRecordModule::SchemaName() {
    return quietly(QString(), [&] { return target(nullptr)->GetAttr(u"schema"); });
}

QString TXmlRecordModule::SchemaVersion() {
    return quietly(QString(), [&] { return target(nullptr)->GetAttr(u"version"); });
}

QString TXmlRecordModule::RootName() {
    return quietly(QString(), [&] { return target(nullptr)->Name(); });
}

int TXmlRecordModule::TemplateIndex() {
    // The template number comes from the root name together with the OperationType text. An absent
    // OperationType passes empty text.
    return quietly(0, [&] {
        TXMLNode* doc = target(nullptr);
        const TXMLNode* info = recordInfo(doc);
        const TXMLNode* op = info->Children().FindChild(u"OperationType");
        return static_cast<int>(
            vocabulary::templateFromRootAndOperation(doc->Name(), op ? op->GetText() : QString()));
    });
}

int TXmlRecordModule::StateIndex() {
    // No document, no RecordState or text the vocabulary does not know all give Draft.
    return static_cast<int>(vocabulary::recordStateFromText(infoAttr(QStringLiteral("RecordState")))
                                .value_or(RecordState::Draft));
}

bool TXmlRecordModule::SetState(int stateIndex, TXMLNode* other) {
    return quietly(false, [&] {
        // An unknown state number raises before anything is written.
        const auto state = vocabulary::recordStateFromNumber(stateIndex);
        if (!state) raise(QStringLiteral("Неизвестное состояние записи: ") + QString::number(stateIndex));
        setInfoAttr(target(other), QStringLiteral("RecordState"), vocabulary::text(*state));
        return true;
    });
}

QString TXmlRecordModule::RecordInnerId() {
    return infoAttr(QStringLiteral("RecordInnerId"));
}
QString TXmlRecordModule::SubjectInnerId() {
    return infoAttr(QStringLiteral("SubjectInnerId"));
}
QString TXmlRecordModule::ServerResponseCode() {
    return infoAttr(QStringLiteral("ServerResponseCode"));
}
QString TXmlRecordModule::ServerResponseText() {
    return infoAttr(QStringLiteral("ServerResponseText"));
}
QString TXmlRecordModule::RecordVerify() {
    return infoAttr(QStringLiteral("RecordVerify"));
}

bool TXmlRecordModule::SetRecordInnerId(const QString& value) {
    return quietly(false, [&] {
        setInfoAttr(target(nullptr), QStringLiteral("RecordInnerId"), value);
        return true;
    });
}

bool TXmlRecordModule::SetSubjectInnerId(const QString& value) {
    return quietly(false, [&] {
        setInfoAttr(target(nullptr), QStringLiteral("SubjectInnerId"), value);
        return true;
    });
}

QString TXmlRecordModule::ServerNumber() {
    // A missing RecordInfo or ServerNumber gives empty text.
    return quietly(QString(), [&] {
        const TXMLNode* info = target(nullptr)->Children().FindChild(u"RecordInfo");
        const TXMLNode* e = info ? info->Children().FindChild(u"ServerNumber") : nullptr;
        return e ? e->GetText() : QString();
    });
}

bool TXmlRecordModule::SetServerNumber(const QString& value) {
    return quietly(false, [&] {
        // ServerNumber must already exist in RecordInfo; it is not created here.
        setInfoElement(target(nullptr), QStringLiteral("ServerNumber"), value);
        return true;
    });
}

bool TXmlRecordModule::SetCreateTime(TXMLNode* other, const QDateTime& time) {
    return quietly(false, [&] {
        setInfoElement(target(other), QStringLiteral("CreateTime"), timeText(time));
        return true;
    });
}

bool TXmlRecordModule::SetLastEditTime(TXMLNode* other, const QDateTime& time) {
    return quietly(false, [&] {
        setInfoElement(target(other), QStringLiteral("LastEditTime"), timeText(time));
        return true;
    });
}

bool TXmlRecordModule::SetClient(const QString& name, const QString& version, TXMLNode* other) {
    return quietly(false, [&] {
        TXMLNode* doc = target(other);
        setInfoAttr(doc, QStringLiteral("ClientName"), name);
        setInfoAttr(doc, QStringLiteral("ClientVer"), version);
        return true;
    });
}

bool TXmlRecordModule::SetDatabaseMarker(const QString& value) {
    return quietly(false, [&] {
        setInfoAttr(target(nullptr), QStringLiteral("DatabaseMarker"), value);
        return true;
    });
}

bool TXmlRecordModule::SetServerResponse(int code, const QString& text) {
    return quietly(false, [&] {
        TXMLNode* doc = target(nullptr);
        // The code is stored as decimal text, e.g. 404 becomes "404".
        setInfoAttr(doc, QStringLiteral("ServerResponseCode"), QString::number(code));
        setInfoAttr(doc, QStringLiteral("ServerResponseText"), text);
        return true;
    });
}

bool TXmlRecordModule::SetOperationType(int operationIndex) {
    return quietly(false, [&] {
        const auto op = vocabulary::operationTypeFromNumber(operationIndex);
        if (!op) raise(QStringLiteral("Неизвестный вид операции: ") + QString::number(operationIndex));
        TXMLNode* info = recordInfo(target(nullptr));
        TXMLNode* e = info->Children().FindChild(u"OperationType");
        // Unlike the other RecordInfo elements, a missing OperationType is created and appended at
        // the end of RecordInfo.
        if (!e) e = info->Children().AddChild(QStringLiteral("OperationType"));
        e->SetText(vocabulary::text(*op));
        return true;
    });
}

bool TXmlRecordModule::SetRecordVerify(const QString& value) {
    return quietly(false, [&] {
        setInfoAttr(target(nullptr), QStringLiteral("RecordVerify"), value);
        return true;
    });
}

bool TXmlRecordModule::WriteOperatorData(TXMLNode* other) {
    return quietly(false, [&] {
        TXMLNode* doc = target(other);
        // All five elements must exist. The first missing one stops the call and leaves the
        // earlier ones already written.
        setInfoElement(doc, QStringLiteral("OperatorName"), m_operator.operatorName);
        setInfoElement(doc, QStringLiteral("OperatorPhone"), m_operator.operatorPhone);
        setInfoElement(doc, QStringLiteral("OperatorOrganizationName"), m_operator.organizationName);
        setInfoElement(doc, QStringLiteral("OperatorOrganizationFeedback"), m_operator.organizationFeedback);
        setInfoElement(doc, QStringLiteral("OperatorGUID"), m_operator.operatorGuid);
        return true;
    });
}

// ---------------------------------------------------------------------------------------------
// Attachments

namespace {

TXMLNode* attachmentList(TXMLNode* doc, bool required) {
    TXMLNode* info = doc->Children().FindChild(u"RecordInfo");
    TXMLNode* list = info ? info->Children().FindChild(u"RecordAttachments") : nullptr;
    // With `required` false, a missing list gives null instead of raising.
    if (!list && required) raise(QStringLiteral("Не найден элемент RecordInfo/Attachments в XML"));
    return list;
}

QString childText(const TXMLNode* node, QStringView name) {
    const TXMLNode* c = node->Children().FindChild(name);
    // A missing child reads as empty text.
    return c ? c->GetText() : QString();
}

void setChildText(TXMLNode* node, const QString& name, const QString& value) {
    TXMLNode* c = node->Children().FindChild(name);
    // A missing child is appended after the existing ones.
    if (!c) c = node->Children().AddChild(name);
    c->SetText(value);
}

} // namespace

bool TXmlRecordModule::HasAttachmentList() {
    return quietly(false, [&] { return attachmentList(target(nullptr), false) != nullptr; });
}

QList<RecordAttachment> TXmlRecordModule::GetAttachments() {
    return quietly(QList<RecordAttachment>(), [&] {
        QList<RecordAttachment> r;
        // Only RecordAttachment elements count, in document order. A missing child leaves its
        // field empty.
        TXMLNode* list = attachmentList(target(nullptr), true);
        for (const auto& c : list->Children()) {
            if (!c->IsElement() || c->Name() != u"RecordAttachment") continue;
            r.push_back({childText(c.get(), u"fileName"), childText(c.get(), u"name"),
                         childText(c.get(), u"hashCode")});
        }
        return r;
    });
}

void TXmlRecordModule::addOrUpdateAttachment(TXMLNode* list, const RecordAttachment& a) {
    // The name is the key. An attachment with an empty name is skipped without error.
    if (a.name.isEmpty()) return;
    TXMLNode* item = nullptr;
    // The first item with the same name is updated, so a list naming one attachment twice ends as
    // one item holding the later values.
    for (const auto& c : list->Children())
        if (c->IsElement() && c->Name() == u"RecordAttachment" && childText(c.get(), u"name") == a.name) {
            item = c.get();
            break;
        }
    if (!item) {
        item = list->Children().AddChild(QStringLiteral("RecordAttachment"));
        // The children in the order the record schema declares them.
        for (const char16_t* n : {u"name", u"fileName", u"hashCode", u"algorithm", u"hashProvider"})
            item->Children().AddChild(QString::fromUtf16(n));
    }
    // An empty hash is stored as "*". algorithm and hashProvider become "*" only when they are
    // empty, so values already there survive. fileName is always overwritten.
    setChildText(item, QStringLiteral("hashCode"), a.hashCode.isEmpty() ? QStringLiteral("*") : a.hashCode);
    setChildText(item, QStringLiteral("name"), a.name);
    if (childText(item, u"algorithm").isEmpty())
        setChildText(item, QStringLiteral("algorithm"), QStringLiteral("*"));
    if (childText(item, u"hashProvider").isEmpty())
        setChildText(item, QStringLiteral("hashProvider"), QStringLiteral("*"));
    setChildText(item, QStringLiteral("fileName"), a.fileName);
}

bool TXmlRecordModule::AddAttachments(const QList<RecordAttachment>& list) {
    return quietly(false, [&] {
        // Items whose names are not in `list` stay as they are.
        TXMLNode* node = attachmentList(target(nullptr), true);
        try {
            for (const RecordAttachment& a : list)
                addOrUpdateAttachment(node, a);
        } catch (const std::exception&) {
            raise(QStringLiteral("Ошибка при добавлении приложения"));
        }
        return true;
    });
}

bool TXmlRecordModule::SetAttachments(const QList<RecordAttachment>& list) {
    return quietly(false, [&] {
        TXMLNode* node = attachmentList(target(nullptr), true);
        // Every item goes first. A failure while adding leaves the list holding the items added
        // before it.
        node->Children().RemoveByName(u"RecordAttachment");
        try {
            for (const RecordAttachment& a : list)
                addOrUpdateAttachment(node, a);
        } catch (const std::exception&) {
            raise(QStringLiteral("Ошибка при добавлении приложения"));
        }
        return true;
    });
}

// ---------------------------------------------------------------------------------------------
// Repeated child elements

// A declaration's content: a `type` outside the schema's own prefix names a global definition, a `ref`
// a global element; anything else is its own content.
const TXMLNode* TXmlRecordModule::resolve(const TXMLNode* declaration) const {
    // Without a declaration or a loaded schema, the declaration is returned unchanged.
    if (!declaration || !m_schemaDoc) return declaration;
    const QString type = declaration->GetAttr(u"type");
    if (!type.isEmpty()) {
        // Example with prefix "xs:": the type "xs:string" returns the declaration itself. The type
        // "AddrType" is looked up by name and gives null when no such definition exists.
        if (!m_prefix.isEmpty() && type.startsWith(m_prefix)) return declaration;
        return m_schemaDoc->FindChildByAttr(u"name", type);
    }
    const QString ref = declaration->GetAttr(u"ref");
    if (!ref.isEmpty())
        return m_schemaDoc->Children().FindNamedWithAttr(QString(xs(u"element")), u"name", ref);
    return declaration;
}

std::unique_ptr<TXMLNode> TXmlRecordModule::buildNamed(const TXMLNode* declaration, const QString& name,
                                                       bool includeOptional, bool includeOptionalRepeating) {
    const TXMLNode* source = declaration;
    // Only a ref is resolved. A declaration by type builds from the declaration itself.
    if (!declaration->GetAttr(u"ref").isEmpty()) source = resolve(declaration);
    if (!source) raise(QStringLiteral("У данного элемента нет схемы дочерного элемента"));
    auto node = source->BuildFromSchemaElement(includeOptional, includeOptionalRepeating, true);
    // The node takes the name the parent's content model expects for this declaration.
    node->SetName(name);
    return node;
}

void TXmlRecordModule::insertBySchemaOrder(const TXMLNode* declaration, TXMLNode* parent,
                                           std::unique_ptr<TXMLNode> node) {
    const TXMLNode* content = declaration;
    if (!declaration->GetAttr(u"type").isEmpty() || !declaration->GetAttr(u"ref").isEmpty()) {
        content = resolve(declaration);
        if (content == declaration) content = nullptr; // a built-in type has no children
    }
    // Without a content model nothing is inserted and `node` is destroyed. Callers notice this by
    // the unchanged child count.
    if (!content) return;
    // The list is a snapshot of the element children; position moves through it as the
    // declarations are matched in order.
    const QList<TXMLNode*> elems = elementChildren(parent);
    const bool parentEmpty = elems.isEmpty();
    int position = 0;
    const QString elementTag = xs(u"element");
    // The walk is depth-first. Each element declaration consumes the run of children with its name
    // found at position.
    std::function<bool(const TXMLNode*, bool)> walk = [&](const TXMLNode* model, bool inChoice) -> bool {
        for (const auto& c : model->Children()) {
            const QString& tag = c->Name();
            if (neverOccurs(*c)) continue;
            if (tag == elementTag) {
                const QString name = c->GetAttr(u"name").isEmpty() ? c->GetAttr(u"ref") : c->GetAttr(u"name");
                const int max = occurs(c.get(), u"maxOccurs", 1);
                int k = 0;
                while (position < elems.size() && elems[position]->Name() == name) {
                    ++k;
                    ++position;
                }
                // A node fits the first declaration of its name that is below its maxOccurs.
                // Inside a choice, that branch must already be in use, or the parent must be
                // empty. Example with sequence A (max 1), B (unbounded), C and children A,B,B,C:
                // adding B passes A (k=1) and B (k=2, 2 < 10000). The node then goes before C.
                const bool fits = node->Name() == name && k < max && (!inChoice || k > 0 || parentEmpty);
                if (fits) {
                    // The node goes right after the run just counted, or at the end when the run
                    // reaches the last child.
                    const int index = position < elems.size() ? parent->Children().IndexOf(elems[position])
                                                              : parent->ChildCount();
                    parent->Children().Insert(index, std::move(node));
                    return true;
                }
            } else if (tag == xs(u"sequence") || tag == xs(u"choice") || tag == xs(u"complexType") ||
                       tag == xs(u"complexContent") || tag == xs(u"simpleContent") ||
                       tag == xs(u"extension") || tag == xs(u"restriction") || tag == xs(u"all") ||
                       tag == xs(u"group")) {
                // Only direct children of a choice count as in a choice. A sequence nested in a
                // choice is walked as plain order.
                if (walk(c.get(), tag == xs(u"choice"))) return true;
            }
        }
        return false;
    };
    // When nothing fits, the node is dropped with the lambda's unique_ptr.
    walk(content, content->Name() == xs(u"choice"));
}

void TXmlRecordModule::collectCandidates(const TXMLNode* model, TXMLNode* parent, int& position,
                                         bool inChoice, QList<ChildCandidate>& out) {
    // With prefix "xs:" this gives "xs:annotation/xs:documentation", the path to a declaration's
    // caption.
    const QString docPath =
        m_prefix + QStringLiteral("annotation/") + m_prefix + QStringLiteral("documentation");
    for (const auto& c : model->Children()) {
        const QString& tag = c->Name();
        if (tag == xs(u"attribute") || neverOccurs(*c)) continue;
        if (tag == xs(u"element")) {
            const int min = occurs(c.get(), u"minOccurs", 1);
            const int max = occurs(c.get(), u"maxOccurs", 1);
            const QString name = c->GetAttr(u"name").isEmpty() ? c->GetAttr(u"ref") : c->GetAttr(u"name");
            QList<TXMLNode*> elems = elementChildren(parent);
            // Only when a child of another name stands at position is a missing required element
            // built without optional parts and inserted. Required elements after the last child
            // are not created. The insert uses m_currentParentDecl, so ChildCandidates must have
            // set it.
            if (position < elems.size() && min > 0 && elems[position]->Name() != name) {
                // A required element is missing here: it is created on the way.
                insertBySchemaOrder(m_currentParentDecl, parent, buildNamed(c.get(), name, false, false));
                // The snapshot is read again because the insert changed the children.
                elems = elementChildren(parent);
            }
            int k = 0;
            while (position < elems.size() && elems[position]->Name() == name) {
                ++k;
                ++position;
            }
            // A ref takes its caption from the referenced global element. A missing caption falls
            // back to the element's name.
            const TXMLNode* described = c->GetAttr(u"ref").isEmpty() ? c.get() : resolve(c.get());
            QString caption = described ? described->GetPathText(docPath) : QString();
            if (caption.isEmpty()) caption = name;
            // A candidate gets "*" when its run reached maxOccurs. Inside a choice it also gets
            // "*" when its branch is unused while the parent has children. Example: max 2 with k=2
            // gives "*Name", and k=1 gives "Name".
            const bool full = inChoice ? (k >= max || (k == 0 && !elems.isEmpty())) : k >= max;
            out.push_back({full ? u'*' + caption : caption, c.get()});
        } else if (tag == xs(u"complexType")) {
            // A named complexType is offered as a candidate of its own. An anonymous one is walked
            // inline.
            if (!c->GetAttr(u"name").isEmpty()) {
                QString caption = c->GetPathText(docPath);
                if (caption.isEmpty()) caption = c->GetAttr(u"name");
                out.push_back({caption, c.get()});
            } else {
                collectCandidates(c.get(), parent, position, false, out);
            }
        } else if (tag == xs(u"simpleContent") || tag == xs(u"extension") || tag == xs(u"restriction") ||
                   tag == xs(u"sequence") || tag == xs(u"choice")) {
            // position is passed by reference, so nested models continue where the enclosing one
            // stopped.
            collectCandidates(c.get(), parent, position, tag == xs(u"choice"), out);
        }
    }
}

QList<ChildCandidate> TXmlRecordModule::ChildCandidates(const TXMLNode* declaration, TXMLNode* parent) {
    QList<ChildCandidate> out;
    if (!declaration || !parent) return out;
    const TXMLNode* content = resolve(declaration);
    if (!content) return out;
    // collectCandidates inserts missing required children against this declaration.
    m_currentParentDecl = declaration;
    int position = 0;
    collectCandidates(content, parent, position, content->Name() == xs(u"choice"), out);
    return out;
}

TXMLNode* TXmlRecordModule::AddChildElement(const TXMLNode* declaration, TXMLNode* parent) {
    // The flag is cleared first, so that it reports only this call.
    m_limitHit = false;
    return quietly(static_cast<TXMLNode*>(nullptr), [&]() -> TXMLNode* {
        if (!declaration || !parent) raise(QStringLiteral("Отсутствует XML объект"));
        // The limit comes from the declaration's content; a declaration by `type` or `ref` is looked up
        // first, or its content would never be found.
        const TXMLNode* content = resolve(declaration);
        // The bound is the maxOccurs of the element FindDeep finds in the content. It is 1 when
        // that element has none, and 0 when there is no content or no element, so such a parent
        // takes no child.
        const TXMLNode* first = content ? content->FindDeep(QString(xs(u"element")), u"", u"") : nullptr;
        const int max = first ? occurs(first, u"maxOccurs", 1) : 0;
        // All element children count, whatever their names. Example: maxOccurs="3" and three
        // children gives a null result, m_limitHit true and m_limit 3, without raising.
        if (elementChildren(parent).size() >= max) {
            m_limitHit = true;
            m_limit = max;
            return nullptr;
        }
        // ChildCandidates may insert missing required children itself, so `before` is measured
        // only after it.
        const QList<ChildCandidate> candidates = ChildCandidates(declaration, parent);
        if (candidates.isEmpty()) raise(QStringLiteral("У данного элемента не бывает дочерних элементов"));
        // The first candidate's declaration is the one added, with its optional parts included.
        const TXMLNode* decl = candidates.front().declaration;
        const QString name =
            decl->GetAttr(u"name").isEmpty() ? decl->GetAttr(u"ref") : decl->GetAttr(u"name");
        const TXMLNode* source = resolve(decl);
        if (!source) raise(QStringLiteral("У данного элемента нет схемы дочерного элемента"));
        auto node = source->BuildFromSchemaElement(true, false, true);
        node->SetName(name);
        TXMLNode* added = node.get();
        const int before = parent->ChildCount();
        insertBySchemaOrder(declaration, parent, std::move(node));
        // Null when insertBySchemaOrder found no place for the node.
        return parent->ChildCount() > before ? added : nullptr;
    });
}

bool TXmlRecordModule::RemoveChildElement(const TXMLNode* declaration, TXMLNode* node) {
    m_limitHit = false;
    return quietly(false, [&] {
        if (!node || !node->Parent() || !node->IsElement())
            raise(QStringLiteral("Такой элемент невозможно удалить"));
        // minOccurs defaults to 1, also when no declaration is given.
        const int min = declaration ? occurs(declaration, u"minOccurs", 1) : 1;
        TXMLNode* parent = node->Parent();
        // All element children of the parent count. Example: min 1 with a single child refuses the
        // removal, sets m_limitHit and m_limit 1, and returns false.
        if (elementChildren(parent).size() <= min) {
            m_limitHit = true;
            m_limit = min;
            return false;
        }
        parent->Children().Remove(node);
        return true;
    });
}

} // namespace qv
