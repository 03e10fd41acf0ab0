// The row editors, the walk and the checks over the bureau's own templates.
#include "schema/normalise.h"
#include "schema/recordcheck.h"
#include "schema/schemaeditor.h"
#include "schema/schemarows.h"

#include <gtest/gtest.h>

#include <QFile>

namespace qv {
namespace {

std::unique_ptr<TXMLNode> LoadSchema(const char* file) {
    const QString path = QStringLiteral(QV_TEST_SOURCE_DIR "/data/schemas/") + QLatin1String(file);
    if (!QFile::exists(path)) return nullptr;
    return TXMLNode::FromFile(path);
}

struct Template {
    const char* file;
    const char* element;
};

// The rows of a record built from a template root show no template marker (TemplateCaption,
// TemplateFullName, TemplateScope, in a sequence that may occur no time), and building them does not put
// the markers into the record as missing required elements.
TEST(BureauTemplateMarkers, RowsOfARecordRootLeaveThemOut) {
    const QStringList markers = {QStringLiteral("TemplateCaption"), QStringLiteral("TemplateFullName"),
                                 QStringLiteral("TemplateScope")};
    for (const Template t : {Template{"iqrt.xsd", "NPRecord"}, Template{"iqrt.xsd", "JPRecord"},
                             Template{"ch_query.xsd", "NPCHRecordQuery"}}) {
        SCOPED_TRACE(t.element);
        auto xsd = LoadSchema(t.file);
        if (!xsd) GTEST_SKIP() << t.file << " is not there";
        const TXMLNode* decl =
            xsd->Children().FindNamedWithAttr(u"xsd:element", u"name", QString::fromUtf8(t.element));
        ASSERT_NE(decl, nullptr);
        std::unique_ptr<TXMLNode> record = decl->BuildFromSchemaElement(true, false, true);
        ASSERT_GT(record->ChildCount(), 0);
        XMLInspectorContext inspector;
        SchemaRowTree rows(inspector);
        rows.SetData(decl, record.get());
        QStringList top;
        for (int i = 0; i < rows.TopCount(); ++i)
            if (auto* e = dynamic_cast<TXSDSchemaEditor*>(rows.Top(i)->Editor())) top << e->Info().name;
        EXPECT_TRUE(top.contains(QStringLiteral("VisualPart"))) << top.join(u',').toStdString();
        for (const QString& m : markers) {
            EXPECT_FALSE(top.contains(m)) << m.toStdString();
            EXPECT_EQ(record->FindDeep(m, u"", u""), nullptr) << m.toStdString();
        }
    }
}

class BureauTemplate : public ::testing::TestWithParam<Template> {};

TEST_P(BureauTemplate, NewRecordBuildsRowsNormalisesAndChecks) {
    const Template& t = GetParam();
    auto xsd = LoadSchema(t.file);
    if (!xsd) GTEST_SKIP() << t.file << " is not there";
    const TXMLNode* decl =
        xsd->Children().FindNamedWithAttr(u"xsd:element", u"name", QString::fromUtf8(t.element));
    ASSERT_NE(decl, nullptr) << t.element;
    std::unique_ptr<TXMLNode> record = decl->BuildFromSchemaElement(true, true, true);

    XMLInspectorContext inspector;
    SchemaRowTree rows(inspector);
    rows.SetData(decl, record.get());
    const int count = rows.ExpandAll();
    EXPECT_GT(count, 5) << t.element;
    int fields = 0;
    rows.ForEach([&](SchemaTreeRow& row) {
        EXPECT_FALSE(row.Editor()->GetCaption().isEmpty());
        if (!row.Expandable()) ++fields;
        row.Editor()->GetDisplayValue();
        row.Editor()->GetAttributes();
    });
    EXPECT_GT(fields, 0);

    // Normalising a fresh record marks its empty fields nil; the check then only complains about the
    // fields that may not be nil or must have a value.
    const XSDSchema& schema = inspector.SchemaOf(*xsd);
    WalkRecord(&schema, xsd.get(), *record, NormaliseField, true);
    const QList<FieldProblem> problems = CheckRecordFields(schema, xsd.get(), *record);
    for (const FieldProblem& p : problems)
        EXPECT_TRUE(p.declared) << p.path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Templates, BureauTemplate,
                         ::testing::Values(Template{"iqrt.xsd", "NPRecord"}, Template{"iqrt.xsd", "JPRecord"},
                                           Template{"iqrt.xsd", "NPCreditHistoryRecord"},
                                           Template{"ch_query.xsd", "NPCHRecordQuery"},
                                           Template{"ch_query.xsd", "JPCHRecordQuery"},
                                           Template{"qrt_cfg.xsd", "ClientCfgRecord"},
                                           Template{"qrt_cfg.xsd", "QrtCfgRecord"}),
                         [](const auto& info) { return std::string(info.param.element); });

} // namespace
} // namespace qv
