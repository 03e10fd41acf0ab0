// The template choosers over small schemas of their own, and a new record from a chosen template in the
// main window over the bureau's real schemas.
#include "app/appmodules.h"
#include "app/startupsink.h"
#include "common/cp1251.h"
#include "store/recordtable.h"
#include "store/xmlrecordmodule.h"
#include "ui/cattree.h"
#include "ui/mainform.h"
#include "ui/statusframe.h"
#include "ui/templatechooser.h"
#include "uifixtures.h"
#include "windowfixture.h"
#include "xml/xmlnode.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <map>

using namespace qv;

namespace {

// One template declaration for schemaOf: its element name, the caption that becomes both
// TemplateCaption and the start of TemplateFullName, and a scope that is written as TemplateScope
// only when it is not empty.
struct Tmpl {
    const char* name;
    const char* caption;
    const char* scope; // empty: none declared
};

// A schema whose direct element declarations are templates with a caption, a full name and a scope.
QByteArray schemaOf(const QString& name, const QString& version, std::initializer_list<Tmpl> templates) {
    QString body;
    for (const Tmpl& t : templates) {
        body +=
            QStringLiteral("<xs:element name=\"%1\"><xs:complexType><xs:sequence>"
                           "<xs:element name=\"TemplateCaption\" type=\"xs:string\" default=\"%2\"/>"
                           "<xs:element name=\"TemplateFullName\" type=\"xs:string\" default=\"%2 (%3)\"/>")
                .arg(QLatin1String(t.name), QString::fromUtf8(t.caption), version);
        // Only the first character is tested, so an empty scope adds no TemplateScope element at
        // all; such templates land in the group "Общие формы" in the tests below.
        if (*t.scope)
            body += QStringLiteral("<xs:element name=\"TemplateScope\" type=\"xs:string\" default=\"%1\"/>")
                        .arg(QString::fromUtf8(t.scope));
        body += QStringLiteral("</xs:sequence></xs:complexType></xs:element>");
    }
    // The text is encoded to match the declared Windows-1251 encoding, and the schema's own root
    // element comes before the templates. For example, ("S1", "1.5", {"ARecord", "А", ""}) gives
    // the caption "А" and the full name "А (1.5)", which is what the status line shows.
    return cp1251::encode(QStringLiteral("<?xml version=\"1.0\" encoding=\"Windows-1251\"?>\r\n"
                                         "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
                                         "version=\"%1\"><xs:element name=\"%2\"/>%3</xs:schema>")
                              .arg(version, name, body));
}

// Reads a file below the source tree. A file that cannot be opened gives empty bytes, so the
// AddSchema call that takes them fails and its assertion reports the error.
QByteArray sourceFile(const char* path) {
    QFile f(QStringLiteral(QV_TEST_SOURCE_DIR) + QLatin1String(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Group caption -> its templates as "caption schema version", in tree order.
std::map<QString, QStringList> treeOf(QTreeWidget* tree) {
    std::map<QString, QStringList> groups;
    for (int g = 0; g < tree->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = tree->topLevelItem(g);
        QStringList& items = groups[group->text(0)];
        for (int i = 0; i < group->childCount(); ++i) {
            tree->setCurrentItem(group->child(i));
            // This relies on the tree's top-level window being the chooser form that owns it.
            const auto t = static_cast<TSchemasTreeForm*>(tree->window())->selectedTemplate();
            items << (t ? group->child(i)->text(0) + u' ' + t->schemaName + u' ' + t->version
                        : QStringLiteral("no template"));
        }
    }
    return groups;
}

// The node of a template, found by its template and schema names.
QTreeWidgetItem* nodeOf(TSchemasTreeForm& form, const QString& templateName, const QString& schemaName) {
    // Every item is visited, groups included. A group has no template, so it never matches. The
    // walk leaves the last visited item current when nothing is found.
    QTreeWidget* tree = form.tree();
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        tree->setCurrentItem(*it);
        const auto t = form.selectedTemplate();
        if (t && t->templateName == templateName && t->schemaName == schemaName) return *it;
    }
    return nullptr;
}

// An empty schema repository in a temporary folder. The host callbacks record the last status text
// and every error line. The status starts as "untouched" so a test can tell whether it was ever
// set.
class ChooserTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(test::openEmptyRepository(repo, dir));
        host.setStatusText = [this](const QString& text) { status = text; };
        host.errorLine = [this](const QString& text) { errors << text; };
    }
    void add(const QByteArray& text) {
        // The repository stamps its changes to the millisecond.
        QTest::qWait(3);
        QString error;
        // This assertion returns only from add. Callers do not wrap it, so a test goes on after a
        // failed add and fails later on its own checks.
        ASSERT_TRUE(repo.AddSchema(text, error)) << error.toStdString();
    }
    QTemporaryDir dir;
    TSchemaRepository repo;
    TSchemasTreeForm::Host host;
    QString status = QStringLiteral("untouched");
    QStringList errors;
};

TEST_F(ChooserTest, GroupsByScopeAndShowsOnlyTheNewestVersionOfEachTemplate) {
    // In table order: a newer version after an older one replaces it; an older one after a newer one is
    // not shown; another schema's template of the same name stays beside it; query templates are not
    // record templates.
    add(schemaOf(QStringLiteral("S1"), QStringLiteral("1.0"),
                 {{"ARecord", "А", "Кредиты"}, {"BRecord", "Б", ""}, {"ARecordQuery", "запрос", "Кредиты"}}));
    // The same template in a newer version of S1 replaces ARecord 1.0. BRecord, which only 1.0
    // declares, stays at 1.0, so the newest version is chosen per template and not per schema.
    add(schemaOf(QStringLiteral("S1"), QStringLiteral("1.2"), {{"ARecord", "А", "Кредиты"}}));
    add(schemaOf(QStringLiteral("S2"), QStringLiteral("3"), {{"ARecord", "А2", "Кредиты"}}));
    // Version 2.9 comes after version 3 in table order and is not shown.
    add(schemaOf(QStringLiteral("S2"), QStringLiteral("2.9"), {{"ARecord", "А2", "Кредиты"}}));
    // CRecord is declared twice in one schema at one version; both entries are expected to stay.
    add(schemaOf(QStringLiteral("S3"), QStringLiteral("1"),
                 {{"CRecord", "В", "Прочие"}, {"CRecord", "В", "Прочие"}}));
    TNewRecForm form(repo, host);
    form.refresh();
    const std::map<QString, QStringList> expected = {
        {QStringLiteral("Кредиты"), {QStringLiteral("А S1 1.2"), QStringLiteral("А2 S2 3")}},
        {QStringLiteral("Общие формы"), {QStringLiteral("Б S1 1.0")}},
        // Equal versions both stay.
        {QStringLiteral("Прочие"), {QStringLiteral("В S3 1"), QStringLiteral("В S3 1")}},
    };
    EXPECT_EQ(treeOf(form.tree()), expected);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Выбор формы ввода для создания записи"));

    // The query chooser works over the same repository and shows only the query template that the
    // record chooser leaves out.
    TTreeSlotQueryForm queries(repo, host);
    queries.refresh();
    EXPECT_EQ(treeOf(queries.tree()), (std::map<QString, QStringList>{
                                          {QStringLiteral("Кредиты"), {QStringLiteral("запрос S1 1.0")}}}));
    EXPECT_EQ(queries.windowTitle(), QStringLiteral("Запрос формы для редактирования"));
    EXPECT_TRUE(errors.isEmpty()) << errors.join(u'\n').toStdString();
}

TEST_F(ChooserTest, RebuildsTheTreeOnlyWhenTheRepositoryChanged) {
    add(schemaOf(QStringLiteral("S1"), QStringLiteral("1"), {{"ARecord", "А", ""}}));
    TNewRecForm form(repo, host);
    form.refresh();
    // A second refresh with no repository change in between must not build the tree again.
    form.refresh();
    EXPECT_EQ(form.buildCount(), 1);
    EXPECT_EQ(form.tree()->topLevelItem(0)->childCount(), 1);

    // Version 2 replaces ARecord and adds BRecord, so the tree now holds two templates, both from
    // version 2.
    add(schemaOf(QStringLiteral("S1"), QStringLiteral("2"), {{"ARecord", "А", ""}, {"BRecord", "Б", ""}}));
    form.refresh();
    EXPECT_EQ(form.buildCount(), 2);
    EXPECT_EQ(treeOf(form.tree()),
              (std::map<QString, QStringList>{
                  {QStringLiteral("Общие формы"), {QStringLiteral("А S1 2"), QStringLiteral("Б S1 2")}}}));

    // Deleting a schema is a change too.
    QTest::qWait(3);
    // The last row is the version 2 schema added just above. Once it is deleted, the tree falls
    // back to ARecord from version 1, and BRecord disappears.
    ASSERT_TRUE(repo.SetCurrent(repo.Rows().last().id));
    ASSERT_TRUE(repo.DeleteCurrent());
    form.refresh();
    EXPECT_EQ(form.buildCount(), 3);
    EXPECT_EQ(treeOf(form.tree()),
              (std::map<QString, QStringList>{{QStringLiteral("Общие формы"), {QStringLiteral("А S1 1")}}}));
}

TEST_F(ChooserTest, TheButtonFollowsTheSelectionAndTheStatusLineTellsTheTemplate) {
    add(schemaOf(QStringLiteral("S1"), QStringLiteral("1.5"), {{"ARecord", "А", "Кредиты"}}));
    TNewRecForm form(repo, host);
    form.refresh();
    auto* button = form.findChild<QPushButton*>(QStringLiteral("ChooseTemplateButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Выбрать форму (ENTER)"));
    EXPECT_FALSE(button->isEnabled());
    QTreeWidgetItem* group = form.tree()->topLevelItem(0);
    // Selecting a group leaves the button disabled and never calls setStatusText, so the status is
    // still "untouched".
    form.tree()->setCurrentItem(group);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(status, QStringLiteral("untouched"));
    form.tree()->setCurrentItem(group->child(0));
    EXPECT_TRUE(button->isEnabled());
    // The full name is shown first, then the schema, the version and the template's element name.
    EXPECT_EQ(status, QStringLiteral("А (1.5)\nСхема: S1   версия: 1.5   шаблон: ARecord"));
    form.tree()->setCurrentItem(group);
    EXPECT_FALSE(button->isEnabled());
}

TEST_F(ChooserTest, TheOperatorChoosesByButtonEnterOrDoubleClickAndCancelsByEscape) {
    add(schemaOf(QStringLiteral("S1"), QStringLiteral("1"), {{"ARecord", "А", "Кредиты"}}));
    // Each case acts on the first template of the group "Кредиты", except EnterOnGroup, which acts
    // on the group node itself.
    enum class Do { Button, Enter, EnterOnGroup, DoubleClick, Escape };
    const struct Case {
        const char* what;
        Do action;
        bool chosen;
    } cases[] = {{"button", Do::Button, true},
                 {"enter", Do::Enter, true},
                 {"enter on a group", Do::EnterOnGroup, false},
                 {"double click", Do::DoubleClick, true},
                 {"escape", Do::Escape, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new form for each case keeps the result of one case from carrying into the next.
        TNewRecForm form(repo, host);
        // The hook stands where the dialog would run. It opens the form, acts as the operator
        // would, and returns the form's result code; ChooseTemplate's answer is expected to follow
        // that code.
        form.execHook = [&](TSchemasTreeForm& f) {
            f.open();
            EXPECT_TRUE(f.isVisible());
            QTreeWidget* tree = f.tree();
            QTreeWidgetItem* group = tree->topLevelItem(0);
            EXPECT_TRUE(group->isExpanded()) << "the first node is expanded on show";
            QTreeWidgetItem* node = group->child(0);
            tree->setCurrentItem(c.action == Do::EnterOnGroup ? group : node);
            switch (c.action) {
            case Do::Button:
                f.findChild<QPushButton*>(QStringLiteral("ChooseTemplateButton"))->click();
                break;
            case Do::Enter:
            case Do::EnterOnGroup:
                // Return on a template accepts the dialog. On a group it only toggles the group's
                // expansion, and the dialog stays open.
                QTest::keyClick(tree, Qt::Key_Return);
                break;
            case Do::DoubleClick: {
                // As the system delivers it: a click, then the double click in place of the second press.
                QApplication::processEvents(); // the expanded group is laid out
                const QPoint at = tree->visualItemRect(node).center();
                QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
                QMouseEvent dbl(QEvent::MouseButtonDblClick, at, tree->viewport()->mapToGlobal(at),
                                Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
                // sendEvent delivers the double click at once, at the same point as the preceding
                // click.
                QApplication::sendEvent(tree->viewport(), &dbl);
            } break;
            case Do::Escape:
                QTest::keyClick(tree, Qt::Key_Escape);
                break;
            }
            if (c.action == Do::EnterOnGroup) {
                EXPECT_FALSE(group->isExpanded()) << "Enter on a group toggles it";
                EXPECT_TRUE(f.isVisible());
                // The form stays open after Enter on a group, so the case closes it itself; its
                // result is then the rejected code.
                f.reject();
            }
            return f.result();
        };
        // The out value is filled only when a template is chosen. When nothing is chosen its
        // templateName stays empty.
        TemplateInfo out;
        EXPECT_EQ(form.ChooseTemplate(out), c.chosen);
        EXPECT_EQ(out.templateName, c.chosen ? QStringLiteral("ARecord") : QString());
        EXPECT_EQ(status, QString()) << "the status line is cleared afterwards";
        EXPECT_FALSE(form.isVisible());
    }
}

TEST_F(ChooserTest, TheConfigurationSchemaLoadsBesideTheMainOneAndOffersBothConfigurations) {
    add(sourceFile("/data/schemas/iqrt.xsd"));
    add(sourceFile("/data/schemas/qrt_cfg.xsd"));
    EXPECT_EQ(repo.LatestVersion(QStringLiteral("QRT_CFG")), QStringLiteral("1.0"));
    QStringList found;
    // Each template found is flattened to "schema element caption scope". An empty scope leaves a
    // trailing space, as in the IQRT_QV QrtCfgRecord row.
    repo.EnumerateTemplates(
        [&](const TemplateInfo& t) {
            found << t.schemaName + u' ' + t.templateName + u' ' + t.caption + u' ' + t.scope;
        },
        QStringLiteral("Record"));
    // The main schema keeps its configuration roots: rows stored under it still load.
    for (const char* row :
         {"IQRT_QV ClientCfgRecord Конфигурация Банка Конфигурация", "IQRT_QV QrtCfgRecord Конфигурация БКИ ",
          "QRT_CFG ClientCfgRecord Конфигурация источника Конфигурация",
          "QRT_CFG QrtCfgRecord Конфигурация БКИ Конфигурация"})
        EXPECT_TRUE(found.contains(QString::fromUtf8(row))) << row << "\n" << found.join(u'\n').toStdString();
    QByteArray text;
    // The schema text is read back from the repository to check what was stored, not the file on
    // disk.
    ASSERT_TRUE(repo.GetSchemaText(QStringLiteral("QRT_CFG"), QString(), text));
    const auto schema = TXMLNode::FromBytes(text);
    for (const char* root : {"ClientCfgRecord", "QrtCfgRecord"}) {
        const TXMLNode* decl = nullptr;
        // Only the direct children of the schema root are searched, so the two configuration roots
        // must be declared at top level.
        for (const auto& c : schema->Children())
            if (c->GetAttr(u"name") == QLatin1String(root)) decl = c.get();
        ASSERT_NE(decl, nullptr) << root;
    }
}

// ---- The window's command.

class NewRecordTest : public test::WindowTest {
protected:
    // The order matters. The base SetUp sets the home folder, the configuration file and the main
    // schema are written there before the window starts, and the schemas are added to the
    // repository of the window that has started.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WindowTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(test::writeWindowHome(dir.path()));
        startWindow();
        ASSERT_NO_FATAL_FAILURE(test::addBureauSchemas(modules->schemaRepository()));
        QString error;
        ASSERT_TRUE(modules->schemaRepository().AddSchema(sourceFile("/data/schemas/qrt_cfg.xsd"), error))
            << error.toStdString();
        // An unnamed new record is dropped when its edit is cancelled.
        window->balloonHook = [this](const QString& text, BalloonKind, BalloonButtons buttons) {
            balloons << text;
            return buttons == BalloonButtons::YesNo ? BalloonResult::Yes : BalloonResult::Ok;
        };
        window->show();
    }
    // Runs NewRecAction choosing the template of that name and schema in the chooser.
    void newRecord(const QString& templateName, const QString& schemaName) {
        window->newRecordChooser()->execHook = [&](TSchemasTreeForm& f) {
            f.open();
            QTreeWidgetItem* node = nodeOf(f, templateName, schemaName);
            EXPECT_NE(node, nullptr) << templateName.toStdString();
            // When the template is not in the chooser, the hook returns the rejected code so the
            // command creates nothing.
            if (!node) return int(QDialog::Rejected);
            f.tree()->setCurrentItem(node);
            f.findChild<QPushButton*>(QStringLiteral("ChooseTemplateButton"))->click();
            return f.result();
        };
        // Triggering the action runs the hook set just above, while newRecord is still running.
        window->action(QStringLiteral("NewRecAction"))->trigger();
    }
    // Counts the rows that the tree frame's model holds in the Records container.
    int drafts() { return window->treeFrame()->model().count(ContainerType::Records, 0); }
    QString log() { return window->statusFrame()->log()->toPlainText(); }

    QStringList balloons;
};

TEST_F(NewRecordTest, AChosenTemplateBecomesOneDraftWithItsXmlOpenForEditing) {
    const struct Case {
        const char* root;
        const char* schema;
        const char* version;
        RecordTemplate tmpl;
        const char* field; // a field of this template's form
    } cases[] = {
        {"JPRecord", "IQRT_QV", "2.1", RecordTemplate::Juridical, "VisualPart/JPRegInfo"},
        {"QrtCfgRecord", "QRT_CFG", "1.0", RecordTemplate::QRTConfig, "VisualPart/BureauName"},
        {"ClientCfgRecord", "QRT_CFG", "1.0", RecordTemplate::ClientConfig, "VisualPart/OrganizationName"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        const int before = drafts();
        newRecord(QLatin1String(c.root), QLatin1String(c.schema));
        // The log is printed on failure because the reason a record could not be created is
        // written there.
        ASSERT_TRUE(window->Editing()) << log().toStdString();
        EXPECT_EQ(drafts(), before + 1);
        auto& table = modules->recordTable();
        const qint64 id = table.currentId();
        // The table is positioned on the new row so that the accessors below read that row.
        ASSERT_TRUE(table.locateAnywhere(id));
        EXPECT_EQ(table.stateIndex(), int(RecordState::Draft));
        EXPECT_EQ(table.recordTemplate(), c.tmpl);
        EXPECT_EQ(table.schemaRoot(), QLatin1String(c.root));
        EXPECT_EQ(table.schemaName(), QLatin1String(c.schema));
        EXPECT_EQ(table.schemaVersion(), QLatin1String(c.version));
        // Stored together with the row: the text is there before anything was saved by the operator.
        const auto stored = TXMLNode::FromBytes(table.xmlData());
        EXPECT_EQ(stored->Name(), QLatin1String(c.root));
        TXMLNode* doc = modules->recordXml().Document();
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(doc->Name(), QLatin1String(c.root));
        // A field path of that template's form is found in the document being edited. This tells
        // the three templates' forms apart.
        EXPECT_NE(doc->SelectNode(QString::fromLatin1(c.field)), nullptr);
        window->action(QStringLiteral("CancelEditAction"))->trigger();
        // Each case must end outside editing, or the next newRecord would start from an open edit.
        ASSERT_FALSE(window->Editing());
    }
}

TEST_F(NewRecordTest, ATemplateOfAnUnknownRootIsRefusedAndNoRowIsAdded) {
    QString error;
    // The program maps no record kind to the root element OtherRecord, so creating a record from
    // this template must fail.
    ASSERT_TRUE(modules->schemaRepository().AddSchema(
        schemaOf(QStringLiteral("OTHER"), QStringLiteral("1"), {{"OtherRecord", "Другое", ""}}), error));
    const int before = drafts();
    newRecord(QStringLiteral("OtherRecord"), QStringLiteral("OTHER"));
    EXPECT_FALSE(window->Editing());
    EXPECT_EQ(drafts(), before);
    QSqlQuery q(modules->recordTable().database());
    // The count is read from the database directly, not through the model, to show that no row was
    // written even for a moment.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM qrtdb")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
    EXPECT_TRUE(log().contains(QStringLiteral(
        "Из шаблона \"OtherRecord\" схемы OTHER версии 1 нельзя создать запись: такой вид записей программе "
        "не известен - Не удалось создать запись из шаблона")))
        << log().toStdString();
}

} // namespace

TEST_F(NewRecordTest, CtrlAndTheKeypadPlusOpenTheChooserAndCancellingAddsNothing) {
    int shown = 0;
    // Counts how often the chooser is shown and closes it with Escape, which gives the rejected
    // result.
    window->newRecordChooser()->execHook = [&](TSchemasTreeForm& f) {
        ++shown;
        f.open();
        QTest::keyClick(f.tree(), Qt::Key_Escape);
        return f.result();
    };
    const int before = drafts();
    // Ctrl together with the keypad plus is the shortcut for a new record.
    QTest::keyClick(window.get(), Qt::Key_Plus, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(drafts(), before);
    EXPECT_FALSE(window->Editing());
    QTest::keyClick(window.get(), Qt::Key_Plus, Qt::KeypadModifier);
    EXPECT_EQ(shown, 1) << "the plus alone is no command";
}

TEST_F(NewRecordTest, TheConfigurationCommandsWaitHiddenForTheRightsCheck) {
    for (const char* name : {"QuerySourceCfgAction", "QueryCentralCfgAction"}) {
        QAction* a = window->action(QLatin1String(name));
        ASSERT_NE(a, nullptr) << name;
        EXPECT_FALSE(a->isVisible()) << name;
    }
    bool menuFound = false;
    for (QAction* top : window->menuBar()->actions()) {
        // The '&' mnemonic markers are removed so the plain menu title can be compared.
        if (top->text().remove(u'&') != QStringLiteral("Администрирование")) continue;
        menuFound = true;
        EXPECT_FALSE(top->isVisible());
    }
    // This fails if the menu does not exist, which would otherwise let the loop above pass without
    // checking anything.
    EXPECT_TRUE(menuFound);
}
