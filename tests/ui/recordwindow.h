/*
 * SetUp writes the window home into the fixture's folder, starts the window, adds the bureau
 * schemas to its repository, and installs the balloon hook before the window is shown. Tests build
 * records with addRecord, drive the window through named actions, and read results back through
 * storedXml, stateOf and log. Those readers move the shared record table with locateAnywhere, so
 * each call changes the table's current row.
 */
#pragma once
// A main window over a table of its own with the bureau's schemas; records are put into the table by the
// test, the operator's questions, inputs and file dialogs are answered here.
#include "app/appmodules.h"
#include "app/startupsink.h"
#include "store/recordtable.h"
#include "ui/cattree.h"
#include "ui/inputform.h"
#include "ui/mainform.h"
#include "ui/statusframe.h"
#include "uifixtures.h"
#include "windowfixture.h"

#include <QAction>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace qv::test {

// An unreadable or missing file gives an empty array, the same result as an empty file.
inline QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads from tests/store/data under the source folder; a missing sample comes back empty rather
// than failing the test.
inline QByteArray sample(const char* name) {
    QFile f(QStringLiteral(QV_TEST_SOURCE_DIR "/tests/store/data/") + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class RecordWindowTest : public WindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WindowTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(test::writeWindowHome(dir.path()));
        startWindow();
        ASSERT_NO_FATAL_FAILURE(test::addBureauSchemas(modules->schemaRepository()));
        // Every balloon text is recorded before it is answered. YesNo takes answerFor's answer
        // when it is set, else `answer`. OkCancel gives Ok only when answerFor is set and says Yes
        // to the text, so with answerFor unset it is always Cancel, whatever `answer` holds. Any
        // other button set gets Ok.
        window->balloonHook = [this](const QString& text, BalloonKind, BalloonButtons buttons) {
            balloons << text;
            if (buttons == BalloonButtons::YesNo) return answerFor ? answerFor(text) : answer;
            if (buttons == BalloonButtons::OkCancel)
                return answerFor && answerFor(text) == BalloonResult::Yes ? BalloonResult::Ok
                                                                          : BalloonResult::Cancel;
            return BalloonResult::Ok;
        };
        window->show();
    }

    // A record of the sample's XML in a state, focused in the tree.
    qint64 addRecord(const QByteArray& xml, RecordState state, RecordTemplate tmpl = RecordTemplate::Natural,
                     const QString& root = QStringLiteral("NPRecord")) {
        auto& table = modules->recordTable();
        // AppendRecord leaves the new row current, and currentId on the next line relies on that.
        EXPECT_TRUE(table.AppendRecord(state, tmpl, false, ContainerType::Records, QStringLiteral("2.1"),
                                       QStringLiteral("IQRT_QV"), root));
        const qint64 id = table.currentId();
        // The XML, the state's text and the subject name are written straight into qrtdb by ID,
        // going round the table's own saving.
        QSqlQuery q(table.database());
        q.prepare(
            QStringLiteral("UPDATE qrtdb SET XML_DATA = ?, RECORD_STATE = ?, SUBJECT_NAME = ? WHERE ID = ?"));
        q.addBindValue(xml);
        q.addBindValue(vocabulary::text(state));
        q.addBindValue(QStringLiteral("ИВАНОВ И. П."));
        q.addBindValue(id);
        EXPECT_TRUE(q.exec());
        // The tree is refreshed first so that it holds the new row before focusing it; otherwise
        // the focus check fails.
        window->treeFrame()->RefreshAll();
        EXPECT_TRUE(window->treeFrame()->FocusRecordById(id, state, ContainerType::Records));
        return id;
    }
    QAction* act(const char* name) { return window->findChild<QAction*>(QLatin1String(name)); }
    QString log() { return window->statusFrame()->log()->toPlainText(); }
    TInputFormFrame* frame() { return window->inputForm(); }
    QByteArray storedXml(qint64 id) {
        auto& table = modules->recordTable();
        // Empty when the id is found nowhere, so a missing record and an empty XML compare the
        // same.
        return table.locateAnywhere(id) ? table.xmlData() : QByteArray();
    }
    int stateOf(qint64 id) {
        auto& table = modules->recordTable();
        // Gives -1 when the id is found nowhere.
        return table.locateAnywhere(id) ? table.stateIndex() : -1;
    }

    QStringList balloons;
    BalloonResult answer = BalloonResult::Yes;
    // When set, answers each question by its text.
    std::function<BalloonResult(const QString&)> answerFor;
};

} // namespace qv::test
