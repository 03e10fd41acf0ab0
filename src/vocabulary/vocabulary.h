#pragma once
// The closed vocabularies of records: the texts stored in the table and in the record XML, their
// numbers (the order is the value used everywhere) and the texts the user interface shows for them.
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace qv {

enum class RecordState { Draft = 0, Out, Sent, In, Signed, Ready, Fault, Agent };
enum class ContainerType { Records = 0, Mail };
enum class OperationType { New = 0, Append, Update, SlotRewrite, Delete, SlotDelete };
enum class RecordTemplate {
    Natural = 0,
    Juridical,
    NaturalAppend,
    JuridicalAppend,
    NaturalUpdate,
    JuridicalUpdate,
    NaturalSlot,
    JuridicalSlot,
    NaturalDelete,
    JuridicalDelete,
    ClientConfig,
    QRTConfig,
    NaturalCH,
    JuridicalCH,
    InfoMessage,
    NaturalCHQuery,
    NaturalCHInfoQuery,
    JuridicalCHQuery
};
enum class SchemaRoot {
    NPRecord = 0,
    JPRecord,
    ClientCfgRecord,
    QrtCfgRecord,
    NPCreditHistoryRecord,
    JPCreditHistoryRecord,
    NPCHRecordQuery,
    NPCHInfoRecordQuery,
    JPCHRecordQuery,
    InfoMessage
};

inline constexpr int kRecordStateCount = 8;
inline constexpr int kContainerTypeCount = 2;
inline constexpr int kOperationTypeCount = 6;
inline constexpr int kRecordTemplateCount = 18;
inline constexpr int kSchemaRootCount = 10;

namespace vocabulary {

// Stored texts. Lookups by text are exact and case-sensitive ("Draft" is not a state); an unknown
// text or a number out of range gives nullopt / an empty text.
QString text(RecordState v);
QString text(ContainerType v);
QString text(OperationType v);
QString text(RecordTemplate v);
QString text(SchemaRoot v);

std::optional<RecordState> recordStateFromText(QStringView text);
std::optional<ContainerType> containerTypeFromText(QStringView text);
std::optional<OperationType> operationTypeFromText(QStringView text);
std::optional<RecordTemplate> recordTemplateFromText(QStringView text);
std::optional<SchemaRoot> schemaRootFromText(QStringView text);

// Number -> value, checked; nullopt when out of range.
std::optional<RecordState> recordStateFromNumber(int n);
std::optional<ContainerType> containerTypeFromNumber(int n);
std::optional<OperationType> operationTypeFromNumber(int n);
std::optional<RecordTemplate> recordTemplateFromNumber(int n);
std::optional<SchemaRoot> schemaRootFromNumber(int n);

// The categories a container shows in its tree, in tree order.
QList<RecordState> categories(ContainerType container);

// Caption of the category of a state in a container's tree; empty when the state has none (agent).
QString categoryCaption(ContainerType container, RecordState state);
// Description of a category; empty when it has none.
QString categoryDescription(ContainerType container, RecordState state);
// "Категория [" + caption + "]:\r\n" + description.
QString categoryHint(ContainerType container, RecordState state);

QString containerCaption(ContainerType container);
QString containerDescription(ContainerType container);

ContainerType defaultContainer(RecordTemplate t);
QString hintHeading(RecordTemplate t);

// The template of a record whose root element is the given schema root.
RecordTemplate baseTemplate(SchemaRoot root);

// Base template refined by the operation type text of the record (only Natural and Juridical are
// refined; any other text keeps them).
RecordTemplate refineTemplate(RecordTemplate base, QStringView operationType);

// Template from a root element name and the operation type text; an unknown root counts as NPRecord.
RecordTemplate templateFromRootAndOperation(QStringView rootName, QStringView operationType);

// Signer identifiers of the signatures in a signed text document (compared without regard to case).
inline QString serverSignerId() {
    return QStringLiteral("BKI Server");
}
inline QString clientSignerId() {
    return QStringLiteral("BKI Client");
}
bool isServerSigner(QStringView signerId);
bool isClientSigner(QStringView signerId);

// The value dictionary of free certificates.
inline QString freeCertDictName() {
    return QStringLiteral("FreeCertDict");
}
QString freeCertDictCaption();

} // namespace vocabulary
} // namespace qv
