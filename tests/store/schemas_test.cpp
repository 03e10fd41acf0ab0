/*
 * Checks the two bureau schemas in two ways. First, xmllint must accept the bundled sample records
 * and refuse copies of one sample that each break a single facet, when xmllint is found on the
 * path. Second, the program's own XML node parser must read each schema and find its name, its
 * version and every record root. When xmllint is absent, the tests that need it are skipped rather
 * than failed.
 */
#include "store_fixtures.h"

#include "schema/schemarepository.h"

#include <QProcess>
#include <QStandardPaths>

using namespace qv;
using namespace qv::test;

namespace {

// xmllint's verdict on a sample record; nullopt when xmllint is not installed.
std::optional<bool> validates(const char* schemaFile, const QString& sampleFile) {
    // findExecutable searches the PATH. An empty result is the only case that gives nullopt, so
    // the caller can tell a missing tool apart from a refused record.
    const QString xmllint = QStandardPaths::findExecutable(QStringLiteral("xmllint"));
    if (xmllint.isEmpty()) return std::nullopt;
    QProcess p;
    // With --noout the document is not echoed back. With --schema, xmllint exits with code 0 only
    // when the file validates against the schema.
    p.start(xmllint, {QStringLiteral("--noout"), QStringLiteral("--schema"),
                      QStringLiteral(QV_SCHEMA_DIR "/") + QString::fromLatin1(schemaFile), sampleFile});
    // The wait is capped at 30000 ms, and a timeout is recorded as a test failure.
    EXPECT_TRUE(p.waitForFinished(30000));
    // A crash counts as a refusal, the same as a nonzero exit code.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

TEST(BureauSchemas, SampleRecordsValidate) {
    const std::pair<const char*, const char*> cases[] = {
        {"iqrt.xsd", "np_record.xml"},
        {"iqrt.xsd", "jp_record.xml"},
        {"iqrt.xsd", "info_message.xml"},
        {"ch_query.xsd", "npch_query.xml"},
    };
    for (const auto& [schema, sample] : cases) {
        const auto ok =
            validates(schema, QStringLiteral(QV_STORE_TEST_DATA "/") + QString::fromLatin1(sample));
        // GTEST_SKIP returns from the test body, so once the tool is found missing on the first
        // case, no later case runs.
        if (!ok) GTEST_SKIP() << "xmllint is not installed";
        EXPECT_TRUE(*ok) << sample;
    }
}

TEST(BureauSchemas, FacetsRefuseWrongValues) {
    // Each change breaks one rule of the schema; the record must then be refused.
    const std::pair<QByteArray, QByteArray> breaks[] = {
        {"<InsuranceNum>11223344595</InsuranceNum>", "<InsuranceNum>112-233-445 95</InsuranceNum>"},
        {"<Sex>1</Sex>", "<Sex>3</Sex>"},
        {"<BornDate>1980-05-17</BornDate>", "<BornDate>17.05.1980</BornDate>"},
        {"<CreditAmount Currency=\"RUB\">", "<CreditAmount Currency=\"GBP\">"},
        {"<PayTime>14:03:00</PayTime>", "<PayTime>14:03</PayTime>"},
        {"<IsOverdue>false</IsOverdue>", "<IsOverdue>нет</IsOverdue>"},
        {"<INN xsi:nil=\"true\"></INN>", "<INN></INN>"},
        {"<SurName>\xC8\xE2\xE0\xED\xEE\xE2</SurName>", "<SurName xsi:nil=\"true\"></SurName>"},
    };
    // Each break is applied to a fresh copy of the same valid record, so each refusal comes from
    // exactly one substitution.
    const QByteArray sample = sampleBytes("np_record.xml");
    QTemporaryDir dir;
    for (const auto& [from, to] : breaks) {
        // The search text must be present. Otherwise replace would change nothing, and the
        // still-valid record would be tested.
        ASSERT_TRUE(sample.contains(from)) << from.constData();
        QByteArray broken = sample;
        broken.replace(from, to);
        // One file name is reused and truncated each round, so the file only ever holds the
        // current broken copy.
        const QString file = dir.filePath(QStringLiteral("broken.xml"));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(broken);
        // Closing flushes the bytes to disk before xmllint reads the file.
        f.close();
        const auto ok = validates("iqrt.xsd", file);
        if (!ok) GTEST_SKIP() << "xmllint is not installed";
        EXPECT_FALSE(*ok) << to.constData();
    }
}

TEST(BureauSchemas, ProgramParserReadsThemAndFindsTheirNames) {
    struct Case {
        const char* file;
        const char* name;
        const char* version;
        QStringList roots;
    };
    const Case cases[] = {
        {"iqrt.xsd",
         "IQRT_QV",
         "2.1",
         {QStringLiteral("NPRecord"), QStringLiteral("JPRecord"), QStringLiteral("ClientCfgRecord"),
          QStringLiteral("QrtCfgRecord"), QStringLiteral("NPCreditHistoryRecord"),
          QStringLiteral("JPCreditHistoryRecord"), QStringLiteral("InfoMessage")}},
        {"ch_query.xsd",
         "CH_QUERY",
         "1.3",
         {QStringLiteral("NPRecordQuery"), QStringLiteral("JPRecordQuery"), QStringLiteral("NPCHRecordQuery"),
          QStringLiteral("NPCHInfoRecordQuery"), QStringLiteral("JPCHRecordQuery"),
          QStringLiteral("QueryResult")}},
    };
    for (const Case& c : cases) {
        auto root = TXMLNode::FromBytes(schemaBytes(c.file));
        EXPECT_EQ(root->Name(), QStringLiteral("xsd:schema"));
        EXPECT_EQ(root->GetAttr(u"version"), QString::fromLatin1(c.version));
        // The first top-level xsd:element must carry the schema's own name, for example IQRT_QV
        // for iqrt.xsd. This is checked apart from the record roots, which are looked up by name
        // below.
        EXPECT_EQ(root->Children().FindChild(u"xsd:element")->GetAttr(u"name"), QString::fromLatin1(c.name));
        for (const QString& r : c.roots) {
            // Roots are found among the schema's top-level declarations by their name attribute. A
            // missing root stops the test.
            const TXMLNode* e = root->Children().FindNamedWithAttr(u"xsd:element", u"name", r);
            ASSERT_NE(e, nullptr) << r.toStdString();
            // Every record root has the data part and the bookkeeping part, and its schema and version.
            EXPECT_NE(TSchemaRepository::FindTemplateDeclaration(e, QStringLiteral("VisualPart"), root.get(),
                                                                 QStringLiteral("xsd:")),
                      nullptr);
            EXPECT_NE(TSchemaRepository::FindTemplateDeclaration(e, QStringLiteral("RecordInfo"), root.get(),
                                                                 QStringLiteral("xsd:")),
                      nullptr);
            // The version and schema attributes may sit anywhere below the root's declaration.
            // Their defaults must equal the version and name read from the schema itself, so a
            // record built from the defaults names its own schema.
            EXPECT_EQ(e->FindDeep(u"xsd:attribute", u"name", u"version")->GetAttr(u"default"),
                      QString::fromLatin1(c.version));
            EXPECT_EQ(e->FindDeep(u"xsd:attribute", u"name", u"schema")->GetAttr(u"default"),
                      QString::fromLatin1(c.name));
        }
    }
}

} // namespace
