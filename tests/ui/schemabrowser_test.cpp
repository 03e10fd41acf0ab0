// The schema browser over a repository in a temporary folder, with the file choice, the message boxes
// and the viewer replaced; and the main window's two ways to it.
#include "app/appmodules.h"
#include "app/startupsink.h"
#include "common/cp1251.h"
#include "schema/schemarepository.h"
#include "ui/auxwindows.h"
#include "ui/mainform.h"
#include "ui/schemabrowser.h"
#include "windowfixture.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace qv;

namespace {

// Builds a minimal XSD with one element named `name`. The version attribute is left out when
// `version` is empty. The bytes follow the declared encoding: UTF-8 for "UTF-8", cp1251 for
// anything else. For example, form("Анкета", "1.2") declares Windows-1251 and carries
// version="1.2" and element name "Анкета".
QByteArray form(const QString& name, const QString& version,
                const QString& encoding = QStringLiteral("Windows-1251")) {
    const QString text =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\"?>\r\n"
                       "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"%2>"
                       "<xs:element name=\"%3\" type=\"xs:string\"/></xs:schema>")
            .arg(encoding, version.isEmpty() ? QString() : QStringLiteral(" version=\"%1\"").arg(version),
                 name);
    return encoding == QStringLiteral("UTF-8") ? text.toUtf8() : cp1251::encode(text);
}

// Each test gets a repository in its own temporary folder. SetUp turns quiet errors on, and one
// test turns them off to check that the message is the same either way.
class SchemaBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        repo.Configure(dir.path(), QStringLiteral("IQRT_QV"));
        repo.setQuietErrors(true);
        ASSERT_TRUE(repo.Connect());
        ASSERT_TRUE(repo.OpenTable());
    }
    // The browser with every operator question answered by the test.
    std::unique_ptr<TSchemaBrowser> open(bool canDelete) {
        // Every operator interaction is replaced by a hook. chooseFile reads `chosen` at click
        // time, so a test sets it before each click; an empty value stands for a cancelled choice.
        // confirm records the question and answers with `yes`.
        auto b = std::make_unique<TSchemaBrowser>(repo, canDelete);
        b->chooseFile = [this] { return chosen; };
        b->showError = [this](const QString& text) { errors << text; };
        b->confirm = [this](const QString& text) {
            questions << text;
            return yes;
        };
        b->showSchema = [this](const QString& text) { shown << text; };
        b->show();
        return b;
    }
    QString file(const char* name, const QByteArray& bytes) {
        const QString path = dir.filePath(QLatin1String(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    static QTableWidget* grid(QWidget* b) {
        return b->findChild<QTableWidget*>(QStringLiteral("SchemaGrid"));
    }
    static QPushButton* button(QWidget* b, const char* name) {
        return b->findChild<QPushButton*>(QLatin1String(name));
    }
    // Each row is read as column 1 and column 2 joined by a space, for example "Анкета 1.2";
    // column 0 is not read.
    static QStringList names(QWidget* b) {
        QStringList out;
        for (int r = 0; r < grid(b)->rowCount(); ++r)
            out << grid(b)->item(r, 1)->text() + u' ' + grid(b)->item(r, 2)->text();
        return out;
    }

    QTemporaryDir dir;
    TSchemaRepository repo;
    QString chosen;
    bool yes = true;
    QStringList errors, questions, shown;
};

TEST_F(SchemaBrowserTest, AddingAFileStoresItOrShowsWhyNot) {
    const QString prefix = QStringLiteral("Ошибка при создании схемы\r\n");
    struct Case {
        const char* what;
        QString path;
        QString error; // empty: added
        QStringList rows;
        // For a parse failure the parser's own message follows the prefix, so only the start can
        // be compared.
        bool exact = true; // else the error only begins with `error`, the parser's words follow
    } cases[] = {
        {"a form",
         file("a.xsd", form(QStringLiteral("Анкета"), QStringLiteral("1.2"))),
         {},
         {QStringLiteral("Анкета 1.2")}},
        {"a UTF-8 form",
         file("b.xsd", form(QStringLiteral("Заявка"), QStringLiteral("2"), QStringLiteral("UTF-8"))),
         {},
         {QStringLiteral("Анкета 1.2"), QStringLiteral("Заявка 2")}},
        {"the same name and version",
         file("c.xsd", form(QStringLiteral("анкета"), QStringLiteral("1.2.0"))),
         prefix + QStringLiteral("Схема с таким именем и версией уже существует"),
         {QStringLiteral("Анкета 1.2"), QStringLiteral("Заявка 2")}},
        {"no element",
         file("d.xsd", "<xs:schema version=\"1\"/>"),
         prefix + QStringLiteral("Не удалось определить название схемы"),
         {QStringLiteral("Анкета 1.2"), QStringLiteral("Заявка 2")}},
        {"no version",
         file("e.xsd", form(QStringLiteral("Форма"), {})),
         prefix + QStringLiteral("Не удалось определить версию схемы"),
         {QStringLiteral("Анкета 1.2"), QStringLiteral("Заявка 2")}},
        {"no XML at all",
         file("f.xsd", "not xml <"),
         prefix,
         {QStringLiteral("Анкета 1.2"), QStringLiteral("Заявка 2")},
         false},
        {"a file that is not there",
         dir.filePath(QStringLiteral("missing.xsd")),
         QStringLiteral("Ошибка загрузки из файла"),
         {QStringLiteral("Анкета 1.2"), QStringLiteral("Заявка 2")}},
        {"the choice cancelled", QString(), {}, {QStringLiteral("Анкета 1.2"), QStringLiteral("Заявка 2")}},
    };
    // One browser serves every case, so the cases build on each other. The first two add rows, and
    // each later case expects those two rows unchanged. The third case, "анкета" with "1.2.0", is
    // refused as a duplicate of "Анкета 1.2".
    auto browser = open(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errors.clear();
        chosen = c.path;
        QTest::mouseClick(button(browser.get(), "AddSchemaButton"), Qt::LeftButton);
        if (c.error.isEmpty()) {
            EXPECT_TRUE(errors.isEmpty()) << errors.join(u'|').toStdString();
        } else if (c.exact) {
            EXPECT_EQ(errors, QStringList{c.error});
        } else {
            ASSERT_EQ(errors.size(), 1);
            // The length check ensures that some parser text actually follows the prefix.
            EXPECT_TRUE(errors[0].startsWith(c.error) && errors[0].size() > c.error.size())
                << errors[0].toStdString();
        }
        EXPECT_EQ(names(browser.get()), c.rows);
        // The browser stays open after each attempt, failed or not.
        EXPECT_TRUE(browser->isVisible());
    }
}

// Quiet errors are off here, and the duplicate is expected to give the same text as in quiet mode.
// The grid keeps only the one stored row.
TEST_F(SchemaBrowserTest, TheRefusalOfARepositoryThatThrowsIsShownTheSameWay) {
    QString error;
    ASSERT_TRUE(repo.AddSchema(form(QStringLiteral("Анкета"), QStringLiteral("1")), error));
    repo.setQuietErrors(false);
    auto browser = open(false);
    chosen = file("a.xsd", form(QStringLiteral("Анкета"), QStringLiteral("1")));
    QTest::mouseClick(button(browser.get(), "AddSchemaButton"), Qt::LeftButton);
    EXPECT_EQ(errors, QStringList{QStringLiteral(
                          "Ошибка при создании схемы\r\nСхема с таким именем и версией уже существует")});
    EXPECT_EQ(grid(browser.get())->rowCount(), 1);
}

TEST_F(SchemaBrowserTest, TheViewerGetsTheSelectedSchemasText) {
    QString error;
    ASSERT_TRUE(repo.AddSchema(form(QStringLiteral("Анкета"), QStringLiteral("1")), error));
    ASSERT_TRUE(
        repo.AddSchema(form(QStringLiteral("Заявка"), QStringLiteral("3"), QStringLiteral("UTF-8")), error));
    auto browser = open(false);
    ASSERT_EQ(grid(browser.get())->rowCount(), 2);
    // Rows are selected by clicking the centre of their column-1 cell in the viewport. Row 1 is
    // expected to hold "Заявка" and row 0 "Анкета", and each view hands exactly one text to the
    // viewer.
    for (int row : {1, 0}) {
        shown.clear();
        QTest::mouseClick(
            grid(browser.get())->viewport(), Qt::LeftButton, {},
            grid(browser.get())->visualRect(grid(browser.get())->model()->index(row, 1)).center());
        QTest::mouseClick(button(browser.get(), "ViewSchemaButton"), Qt::LeftButton);
        ASSERT_EQ(shown.size(), 1);
        const QString name = row == 1 ? QStringLiteral("Заявка") : QStringLiteral("Анкета");
        EXPECT_TRUE(shown[0].contains(QStringLiteral("name=\"%1\"").arg(name))) << shown[0].toStdString();
        EXPECT_TRUE(shown[0].contains(QStringLiteral("<xs:schema")));
    }
    // The default viewer shows the text as it was given.
    TSchemaViewForm viewer;
    // shown[0] comes from the last pass of the loop, which is row 0, "Анкета".
    viewer.SetText(shown[0]);
    // The text view keeps lines, not their CR LF ends.
    EXPECT_EQ(viewer.Text().toStdString(),
              QString(shown[0]).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).toStdString());
    EXPECT_EQ(viewer.windowTitle(), QStringLiteral("XSD схема записи"));
}

TEST_F(SchemaBrowserTest, DeleteNeedsTheRightAsksAndRemovesTheRow) {
    QString error;
    ASSERT_TRUE(repo.AddSchema(form(QStringLiteral("Анкета"), QStringLiteral("1")), error));
    ASSERT_TRUE(repo.AddSchema(form(QStringLiteral("Заявка"), QStringLiteral("1")), error));
    {
        // Without the right, the button is disabled, and calling DeleteSchema directly neither
        // asks nor deletes. The check therefore lives in the method, not only in the button.
        auto browser = open(false);
        EXPECT_FALSE(button(browser.get(), "DeleteSchemaButton")->isEnabled());
        browser->DeleteSchema();
        EXPECT_TRUE(questions.isEmpty());
        EXPECT_EQ(repo.Rows().size(), 2);
    }
    // The browser without the right is gone by now, having ended with its scope.
    auto browser = open(true);
    QPushButton* del = button(browser.get(), "DeleteSchemaButton");
    ASSERT_TRUE(del->isEnabled());
    grid(browser.get())->selectRow(1);

    // Answering no still asks the question but keeps both rows.
    yes = false;
    QTest::mouseClick(del, Qt::LeftButton);
    EXPECT_EQ(questions, QStringList{QStringLiteral("Удалить выделенную схему из хранилища?")});
    EXPECT_EQ(names(browser.get()), (QStringList{QStringLiteral("Анкета 1"), QStringLiteral("Заявка 1")}));

    yes = true;
    const QDateTime before = repo.LastChange();
    // The short wait lets LastChange after the deletion compare strictly greater than `before`.
    QTest::qWait(5);
    QTest::mouseClick(del, Qt::LeftButton);
    // One question per click, so the second click makes two.
    EXPECT_EQ(questions.size(), 2);
    // Row 1, "Заявка 1", is the one removed.
    EXPECT_EQ(names(browser.get()), QStringList{QStringLiteral("Анкета 1")});
    EXPECT_EQ(repo.Rows().size(), 1);
    EXPECT_GT(repo.LastChange(), before);
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(SchemaBrowserTest, EscapeClosesTheBrowser) {
    auto browser = open(false);
    // The window must be exposed and active for the key press to reach the grid.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(browser.get()));
    browser->activateWindow();
    QTest::keyClick(grid(browser.get()), Qt::Key_Escape);
    EXPECT_FALSE(browser->isVisible());
    // Escape rejects the dialog, not merely hides it.
    EXPECT_EQ(browser->result(), QDialog::Rejected);
}

// The main window opens the browser from its tools menu and from the about window; "-schemas" lets
// it delete.
class SchemaBrowserFromMainWindow : public test::WindowTest, public ::testing::WithParamInterface<bool> {
protected:
    QByteArray componentsFolder() const override { return noComponents(); }
};

TEST_P(SchemaBrowserFromMainWindow, TheToolsCommandAndTheAboutWindowOpenItModally) {
    StartupOptions options;
    options.schemaAdmin = GetParam();
    startWindow(options);
    QString error;
    ASSERT_TRUE(
        modules->schemaRepository().AddSchema(form(QStringLiteral("Анкета"), QStringLiteral("1")), error))
        << error.toStdString();

    // The about window is looked up among the main window's children.
    auto* about = window->findChild<TfmAbout*>();
    ASSERT_TRUE(about);
    const std::function<void()> ways[] = {
        [&] { window->findChild<QAction*>(QStringLiteral("SchemasAction"))->trigger(); },
        [&] {
            QTest::mouseClick(about->findChild<QPushButton*>(QStringLiteral("SchemasButton")),
                              Qt::LeftButton);
        },
    };
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(way == 0 ? "tools menu" : "about window");
        bool seen = false;
        int rows = -1;
        // canDelete starts as the opposite of the expected value, so the check fails if the timer
        // never reads the button.
        bool canDelete = !GetParam();
        // The zero timer fires inside the modal loop that the command opens. It reads the browser
        // and rejects it so that the command can return.
        QTimer::singleShot(0, [&] {
            auto* browser = qobject_cast<TSchemaBrowser*>(QApplication::activeModalWidget());
            if (!browser) return;
            seen = true;
            rows = browser->findChild<QTableWidget*>(QStringLiteral("SchemaGrid"))->rowCount();
            canDelete = browser->findChild<QPushButton*>(QStringLiteral("DeleteSchemaButton"))->isEnabled();
            browser->reject();
        });
        // Returns only after the modal browser is closed by the timer.
        ways[way]();
        EXPECT_TRUE(seen);
        EXPECT_EQ(rows, 1);
        EXPECT_EQ(canDelete, GetParam());
    }
}

// Names the two instances by the parameter, so results show whether the schemas option was set.
INSTANTIATE_TEST_SUITE_P(SchemasOption, SchemaBrowserFromMainWindow, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithSchemasOption" : "Without"; });

} // namespace
