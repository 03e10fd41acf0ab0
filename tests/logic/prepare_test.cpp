// Preparation of drafts: both paths, every kind of check entry, the failure text document, attachment
// digests, the signed consent of a query, and the batch.
#include "logic_fixtures.h"

#include "schema/xsdschema.h"
#include "sign/signedtext.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlQuery>

#include <unistd.h>

using namespace qv;
using namespace qv::test;

namespace {

// The single message that every check failure throws. The per-entry details go to PrepareErrors
// and to the record's text document instead.
const QString kVerify =
    QStringLiteral("Эта запись неверно заполнена, доп. информация в текстовом документе записи");

class PrepareTest : public LogicFixture {
protected:
    void SetUp() override {
        LogicFixture::SetUp();
        // The attachment is a real file in the test folder, so preparation can compute its digest.
        attachment = dir.filePath(QStringLiteral("scan.pdf"));
        QFile f(attachment);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("%PDF-1.4 scanned contract");
    }
    // The sample credit-history record with its attachment in the test folder.
    QByteArray npRecord() const {
        QByteArray r = sampleBytes("np_record.xml");
        // The sample names its attachment by a fixed path. Swapping in the test file, encoded for
        // the file system, makes the attachment exist.
        r.replace("/home/operator/scan.pdf", QFile::encodeName(attachment));
        return r;
    }
    QString prepareFailure() {
        // Prepares the row under the table's cursor, with the true flag and the exporter, and
        // gives the failure text or <no failure>.
        return failureOf([&] { logic.PrepareRecord(xml, table, true, &exporter); });
    }
    QString attachment;
};

TEST_F(PrepareTest, ValidRecordMovesToOutWithAttachmentDigest) {
    // The row starts with an old text document, to show that a successful preparation empties it.
    addRow(npRecord(), RecordTemplate::Natural, cp("старый документ с ошибками"));
    ASSERT_EQ(prepareFailure(), QStringLiteral("<no failure>")) << logic.PrepareErrors().toStdString();
    EXPECT_TRUE(logic.PrepareErrors().isEmpty());
    EXPECT_EQ(table.stateIndex(), int(RecordState::Out));
    EXPECT_TRUE(table.textDocument().isEmpty());

    auto stored = TXMLNode::FromBytes(table.xmlData());
    // Preparation adds the xsi namespace and sets the stored record state to out.
    EXPECT_EQ(stored->GetAttr(u"xmlns:xsi"), QStringLiteral("http://www.w3.org/2001/XMLSchema-instance"));
    EXPECT_EQ(stored->GetPathText(u"RecordInfo/@RecordState"), QStringLiteral("out"));
    // The expected digest comes from the facade over the same bytes SetUp wrote to the file.
    // DigestData overwrites the buffer, which is then compared as Latin-1 text with hashCode.
    QByteArray digest = "%PDF-1.4 scanned contract";
    facade.setQuietErrors(false);
    ASSERT_TRUE(facade.DigestData(digest));
    const TXMLNode* att = stored->SelectNode(u"RecordInfo/RecordAttachments/RecordAttachment");
    ASSERT_NE(att, nullptr);
    EXPECT_EQ(att->GetPathText(u"hashCode"), QString::fromLatin1(digest));
    EXPECT_EQ(att->GetPathText(u"algorithm"), QStringLiteral("GOST R 34.11-94"));
    EXPECT_EQ(att->GetPathText(u"hashProvider"), QStringLiteral("CRYPTO PRO CSP"));
}

TEST_F(PrepareTest, RequiredFieldEmptyKeepsTheDraftAndWritesTheFailureDocument) {
    QByteArray r = npRecord();
    ASSERT_TRUE(r.contains(cp("<SurName>Иванов</SurName>")));
    // An empty surname leaves a required field empty. The expected entry shows it written back as
    // an xsi:nil element.
    r.replace(cp("<SurName>Иванов</SurName>"), "<SurName></SurName>");
    addRow(r, RecordTemplate::Natural);
    const QByteArray before = table.xmlData();
    const QString errorBefore = table.errorCodeText();

    EXPECT_EQ(prepareFailure(), kVerify);
    // Runs preparation a second time to check that the thrown type is ERecordPrepareVerify, not
    // just its message.
    EXPECT_THROW(logic.PrepareRecord(xml, table, true, &exporter), ERecordPrepareVerify);
    EXPECT_EQ(table.xmlData(), before); // normalised values are dropped with the failure
    EXPECT_EQ(table.stateIndex(), int(RecordState::Draft));
    // Checking that the code was not 3 before the failure proves that the failure set it.
    EXPECT_NE(errorBefore, QStringLiteral("3"));
    EXPECT_EQ(table.errorCodeText(), QStringLiteral("3"));
    // The failure document holds, in order: the subject line from SubjectInnerId, the heading, the
    // advice, then schema, version and template, then one entry per failed check. Each entry ends
    // in a blank line, and all lines end in CRLF.
    EXPECT_EQ(
        table.textDocument(),
        cp("  (SubjectInnerId: 77)\r\n"
           "НЕ УДАЛОСЬ ПОДГОТОВИТЬ ЗАПИСЬ\r\n\r\n"
           "Запись не удалось подготовить к отправке, т.к. она содержит ошибки по формату. Запись необходимо "
           "отредактировать в программе или удалить и импортировать заново.\r\n"
           "Схема XML: IQRT_QV, версия: 2.1, шаблон: NPRecord\r\n\r\n"
           "Обнаружены ошибки: \r\n\r\n"
           "Элемент: Фамилия; код XML: <SurName xsi:nil=\"true\"/>\r\n"
           "Это поле обязательно для заполнения\r\n\r\n"));
}

TEST_F(PrepareTest, AgeAndIssueDateChecks) {
    // Today is 2019-05-10. A birth in 2015 makes the borrower 4 and one in 1870 makes 149, both
    // outside 14 to 142, while 2005-01-01 gives 14 and passes. An issue date in 2020 lies after
    // the current year, but 2019-12-31 passes. A dd.MM.yyyy date fails the format check.
    struct Case {
        const char* from;
        const char* to;
        const char* reason; // nullptr: passes
    } cases[] = {
        {"<BornDate>1980-05-17</BornDate>", "<BornDate>2015-01-01</BornDate>",
         "Предполагается, что заёмщик должен иметь возраст от 14 до 142 лет"},
        {"<BornDate>1980-05-17</BornDate>", "<BornDate>1870-01-01</BornDate>",
         "Предполагается, что заёмщик должен иметь возраст от 14 до 142 лет"},
        {"<BornDate>1980-05-17</BornDate>", "<BornDate>2005-01-01</BornDate>", nullptr},
        {"<DocIssueDate>2005-06-01</DocIssueDate>", "<DocIssueDate>2020-06-01</DocIssueDate>",
         "Предполагается, что документ, удостоверяющий личность заёмщика, должен быть выдан не ранее "
         "текущего года и "
         "не более 142 лет назад"},
        {"<DocIssueDate>2005-06-01</DocIssueDate>", "<DocIssueDate>2019-12-31</DocIssueDate>", nullptr},
        {"<BornDate>1980-05-17</BornDate>", "<BornDate>17.05.1980</BornDate>",
         "Формат даты должен соответствовать стандарту W3C XML Schema: \"YYYY-MM-DD\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        QByteArray r = npRecord();
        // Without this guard, a changed sample would make replace do nothing and the case would
        // silently test the unchanged record.
        ASSERT_TRUE(r.contains(c.from));
        r.replace(c.from, c.to);
        // Each case appends its own row and the cursor moves to it, so the rows of earlier cases
        // are not prepared again.
        addRow(r, RecordTemplate::Natural);
        const QString failure = prepareFailure();
        if (!c.reason) {
            EXPECT_EQ(failure, QStringLiteral("<no failure>")) << logic.PrepareErrors().toStdString();
            continue;
        }
        EXPECT_EQ(failure, kVerify);
        // The reason must be a whole line of an entry: after the CRLF of the element line and
        // before the blank line that closes the entry.
        EXPECT_TRUE(logic.PrepareErrors().contains(QStringLiteral("\r\n") + QString::fromUtf8(c.reason) +
                                                   QStringLiteral("\r\n\r\n")))
            << logic.PrepareErrors().toStdString();
        // The failure document ends with exactly the PrepareErrors text, once decoded from CP1251.
        EXPECT_TRUE(cp1251::decode(table.textDocument()).endsWith(logic.PrepareErrors()));
    }
}

// A small template whose one field breaks its pattern, its enumeration and its length at once, beside
// a field the template does not declare.
const char* kTestXsd = R"(<?xml version="1.0" encoding="Windows-1251"?>
<xsd:schema xmlns:xsd="http://www.w3.org/2001/XMLSchema" version="1.0">
  <xsd:element name="TEST_QV"/>
  <xsd:element name="NPRecord">
    <xsd:complexType><xsd:sequence>
      <xsd:element name="VisualPart">
        <xsd:complexType><xsd:sequence>
          <xsd:element name="Code">
            <xsd:annotation><xsd:documentation>Код</xsd:documentation></xsd:annotation>
            <xsd:simpleType><xsd:restriction base="xsd:string">
              <xsd:pattern value="[A-Z]{2}\d"><xsd:annotation><xsd:documentation>Две буквы и цифра</xsd:documentation></xsd:annotation></xsd:pattern>
              <xsd:enumeration value="AB1"/><xsd:enumeration value="CD2"/>
              <xsd:maxLength value="3"/>
            </xsd:restriction></xsd:simpleType>
          </xsd:element>
          <xsd:element name="Note" type="xsd:string" minOccurs="0"/>
        </xsd:sequence></xsd:complexType>
      </xsd:element>
      <xsd:element name="RecordInfo">
        <xsd:complexType><xsd:sequence>
          <xsd:element name="OperationType" type="xsd:string" minOccurs="0"/>
        </xsd:sequence>
        <xsd:attribute name="RecordState" type="xsd:string"/></xsd:complexType>
      </xsd:element>
    </xsd:sequence></xsd:complexType>
  </xsd:element>
</xsd:schema>)";

TEST_F(PrepareTest, PatternEnumerationAndLengthEntriesOnOneElementAndAnUndeclaredElement) {
    QString error;
    // Adds the small TEST_QV schema beside the fixture's two. In the record, Code (abcd) breaks
    // the pattern, is missing from the enumeration and is longer than 3, and Stray has no
    // declaration.
    ASSERT_TRUE(schemas.AddSchema(cp(kTestXsd), error)) << error.toStdString();
    addRow(
        cp("<NPRecord schema=\"TEST_QV\" version=\"1.0\"><VisualPart><Code>abcd</Code><Note>свободно</Note>"
           "<Stray>1</Stray></VisualPart><RecordInfo RecordState=\"draft\"><OperationType>new</OperationType>"
           "</RecordInfo></NPRecord>"),
        RecordTemplate::Natural);
    EXPECT_EQ(prepareFailure(), kVerify);
    // The check sees the normalised value (text is upper-cased).
    EXPECT_EQ(
        logic.PrepareErrors(),
        QStringLiteral(
            "Элемент: Код; код XML: <Code>ABCD</Code>\r\nДве буквы и цифра\r\n\r\n"
            "Элемент: Код; код XML: <Code>ABCD</Code>\r\nЗначение элемента ABCD отсутствует в списке "
            "допустимых\r\n\r\n"
            "Элемент: Код; код XML: <Code>ABCD</Code>\r\nДлина поля в символах не должна превышать 3\r\n\r\n"
            "Код XML: <Stray>1</Stray>\r\nОписание элемента отсутствует в схеме XML\r\n\r\n"));
    // Without SubjectInnerId the failure document has no subject line.
    EXPECT_TRUE(table.textDocument().startsWith(cp("НЕ УДАЛОСЬ ПОДГОТОВИТЬ ЗАПИСЬ\r\n\r\n")));
    // The schema name and version come from the record's root attributes, and the template is the
    // root element's name.
    EXPECT_TRUE(table.textDocument().contains(cp("Схема XML: TEST_QV, версия: 1.0, шаблон: NPRecord\r\n")));
}

TEST_F(PrepareTest, MissingAndUnreadableAttachmentsAreCheckEntries) {
    const QString folder = dir.filePath(QStringLiteral("folder.pdf"));
    // A folder under an attachment's name is reported as not found, the same as a missing file.
    ASSERT_TRUE(QDir().mkpath(folder));
    // A file whose reading fails: as root a mode of 000 does not stop reading, process memory at 0 does.
    QString unreadable = dir.filePath(QStringLiteral("locked.pdf"));
    if (geteuid() == 0) {
        unreadable = QStringLiteral("/proc/self/mem");
    } else {
        QFile f(unreadable);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
        // Clearing every permission makes opening fail for a user who is not root.
        ASSERT_TRUE(f.setPermissions(QFileDevice::Permissions()));
    }
    // Never created, so it stands for a removed file.
    const QString gone = dir.filePath(QStringLiteral("removed.pdf"));
    QByteArray r = npRecord();
    // The new attachments go in front of the sample's own valid one. They are: a missing file, a
    // folder, an unreadable file, one with an empty name, and one with no fileName element.
    const QByteArray one = cp("<RecordAttachment>\r\n        <name>Скан договора</name>");
    ASSERT_TRUE(r.contains(one));
    const QByteArray extra =
        cp("<RecordAttachment><name>Удалённый</name><fileName>") + QFile::encodeName(gone) +
        cp("</fileName></RecordAttachment><RecordAttachment><name>Папка</name><fileName>") +
        QFile::encodeName(folder) +
        cp("</fileName></RecordAttachment><RecordAttachment><name>Закрытый</name><fileName>") +
        QFile::encodeName(unreadable) +
        cp("</fileName></RecordAttachment><RecordAttachment><name></name><fileName>x</fileName>"
           "</RecordAttachment><RecordAttachment><name>Без пути</name></RecordAttachment>");
    r.replace(one, extra + one);
    addRow(r, RecordTemplate::Natural);
    EXPECT_EQ(prepareFailure(), kVerify);
    const QString errors = logic.PrepareErrors();
    EXPECT_TRUE(errors.contains(QStringLiteral("Не найден файл приложения (name=Удалённый): ") + gone +
                                QStringLiteral("\r\n")));
    EXPECT_TRUE(errors.contains(QStringLiteral("Не найден файл приложения (name=Папка): ") + folder +
                                QStringLiteral("\r\n")));
    EXPECT_TRUE(errors.contains(QStringLiteral("Не удалось открыть файл приложения (name=Закрытый): ") +
                                unreadable + QStringLiteral("\r\n")))
        << errors.toStdString();
    // An attachment with an empty name is reported by the path of its list instead of by its name.
    EXPECT_TRUE(
        errors.contains(QStringLiteral("Не указано имя приложения к записи RecordInfo/Attachments\r\n")));
    // An attachment without fileName is reported as not found, with an empty path after the colon.
    EXPECT_TRUE(errors.contains(QStringLiteral("Не найден файл приложения (name=Без пути): \r\n")));
    EXPECT_TRUE(cp1251::decode(table.textDocument()).endsWith(errors));
    EXPECT_EQ(table.stateIndex(), int(RecordState::Draft));
}

TEST_F(PrepareTest, DigestFailureAbortsWithoutFailureDocument) {
    addRow(npRecord(), RecordTemplate::Natural, cp("прежний"));
    // A TBLogic given no signers cannot compute the attachment digest. Unlike a check failure,
    // this ends preparation without writing a failure document.
    TBLogic noFacade;
    // Given the same fixed day as the fixture's logic, so the date checks pass and only the digest
    // can fail.
    noFacade.setClock([] { return QDateTime(QDate(2019, 5, 10), QTime(12, 0)); });
    const QString failure = failureOf([&] { noFacade.PrepareRecord(xml, table, true, &exporter); });
    // Only the tail is fixed: the digest failure naming the attachment comes first, then the outer
    // message about processing attachments.
    EXPECT_TRUE(failure.endsWith(
        QStringLiteral(" - Не удалось вычислить ХЭШ файла приложения (name=Скан договора): ") + attachment +
        QStringLiteral(" - Ошибка при обработке приложений к записи")))
        << failure.toStdString();
    // The earlier text document and the draft state are left exactly as they were.
    EXPECT_EQ(table.textDocument(), cp("прежний"));
    EXPECT_EQ(table.stateIndex(), int(RecordState::Draft));
}

TEST_F(PrepareTest, FailedSaveLeavesTextDocumentAndStateTogether) {
    addRow(npRecord(), RecordTemplate::Natural, cp("прежний документ"));
    // The row is loaded into the XML module by hand so that the document can be changed before
    // PrepareRecord runs with the false flag.
    ASSERT_TRUE(
        xml.LoadRecordXml(table.xmlData(), table.schemaRoot(), table.schemaVersion(), table.schemaName()));
    // A comment is no field, so the checks pass; the code page cannot hold it, so the save fails
    // after the text document was emptied in the same transaction.
    xml.Document()
        ->Children()
        .AddChild(QStringLiteral("\u2603"), QString(), XMLNodeKind::Comment)
        ->SetValue(QStringLiteral("\u2603"));
    EXPECT_EQ(failureOf([&] { logic.PrepareRecord(xml, table, false, &exporter); }),
              QStringLiteral("Не удалось сохранить выбранную запись"));
    EXPECT_EQ(table.textDocument(), cp("прежний документ"));
    EXPECT_EQ(table.stateIndex(), int(RecordState::Draft));
    // No row transaction is left open after the failed save.
    EXPECT_FALSE(table.inRowUpdate());
}

TEST_F(PrepareTest, RowChangesAreInvisibleToOtherCopiesUntilCommitted) {
    const qint64 id = addRow(npRecord(), RecordTemplate::Natural, cp("прежний"));
    // A second table object on the same folder plays the part of another running copy of the
    // program.
    TDataModule1 other(nullptr, &schemas);
    other.Configure(dir.path(), false);
    ASSERT_TRUE(other.Connect());
    ASSERT_TRUE(other.Load());
    ASSERT_TRUE(other.LocateById(id));
    // Sets a 50 ms busy timeout for the second copy's reads while the first copy holds an open row
    // update.
    other.setBusyTimeoutMs(50);

    ASSERT_TRUE(table.BeginRowUpdate());
    ASSERT_TRUE(table.SetTextDocument(cp("новый")));
    ASSERT_TRUE(table.SetError(RecordError{3}));
    // Another copy of the program still reads the row as it was: a crash now loses both writes.
    EXPECT_EQ(other.textDocument(), cp("прежний"));
    EXPECT_NE(other.errorCodeText(), QStringLiteral("3"));
    // After the rollback, the first copy also reads the old text document again.
    table.RollbackRowUpdate();
    EXPECT_EQ(table.textDocument(), cp("прежний"));

    ASSERT_TRUE(table.BeginRowUpdate());
    ASSERT_TRUE(table.SetTextDocument(cp("новый")));
    ASSERT_TRUE(table.SetError(RecordError{3}));
    // Only after the commit does the second copy see both writes together.
    ASSERT_TRUE(table.CommitRowUpdate());
    EXPECT_EQ(other.textDocument(), cp("новый"));
    EXPECT_EQ(other.errorCodeText(), QStringLiteral("3"));
}

// ---- Query path.

class QueryTest : public PrepareTest {
protected:
    QByteArray query(const char* from, const char* to) {
        // The sample query is set back to draft and gets the given consent period. An empty
        // argument gives an empty PermissionDateFrom or PermissionDateTo element.
        QByteArray q = sampleBytes("npch_query.xml");
        q.replace("RecordState=\"out\"", "RecordState=\"draft\"");
        q.replace("<PermissionDateFrom>2019-03-01</PermissionDateFrom>",
                  QByteArray("<PermissionDateFrom>") + from + "</PermissionDateFrom>");
        q.replace("<PermissionDateTo>2019-03-31</PermissionDateTo>",
                  QByteArray("<PermissionDateTo>") + to + "</PermissionDateTo>");
        return q;
    }
};

TEST_F(QueryTest, ConsentPeriods) {
    // 2019-01-01 to 2019-03-01 spans two months and earns the long-period note, while 02-01 to
    // 03-01 does not. A today equal to the end day passes, and the day after fails. A today before
    // the start fails, and an empty start date fails.
    struct Case {
        const char* from;
        const char* to;
        QDate today;
        const char* error; // nullptr: prepared
        bool longPeriod;
    } cases[] = {
        {"2019-01-01", "2019-03-01", QDate(2019, 2, 1), nullptr, true},
        {"2019-02-01", "2019-03-01", QDate(2019, 3, 1), nullptr, false},
        {"2019-01-01", "2019-03-01", QDate(2019, 3, 2),
         "Дата окончания действия разрешения 01.03.2019 уже прошла, сегодня 02.03.2019", false},
        {"2019-01-01", "2019-03-01", QDate(2018, 12, 31),
         "Дата начала действия разрешения 01.01.2019 ещё не наступила, сегодня 31.12.2018", false},
        {"", "2019-03-01", QDate(2019, 2, 1),
         "Необходимо задать дату начала и окончания действия разрешения субъекта Кредитоной Истории на "
         "запрос "
         "кредитного отчёта.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error ? c.error : c.from);
        setToday(c.today);
        addRow(query(c.from, c.to), RecordTemplate::NaturalCHQuery);
        // Error code 7 is set before preparation, so that the later check shows whether the query
        // path touched it.
        table.SetError(RecordError{7});
        const QString failure = failureOf([&] { logic.PrepareRecord(xml, table, true, &exporter); });
        EXPECT_EQ(table.errorCodeText(), QStringLiteral("7")); // the query path leaves the error code alone
        if (c.error) {
            EXPECT_EQ(failure, kVerify);
            EXPECT_TRUE(logic.PrepareErrors().contains(QString::fromUtf8(c.error) + QStringLiteral("\r\n")))
                << logic.PrepareErrors().toStdString();
            EXPECT_EQ(table.stateIndex(), int(RecordState::Draft));
            EXPECT_TRUE(table.textDocument().contains(cp("НЕ УДАЛОСЬ ПОДГОТОВИТЬ ЗАПИСЬ")));
            continue;
        }
        ASSERT_EQ(failure, QStringLiteral("<no failure>")) << logic.PrepareErrors().toStdString();
        EXPECT_EQ(table.stateIndex(), int(RecordState::Out));
        auto stored = TXMLNode::FromBytes(table.xmlData());
        // The prepared query gets today's date as ActualClientDate.
        EXPECT_EQ(stored->GetPathText(u"VisualPart/ActualClientDate"),
                  c.today.toString(QStringLiteral("yyyy-MM-dd")));
        // The consent document: signed by the lender, verifiable, with the period note when long.
        const QByteArray doc = table.textDocument();
        // The consent document carries exactly one signature block, under the lender's signer id.
        const auto blocks = sign::readSignatureBlocks(doc);
        ASSERT_EQ(blocks.size(), 1);
        EXPECT_EQ(blocks[0].signerId, QStringLiteral("BKI Client"));
        // signedText is a range inside doc; only that range is decoded and checked.
        const QString text =
            cp1251::decode(doc.mid(blocks[0].signedText.begin, blocks[0].signedText.length()));
        EXPECT_TRUE(
            text.startsWith(QStringLiteral("Подтверждение наличия согласия субъекта Кредитной Истории на "
                                           "раскрытие информации по субъекту в БКИ.\r\nПоля запроса:\r\n")));
        EXPECT_EQ(
            text.contains(QStringLiteral("Разрешение субъекта получено на период более одного месяца.\r\n")),
            c.longPeriod);
        EXPECT_TRUE(
            text.contains(QStringLiteral("Наименование пользователя кредитной истории: [АО «Банк Пример»]\r\n"
                                         "Имя оператора пользователя КИ: [Петрова А.С.]\r\n")));
        EXPECT_TRUE(
            text.contains(QStringLiteral("Certificate Serial Number: ") + sign::hexWithColons(cert.serial)));
        // The fixture's analysis module reads back the document the logic signed, giving 0 for the
        // bureau and 1 for the client.
        EXPECT_EQ(statuses(doc), std::make_pair(0, 1));
    }
}

TEST_F(QueryTest, ConsentNeedsTheCreditAmountAndTheJuridicalName) {
    QByteArray q = query("2019-05-01", "2019-05-30");
    // Without a credit amount, the consent build fails, and this is reported as the last entry.
    q.replace("<CreditAmount>300 000,00</CreditAmount>", "<CreditAmount></CreditAmount>");
    addRow(q, RecordTemplate::NaturalCHQuery);
    EXPECT_EQ(failureOf([&] { logic.PrepareRecord(xml, table, true, &exporter); }), kVerify);
    EXPECT_TRUE(logic.PrepareErrors().endsWith(QStringLiteral("Не указана предполагаемая сумма займа\r\n")))
        << logic.PrepareErrors().toStdString();

    // A juridical query without its full name.
    ASSERT_TRUE(
        xml.LoadRecordXml(table.xmlData(), table.schemaRoot(), table.schemaVersion(), table.schemaName()));
    // BuildConsentText is called directly here with a juridical query and the ch_query schema. The
    // empty FullName makes it throw before any text is returned.
    const QString jp = QStringLiteral(
        "<JPCHRecordQuery schema=\"CH_QUERY\" "
        "version=\"1.3\"><VisualPart><JPRegInfo><JPNamesInfo><FullName></FullName>"
        "</JPNamesInfo></JPRegInfo><RequestPurposePart><CreditAmount>1,00</CreditAmount></RequestPurposePart>"
        "<PermissionDateFrom>2019-05-01</PermissionDateFrom><PermissionDateTo>2019-05-30</PermissionDateTo>"
        "</VisualPart><RecordInfo RecordState=\"draft\"/></JPCHRecordQuery>");
    auto doc = TXMLNode::FromText(jp);
    auto schemaDoc = TXMLNode::FromBytes(schemaBytes("ch_query.xsd"));
    XSDSchema schema(*schemaDoc);
    EXPECT_EQ(failureOf([&] {
                  logic.BuildConsentText(*doc->Children().FindChild(u"VisualPart"), schema,
                                         schema.GlobalElement(u"JPCHRecordQuery"));
              }),
              QStringLiteral("Необходимо указать полное наименование"));
}

TEST_F(QueryTest, InfoQueryConsentTextListsTheFields) {
    auto schemaDoc = TXMLNode::FromBytes(schemaBytes("ch_query.xsd"));
    XSDSchema schema(*schemaDoc);
    // For an info query, the consent text is only the field list. Each field appears as name:
    // [value], the list ends in a blank line, and there is no confirmation heading.
    auto doc = TXMLNode::FromText(QStringLiteral(
        "<NPCHInfoRecordQuery><VisualPart><RequestPurposePart><CreditAmount>5 000,00</CreditAmount>"
        "</RequestPurposePart></VisualPart></NPCHInfoRecordQuery>"));
    TXMLNode* vp = doc->Children().FindChild(u"VisualPart");
    const QString text = logic.BuildConsentText(*vp, schema, schema.GlobalElement(u"NPCHInfoRecordQuery"));
    EXPECT_TRUE(text.startsWith(QStringLiteral("Поля запроса:\r\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral(": [5 000,00]\r\n"))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("]\r\n\r\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("Подтверждение")));
    // Emptying the amount in place makes the same call throw.
    vp->SelectNode(u"RequestPurposePart/CreditAmount")->SetText(QString());
    EXPECT_EQ(
        failureOf([&] { logic.BuildConsentText(*vp, schema, schema.GlobalElement(u"NPCHInfoRecordQuery")); }),
        QStringLiteral("Не указана предполагаемая сумма займа"));
}

TEST_F(QueryTest, InfoQueryMovesToOutWithoutChecks) {
    // Bogus is not in the schema, yet an info query is neither checked nor tidied, so the row
    // still moves to out with the element kept.
    addRow(
        cp("<NPCHInfoRecordQuery schema=\"CH_QUERY\" version=\"1.3\"><VisualPart><Bogus>не по схеме</Bogus>"
           "</VisualPart><RecordInfo RecordState=\"draft\"/></NPCHInfoRecordQuery>"),
        RecordTemplate::NaturalCHInfoQuery);
    ASSERT_EQ(failureOf([&] { logic.PrepareRecord(xml, table, true, &exporter); }),
              QStringLiteral("<no failure>"));
    EXPECT_EQ(table.stateIndex(), int(RecordState::Out));
    EXPECT_TRUE(table.textDocument().isEmpty());
    // Nothing was checked or tidied.
    EXPECT_EQ(TXMLNode::FromBytes(table.xmlData())->GetPathText(u"VisualPart/Bogus"),
              QStringLiteral("не по схеме"));
}

// A stored record whose XML cannot be read is not prepared, whatever its kind: nothing is saved over the
// bytes that could not be read.
TEST_F(PrepareTest, AnUnreadableStoredRecordIsLeftAsItIs) {
    struct Case {
        RecordTemplate tmpl;
        const char* root;
        const char* schema;
        const char* version;
    };
    // One case per template, each with the root, schema and version its row is stored under.
    const Case cases[] = {
        {RecordTemplate::Natural, "NPRecord", "IQRT_QV", "2.1"},
        {RecordTemplate::ClientConfig, "ClientCfgRecord", "IQRT_QV", "2.1"},
        {RecordTemplate::NaturalCH, "NPCreditHistoryRecord", "IQRT_QV", "2.1"},
        {RecordTemplate::InfoMessage, "InfoMessage", "IQRT_QV", "2.1"},
        {RecordTemplate::NaturalCHInfoQuery, "NPCHInfoRecordQuery", "CH_QUERY", "1.3"},
        {RecordTemplate::NaturalCHQuery, "NPCHRecordQuery", "CH_QUERY", "1.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        // Cut off after an open tag, so it can never parse.
        const QByteArray broken = QByteArray("<") + c.root + " schema=\"" + c.schema + "\"><VisualPart><a>";
        ASSERT_TRUE(table.AppendRecord(RecordState::Draft, c.tmpl, false, ContainerType::Records,
                                       QString::fromLatin1(c.version), QString::fromLatin1(c.schema),
                                       QString::fromLatin1(c.root)));
        const qint64 id = table.currentId();
        {
            // Writes straight into the storage table with SQL, bypassing SaveXml, so that the
            // stored XML is unreadable while the text document is known.
            QSqlQuery q(table.database());
            ASSERT_TRUE(
                q.prepare(QStringLiteral("UPDATE qrtdb SET XML_DATA = ?, TEXT_DOCUMENT = ? WHERE ID = ?")));
            q.addBindValue(broken);
            q.addBindValue(QByteArray("text document"));
            q.addBindValue(id);
            ASSERT_TRUE(q.exec());
        }
        EXPECT_TRUE(prepareFailure().contains(QStringLiteral("Ошибка при загрузке XML данных из таблицы")))
            << prepareFailure().toStdString();
        // locateAnywhere finds the row whatever the current view is. The bytes, the text document
        // and the draft state must all be unchanged.
        ASSERT_TRUE(table.locateAnywhere(id));
        EXPECT_EQ(table.xmlData(), broken);
        EXPECT_EQ(table.textDocument(), QByteArray("text document"));
        EXPECT_EQ(table.state(), RecordState::Draft);
    }
}

// ---- The batch.

TEST_F(PrepareTest, BatchReportsEachRecordAndGoesOnAfterCheckFailures) {
    // The true flag turns on the records-state file under export/ in the test folder.
    exporter.Configure(dir.path(), dir.filePath(QStringLiteral("export/records_state.xml")), true);
    QByteArray bad = npRecord();
    bad.replace(cp("<SurName>Иванов</SurName>"), "<SurName></SurName>");
    const qint64 good = addRow(npRecord(), RecordTemplate::Natural);
    const qint64 failing = addRow(bad, RecordTemplate::Natural);
    const qint64 notDraft = addRow(npRecord(), RecordTemplate::Natural);
    // SetState acts on the cursor row, the one just added, so notDraft is sent and must be
    // skipped.
    ASSERT_TRUE(table.SetState(int(RecordState::Sent)));
    const qint64 good2 = addRow(npRecord(), RecordTemplate::Natural);

    // Of the four ids, two prepare, one fails its checks and the batch goes on, and one is skipped
    // because it is not a draft.
    const auto c = logic.PrepareBatch({good, failing, notDraft, good2}, xml, table, &exporter, progress);
    EXPECT_EQ(c.done, 2);
    EXPECT_EQ(c.failed, 1);
    EXPECT_EQ(c.skipped, 1);
    EXPECT_FALSE(c.cancelled);
    // A skipped record gets no message, so four records give three messages.
    ASSERT_EQ(sink.messages.size(), 3);
    const QString done = QStringLiteral("[Иванов И. П.] Запись подготовлена к отправке на проверку в БКИ и "
                                        "перемещена в [Исходящие]");
    EXPECT_EQ(sink.messages[0], std::make_pair(done, MessageKind::Info));
    // The failing record's prefix lacks a surname because its SurName is empty; the prefix is
    // built from the record's own names.
    EXPECT_EQ(sink.messages[1], std::make_pair(QStringLiteral("[ И. П.] ") + kVerify, MessageKind::Error));
    EXPECT_EQ(sink.messages[2], std::make_pair(done, MessageKind::Info));
    EXPECT_EQ(progress.events.first(), QStringLiteral("begin Подготовка записей к отправке 4"));
    EXPECT_EQ(progress.events.last(), QStringLiteral("end"));
    // One progress step per id, the skipped one included.
    EXPECT_EQ(progress.steps, 4);
    // Prepared records are out, so the records-state file has no element, but it was written.
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("export/records_state.xml"))));
    table.LocateById(notDraft);
    EXPECT_EQ(table.stateIndex(), int(RecordState::Sent));
}

// The window's tree reads categories while a batch lets events run, and each read leaves the table's view on
// that category: the batch still finds every one of its records.
TEST_F(PrepareTest, BatchFindsItsRecordsWhateverViewTheTreeLeft) {
    const qint64 a = addRow(npRecord(), RecordTemplate::Natural);
    const qint64 b = addRow(npRecord(), RecordTemplate::Natural);
    // Counting the Out category leaves the table's view on it, the way the tree's reads do;
    // neither draft is in that view.
    ASSERT_GE(table.CountInView({RecordState::Out}, ContainerType::Records, false), 0);
    // Runs with no exporter, so only finding and preparing the records is tested.
    const auto c = logic.PrepareBatch({a, b}, xml, table, nullptr, progress);
    EXPECT_EQ(c.done, 2);
    EXPECT_EQ(c.skipped, 0);
}

TEST_F(PrepareTest, BatchWithRecordsStateDisabledWritesNoFile) {
    const QString file = dir.filePath(QStringLiteral("records_state.xml"));
    // With the false flag, the records-state file is not written even though a path is set.
    exporter.Configure(dir.path(), file, false);
    const qint64 id = addRow(npRecord(), RecordTemplate::Natural);
    EXPECT_EQ(logic.PrepareBatch({id}, xml, table, &exporter, progress).done, 1);
    EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(PrepareTest, BatchStopsOnCancelAndOnOtherFailures) {
    const qint64 a = addRow(npRecord(), RecordTemplate::Natural);
    const qint64 b = addRow(npRecord(), RecordTemplate::Natural);
    // Cancelled turns true after the first step, so a is prepared, the batch stops, and b stays a
    // draft.
    progress.cancelAfterSteps = 1;
    auto c = logic.PrepareBatch({a, b}, xml, table, nullptr, progress);
    EXPECT_TRUE(c.cancelled);
    EXPECT_EQ(c.done, 1);
    table.LocateById(b);
    EXPECT_EQ(table.stateIndex(), int(RecordState::Draft));

    // An attachment digest failure is no check failure: it ends the batch.
    TBLogic noFacade;
    CapturingSink s;
    noFacade.setMessageSink(&s);
    const qint64 d = addRow(npRecord(), RecordTemplate::Natural);
    RecordingProgress p;
    // d comes first, and its digest failure ends the batch before b is tried: one failed, none
    // done, and a single error message.
    c = noFacade.PrepareBatch({d, b}, xml, table, nullptr, p);
    EXPECT_EQ(c.failed, 1);
    EXPECT_EQ(c.done, 0);
    ASSERT_EQ(s.messages.size(), 1);
    EXPECT_TRUE(s.messages[0].first.endsWith(QStringLiteral(" - Не удалось подготовить запись к отправке")));
    EXPECT_EQ(s.messages[0].second, MessageKind::Error);
}

} // namespace
