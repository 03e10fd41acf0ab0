/*
 * Tests TXmlRecordModule against a schema repository kept in a temporary folder with both bureau
 * schemas added. The fixture fixes the module's clock and operator data, so built records have
 * predictable times and bookkeeping. The tests cover building a new record from a schema template,
 * loading and checking stored or attached documents, release notification, the bookkeeping
 * setters, attachment lists, and adding or removing children within schema limits. They also cover
 * child candidate lists and a round trip through TDataModule1. Failures are compared by message
 * text with quiet errors off; with quiet errors on, the same calls return false.
 */
#include "store/xmlrecordmodule.h"
#include "store_fixtures.h"

#include "common/cp1251.h"
#include "schema/schemarepository.h"
#include "store/recordtable.h"
#include "vocabulary/vocabulary.h"

#include <tuple>

using namespace qv;
using namespace qv::test;

namespace {

// The clock hook returns this fixed time, so CreateTime and LastEditTime can be compared as exact
// strings.
const QDateTime kNow(QDate(2019, 5, 7), QTime(14, 3, 0));

class XmlRecordModuleTest : public ::testing::Test {
protected:
    // Order matters here. The repository must be connected and its table opened before AddSchema
    // can store the schemas. The module must get the repository as its schema source before any
    // record is loaded.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        repo.Configure(dir.path(), QStringLiteral("IQRT_QV"));
        ASSERT_TRUE(repo.Connect());
        ASSERT_TRUE(repo.OpenTable());
        QString error;
        ASSERT_TRUE(repo.AddSchema(schemaBytes("iqrt.xsd"), error)) << error.toStdString();
        ASSERT_TRUE(repo.AddSchema(schemaBytes("ch_query.xsd"), error)) << error.toStdString();
        module.setSchemaSource(&repo);
        module.setQuietErrors(false);
        module.setClock([] { return kNow; });
        // The last value is 300 characters long; the template test expects it cut to 255
        // characters in OperatorGUID.
        module.setOperatorInfo({QStringLiteral("Петрова А.С."), QStringLiteral("+7 495 111-22-33"),
                                QStringLiteral("АО Банк"), QStringLiteral("info@example.ru"),
                                QString(300, u'G')});
    }
    // Empty record bytes make LoadRecordXml build a new record from the schema template instead of
    // parsing stored text.
    void newRecord(const QString& root = QStringLiteral("NPRecord")) {
        ASSERT_TRUE(module.LoadRecordXml({}, root, QStringLiteral("2.1"), QStringLiteral("IQRT_QV")));
    }
    // The element declaration `name` anywhere in the loaded schema.
    const TXMLNode* decl(const QString& name) const {
        // The search covers the whole schema, so local declarations nested inside other elements
        // are found as well.
        return module.SchemaDocument()->FindDeep(u"xsd:element", u"name", name);
    }
    // Only element children are listed, so text nodes do not affect the comparisons.
    QStringList childNames(const TXMLNode* n) const {
        QStringList r;
        for (const auto& c : n->Children())
            if (c->IsElement()) r << c->Name();
        return r;
    }
    QTemporaryDir dir;
    TSchemaRepository repo;
    TXmlRecordModule module;
};

TEST_F(XmlRecordModuleTest, NewRecordIsBuiltFromTheTemplate) {
    newRecord();
    TXMLNode* doc = module.Document();
    ASSERT_NE(doc, nullptr);
    // A record built from the template is owned by the module, unlike a document that is attached
    // without copying.
    EXPECT_TRUE(module.ownsDocument());
    EXPECT_EQ(doc->Name(), QStringLiteral("NPRecord"));
    EXPECT_EQ(doc->GetAttr(u"schema"), QStringLiteral("IQRT_QV"));
    EXPECT_EQ(doc->GetAttr(u"version"), QStringLiteral("2.1"));
    EXPECT_EQ(doc->GetAttr(u"xmlns:xsi"), QStringLiteral("http://www.w3.org/2001/XMLSchema-instance"));
    EXPECT_EQ(childNames(doc), (QStringList{QStringLiteral("VisualPart"), QStringLiteral("RecordInfo")}));
    EXPECT_EQ(doc->GetPathText(u"RecordInfo/CreateTime"), QStringLiteral("2019-05-07T14:03:00"));
    EXPECT_EQ(doc->GetPathText(u"RecordInfo/OperatorName"), QStringLiteral("Петрова А.С."));
    // Worked number: the 300-character operator value from SetUp is stored cut to 255 characters.
    EXPECT_EQ(doc->GetPathText(u"RecordInfo/OperatorGUID").size(), 255);
    EXPECT_EQ(doc->GetPathText(u"RecordInfo/OperationType"), QStringLiteral("new"));
    EXPECT_EQ(doc->GetPathText(u"RecordInfo/@RecordState"), QStringLiteral("draft"));
    EXPECT_NE(doc->SelectNode(u"VisualPart/NPRegInfo/NPNamesInfo/Patronimic"), nullptr);
    EXPECT_NE(doc->SelectNode(u"VisualPart/NPRegInfo/IdentityDoc/DocIssueDate"), nullptr);
    // The template carries a default value into this leaf instead of leaving it empty.
    EXPECT_EQ(doc->GetPathText(u"VisualPart/NPRegInfo/IdentityDoc/DocType"), QStringLiteral("21"));
    // Optional repeating elements are left out, the template's own markers never appear.
    EXPECT_EQ(doc->SelectNode(u"VisualPart/Credits/Credit/Payments/Payment"), nullptr);
    EXPECT_EQ(doc->FindDeep(u"TemplateCaption", u"", u""), nullptr);
    EXPECT_TRUE(module.HasAttachmentList());
    EXPECT_TRUE(module.GetAttachments().isEmpty());
    // NPRecord gives template index 0, and JPRecord gives 1 below.
    EXPECT_EQ(module.TemplateIndex(), 0);
    // The cached schema is reused for the next record of the same schema.
    const TXMLNode* schema = module.SchemaDocument();
    newRecord(QStringLiteral("JPRecord"));
    EXPECT_EQ(module.SchemaDocument(), schema);
    EXPECT_EQ(module.TemplateIndex(), 1);
}

TEST_F(XmlRecordModuleTest, StoredRecordIsLoadedAndChecked) {
    const QByteArray sample = sampleBytes("np_record.xml");
    ASSERT_TRUE(
        module.LoadRecordXml(sample, QStringLiteral("NPRecord"), QString(), QStringLiteral("IQRT_QV")));
    EXPECT_EQ(module.Document()->GetPathText(u"VisualPart/NPRegInfo/NPNamesInfo/SurName"),
              QStringLiteral("Иванов"));
    EXPECT_EQ(module.SubjectInnerId(), QStringLiteral("77"));
    EXPECT_EQ(module.RecordInnerId(), QStringLiteral("R-1001"));

    // Asking for version 2.0, which the repository does not hold, fails with a load message that
    // names the schema and the version.
    EXPECT_EQ(failureOf([&] {
                  module.LoadRecordXml(sample, QStringLiteral("NPRecord"), QStringLiteral("2.0"),
                                       QStringLiteral("IQRT_QV"));
              }),
              QStringLiteral(
                  "Не удалось загрузить шаблон для полей ввода (схему XML), схема: IQRT_QV, версия: 2.0"));
    QByteArray otherVersion = sample;
    // Versions are compared as text. The stored "2.10" is refused against the template's "2.1",
    // even though both read as the same decimal number.
    otherVersion.replace("version=\"2.1\"", "version=\"2.10\"");
    EXPECT_EQ(failureOf([&] {
                  module.LoadRecordXml(otherVersion, QStringLiteral("NPRecord"), QStringLiteral("2.1"),
                                       QStringLiteral("IQRT_QV"));
              }),
              QStringLiteral("Версия схемы не соответствует версии схемы шаблона"));
    QByteArray otherSchema = sample;
    // The schema name comparison is case-sensitive, so "iqrt_qv" does not match "IQRT_QV".
    otherSchema.replace("schema=\"IQRT_QV\"", "schema=\"iqrt_qv\"");
    EXPECT_EQ(failureOf([&] {
                  module.LoadRecordXml(otherSchema, QStringLiteral("NPRecord"), QStringLiteral("2.1"),
                                       QStringLiteral("IQRT_QV"));
              }),
              QStringLiteral("Имя схемы не соответствует имени схемы шаблона"));
    EXPECT_EQ(
        failureOf([&] {
            // An unknown root fails even with empty text, although this schema and version exist.
            module.LoadRecordXml({}, QStringLiteral("Foo"), QStringLiteral("2.1"), QStringLiteral("IQRT_QV"));
        }),
        QStringLiteral("Отсутствует шаблон для полей ввода (схема XML): IQRT_QV, версия: 2.1, шаблон: Foo"));
    // With quiet errors on, the same failure comes back as false instead of being thrown.
    module.setQuietErrors(true);
    EXPECT_FALSE(
        module.LoadRecordXml({}, QStringLiteral("Foo"), QStringLiteral("2.1"), QStringLiteral("IQRT_QV")));
}

// A stored text that cannot be read fails the load (a new record in its place would be saved over it by
// whoever loads and saves); an empty text still gives a new record.
TEST_F(XmlRecordModuleTest, UnreadableStoredTextFailsTheLoad) {
    // Three unreadable texts: one cut off mid-tag, one not XML at all, and one where VisualPart is
    // never closed.
    for (const QByteArray& stored : {QByteArray("<NPRecord><broken"), QByteArray("not XML at all"),
                                     QByteArray("<NPRecord><VisualPart></NPRecord>")}) {
        SCOPED_TRACE(stored.constData());
        // Holding a document first shows that a failed load also lets go of the document held
        // before it.
        newRecord(); // a document held before
        module.setQuietErrors(false);
        EXPECT_EQ(failureOf([&] {
                      module.LoadRecordXml(stored, QStringLiteral("NPRecord"), QStringLiteral("2.1"),
                                           QStringLiteral("IQRT_QV"));
                  }),
                  TXmlRecordModule::unreadableRecordText());
        EXPECT_EQ(module.Document(), nullptr);
        module.setQuietErrors(true);
        EXPECT_FALSE(module.LoadRecordXml(stored, QStringLiteral("NPRecord"), QStringLiteral("2.1"),
                                          QStringLiteral("IQRT_QV")));
        EXPECT_EQ(module.Document(), nullptr);
    }
    // Empty stored text is not treated as unreadable. It builds a new record stamped with the
    // clock's time.
    ASSERT_TRUE(module.LoadRecordXml({}, QStringLiteral("NPRecord"), QStringLiteral("2.1"),
                                     QStringLiteral("IQRT_QV")));
    EXPECT_EQ(module.Document()->GetPathText(u"RecordInfo/CreateTime"),
              QStringLiteral("2019-05-07T14:03:00"));
}

TEST_F(XmlRecordModuleTest, ReleaseTellsTheOwnerFirst) {
    int told = 0;
    bool documentStillThere = false;
    // The hook notes whether the document is still reachable while it runs, which shows the owner
    // is told before the document is dropped.
    module.setReleaseNotification([&] {
        ++told;
        documentStillThere = module.Document() != nullptr;
    });
    newRecord();
    EXPECT_EQ(told, 0);
    newRecord(); // loading another record lets go of the first
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(documentStillThere);
    ASSERT_TRUE(module.Release());
    EXPECT_EQ(told, 2);
    EXPECT_EQ(module.Document(), nullptr);
    // A second Release with nothing held still succeeds, but it does not call the hook, so the
    // count stays at 2.
    ASSERT_TRUE(module.Release());
    EXPECT_EQ(told, 2);
    // ClearAll goes further than Release and also drops the cached schema document.
    module.ClearAll();
    EXPECT_EQ(module.SchemaDocument(), nullptr);
}

TEST_F(XmlRecordModuleTest, AttachAndLoadTextCheckTheDocument) {
    auto lent = TXMLNode::FromBytes(sampleBytes("jp_record.xml"));
    // Passing false borrows the caller's document: the module points at it but does not own it.
    ASSERT_TRUE(module.AttachDocument(lent.get(), false));
    EXPECT_EQ(module.Document(), lent.get());
    EXPECT_FALSE(module.ownsDocument());
    // Passing true makes an owned copy, and the matching pretty-printed text shows the copy is
    // faithful.
    ASSERT_TRUE(module.AttachDocument(lent.get(), true));
    EXPECT_NE(module.Document(), lent.get());
    EXPECT_TRUE(module.ownsDocument());
    EXPECT_EQ(module.Document()->WritePretty(), lent->WritePretty());
    // The template and state indexes are read from the attached document, here a juridical update
    // record in the ready state.
    EXPECT_EQ(module.TemplateIndex(), static_cast<int>(RecordTemplate::JuridicalUpdate));
    EXPECT_EQ(module.StateIndex(), static_cast<int>(RecordState::Ready));

    struct Case {
        QString xml;
        QString failure;
    };
    // Each case lacks exactly one thing the attach check needs: the version attribute, VisualPart,
    // RecordInfo, or a template for the root name.
    const Case cases[] = {
        {QStringLiteral("<NPRecord schema=\"IQRT_QV\"><VisualPart/><RecordInfo/></NPRecord>"),
         QStringLiteral("В корневом узле XML отсутствует информация о версии схемы записи")},
        {QStringLiteral("<NPRecord schema=\"IQRT_QV\" version=\"2.1\"><RecordInfo/></NPRecord>"),
         QStringLiteral("Не найден элемент VisualPart в XML")},
        {QStringLiteral("<NPRecord schema=\"IQRT_QV\" version=\"2.1\"><VisualPart/></NPRecord>"),
         QStringLiteral("Не найден элемент RecordInfo в XML")},
        {QStringLiteral("<Foo schema=\"IQRT_QV\" version=\"2.1\"><VisualPart/><RecordInfo/></Foo>"),
         QStringLiteral("Для схемы IQRT_QV 2.1 не найден шаблон для полей ввода Foo ")},
    };
    for (const Case& c : cases) {
        auto doc = parse(c.xml);
        EXPECT_EQ(failureOf([&] { module.AttachDocument(doc.get(), false); }), c.failure);
        EXPECT_EQ(module.Document(), nullptr);
        // LoadText reports all of these documents with the same generic processing message,
        // without the specific reason.
        EXPECT_EQ(failureOf([&] { module.LoadText(cp1251::encode(c.xml)); }),
                  QStringLiteral("Ошибка при обработке XML объекта"));
    }
    EXPECT_EQ(failureOf([&] { module.AttachDocument(nullptr, false); }),
              QStringLiteral("Отсутствует XML объект"));
    // Text the parser rejects gets a different message from text that parses but then fails the
    // record checks.
    EXPECT_EQ(failureOf([&] { module.LoadText("<a x='1'/>"); }),
              QStringLiteral("Ошибка при анализе XML данных"));
    ASSERT_TRUE(module.LoadText(sampleBytes("info_message.xml")));
    EXPECT_TRUE(module.ownsDocument());
    EXPECT_EQ(module.TemplateIndex(), static_cast<int>(RecordTemplate::InfoMessage));
}

TEST_F(XmlRecordModuleTest, RecordInfoItems) {
    newRecord();
    // Setting the Out state gives StateIndex 1.
    ASSERT_TRUE(module.SetState(static_cast<int>(RecordState::Out)));
    EXPECT_EQ(module.StateIndex(), 1);
    ASSERT_TRUE(module.SetRecordInnerId(QStringLiteral("R-9")));
    ASSERT_TRUE(module.SetSubjectInnerId(QStringLiteral("S-9")));
    ASSERT_TRUE(module.SetServerNumber(QStringLiteral("2019-1")));
    // Worked number: the time is one minute after the fixed clock, so LastEditTime reads 14:04:00
    // below.
    ASSERT_TRUE(module.SetLastEditTime(nullptr, kNow.addSecs(60)));
    ASSERT_TRUE(module.SetClient(QStringLiteral("Quorvel"), QStringLiteral("0.1.0.1")));
    ASSERT_TRUE(module.SetDatabaseMarker(QStringLiteral("MAIN")));
    ASSERT_TRUE(module.SetServerResponse(17, QStringLiteral("Ошибка формата")));
    ASSERT_TRUE(module.SetRecordVerify(QStringLiteral("ok")));
    // Setting the operation type to SlotDelete also switches the template index to the
    // natural-person delete template.
    ASSERT_TRUE(module.SetOperationType(static_cast<int>(OperationType::SlotDelete)));
    EXPECT_EQ(module.TemplateIndex(), static_cast<int>(RecordTemplate::NaturalDelete));
    const TXMLNode* doc = module.Document();
    EXPECT_EQ(doc->GetPathText(u"RecordInfo/@RecordInnerId"), QStringLiteral("R-9"));
    EXPECT_EQ(module.SubjectInnerId(), QStringLiteral("S-9"));
    EXPECT_EQ(module.ServerNumber(), QStringLiteral("2019-1"));
    EXPECT_EQ(doc->GetPathText(u"RecordInfo/LastEditTime"), QStringLiteral("2019-05-07T14:04:00"));
    EXPECT_EQ(doc->GetPathText(u"RecordInfo/@ClientVer"), QStringLiteral("0.1.0.1"));
    EXPECT_EQ(doc->GetPathText(u"RecordInfo/@DatabaseMarker"), QStringLiteral("MAIN"));
    EXPECT_EQ(module.ServerResponseCode(), QStringLiteral("17"));
    EXPECT_EQ(module.ServerResponseText(), QStringLiteral("Ошибка формата"));
    EXPECT_EQ(module.RecordVerify(), QStringLiteral("ok"));
    EXPECT_EQ(module.SchemaName(), QStringLiteral("IQRT_QV"));
    EXPECT_EQ(module.SchemaVersion(), QStringLiteral("2.1"));
    EXPECT_EQ(module.RootName(), QStringLiteral("NPRecord"));

    // Another document is changed instead when one is given.
    auto other = parse(QStringLiteral("<JPRecord><RecordInfo><CreateTime/></RecordInfo></JPRecord>"));
    // State index 5 is written into the other document as "ready". The module's own document keeps
    // "out", which is why StateIndex still reads 1.
    ASSERT_TRUE(module.SetState(5, other.get()));
    ASSERT_TRUE(module.SetCreateTime(other.get(), kNow));
    EXPECT_EQ(other->GetPathText(u"RecordInfo/@RecordState"), QStringLiteral("ready"));
    EXPECT_EQ(other->GetPathText(u"RecordInfo/CreateTime"), QStringLiteral("2019-05-07T14:03:00"));
    EXPECT_EQ(module.StateIndex(), 1);

    // Missing elements are not invented by the element setters.
    auto bare = parse(
        QStringLiteral("<NPRecord schema=\"IQRT_QV\" version=\"2.1\"><VisualPart/><RecordInfo/></NPRecord>"));
    // This bare record attaches without error, even though its RecordInfo lacks every bookkeeping
    // element.
    ASSERT_TRUE(module.AttachDocument(bare.get(), false));
    // Element setters fail and name the missing element; they do not create it.
    EXPECT_EQ(failureOf([&] { module.SetServerNumber(QStringLiteral("1")); }),
              QStringLiteral("Не найден элемент ServerNumber в XML"));
    EXPECT_EQ(failureOf([&] { module.SetLastEditTime(nullptr, kNow); }),
              QStringLiteral("Не найден элемент LastEditTime в XML"));
    // WriteOperatorData stops at the first missing element, which is OperatorName.
    EXPECT_EQ(failureOf([&] { module.WriteOperatorData(); }),
              QStringLiteral("Не найден элемент OperatorName в XML"));
    EXPECT_EQ(failureOf([&] { module.GetAttachments(); }),
              QStringLiteral("Не найден элемент RecordInfo/Attachments в XML"));
    EXPECT_FALSE(module.HasAttachmentList());
    EXPECT_EQ(module.StateIndex(), 0);
    // Unlike the element setters above, SetOperationType writes OperationType into the bare
    // record, turning 1 into "append".
    ASSERT_TRUE(module.SetOperationType(1));
    EXPECT_EQ(bare->GetPathText(u"RecordInfo/OperationType"), QStringLiteral("append"));
    module.setQuietErrors(true);
    // Quiet mode turns the same failure into false, and the getter then returns an empty string.
    EXPECT_FALSE(module.SetServerNumber(QStringLiteral("1")));
    EXPECT_EQ(module.ServerNumber(), QString());
    module.Release();
    // Release resets both indexes to 0.
    EXPECT_EQ(module.StateIndex(), 0);
    EXPECT_EQ(module.TemplateIndex(), 0);
}

TEST_F(XmlRecordModuleTest, AttachmentsAreAddedOrReplacedByName) {
    newRecord();
    // The third entry has no name and is dropped. An empty third field, as in the first entry, is
    // stored as "*".
    ASSERT_TRUE(module.AddAttachments(
        {{QStringLiteral("/tmp/a.pdf"), QStringLiteral("Договор"), QString()},
         {QStringLiteral("/tmp/b.pdf"), QStringLiteral("Паспорт"), QStringLiteral("H1")},
         {QStringLiteral("/tmp/c.pdf"), QString(), QStringLiteral("skipped")}}));
    EXPECT_EQ(module.GetAttachments(),
              (QList<RecordAttachment>{
                  {QStringLiteral("/tmp/a.pdf"), QStringLiteral("Договор"), QStringLiteral("*")},
                  {QStringLiteral("/tmp/b.pdf"), QStringLiteral("Паспорт"), QStringLiteral("H1")}}));
    const TXMLNode* first = module.Document()->SelectNode(u"RecordInfo/RecordAttachments/RecordAttachment");
    ASSERT_NE(first, nullptr);
    // Each attachment element holds these five children, in this order.
    EXPECT_EQ(childNames(first),
              (QStringList{QStringLiteral("name"), QStringLiteral("fileName"), QStringLiteral("hashCode"),
                           QStringLiteral("algorithm"), QStringLiteral("hashProvider")}));
    EXPECT_EQ(first->GetPathText(u"algorithm"), QStringLiteral("*"));
    // An entry whose name matches an existing one replaces it in place, so it stays first; the
    // other entry is kept.
    ASSERT_TRUE(module.AddAttachments(
        {{QStringLiteral("/home/new.pdf"), QStringLiteral("Договор"), QStringLiteral("H2")}}));
    EXPECT_EQ(module.GetAttachments(),
              (QList<RecordAttachment>{
                  {QStringLiteral("/home/new.pdf"), QStringLiteral("Договор"), QStringLiteral("H2")},
                  {QStringLiteral("/tmp/b.pdf"), QStringLiteral("Паспорт"), QStringLiteral("H1")}}));
    // SetAttachments replaces the whole list instead of merging entries by name.
    ASSERT_TRUE(module.SetAttachments({{QStringLiteral("/x"), QStringLiteral("Один"), QString()}}));
    EXPECT_EQ(module.GetAttachments().size(), 1);
}

TEST_F(XmlRecordModuleTest, ChildElementsStayWithinTheSchemaLimits) {
    newRecord();
    TXMLNode* regInfo = module.Document()->SelectNode(u"VisualPart/NPRegInfo");
    ASSERT_NE(regInfo, nullptr);
    // Phones is optional and built from its global declaration with one phone.
    TXMLNode* phones = regInfo->Children().FindChild(u"Phones");
    ASSERT_NE(phones, nullptr);
    const TXMLNode* phonesDecl =
        module.SchemaDocument()->Children().FindNamedWithAttr(u"xsd:element", u"name", u"Phones");
    ASSERT_NE(phonesDecl, nullptr);
    // The template starts Phones with one phone.
    ASSERT_EQ(phones->ChildCount(), 1);
    ASSERT_NE(nullptr, module.AddChildElement(phonesDecl, phones));
    ASSERT_NE(nullptr, module.AddChildElement(phonesDecl, phones));
    EXPECT_EQ(childNames(phones), (QStringList(3, QStringLiteral("Phone"))));
    // Two adds bring Phones to 3, the declared maximum. A third add returns null, sets limitHit
    // and reports 3 as the limit.
    EXPECT_EQ(nullptr, module.AddChildElement(phonesDecl, phones));
    EXPECT_TRUE(module.limitHit());
    EXPECT_EQ(module.limit(), 3);
    EXPECT_EQ(phones->ChildCount(), 3);

    const TXMLNode* phoneDecl = decl(QStringLiteral("Phone"));
    // Removing a phone from the full list clears limitHit.
    ASSERT_TRUE(module.RemoveChildElement(phoneDecl, phones->Child(2)));
    EXPECT_FALSE(module.limitHit());
    ASSERT_TRUE(module.RemoveChildElement(phoneDecl, phones->Child(1)));
    // The last phone cannot be removed: the removal is refused with limitHit set and a limit of 1,
    // the minimum.
    EXPECT_FALSE(module.RemoveChildElement(phoneDecl, phones->Child(0)));
    EXPECT_TRUE(module.limitHit());
    EXPECT_EQ(module.limit(), 1);
    EXPECT_EQ(phones->ChildCount(), 1);
    // Trying to remove the document root is thrown as a failure rather than returned as false.
    EXPECT_EQ(failureOf([&] { module.RemoveChildElement(phoneDecl, module.Document()); }),
              QStringLiteral("Такой элемент невозможно удалить"));

    // A list declared by a named type: credits are unbounded, each new one is a whole credit.
    TXMLNode* credits = module.Document()->SelectNode(u"VisualPart/Credits");
    const TXMLNode* creditsDecl = decl(QStringLiteral("Credits"));
    // Credits has no upper bound. The new Credit is built in full from its named type, with
    // defaults such as CreditKind.
    ASSERT_NE(nullptr, module.AddChildElement(creditsDecl, credits));
    EXPECT_EQ(childNames(credits), (QStringList(2, QStringLiteral("Credit"))));
    EXPECT_NE(credits->Child(1)->SelectNode(u"CreditAmount"), nullptr);
    EXPECT_EQ(credits->Child(1)->GetPathText(u"CreditKind"), QStringLiteral("1"));

    // An element with no element children in its declaration has none to add.
    TXMLNode* sur = module.Document()->SelectNode(u"VisualPart/NPRegInfo/NPNamesInfo/SurName");
    // SurName's declaration has no element children, so the add fails with a limit of 0.
    EXPECT_EQ(nullptr, module.AddChildElement(decl(QStringLiteral("SurName")), sur));
    EXPECT_TRUE(module.limitHit());
    EXPECT_EQ(module.limit(), 0);
}

TEST_F(XmlRecordModuleTest, AnEmptyOptionalListGetsItsFirstEntry) {
    newRecord();
    TXMLNode* payments = module.Document()->SelectNode(u"VisualPart/Credits/Credit/Payments");
    ASSERT_NE(payments, nullptr);
    EXPECT_EQ(payments->ChildCount(), 0);
    // In a new record Payments starts empty, and the first add creates a Payment from its
    // declaration.
    ASSERT_NE(nullptr, module.AddChildElement(decl(QStringLiteral("Payments")), payments));
    ASSERT_NE(nullptr, module.AddChildElement(decl(QStringLiteral("Payments")), payments));
    EXPECT_EQ(childNames(payments), (QStringList(2, QStringLiteral("Payment"))));
    // A new Payment gets its default values, for example IsOverdue set to false.
    EXPECT_EQ(payments->Child(0)->GetPathText(u"IsOverdue"), QStringLiteral("false"));
    EXPECT_EQ(childNames(payments->Child(0)).first(), QStringLiteral("PayDate"));
}

// The template markers (TemplateCaption, TemplateFullName, TemplateScope, in a sequence that may occur
// no time) are never offered under a record root, and the candidate list does not put them into the
// record as missing required elements.
TEST_F(XmlRecordModuleTest, CandidatesUnderARecordRootLeaveOutTheTemplateMarkers) {
    const QStringList markers = {QStringLiteral("TemplateCaption"), QStringLiteral("TemplateFullName"),
                                 QStringLiteral("TemplateScope")};
    for (const auto& [root, schema, version] :
         {std::tuple{"NPRecord", "IQRT_QV", "2.1"}, std::tuple{"JPRecord", "IQRT_QV", "2.1"},
          std::tuple{"NPCHRecordQuery", "CH_QUERY", "1.3"}}) {
        SCOPED_TRACE(root);
        ASSERT_TRUE(module.LoadRecordXml({}, QString::fromLatin1(root), QString::fromLatin1(version),
                                         QString::fromLatin1(schema)));
        TXMLNode* doc = module.Document();
        const QStringList before = childNames(doc);
        // Candidates for the record root are computed against the root's own template declaration.
        const QList<ChildCandidate> candidates = module.ChildCandidates(module.Template(), doc);
        QStringList names;
        for (const ChildCandidate& c : candidates)
            names << c.declaration->GetAttr(u"name");
        EXPECT_TRUE(names.contains(QStringLiteral("VisualPart"))) << names.join(u',').toStdString();
        for (const QString& m : markers) {
            EXPECT_FALSE(names.contains(m)) << m.toStdString();
            EXPECT_EQ(doc->FindDeep(m, u"", u""), nullptr) << m.toStdString();
        }
        // Computing the candidates must leave the root's children as they were.
        EXPECT_EQ(childNames(doc), before);
    }
}

TEST_F(XmlRecordModuleTest, CandidatesMarkWhatCannotBeAddedAndRestoreMissingRequiredElements) {
    newRecord();
    TXMLNode* names = module.Document()->SelectNode(u"VisualPart/NPRegInfo/NPNamesInfo");
    // The operator removed the required first name.
    names->Children().Remove(names->Children().FindChild(u"Name"));
    const QList<ChildCandidate> c = module.ChildCandidates(decl(QStringLiteral("NPNamesInfo")), names);
    // Each caption starts with "*", which marks a required child, and they come in declaration
    // order.
    ASSERT_EQ(c.size(), 3);
    EXPECT_EQ(c[0].caption, QStringLiteral("*Фамилия"));
    EXPECT_EQ(c[1].caption, QStringLiteral("*Имя"));
    EXPECT_EQ(c[2].caption, QStringLiteral("*Отчество"));
    // Computing the candidates put the required Name back in its declared place, between SurName
    // and Patronimic.
    EXPECT_EQ(childNames(names),
              (QStringList{QStringLiteral("SurName"), QStringLiteral("Name"), QStringLiteral("Patronimic")}));
}

TEST_F(XmlRecordModuleTest, NewRecordSurvivesTheTableRoundTrip) {
    newRecord();
    module.Document()->SetPathText(u"VisualPart/NPRegInfo/NPNamesInfo/SurName", QStringLiteral("Иванов"));
    module.Document()->SetPathText(u"VisualPart/NPRegInfo/NPNamesInfo/Name", QStringLiteral("иван"));
    // The table shares the fixture's repository and data folder.
    TDataModule1 table(nullptr, &repo);
    table.Configure(dir.path(), false);
    ASSERT_TRUE(table.Connect());
    ASSERT_TRUE(table.Load());
    ASSERT_TRUE(table.AppendRecord(RecordState::Draft, RecordTemplate::Natural, true, ContainerType::Records,
                                   QStringLiteral("2.1"), QStringLiteral("IQRT_QV"),
                                   QStringLiteral("NPRecord")));
    ASSERT_TRUE(table.SaveXml(*module.Document()));
    // The subject name is derived from the saved record: the surname, then the first letter of the
    // name capitalized and followed by a dot, so "иван" gives "И.".
    EXPECT_EQ(table.subjectName(), QStringLiteral("Иванов И."));
    TXmlRecordModule second(&repo);
    second.setQuietErrors(false);
    // The second module loads using only what the table stored: the XML text plus its root,
    // version and schema name.
    ASSERT_TRUE(
        second.LoadRecordXml(table.xmlData(), table.schemaRoot(), table.schemaVersion(), table.schemaName()));
    // Identical pretty text shows that saving and loading neither lost nor added anything.
    EXPECT_EQ(second.Document()->WritePretty(), module.Document()->WritePretty());
}

} // namespace

namespace {

TEST_F(XmlRecordModuleTest, EveryRootOfBothSchemasBuildsANewRecord) {
    const std::pair<const char*, QStringList> schemas[] = {
        {"IQRT_QV",
         {QStringLiteral("NPRecord"), QStringLiteral("JPRecord"), QStringLiteral("ClientCfgRecord"),
          QStringLiteral("QrtCfgRecord"), QStringLiteral("NPCreditHistoryRecord"),
          QStringLiteral("JPCreditHistoryRecord"), QStringLiteral("InfoMessage")}},
        {"CH_QUERY",
         {QStringLiteral("NPRecordQuery"), QStringLiteral("JPRecordQuery"), QStringLiteral("NPCHRecordQuery"),
          QStringLiteral("NPCHInfoRecordQuery"), QStringLiteral("JPCHRecordQuery"),
          QStringLiteral("QueryResult")}},
    };
    for (const auto& [schema, roots] : schemas) {
        const QString name = QString::fromLatin1(schema);
        // Each schema is loaded at the latest version the repository holds, so the test follows
        // newly added versions.
        const QString version = repo.LatestVersion(name);
        for (const QString& root : roots) {
            SCOPED_TRACE(root.toStdString());
            ASSERT_TRUE(module.LoadRecordXml({}, root, version, name));
            const TXMLNode* doc = module.Document();
            // mid(0, 1) compares just the first child, and unlike first() it does not assert on an
            // empty list.
            EXPECT_EQ(childNames(doc).mid(0, 1), QStringList{QStringLiteral("VisualPart")});
            EXPECT_EQ(childNames(doc).last(), QStringLiteral("RecordInfo"));
            EXPECT_EQ(doc->GetPathText(u"RecordInfo/CreateTime"), QStringLiteral("2019-05-07T14:03:00"));
            EXPECT_EQ(module.StateIndex(), 0);
            // The derived names of an empty record: the SIID form or the fixed texts.
            const DerivedRecordFields d = TDataModule1::deriveFields(*doc);
            EXPECT_EQ(d.state, QStringLiteral("draft"));
            EXPECT_EQ(d.schemaVersion, version);
        }
    }
    // The query templates carry what the consent text reads.
    ASSERT_TRUE(module.LoadRecordXml({}, QStringLiteral("NPCHRecordQuery"), QStringLiteral("1.3"),
                                     QStringLiteral("CH_QUERY")));
    for (const char16_t* path :
         {u"VisualPart/RequestPurposePart/CreditAmount", u"VisualPart/PermissionDateFrom",
          u"VisualPart/PermissionDateTo", u"VisualPart/FullQueryReport", u"VisualPart/ActualClientDate",
          u"VisualPart/NPRegInfo/NPNamesInfo/SurName"})
        EXPECT_NE(module.Document()->SelectNode(QStringView(path)), nullptr)
            << QString::fromUtf16(path).toStdString();
    // The query template sets FullQueryReport to false by default.
    EXPECT_EQ(module.Document()->GetPathText(u"VisualPart/FullQueryReport"), QStringLiteral("false"));
}

} // namespace
