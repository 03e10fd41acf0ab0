#include "vocabulary/vocabulary.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace Qt::StringLiterals;
namespace voc = qv::vocabulary;

TEST(Vocabulary, StoredTextsMatchTheirNumbers) {
    const QStringList states = {u"draft"_s,  u"out"_s,   u"sent"_s,  u"in"_s,
                                u"signed"_s, u"ready"_s, u"fault"_s, u"agent"_s};
    ASSERT_EQ(states.size(), kRecordStateCount);
    for (int i = 0; i < states.size(); ++i) {
        EXPECT_EQ(voc::text(static_cast<RecordState>(i)), states[i]);
        EXPECT_EQ(voc::recordStateFromText(states[i]), static_cast<RecordState>(i));
    }
    const QStringList ops = {u"new"_s,          u"append"_s, u"update"_s,
                             u"slot-rewrite"_s, u"delete"_s, u"slot-delete"_s};
    for (int i = 0; i < ops.size(); ++i)
        EXPECT_EQ(voc::operationTypeFromText(ops[i]), static_cast<OperationType>(i));
    EXPECT_EQ(voc::containerTypeFromText(u"records"), ContainerType::Records);
    EXPECT_EQ(voc::containerTypeFromText(u"mail"), ContainerType::Mail);
    EXPECT_EQ(voc::recordTemplateFromText(u"JuridicalCHQuery"), RecordTemplate::JuridicalCHQuery);
    EXPECT_EQ(voc::text(RecordTemplate::NaturalCHInfoQuery), u"NaturalCHInfoQuery"_s);
    EXPECT_EQ(voc::schemaRootFromText(u"InfoMessage"), SchemaRoot::InfoMessage);
}

TEST(Vocabulary, TextLookupIsExactAndCaseSensitive) {
    EXPECT_FALSE(voc::recordStateFromText(u"Draft"));
    EXPECT_FALSE(voc::recordStateFromText(u" draft"));
    EXPECT_FALSE(voc::recordStateFromText(u""));
    EXPECT_FALSE(voc::operationTypeFromText(u"SLOT-DELETE"));
    EXPECT_FALSE(voc::recordTemplateFromText(u"natural"));
    EXPECT_FALSE(voc::schemaRootFromText(u"nprecord"));
    EXPECT_FALSE(voc::containerTypeFromText(u"Mail"));
}

TEST(Vocabulary, NumbersOutOfRangeAreRefused) {
    EXPECT_FALSE(voc::recordStateFromNumber(-1));
    EXPECT_FALSE(voc::recordStateFromNumber(8));
    EXPECT_EQ(voc::recordStateFromNumber(7), RecordState::Agent);
    EXPECT_FALSE(voc::recordTemplateFromNumber(18));
    EXPECT_EQ(voc::recordTemplateFromNumber(17), RecordTemplate::JuridicalCHQuery);
    EXPECT_FALSE(voc::schemaRootFromNumber(10));
    EXPECT_FALSE(voc::operationTypeFromNumber(6));
    EXPECT_FALSE(voc::containerTypeFromNumber(2));
    EXPECT_TRUE(voc::text(static_cast<RecordState>(99)).isEmpty());
}

TEST(Vocabulary, LongestTemplateTextFillsTheTableField) {
    int longest = 0;
    for (int i = 0; i < kRecordTemplateCount; ++i)
        longest = std::max(longest, int(voc::text(static_cast<RecordTemplate>(i)).size()));
    EXPECT_EQ(longest, 18);
}

TEST(Vocabulary, CategoriesOfEachTree) {
    EXPECT_EQ(voc::categories(ContainerType::Records),
              (QList<RecordState>{RecordState::Draft, RecordState::Out, RecordState::Sent, RecordState::In,
                                  RecordState::Signed, RecordState::Ready, RecordState::Fault}));
    EXPECT_EQ(
        voc::categories(ContainerType::Mail),
        (QList<RecordState>{RecordState::Draft, RecordState::Out, RecordState::Sent, RecordState::Ready}));
}

TEST(Vocabulary, CaptionsDifferPerTreeAndAgentHasNone) {
    struct Case {
        ContainerType c;
        RecordState s;
        QString caption;
    };
    const Case cases[] = {
        {ContainerType::Records, RecordState::Draft, u"Черновики"_s},
        {ContainerType::Mail, RecordState::Draft, u"Черновики запросов"_s},
        {ContainerType::Records, RecordState::Out, u"Исходящие"_s},
        {ContainerType::Mail, RecordState::Out, u"Запросы"_s},
        {ContainerType::Records, RecordState::In, u"Подписанные БКИ"_s},
        {ContainerType::Records, RecordState::Signed, u"Подписанные нами"_s},
        {ContainerType::Records, RecordState::Ready, u"Готовые"_s},
        {ContainerType::Mail, RecordState::Ready, u"Принятые сообщения"_s},
        {ContainerType::Records, RecordState::Fault, u"Проблемные"_s},
        {ContainerType::Records, RecordState::Agent, QString()},
        {ContainerType::Mail, RecordState::Agent, QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(voc::categoryCaption(c.c, c.s), c.caption) << voc::text(c.s).toStdString();
}

TEST(Vocabulary, CategoryHintJoinsCaptionAndDescription) {
    EXPECT_EQ(voc::categoryHint(ContainerType::Records, RecordState::Draft),
              u"Категория [Черновики]:\r\nСюда попадают новые записи кредитных историй (Меню: Запись)."_s);
    // The backslash of the menu path is a character of its own, not an escape.
    EXPECT_TRUE(voc::categoryDescription(ContainerType::Records, RecordState::Out)
                    .contains(u"(Меню: Инструменты\\Подготовить).\r\n"_s));
    EXPECT_EQ(
        voc::categoryDescription(ContainerType::Mail, RecordState::Ready),
        u"Сюда попадают принятые из БКИ отчёты и сообщения, они могут быть получены автоматически или в "
        u"результате запроса."_s);
    for (RecordState s : {RecordState::In, RecordState::Signed, RecordState::Fault, RecordState::Agent})
        EXPECT_TRUE(voc::categoryDescription(ContainerType::Mail, s).isEmpty());
    EXPECT_TRUE(voc::categoryDescription(ContainerType::Records, RecordState::Agent).isEmpty());
}

TEST(Vocabulary, ContainersCaptionsAndDescriptions) {
    EXPECT_EQ(voc::containerCaption(ContainerType::Records), u"Мой портфель"_s);
    EXPECT_EQ(voc::containerCaption(ContainerType::Mail), u"Корреспонденция"_s);
    EXPECT_TRUE(
        voc::containerDescription(ContainerType::Records).startsWith(u"Мой портфель. В этом дереве"_s));
    EXPECT_TRUE(voc::containerDescription(ContainerType::Records).contains(u"историй,\r\nони"_s));
}

TEST(Vocabulary, TemplatesDefaultContainerAndHeading) {
    for (int i = 0; i < kRecordTemplateCount; ++i) {
        const auto t = static_cast<RecordTemplate>(i);
        EXPECT_EQ(voc::defaultContainer(t), i >= 14 ? ContainerType::Mail : ContainerType::Records) << i;
        EXPECT_TRUE(voc::hintHeading(t).endsWith(u":\r\n"_s)) << i;
    }
    EXPECT_EQ(voc::hintHeading(RecordTemplate::NaturalCHInfoQuery),
              u"Запрос Информационной части КО по физ. лицу:\r\n"_s);
    EXPECT_EQ(voc::hintHeading(RecordTemplate::ClientConfig), voc::hintHeading(RecordTemplate::QRTConfig));
}

TEST(Vocabulary, TemplateFromRootAndOperation) {
    struct Case {
        const char16_t* root;
        const char16_t* operation;
        RecordTemplate expected;
    };
    const Case cases[] = {
        {u"NPRecord", u"new", RecordTemplate::Natural},
        {u"JPRecord", u"new", RecordTemplate::Juridical},
        {u"NPRecord", u"append", RecordTemplate::NaturalAppend},
        {u"JPRecord", u"append", RecordTemplate::JuridicalAppend},
        {u"NPRecord", u"update", RecordTemplate::NaturalUpdate},
        {u"JPRecord", u"update", RecordTemplate::JuridicalUpdate},
        {u"NPRecord", u"slot-rewrite", RecordTemplate::NaturalSlot},
        {u"JPRecord", u"slot-rewrite", RecordTemplate::JuridicalSlot},
        {u"NPRecord", u"delete", RecordTemplate::NaturalDelete},
        {u"NPRecord", u"slot-delete", RecordTemplate::NaturalDelete},
        {u"JPRecord", u"slot-delete", RecordTemplate::JuridicalDelete},
        {u"JPRecord", u"Append", RecordTemplate::Juridical}, // any other text keeps the base
        {u"JPRecord", u"", RecordTemplate::Juridical},
        {u"NPCreditHistoryRecord", u"update", RecordTemplate::NaturalCH},
        {u"JPCreditHistoryRecord", u"delete", RecordTemplate::JuridicalCH},
        {u"ClientCfgRecord", u"append", RecordTemplate::ClientConfig},
        {u"QrtCfgRecord", u"new", RecordTemplate::QRTConfig},
        {u"NPCHRecordQuery", u"new", RecordTemplate::NaturalCHQuery},
        {u"NPCHInfoRecordQuery", u"new", RecordTemplate::NaturalCHInfoQuery},
        {u"JPCHRecordQuery", u"new", RecordTemplate::JuridicalCHQuery},
        {u"InfoMessage", u"append", RecordTemplate::InfoMessage},
        {u"Foo", u"new", RecordTemplate::Natural},
        {u"Foo", u"update", RecordTemplate::NaturalUpdate}, // counts as NPRecord
        {u"jprecord", u"update", RecordTemplate::NaturalUpdate},
    };
    for (const Case& c : cases)
        EXPECT_EQ(voc::templateFromRootAndOperation(c.root, c.operation), c.expected)
            << QString::fromUtf16(c.root).toStdString() << " "
            << QString::fromUtf16(c.operation).toStdString();
}

TEST(Vocabulary, SignerIdentifiersIgnoreCase) {
    EXPECT_TRUE(voc::isServerSigner(u"bki server"));
    EXPECT_TRUE(voc::isServerSigner(u"BKI SERVER"));
    EXPECT_FALSE(voc::isServerSigner(u"BKI Client"));
    EXPECT_TRUE(voc::isClientSigner(u"Bki Client"));
    EXPECT_FALSE(voc::isClientSigner(u"BKI Client "));
    EXPECT_EQ(voc::freeCertDictName(), u"FreeCertDict"_s);
    EXPECT_EQ(voc::freeCertDictCaption(), u"Свободные сертификаты"_s);
}
