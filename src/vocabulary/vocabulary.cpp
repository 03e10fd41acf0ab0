/*
 * Maps the record vocabularies between enum values, stored texts and user-interface texts through
 * constant tables indexed by enum value. Text lookups scan a table and cast the matching index
 * back to the enum. Number lookups only check the range. Every table must therefore stay in the
 * same order as its enum. refineTemplate also relies on the template enum listing Natural and
 * Juridical variants in adjacent pairs.
 */
#include "vocabulary/vocabulary.h"

#include <array>

namespace qv::vocabulary {

namespace {

// Entry i is the text of RecordState value i. findText returns the index cast to the enum and
// text() reads by enum value, so reordering entries changes the meaning of stored texts.
constexpr std::array<const char16_t*, kRecordStateCount> kStateTexts = {
    u"draft", u"out", u"sent", u"in", u"signed", u"ready", u"fault", u"agent"};
constexpr std::array<const char16_t*, kContainerTypeCount> kContainerTexts = {u"records", u"mail"};
constexpr std::array<const char16_t*, kOperationTypeCount> kOperationTexts = {
    u"new", u"append", u"update", u"slot-rewrite", u"delete", u"slot-delete"};

// One row per RecordTemplate: the stored text, the container used by defaultContainer and the
// heading returned by hintHeading.
struct TemplateRow {
    const char16_t* text;
    ContainerType container;
    const char16_t* heading;
};
// Rows are in RecordTemplate order. Only the last four (InfoMessage and the three queries) belong
// to Mail. ClientConfig and QRTConfig share one heading.
constexpr std::array<TemplateRow, kRecordTemplateCount> kTemplates = {{
    {u"Natural", ContainerType::Records, u"Запись К.И. физ. лица:\r\n"},
    {u"Juridical", ContainerType::Records, u"Запись К.И. юр. лица:\r\n"},
    {u"NaturalAppend", ContainerType::Records, u"Запись о дополнении К.И. физ. лица:\r\n"},
    {u"JuridicalAppend", ContainerType::Records, u"Запись о дополнении К.И. юр. лица:\r\n"},
    {u"NaturalUpdate", ContainerType::Records, u"Обновление записи К.И. физ. лица:\r\n"},
    {u"JuridicalUpdate", ContainerType::Records, u"Обновление записи К.И. юр. лица:\r\n"},
    {u"NaturalSlot", ContainerType::Records, u"Запись Кредитного Слота физ. лица:\r\n"},
    {u"JuridicalSlot", ContainerType::Records, u"Запись Кредитного Слота юр. лица:\r\n"},
    {u"NaturalDelete", ContainerType::Records, u"Удаление записи К.И. физ. лица:\r\n"},
    {u"JuridicalDelete", ContainerType::Records, u"Удаление записи К.И. юр. лица:\r\n"},
    {u"ClientConfig", ContainerType::Records, u"Запись конфигурации:\r\n"},
    {u"QRTConfig", ContainerType::Records, u"Запись конфигурации:\r\n"},
    {u"NaturalCH", ContainerType::Records, u"Кредитный Отчёт по физ. лицу:\r\n"},
    {u"JuridicalCH", ContainerType::Records, u"Кредитный Отчёт по юр. лицу:\r\n"},
    {u"InfoMessage", ContainerType::Mail, u"Информационное сообщение:\r\n"},
    {u"NaturalCHQuery", ContainerType::Mail, u"Запрос Кредитного Отчёта по физ. лицу:\r\n"},
    {u"NaturalCHInfoQuery", ContainerType::Mail, u"Запрос Информационной части КО по физ. лицу:\r\n"},
    {u"JuridicalCHQuery", ContainerType::Mail, u"Запрос Кредитного Отчёта по юр. лицу:\r\n"},
}};

// A root element name and the template a record with that root starts from, before refineTemplate.
struct RootRow {
    const char16_t* text;
    RecordTemplate base;
};
// Rows are in SchemaRoot order. The InfoMessage root maps to the InfoMessage template; the two
// record roots map to Natural and Juridical, which are the only bases refined later.
constexpr std::array<RootRow, kSchemaRootCount> kRoots = {{
    {u"NPRecord", RecordTemplate::Natural},
    {u"JPRecord", RecordTemplate::Juridical},
    {u"ClientCfgRecord", RecordTemplate::ClientConfig},
    {u"QrtCfgRecord", RecordTemplate::QRTConfig},
    {u"NPCreditHistoryRecord", RecordTemplate::NaturalCH},
    {u"JPCreditHistoryRecord", RecordTemplate::JuridicalCH},
    {u"NPCHRecordQuery", RecordTemplate::NaturalCHQuery},
    {u"NPCHInfoRecordQuery", RecordTemplate::NaturalCHInfoQuery},
    {u"JPCHRecordQuery", RecordTemplate::JuridicalCHQuery},
    {u"InfoMessage", RecordTemplate::InfoMessage},
}};

// Captions per state: records tree, correspondence tree. Agent has none.
constexpr std::array<const char16_t*, kRecordStateCount> kRecordsCaptions = {
    u"Черновики",        u"Исходящие", u"Отправленные", u"Подписанные БКИ",
    u"Подписанные нами", u"Готовые",   u"Проблемные",   nullptr};
// Agent has nullptr here and in every caption and description table, so it reads as empty text.
constexpr std::array<const char16_t*, kRecordStateCount> kMailCaptions = {
    u"Черновики запросов", u"Запросы",    u"Отправленные", u"Подписанные БКИ", u"Подписанные нами",
    u"Принятые сообщения", u"Проблемные", nullptr};

// Indexed by RecordState like the captions. The final nullptr is Agent, which has no description.
constexpr std::array<const char16_t*, kRecordStateCount> kRecordsDescriptions = {
    u"Сюда попадают новые записи кредитных историй (Меню: Запись).",
    u"Здесь хранятся записи, проверенные и подготовленные нами к отправке в БКИ\r\n"
    u"(Меню: Инструменты\\Подготовить).\r\n"
    u"При следующем сеансе связи они отправятся на проверку в БКИ\r\n"
    u"(Меню: Инструменты\\Сеанс связи).",
    u"Копии записей, отправленных на проверку в БКИ, попадают сюда.\r\n"
    u"При следующем сеансе связи некоторые из них могут попасть в Подписанные БКИ\r\n"
    u"или Проблемные.",
    u"Здесь находятся записи, проверенные и подписанные в БКИ.\r\n"
    u"Нам также нужно проверить и подписать их (Меню: Инструменты\\Подписать).",
    u"Здесь находятся записи, проверенные и подписанные нами и в БКИ.\r\n"
    u"Это законченные документы. При следующем сеансе связи они\r\n"
    u"отправятся на хранение в БКИ.",
    u"Сюда попадают копии записей, принятых на хранение в БКИ.\r\n"
    u"Если запись находится здесь, значит её копия с двумя\r\n"
    u"подписями (нашей и БКИ) внесена в реестр БКИ.",
    u"Сюда попадают записи, не прошедшие проверку в БКИ\r\n"
    u"или не принятые на хранение в БКИ.",
    nullptr};
// Only Draft, Out, Sent and Ready have text, and these are exactly the states categories(Mail)
// returns; the others read as empty.
constexpr std::array<const char16_t*, kRecordStateCount> kMailDescriptions = {
    u"Черновики запросов нужно Подготовить для отправки в БКИ.",
    u"Здесь сохраняются записи запросов, ещё не отправленные, но подготовленные к отправке в БКИ.",
    u"Здесь хранятся записи запросов, отправленных в БКИ, ответ по которым ещё не получен.",
    nullptr,
    nullptr,
    u"Сюда попадают принятые из БКИ отчёты и сообщения, они могут быть получены автоматически или в "
    u"результате запроса.",
    nullptr,
    nullptr};

// A null table entry becomes a null QString, which is how missing captions and descriptions come
// out empty.
QString str(const char16_t* s) {
    return s ? QString::fromUtf16(s) : QString();
}

// Linear scan with an exact, case-sensitive comparison; the first matching index becomes the enum
// value, and no match gives nullopt.
template <typename E, std::size_t N>
std::optional<E> findText(const std::array<const char16_t*, N>& texts, QStringView text) {
    for (std::size_t i = 0; i < N; ++i)
        if (text == QStringView(texts[i])) return static_cast<E>(i);
    return std::nullopt;
}

// Only the range is checked: with count 8, n = 7 gives the last value and n = 8 or -1 gives
// nullopt.
template <typename E> std::optional<E> fromNumber(int n, int count) {
    if (n < 0 || n >= count) return std::nullopt;
    return static_cast<E>(n);
}

// Converts an enum to a table index. Callers compare the result with the table size, so a value
// cast from an out-of-range number reads as empty instead of indexing past the table.
template <typename E> std::size_t idx(E v) {
    return static_cast<std::size_t>(v);
}

} // namespace

QString text(RecordState v) {
    return idx(v) < kStateTexts.size() ? str(kStateTexts[idx(v)]) : QString();
}
QString text(ContainerType v) {
    return idx(v) < kContainerTexts.size() ? str(kContainerTexts[idx(v)]) : QString();
}
QString text(OperationType v) {
    return idx(v) < kOperationTexts.size() ? str(kOperationTexts[idx(v)]) : QString();
}
QString text(RecordTemplate v) {
    return idx(v) < kTemplates.size() ? str(kTemplates[idx(v)].text) : QString();
}
QString text(SchemaRoot v) {
    return idx(v) < kRoots.size() ? str(kRoots[idx(v)].text) : QString();
}

std::optional<RecordState> recordStateFromText(QStringView t) {
    return findText<RecordState>(kStateTexts, t);
}
std::optional<ContainerType> containerTypeFromText(QStringView t) {
    return findText<ContainerType>(kContainerTexts, t);
}
std::optional<OperationType> operationTypeFromText(QStringView t) {
    return findText<OperationType>(kOperationTexts, t);
}
// Scans kTemplates with its own loop because the table holds rows rather than plain text pointers,
// so findText cannot be used.
std::optional<RecordTemplate> recordTemplateFromText(QStringView t) {
    for (std::size_t i = 0; i < kTemplates.size(); ++i)
        if (t == QStringView(kTemplates[i].text)) return static_cast<RecordTemplate>(i);
    return std::nullopt;
}
std::optional<SchemaRoot> schemaRootFromText(QStringView t) {
    for (std::size_t i = 0; i < kRoots.size(); ++i)
        if (t == QStringView(kRoots[i].text)) return static_cast<SchemaRoot>(i);
    return std::nullopt;
}

// The bounds come from the header counts, not from the table sizes, although the tables are
// declared with those same counts.
std::optional<RecordState> recordStateFromNumber(int n) {
    return fromNumber<RecordState>(n, kRecordStateCount);
}
std::optional<ContainerType> containerTypeFromNumber(int n) {
    return fromNumber<ContainerType>(n, kContainerTypeCount);
}
std::optional<OperationType> operationTypeFromNumber(int n) {
    return fromNumber<OperationType>(n, kOperationTypeCount);
}
std::optional<RecordTemplate> recordTemplateFromNumber(int n) {
    return fromNumber<RecordTemplate>(n, kRecordTemplateCount);
}
std::optional<SchemaRoot> schemaRootFromNumber(int n) {
    return fromNumber<SchemaRoot>(n, kSchemaRootCount);
}

// Mail lists four states and Records lists seven; Agent appears in neither tree.
QList<RecordState> categories(ContainerType container) {
    if (container == ContainerType::Mail)
        return {RecordState::Draft, RecordState::Out, RecordState::Sent, RecordState::Ready};
    return {RecordState::Draft,  RecordState::Out,   RecordState::Sent, RecordState::In,
            RecordState::Signed, RecordState::Ready, RecordState::Fault};
}

// The state is bounds-checked before either table is indexed; Agent passes the check and yields
// empty through its nullptr entry.
QString categoryCaption(ContainerType container, RecordState state) {
    if (idx(state) >= kRecordStateCount) return {};
    return str(container == ContainerType::Mail ? kMailCaptions[idx(state)] : kRecordsCaptions[idx(state)]);
}

QString categoryDescription(ContainerType container, RecordState state) {
    if (idx(state) >= kRecordStateCount) return {};
    return str(container == ContainerType::Mail ? kMailDescriptions[idx(state)]
                                                : kRecordsDescriptions[idx(state)]);
}

// Empty parts are still joined, so for Agent the result is "Категория []:\r\n" with no
// description.
QString categoryHint(ContainerType container, RecordState state) {
    return QStringLiteral("Категория [") + categoryCaption(container, state) + QStringLiteral("]:\r\n") +
           categoryDescription(container, state);
}

// Every container other than Mail gets the Records caption.
QString containerCaption(ContainerType container) {
    return container == ContainerType::Mail ? QStringLiteral("Корреспонденция")
                                            : QStringLiteral("Мой портфель");
}

QString containerDescription(ContainerType container) {
    if (container == ContainerType::Mail)
        return QStringLiteral("Корреспонденция. В этом дереве хранятся отчёты, запросы на отчёты и другая "
                              "корреспонденция, полученная из БКИ.");
    return QStringLiteral("Мой портфель. В этом дереве хранятся все вводимые записи кредитных историй,\r\n"
                          "они появляются в Черновиках и по ходу работы спускаются в Готовые.");
}

// A template value outside the table falls back to Records.
ContainerType defaultContainer(RecordTemplate t) {
    return idx(t) < kTemplates.size() ? kTemplates[idx(t)].container : ContainerType::Records;
}

QString hintHeading(RecordTemplate t) {
    return idx(t) < kTemplates.size() ? str(kTemplates[idx(t)].heading) : QString();
}

// A root value outside the table falls back to Natural, matching the NPRecord default used for
// unknown root names.
RecordTemplate baseTemplate(SchemaRoot root) {
    return idx(root) < kRoots.size() ? kRoots[idx(root)].base : RecordTemplate::Natural;
}

// The result is computed from enum positions: the Append pair is at 2/3, Update at 4/5, Slot at
// 6/7 and Delete at 8/9, with juridical adding 1. For example, Juridical with "update" gives 4 + 1
// = 5, JuridicalUpdate. "new", an unknown text or one in a different case ("Update") keeps the
// base.
RecordTemplate refineTemplate(RecordTemplate base, QStringView operationType) {
    if (base != RecordTemplate::Natural && base != RecordTemplate::Juridical) return base;
    const int juridical = base == RecordTemplate::Juridical ? 1 : 0;
    const auto op = operationTypeFromText(operationType);
    if (!op) return base;
    switch (*op) {
    case OperationType::Append:
        return static_cast<RecordTemplate>(2 + juridical);
    case OperationType::Update:
        return static_cast<RecordTemplate>(4 + juridical);
    case OperationType::SlotRewrite:
        return static_cast<RecordTemplate>(6 + juridical);
    case OperationType::Delete:
    // Slot deletion uses the same Delete templates as a plain deletion.
    case OperationType::SlotDelete:
        return static_cast<RecordTemplate>(8 + juridical);
    case OperationType::New:
        break;
    }
    return base;
}

// For example, ("JPRecord", "slot-delete") gives base Juridical and then 8 + 1 = JuridicalDelete.
// An unknown root name is treated as NPRecord, so it is still refined as Natural.
RecordTemplate templateFromRootAndOperation(QStringView rootName, QStringView operationType) {
    const SchemaRoot root = schemaRootFromText(rootName).value_or(SchemaRoot::NPRecord);
    return refineTemplate(baseTemplate(root), operationType);
}

// Compared without regard to case, unlike the vocabulary texts, which must match exactly.
bool isServerSigner(QStringView signerId) {
    return signerId.compare(serverSignerId(), Qt::CaseInsensitive) == 0;
}
bool isClientSigner(QStringView signerId) {
    return signerId.compare(clientSignerId(), Qt::CaseInsensitive) == 0;
}

QString freeCertDictCaption() {
    return QStringLiteral("Свободные сертификаты");
}

} // namespace qv::vocabulary
