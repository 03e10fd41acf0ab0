#pragma once
// One record's XML in memory together with the XSD template it is built on, and the named operations
// on its bookkeeping element RecordInfo. Two instances live for the whole run: the first serves the
// record shown in the main window, the second the background work (session, import, export).
#include "common/errorkit.h"
#include "vocabulary/vocabulary.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace qv {

class TXMLNode;
class ISchemaSource;

// An attachment of a record: the file's full path, its name and its hash code.
struct RecordAttachment {
    QString fileName;
    QString name;
    QString hashCode;
    bool operator==(const RecordAttachment&) const = default;
};

// A child element the input form may add under a parent, in schema order.
struct ChildCandidate {
    QString caption; // a leading "*" means no more of these may be added
    const TXMLNode* declaration = nullptr;
};

class TXmlRecordModule : public QuietErrors {
public:
    // The operator's data written into new records (each cut to 255 characters).
    struct OperatorData {
        QString operatorName;
        QString operatorPhone;
        QString organizationName;
        QString organizationFeedback;
        QString operatorGuid;
    };

    explicit TXmlRecordModule(ISchemaSource* schemas = nullptr);
    // A caller that must tell why a load failed runs it once not quiet.
    using QuietErrors::withQuietErrors;
    ~TXmlRecordModule();
    TXmlRecordModule(const TXmlRecordModule&) = delete;
    TXmlRecordModule& operator=(const TXmlRecordModule&) = delete;

    void setSchemaSource(ISchemaSource* schemas) { m_schemas = schemas; }
    void setOperatorInfo(const OperatorData& info);
    const OperatorData& operatorInfo() const { return m_operator; }
    // Called before a held document is let go, so that whoever shows it stops using the node. The
    // main window sets it on the first instance only.
    void setReleaseNotification(std::function<void()> notify) { m_onRelease = std::move(notify); }
    // The clock used for CreateTime of new records (tests fix it).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

    // ---- Loading and releasing.
    bool LoadRecordXml(const QByteArray& xml, const QString& rootName, const QString& schemaVersion,
                       const QString& schemaName);
    bool AttachDocument(TXMLNode* node, bool copy);
    bool LoadText(const QByteArray& text);
    bool Release();
    void ClearAll();
    // Failures always propagate.
    void LoadSchema(const QString& name, const QString& version);

    TXMLNode* Document() const { return m_document; }
    // The failure of LoadRecordXml for a stored text that cannot be read.
    static QString unreadableRecordText() {
        return QStringLiteral("XML данные записи в таблице повреждены и не могут быть прочитаны; сохранённые "
                              "данные не изменены");
    }
    // The schema's tag prefix ("xsd:").
    const QString& schemaPrefix() const { return m_prefix; }
    bool ownsDocument() const { return m_owned != nullptr; }
    const TXMLNode* SchemaDocument() const { return m_schemaDoc.get(); }
    const TXMLNode* Template() const { return m_template; }
    QString cachedSchemaName() const { return m_schemaName; }
    QString cachedSchemaVersion() const { return m_schemaVersion; }

    // ---- RecordInfo. Getters of a missing item give the empty text.
    QString SchemaName();
    QString SchemaVersion();
    QString RootName();
    int TemplateIndex();
    RecordTemplate TemplateType() { return static_cast<RecordTemplate>(TemplateIndex()); }
    int StateIndex();
    RecordState State() { return static_cast<RecordState>(StateIndex()); }
    bool SetState(int stateIndex, TXMLNode* other = nullptr);
    bool SetState(RecordState state, TXMLNode* other = nullptr) {
        return SetState(static_cast<int>(state), other);
    }
    QString RecordInnerId();
    bool SetRecordInnerId(const QString& value);
    QString SubjectInnerId();
    bool SetSubjectInnerId(const QString& value);
    QString ServerNumber();
    bool SetServerNumber(const QString& value);
    bool SetCreateTime(TXMLNode* other, const QDateTime& time);
    bool SetLastEditTime(TXMLNode* other, const QDateTime& time);
    bool SetClient(const QString& name, const QString& version, TXMLNode* other = nullptr);
    bool SetDatabaseMarker(const QString& value);
    bool SetServerResponse(int code, const QString& text);
    QString ServerResponseCode();
    QString ServerResponseText();
    bool SetOperationType(int operationIndex);
    QString RecordVerify();
    bool SetRecordVerify(const QString& value);
    bool WriteOperatorData(TXMLNode* other = nullptr);

    // ---- Attachments (RecordInfo/RecordAttachments).
    bool HasAttachmentList();
    QList<RecordAttachment> GetAttachments();
    bool AddAttachments(const QList<RecordAttachment>& list);
    bool SetAttachments(const QList<RecordAttachment>& list);

    // ---- Repeated child elements within the schema's limits.
    // The element added, or nullptr (limitHit() tells a full list apart from a failure under quiet mode).
    TXMLNode* AddChildElement(const TXMLNode* declaration, TXMLNode* parent);
    bool RemoveChildElement(const TXMLNode* declaration, TXMLNode* node);
    bool limitHit() const { return m_limitHit; }
    int limit() const { return m_limit; }
    // The elements that may be added under `parent` (missing required ones are created on the way).
    QList<ChildCandidate> ChildCandidates(const TXMLNode* declaration, TXMLNode* parent);

private:
    void releaseDocument();
    TXMLNode* target(TXMLNode* other) const;
    TXMLNode* recordInfo(TXMLNode* doc) const;
    void setInfoElement(TXMLNode* doc, const QString& name, const QString& value);
    void setInfoAttr(TXMLNode* doc, const QString& name, const QString& value);
    QString infoAttr(const QString& name);
    void findTemplate(const QString& rootName, const QString& missingText);
    const TXMLNode* resolve(const TXMLNode* declaration) const;
    // A schema tag with the schema's prefix ("xsd:element").
    QString xs(const char16_t* local) const { return m_prefix + QString::fromUtf16(local); }
    void addOrUpdateAttachment(TXMLNode* list, const RecordAttachment& a);
    void insertBySchemaOrder(const TXMLNode* declaration, TXMLNode* parent, std::unique_ptr<TXMLNode> node);
    std::unique_ptr<TXMLNode> buildNamed(const TXMLNode* declaration, const QString& name,
                                         bool includeOptional, bool includeOptionalRepeating);
    void collectCandidates(const TXMLNode* node, TXMLNode* parent, int& position, bool inChoice,
                           QList<ChildCandidate>& out);

    ISchemaSource* m_schemas;
    OperatorData m_operator;
    std::function<void()> m_onRelease;
    std::function<QDateTime()> m_clock;

    TXMLNode* m_document = nullptr;
    std::unique_ptr<TXMLNode> m_owned; // set when the module owns m_document
    std::unique_ptr<TXMLNode> m_schemaDoc;
    QByteArray m_schemaText;
    QString m_schemaName, m_schemaVersion, m_prefix;
    const TXMLNode* m_template = nullptr;
    const TXMLNode* m_currentParentDecl = nullptr; // the parent's declaration while candidates are made
    bool m_limitHit = false;
    int m_limit = 0;
};

} // namespace qv
