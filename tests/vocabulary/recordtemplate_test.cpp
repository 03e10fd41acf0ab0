#include "vocabulary/recordtemplate.h"

#include "common/cp1251.h"
#include "common/errors.h"
#include "xml/xmlnode.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace Qt::StringLiterals;

namespace {
QByteArray record(const QString& root, const QString& recordInfo) {
    return cp1251::encode(u"<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<"_s + root +
                          u" schema=\"s\" version=\"1\"><VisualPart><Имя>Иван</Имя></VisualPart>"_s +
                          recordInfo + u"</"_s + root + u'>');
}
QString info(const QString& operation) {
    return u"<RecordInfo RecordState=\"draft\"><ServerNumber/><OperationType>"_s + operation +
           u"</OperationType></RecordInfo>"_s;
}
} // namespace

TEST(RecordTemplateOf, RootAndOperationTypeOfTheXml) {
    struct Case {
        QString root;
        QString recordInfo;
        RecordTemplate expected;
    };
    const Case cases[] = {
        {u"JPRecord"_s, info(u"slot-delete"_s), RecordTemplate::JuridicalDelete},
        {u"NPRecord"_s, info(u"append"_s), RecordTemplate::NaturalAppend},
        {u"JPRecord"_s, info(u"new"_s), RecordTemplate::Juridical},
        {u"NPCreditHistoryRecord"_s, info(u"update"_s), RecordTemplate::NaturalCH},
        {u"Foo"_s, info(u"new"_s), RecordTemplate::Natural},
        {u"JPCHRecordQuery"_s, info(u"delete"_s), RecordTemplate::JuridicalCHQuery},
        // Only Natural and Juridical need RecordInfo.
        {u"InfoMessage"_s, QString(), RecordTemplate::InfoMessage},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = record(c.root, c.recordInfo);
        EXPECT_EQ(RecordTemplateOf(bytes, false), c.expected) << c.root.toStdString();
        const auto tree = TXMLNode::FromBytes(bytes);
        EXPECT_EQ(RecordTemplateOf(*tree, false), c.expected) << c.root.toStdString();
    }
}

TEST(RecordTemplateOf, UnreadableRecordIsNaturalWhenQuietAndFailsOtherwise) {
    const QByteArray noInfo = record(u"JPRecord"_s, QString());
    EXPECT_EQ(RecordTemplateOf(noInfo, true), RecordTemplate::Natural);
    try {
        RecordTemplateOf(noInfo, false);
        FAIL() << "expected a failure";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), u"Не найден элемент RecordInfo в XML"_s);
    }
    const QByteArray broken = cp1251::encode(u"<JPRecord><RecordInfo>"_s);
    EXPECT_EQ(RecordTemplateOf(broken, true), RecordTemplate::Natural);
    EXPECT_THROW(RecordTemplateOf(broken, false), EQrtError);
    const QByteArray noOperation = record(u"JPRecord"_s, u"<RecordInfo/>"_s);
    EXPECT_EQ(RecordTemplateOf(noOperation, true), RecordTemplate::Natural);
    EXPECT_THROW(RecordTemplateOf(noOperation, false), EQrtError);
}
