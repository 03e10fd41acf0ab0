// The shown record: its four pages, the delayed signature check and colouring, and when it is cleared.
#include "app/appmodules.h"
#include "app/startupsink.h"
#include "common/cp1251.h"
#include "schema/schemarepository.h"
#include "sign/textdocmodule.h"
#include "store/recordtable.h"
#include "ui/cattree.h"
#include "ui/inputform.h"
#include "ui/mainform.h"
#include "ui/statusframe.h"
#include "ui/xmlinspector.h"
#include "uifixtures.h"
#include "windowfixture.h"

#include <QAction>
#include <QFile>
#include <QPlainTextEdit>
#include <QSqlQuery>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

using namespace qv;

namespace {

QByteArray cp(const char* utf8) {
    return cp1251::encode(QString::fromUtf8(utf8));
}

// The colour a view shows at the character a byte of `text` became.
QColor colourOfByte(QTextDocument& view, const QByteArray& text, qsizetype byte) {
    const QString shown =
        cp1251::decode(text.left(byte + 1)).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QTextCursor c(&view);
    c.setPosition(int(shown.size())); // the format of the character before the cursor
    return c.charFormat().foreground().color();
}

class ShownRecordTest : public test::WindowTest {
protected:
    // The signature component: the document analysis colours only what it could read.
    QByteArray componentsFolder() const override { return QV_COMPONENTS_DIR; }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WindowTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(test::writeWindowHome(dir.path()));
        startWindow();
        window->balloonHook = [](const QString&, BalloonKind, BalloonButtons) { return BalloonResult::No; };
    }
    // Rows of a state whose XML names their row id.
    void addRows(int n, RecordState state) {
        QSqlQuery q(modules->recordTable().database());
        for (int i = 0; i < n; ++i) {
            q.prepare(QStringLiteral("INSERT INTO qrtdb (SUBJECT_NAME, SUBJECT_TYPE, RECORD_STATE, "
                                     "CONTAINER_TYPE) VALUES (?, ?, ?, ?)"));
            q.addBindValue(QStringLiteral("Петров %1").arg(i));
            q.addBindValue(vocabulary::text(RecordTemplate::Natural));
            q.addBindValue(vocabulary::text(state));
            q.addBindValue(vocabulary::text(ContainerType::Records));
            ASSERT_TRUE(q.exec());
        }
        if (modules->schemaRepository().LatestVersion(QStringLiteral("IQRT_QV")).isEmpty())
            test::addBureauSchemas(modules->schemaRepository());
        // Each row's XML the sample record, its RecordInnerId naming the row.
        QFile sample(QStringLiteral(QV_TEST_SOURCE_DIR "/tests/store/data/np_record.xml"));
        ASSERT_TRUE(sample.open(QIODevice::ReadOnly));
        const QByteArray xml = sample.readAll();
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT ID FROM qrtdb")));
        QList<qint64> ids;
        while (q.next())
            ids << q.value(0).toLongLong();
        for (qint64 id : ids) {
            q.prepare(
                QStringLiteral("UPDATE qrtdb SET XML_DATA = ?, TEXT_DOCUMENT = ?, SCHEMA_NAME = 'IQRT_QV', "
                               "SCHEMA_VERSION = '2.1', SCHEMA_ROOT = 'NPRecord' WHERE ID = ?"));
            q.addBindValue(QByteArray(xml).replace("R-1001", "R-" + QByteArray::number(id)));
            q.addBindValue(QByteArray("doc ") + QByteArray::number(id));
            q.addBindValue(id);
            ASSERT_TRUE(q.exec());
        }
        window->treeFrame()->RefreshAll();
    }
    QModelIndex record(RecordState state, int row) {
        auto& m = window->treeFrame()->model();
        return m.index(row, 0, m.categoryIndex(ContainerType::Records, int(state)));
    }
    QString xmlOf(const QModelIndex& rec) {
        return QStringLiteral("R-%1").arg(window->treeFrame()->model().recordId(rec));
    }
    // The RecordInnerId of the record the form page shows (empty when it shows none).
    QString formText() {
        TXMLNode* shown = window->inputForm()->formInspector()->Data();
        TXMLNode* root = shown ? shown->Parent() : nullptr;
        const TXMLNode* info = root ? root->SelectNode(u"RecordInfo") : nullptr;
        return info ? info->GetAttr(u"RecordInnerId") : QString();
    }
};

} // namespace

// Field lines after CR LF pairs: each colour lands on the character of its byte, wherever it lies.
TEST(ShownRecordColours, LandOnTheCharactersOfTheirBytes) {
    QByteArray text;
    for (int i = 0; i < 3; ++i)
        text += cp("..Имя: [Иван]\r\nПоле: [----------]\r\n");
    QTextDocument view;
    setViewText(&view, text);
    TQrTColorer colorer;
    colorer.Attach(&view, &text);
    ASSERT_TRUE(colorer.ColourFieldLines());
    struct Case {
        const char* what;
        qsizetype byte;
        QColor colour;
    } cases[] = {
        {"first value", text.indexOf(cp("Иван")), TQrTColorer::kValue},
        {"first bracket", text.indexOf(cp("Иван")) + 4, TQrTColorer::kBracket},
        {"third line's dots", text.indexOf("..", 10), TQrTColorer::kIndent},
        {"last value", text.lastIndexOf(cp("Иван")), TQrTColorer::kValue},
        {"last empty value", text.lastIndexOf("---"), TQrTColorer::kEmptyValue},
        {"last bracket", text.size() - 3, TQrTColorer::kBracket},
    };
    for (const Case& c : cases)
        EXPECT_EQ(colourOfByte(view, text, c.byte), c.colour) << c.what;
    // The word after a value stays uncoloured.
    EXPECT_NE(colourOfByte(view, text, text.lastIndexOf(cp("Поле"))), TQrTColorer::kValue);
}

// The document page of a record: the delayed check colours the value of each field line, also after the
// CR LF pairs of the lines before it.
TEST_F(ShownRecordTest, DocumentPageColoursTheFieldValues) {
    addRows(1, RecordState::In);
    QByteArray document;
    for (int i = 0; i < 5; ++i)
        document += cp("..Поле: [значение]\r\n");
    document += cp("..Имя: [Иван]\r\n");
    QSqlQuery q(modules->recordTable().database());
    q.prepare(QStringLiteral("UPDATE qrtdb SET TEXT_DOCUMENT = ?"));
    q.addBindValue(document);
    ASSERT_TRUE(q.exec());
    window->show();
    TInputFormFrame* frame = window->inputForm();
    frame->SelectTab(TInputFormFrame::Page::Document);
    ASSERT_TRUE(window->treeFrame()->setFocusedNode(record(RecordState::In, 0)));
    QTextDocument& view = *frame->documentView()->document();
    const qsizetype name = document.indexOf(cp("Иван"));
    // Qt's QTRY macros would end the test silently on a timeout: wait by hand.
    for (int i = 0; i < 60 && colourOfByte(view, document, name) == QColor(Qt::black); ++i)
        QTest::qWait(50);
    EXPECT_EQ(colourOfByte(view, document, name), TQrTColorer::kValue);
    EXPECT_EQ(colourOfByte(view, document, name - 1), TQrTColorer::kBracket);
    EXPECT_EQ(colourOfByte(view, document, name + 4), TQrTColorer::kBracket);
    EXPECT_EQ(colourOfByte(view, document, name - 7), TQrTColorer::kIndent);
}

// A record switch while a document's field lines are coloured (the loop lets the event loop run): the
// first document's colours must not land on the second, whose text has none.
TEST_F(ShownRecordTest, ARecordSwitchDuringColouringEndsIt) {
    QByteArray first;
    for (int i = 0; i < 600; ++i)
        first += cp("..Поле: [значение]\r\n");
    QByteArray second;
    for (int i = 0; i < 600; ++i)
        second += "plain text line, no field in it\r\n";
    auto& documents = modules->textDocuments();
    QTextDocument view;
    setViewText(&view, first);
    documents.LoadDocument(first);
    bool switched = false;
    QTimer::singleShot(0, [&] {
        // What showing the next record does.
        documents.FreeDocument();
        setViewText(&view, second);
        documents.LoadDocument(second);
        switched = true;
    });
    documents.Analyse(&view);
    ASSERT_TRUE(switched);
    for (qsizetype at = 0; at < second.size(); at += 7)
        ASSERT_NE(colourOfByte(view, second, at), TQrTColorer::kValue) << at;
}

// The record commands clear the view when their batch starts, and ClearRecordView must do it then.
TEST_F(ShownRecordTest, ClearRecordViewWorksWhileABatchRuns) {
    ASSERT_NO_FATAL_FAILURE(test::addBureauSchemas(modules->schemaRepository()));
    // A natural-person record through the import, then put back among the drafts.
    ASSERT_NO_FATAL_FAILURE(test::dropImportRecord(dir.path() + QStringLiteral("/auto_import")));
    window->show();
    window->folderHook = test::acceptStartFolder;
    window->action(QStringLiteral("ImportFolderAction"))->trigger();
    QSqlQuery q(modules->recordTable().database());
    q.prepare(QStringLiteral("UPDATE qrtdb SET RECORD_STATE = ?"));
    q.addBindValue(vocabulary::text(RecordState::Draft));
    ASSERT_TRUE(q.exec());
    auto* tree = window->treeFrame();
    tree->RefreshAll();
    ASSERT_TRUE(tree->setFocusedNode(record(RecordState::Draft, 0)));
    tree->ToggleMark();
    ASSERT_TRUE(tree->setFocusedNode(record(RecordState::Draft, 0)));
    ASSERT_FALSE(formText().isEmpty()) << window->statusFrame()->log()->toPlainText().toStdString();

    bool checked = false;
    window->balloonHook = [&](const QString&, BalloonKind, BalloonButtons) {
        // Runs when the batch lets the event loop run after its record.
        QTimer::singleShot(0, [&] {
            if (!window->BatchRunning()) return;
            checked = true;
            window->ClearRecordView();
            EXPECT_FALSE(window->RecordShown());
            EXPECT_EQ(formText(), QString());
        });
        return BalloonResult::Yes;
    };
    window->action(QStringLiteral("PrepareAction"))->trigger();
    EXPECT_TRUE(checked) << window->statusFrame()->log()->toPlainText().toStdString();
    EXPECT_EQ(tree->model().count(ContainerType::Records, int(RecordState::Out)), 1)
        << window->statusFrame()->log()->toPlainText().toStdString();
}
// The ticket page is shown only for a record with a ticket; when the next record has none, the form page
// is shown instead, with that record, and the ticket page comes back with the next ticket.
TEST_F(ShownRecordTest, TicketPageHiddenForARecordWithoutTicketShowsTheForm) {
    addRows(2, RecordState::In);
    auto* tree = window->treeFrame();
    const qint64 withTicket = tree->model().recordId(record(RecordState::In, 0));
    QSqlQuery q(modules->recordTable().database());
    q.prepare(QStringLiteral("UPDATE qrtdb SET QRT_TICKET = CAST('ticket' AS BLOB) WHERE ID = ?"));
    q.addBindValue(withTicket);
    ASSERT_TRUE(q.exec());
    window->show();
    TInputFormFrame* frame = window->inputForm();
    QTabWidget* pages = frame->pages();
    ASSERT_TRUE(tree->setFocusedNode(record(RecordState::In, 0)));
    ASSERT_TRUE(pages->isTabVisible(int(TInputFormFrame::Page::Ticket)));
    pages->setCurrentIndex(int(TInputFormFrame::Page::Ticket));
    EXPECT_EQ(frame->ticketView()->toPlainText(), QStringLiteral("ticket"));

    ASSERT_TRUE(tree->setFocusedNode(record(RecordState::In, 1)));
    EXPECT_FALSE(pages->isTabVisible(int(TInputFormFrame::Page::Ticket)));
    EXPECT_EQ(frame->ActiveTab(), TInputFormFrame::Page::Form);
    EXPECT_EQ(formText(), xmlOf(record(RecordState::In, 1)));
    EXPECT_TRUE(window->RecordShown());

    ASSERT_TRUE(tree->setFocusedNode(record(RecordState::In, 0)));
    EXPECT_TRUE(pages->isTabVisible(int(TInputFormFrame::Page::Ticket)));
    EXPECT_EQ(formText(), xmlOf(record(RecordState::In, 0)));
}

// The tree reads each category through the table's view, so after painting rows of another category the
// table looks only there; a record focused again (a marked one included) is shown all the same.
TEST_F(ShownRecordTest, ARecordFocusedAgainAfterTheTreeReadAnotherCategoryIsShown) {
    addRows(2, RecordState::Draft);
    addRows(2, RecordState::Out);
    window->show();
    auto* tree = window->treeFrame();
    const QModelIndex first = record(RecordState::Draft, 0);
    const QModelIndex second = record(RecordState::Draft, 1);
    ASSERT_TRUE(tree->setFocusedNode(first));
    tree->ToggleMark();
    ASSERT_TRUE(tree->setFocusedNode(second));
    ASSERT_EQ(formText(), xmlOf(second));
    // What the view does when rows of the other category come into sight.
    auto& m = tree->model();
    m.fetchMore(m.categoryIndex(ContainerType::Records, int(RecordState::Out)));
    ASSERT_GE(modules->recordTable().CountInView({RecordState::Out}, ContainerType::Records, false), 2);

    ASSERT_TRUE(tree->setFocusedNode(first));
    EXPECT_TRUE(window->RecordShown());
    EXPECT_EQ(formText(), xmlOf(first)) << window->statusFrame()->log()->toPlainText().toStdString();
}
