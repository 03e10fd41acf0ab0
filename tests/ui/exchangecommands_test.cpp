// The import and export commands of the main window, the whole command catalogue and its enabling rules.
#include "common/cp1251.h"
#include "exchange/export.h"
#include "import/importmodule.h"
#include "recordwindow.h"
#include "xml/xmlnode.h"
#include "zipreader.h"

#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

using namespace qv;
using test::readFile;
using test::sample;

namespace {

// Fixture for the exchange commands. It adds three helpers to the record-window fixture: one sets
// the columns a test reads back, one marks a whole category, and one presses Escape partway
// through a batch. Its ASSERTs return only from the helper, so callers wrap each call in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
class ExchangeCommandsTest : public test::RecordWindowTest {
protected:
    // Sets the columns a test needs beside the fixture's own.
    void setRow(qint64 id, const QString& fullName, const QByteArray& document, const QByteArray& ticket) {
        // The row must be current in the table before its text document or ticket can be written.
        // An empty document or ticket leaves that column as the record was added.
        auto& table = modules->recordTable();
        ASSERT_TRUE(table.LocateById(id));
        if (!document.isEmpty()) {
            ASSERT_TRUE(table.SetTextDocument(document));
        }
        if (!ticket.isEmpty()) {
            ASSERT_TRUE(table.SetTicket(ticket));
        }
        // The full name goes straight into the qrtdb row by SQL. The exports build their proposed
        // file names from it, and the text and CSV lists print it.
        QSqlQuery q(table.database());
        q.prepare(QStringLiteral("UPDATE qrtdb SET SUBJECT_FULLNAME = ? WHERE ID = ?"));
        q.addBindValue(fullName);
        q.addBindValue(id);
        ASSERT_TRUE(q.exec());
    }
    // Refreshing first lets rows written straight into the table by SQL (as the twenty-thousand
    // test does) appear in the tree before its category is focused and marked.
    void markCategory(RecordState state) {
        auto* tree = window->treeFrame();
        tree->RefreshAll();
        ASSERT_TRUE(tree->setFocusedNode(tree->model().categoryIndex(ContainerType::Records, int(state))));
        act("CheckAllRecsAction")->trigger();
    }
    // Presses Escape once the `n`th record of a batch was reported.
    void escapeAfter(const QString& perRecord, int n) {
        // The timer is parented to the window, so it lives as long as the window. An interval of 0
        // fires on each pass of the event loop, so it only acts while the batch lets events
        // through.
        auto* timer = new QTimer(window.get());
        timer->setInterval(0);
        QObject::connect(timer, &QTimer::timeout, window.get(), [this, timer, perRecord, n] {
            // Log occurrences of the per-record message are counted from the start of the log.
            // Callers clear the log first, or an earlier batch would count toward `n`.
            if (log().count(perRecord) < n) return;
            // Stopping before the key click means Escape is pressed exactly once. If the count
            // never reaches `n`, the timer keeps polling until the window goes.
            timer->stop();
            QTest::keyClick(window->treeFrame()->view(), Qt::Key_Escape);
        });
        timer->start();
    }
};

} // namespace

// A package export writes its volumes, reports them and then offers to delete the exported records.
TEST_F(ExchangeCommandsTest, APackageExportWritesItsVolumesAndOffersToDeleteTheRecords) {
    // Five ready records with a volume size of 2 give ceil(5/2) = 3 volumes. The first keeps the
    // chosen name; the others get " - block 2" and " - block 3".
    QList<qint64> ids;
    for (int i = 0; i < 5; ++i)
        ids << addRecord(sample("np_record.xml"), RecordState::Ready);
    auto* tree = window->treeFrame();
    ASSERT_TRUE(
        tree->setFocusedNode(tree->model().categoryIndex(ContainerType::Records, int(RecordState::Ready))));
    act("CheckAllRecsAction")->trigger();
    // A small volume size here forces a split into several volumes.
    window->packageVolumeSize = 2;
    const QString file = dir.filePath(QStringLiteral("пакет.zip"));
    // With records marked, the save dialog proposes no name. The title checks that it is the
    // package dialog.
    window->saveFileHook = [&](const QString& title, const QString&, const QString& proposed) {
        EXPECT_EQ(title, QStringLiteral("Выберите файл для экспорта пакета"));
        EXPECT_TRUE(proposed.isEmpty()) << "a batch proposes no name";
        return file;
    };
    // Only the deletion question is refused; every other question, such as the confirmation of the
    // export, is accepted.
    answerFor = [](const QString& text) {
        return text == QStringLiteral("Удалить записи после пакетного экспорта?") ? BalloonResult::No
                                                                                  : BalloonResult::Yes;
    };
    act("ExportPackageAction")->trigger();
    for (const QString& volume : {file, dir.filePath(QStringLiteral("пакет - block 2.zip")),
                                  dir.filePath(QStringLiteral("пакет - block 3.zip"))}) {
        // Each volume must be non-empty. No ".part" file may stay beside it once the export is
        // done.
        EXPECT_GT(QFileInfo(volume).size(), 0) << volume.toStdString() << log().toStdString();
        EXPECT_FALSE(QFileInfo::exists(volume + QStringLiteral(".part")));
    }
    EXPECT_TRUE(log().contains(QStringLiteral("Всего томов архива: 3"))) << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("Записи экспортированы пакетом в файл ")));
    EXPECT_TRUE(balloons.contains(QStringLiteral("Удалить записи после пакетного экспорта?")));
    // The operator answered No, so all five records stay in the ready category.
    for (qint64 id : ids)
        EXPECT_EQ(stateOf(id), int(RecordState::Ready)) << "kept: the operator answered No";

    // A single record, deleted after its export on Yes.
    answerFor = nullptr;
    // Per-question answers are cleared and Yes becomes the answer, so this time the deletion offer
    // is accepted.
    answer = BalloonResult::Yes;
    // Without marks, the package command exports only the focused record, and the dialog proposes
    // a ".zip" name for it.
    tree->UnmarkAll();
    ASSERT_TRUE(tree->FocusRecordById(ids.first(), RecordState::Ready, ContainerType::Records));
    const QString single = dir.filePath(QStringLiteral("одна.zip"));
    window->saveFileHook = [&](const QString&, const QString&, const QString& proposed) {
        EXPECT_TRUE(proposed.endsWith(QStringLiteral(".zip"))) << proposed.toStdString();
        return single;
    };
    act("ExportPackageAction")->trigger();
    EXPECT_GT(QFileInfo(single).size(), 0) << log().toStdString();
    // A negative state means the row is gone from the table. The neighbouring record, not
    // exported, keeps its state.
    EXPECT_LT(stateOf(ids.first()), 0) << "deleted after the export";
    EXPECT_EQ(stateOf(ids[1]), int(RecordState::Ready));
}

// The XML of one record goes to its file as stored; the marked ones into one group file of the container's
// schema; the ticket of the focused record even while others are marked.
TEST_F(ExchangeCommandsTest, XmlAndTicketExportsWriteWhatTheTableHolds) {
    const qint64 first = addRecord(sample("np_record.xml"), RecordState::Ready);
    const qint64 second = addRecord(sample("np_record.xml"), RecordState::Ready);
    auto& table = modules->recordTable();
    const QString single = dir.filePath(QStringLiteral("одна.xml"));
    QString proposedName;
    window->saveFileHook = [&](const QString&, const QString&, const QString& proposed) {
        proposedName = proposed;
        return single;
    };
    // Nothing is marked yet, so the command exports the shown record. After two additions that is
    // the second one, as the comparison with storedXml(second) shows.
    act("ExportRecAction")->trigger();
    EXPECT_TRUE(proposedName.endsWith(QStringLiteral(".xml"))) << proposedName.toStdString();
    EXPECT_EQ(readFile(single), storedXml(second)) << log().toStdString();

    auto* tree = window->treeFrame();
    ASSERT_TRUE(
        tree->setFocusedNode(tree->model().categoryIndex(ContainerType::Records, int(RecordState::Ready))));
    // Marking the category turns the same command into a group export. The dialog then proposes no
    // name, and the window asks a confirmation that ends in "в формате XML?".
    act("CheckAllRecsAction")->trigger();
    const QString group = dir.filePath(QStringLiteral("группа.xml"));
    window->saveFileHook = [&](const QString&, const QString&, const QString& proposed) {
        EXPECT_TRUE(proposed.isEmpty());
        return group;
    };
    act("ExportRecAction")->trigger();
    EXPECT_TRUE(balloons.last().endsWith(QStringLiteral("в формате XML?")));
    // The group file must parse as one document. Its root holds one NPRecord child per marked
    // record, here 2.
    const auto doc = TXMLNode::FromBytes(readFile(group));
    ASSERT_NE(doc, nullptr) << log().toStdString();
    int records = 0;
    for (int i = 0; i < doc->ChildCount(); ++i)
        records += doc->Child(i)->Name() == QLatin1String("NPRecord");
    EXPECT_EQ(records, 2);
    EXPECT_TRUE(log().contains(QStringLiteral(", всего записей: 2 (шт.)")));
    // The group export clears the marks when it is done.
    EXPECT_EQ(tree->MarkedCount(), 0);

    // The ticket: refused without one, written as stored with one; the marks do not matter.
    act("CheckAllRecsAction")->trigger();
    // The marks are set again to show that the ticket command exports only the focused record
    // whatever is marked.
    ASSERT_TRUE(tree->FocusRecordById(first, RecordState::Ready, ContainerType::Records));
    const QString ticketFile = dir.filePath(QStringLiteral("квитанция.chit"));
    window->saveFileHook = [&](const QString&, const QString&, const QString&) { return ticketFile; };
    act("ExportTicketAction")->trigger();
    // The first record has no ticket yet, so the command ends with its refusal and writes nothing
    // under the chosen name.
    EXPECT_TRUE(log().endsWith(
        QStringLiteral("У этой записи отсутствует Квитанция БКИ - Не удалось экспортировать Квитанцию БКИ")))
        << log().toStdString();
    // The ticket is stored as cp1251 bytes with CRLF. The file must hold exactly those bytes, with
    // no re-encoding.
    const QByteArray ticket = cp1251::encode(QStringLiteral("Квитанция БКИ\r\nзапись принята"));
    ASSERT_TRUE(table.LocateById(first));
    ASSERT_TRUE(table.SetTicket(ticket));
    act("ExportTicketAction")->trigger();
    EXPECT_EQ(readFile(ticketFile), ticket) << log().toStdString();
}

// A text document goes out unchanged for one record, by the CSV command too; marked records go into one
// list in the text or the CSV form; a record without its document is refused.
TEST_F(ExchangeCommandsTest, TextDocumentsGoOutAsStoredAloneAndInTheirListFormAsAGroup) {
    // Both documents are cp1251 with CRLF line ends, and the first carries a ";". The first full
    // name carries ":", which file names must not keep.
    const QByteArray documents[] = {
        cp1251::encode(QStringLiteral("Кредитная История 001 ДОКУМЕНТ ПЕРВЫЙ\r\nстрока; первая\r\n")),
        cp1251::encode(QStringLiteral("Кредитная История 002 ДОКУМЕНТ ВТОРОЙ\r\nстрока вторая\r\n"))};
    const qint64 first = addRecord(sample("np_record.xml"), RecordState::Ready);
    const qint64 second = addRecord(sample("np_record.xml"), RecordState::Ready);
    ASSERT_NO_FATAL_FAILURE(setRow(first, QStringLiteral("Петров: первый"), documents[0], {}));
    ASSERT_NO_FATAL_FAILURE(setRow(second, QStringLiteral("Сидоров"), documents[1], {}));
    // A draft that was never given a text document, used for the refusal case.
    const qint64 bare = addRecord(sample("np_record.xml"), RecordState::Draft);

    // Both single-record commands write the stored bytes unchanged. They differ only in the
    // dialog's filter and the file's extension.
    struct Case {
        const char* action;
        const char* file;
        const char* filter;
    } cases[] = {{"ExportTextDocAction", "один.chip", "Credit HIstory Protocol (*.chip)"},
                 {"ExportTextDocCSVAction", "один.csv", "CSV (*.csv)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        ASSERT_TRUE(window->treeFrame()->FocusRecordById(first, RecordState::Ready, ContainerType::Records));
        QString proposedName, filter;
        window->saveFileHook = [&](const QString& title, const QString& f, const QString& proposed) {
            EXPECT_EQ(title, QStringLiteral("Выберите файл для экспорта Текстового документа"));
            filter = f;
            proposedName = proposed;
            return dir.filePath(QString::fromUtf8(c.file));
        };
        act(c.action)->trigger();
        EXPECT_EQ(filter, QString::fromUtf8(c.filter));
        // The proposed name is the full name, with ":" replaced by "-": ": first" becomes "-
        // first". Only the part before the first dot is compared, so the extension does not
        // matter.
        EXPECT_EQ(proposedName.section(u'.', 0, 0), QStringLiteral("Петров- первый"))
            << "\":\" becomes \"-\"";
        EXPECT_EQ(readFile(dir.filePath(QString::fromUtf8(c.file))), documents[0]) << log().toStdString();
    }

    // Both documented records are ready, so the bare draft is reached by focusing it in its own
    // category.
    ASSERT_TRUE(window->treeFrame()->FocusRecordById(bare, RecordState::Draft, ContainerType::Records));
    window->saveFileHook = [&](const QString&, const QString&, const QString&) {
        return dir.filePath(QStringLiteral("пусто.chip"));
    };
    act("ExportTextDocAction")->trigger();
    EXPECT_TRUE(log().endsWith(QStringLiteral(
        "У этой записи Текстовый Документ отсутствует - Не удалось экспортировать Текстовый Документ")))
        << log().toStdString();
    // The refusal comes before the file is opened, so no file exists under the chosen name.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("пусто.chip"))));

    // The two marked ready records: the text list and the CSV list.
    const QString list = dir.filePath(QStringLiteral("список.chip"));
    const QString csv = dir.filePath(QStringLiteral("список.csv"));
    for (const auto& [action, file] :
         {std::pair{"ExportTextDocAction", list}, {"ExportTextDocCSVAction", csv}}) {
        SCOPED_TRACE(action);
        // Each group export clears the marks, so the category is marked again on each pass.
        ASSERT_NO_FATAL_FAILURE(markCategory(RecordState::Ready));
        // The hook gets its own copy of this pass's path, the text list on the first pass and the
        // CSV list on the second.
        window->saveFileHook = [&, file = file](const QString&, const QString&, const QString& proposed) {
            EXPECT_TRUE(proposed.isEmpty());
            return file;
        };
        act(action)->trigger();
        // Both commands ask the same question, naming the count of marked records (2) and the
        // category caption.
        EXPECT_EQ(balloons.last(),
                  QStringLiteral("Экспортировать Текстовые документы выделенных записей (2 шт.) из "
                                 "категории [Готовые] в текстовом формате?"));
        EXPECT_EQ(window->treeFrame()->MarkedCount(), 0);
    }
    // The text list opens with its heading. It names each record by its full name as stored (":"
    // kept here) and carries each document's text.
    const QString text = cp1251::decode(readFile(list));
    EXPECT_TRUE(text.startsWith(QStringLiteral("Перечень Текстовых Документов:"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Запись: Петров: первый")));
    EXPECT_TRUE(text.contains(cp1251::decode(documents[1])));
    // Blank lines are dropped before counting. Exactly three lines remain, a heading and one per
    // record, so the documents' own CRLF lines do not appear in the CSV.
    QStringList lines = cp1251::decode(readFile(csv)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << log().toStdString();
    EXPECT_EQ(lines.takeFirst(), QStringLiteral("Перечень Текстовых Документов:"));
    QStringList names;
    // The third ";" field of each CSV line is the full name. The names are sorted because the list
    // follows the tree's order, not the order of addition.
    for (const QString& line : lines)
        names << line.section(u';', 2, 2);
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Петров: первый"), QStringLiteral("Сидоров")}));
}

// A folder export writes each record's XML, document and ticket; a second record of the same name gets
// files of its own; everything is on the disk before the offer to delete.
TEST_F(ExchangeCommandsTest, AFolderExportWritesEachRecordsFilesWithoutOverwritingAndOffersDeletion) {
    // Both records share a full name containing "/". Only the first has a text document and a
    // ticket.
    const QByteArray ticket = cp1251::encode(QStringLiteral("Квитанция БКИ: принято"));
    const QByteArray document = cp1251::encode(QStringLiteral("Текстовый документ"));
    const qint64 first = addRecord(sample("np_record.xml"), RecordState::Ready);
    const qint64 second = addRecord(sample("np_record.xml"), RecordState::Ready);
    ASSERT_NO_FATAL_FAILURE(setRow(first, QStringLiteral("Иванов / ООО"), document, ticket));
    ASSERT_NO_FATAL_FAILURE(setRow(second, QStringLiteral("Иванов / ООО"), {}, {}));
    ASSERT_NO_FATAL_FAILURE(markCategory(RecordState::Ready));
    // This folder is two levels deep and does not exist yet. The export must create it to write
    // anything there.
    const QString folder = dir.filePath(QStringLiteral("выгрузка/новая"));
    QString chooserStart;
    // The chooser's start folder is recorded to compare it with the exporter's configured export
    // folder.
    window->folderHook = [&](const QString& caption, const QString& start) {
        EXPECT_EQ(caption, QStringLiteral("Папка для экспорта записей пакетом"));
        chooserStart = start;
        return folder;
    };
    answerFor = [](const QString& text) {
        return text == QStringLiteral("Удалить записи после пакетного экспорта?") ? BalloonResult::No
                                                                                  : BalloonResult::Yes;
    };
    act("ExportFolderAction")->trigger();
    EXPECT_EQ(QDir(chooserStart), QDir(modules->exporter().exportFolder()));
    EXPECT_TRUE(balloons.contains(
        QStringLiteral("Экспортировать выделенные записи (2 шт.) из категории [Готовые] в папку?")));
    // The deletion offer is the last balloon, after the confirmation. The file checks below show
    // that all files were already written when it appeared.
    EXPECT_EQ(balloons.last(), QStringLiteral("Удалить записи после пакетного экспорта?"));
    EXPECT_TRUE(log().contains(QStringLiteral("Записи экспортированы пакетом в папку ") +
                               QDir::toNativeSeparators(folder) + QStringLiteral(", всего записей: 2 (шт.)")))
        << log().toStdString();

    // The records go in the tree's order: the one with the plain name may be either.
    const QDir out(folder);
    // Four files: the first record's .xml, .chip and .chit, plus the second record's .xml alone,
    // since it has neither document nor ticket.
    const QStringList files = out.entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 4) << files.join(u' ').toStdString();
    const QStringList documents = out.entryList({QStringLiteral("*.chip")}, QDir::Files);
    ASSERT_EQ(documents.size(), 1);
    // chopped(5) removes ".chip" (five characters) and leaves the base name shared by the first
    // record's three files.
    const QString withFiles = documents.first().chopped(5);
    EXPECT_EQ(readFile(out.filePath(withFiles + QStringLiteral(".xml"))), storedXml(first));
    EXPECT_EQ(readFile(out.filePath(withFiles + QStringLiteral(".chip"))), document);
    EXPECT_EQ(readFile(out.filePath(withFiles + QStringLiteral(".chit"))), ticket);
    QStringList bases;
    // Both records wrote an .xml. Removing the first's base from the list leaves the second's,
    // whichever of the two names it got.
    for (const QString& f : files)
        if (f.endsWith(QStringLiteral(".xml"))) bases << f.chopped(4);
    ASSERT_EQ(bases.size(), 2);
    bases.removeAll(withFiles);
    EXPECT_EQ(readFile(out.filePath(bases.first() + QStringLiteral(".xml"))), storedXml(second));
    QStringList both{withFiles, bases.first()};
    both.sort();
    // "/" is dropped between two spaces, leaving a double space. The record exported first keeps
    // the plain name; the other gets a name beginning with the plain name and " - ".
    EXPECT_EQ(both.first(), QStringLiteral("Иванов  ООО")) << "\"/\" is dropped";
    EXPECT_TRUE(both.last().startsWith(QStringLiteral("Иванов  ООО - "))) << both.last().toStdString();
    EXPECT_EQ(stateOf(first), int(RecordState::Ready)) << "kept on No";

    // One record, deleted on Yes.
    answerFor = nullptr;
    answer = BalloonResult::Yes;
    ASSERT_TRUE(window->treeFrame()->FocusRecordById(second, RecordState::Ready, ContainerType::Records));
    act("ExportFolderAction")->trigger();
    // The second record is exported again into the same folder under yet another name. That adds
    // one .xml, so 4 + 1 = 5 files.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 5);
    // Deleted because Yes is now the answer. The first record was not part of this export and
    // stays.
    EXPECT_LT(stateOf(second), 0) << log().toStdString();
    EXPECT_EQ(stateOf(first), int(RecordState::Ready));
}

// Escape in the middle of a batch export: nothing half-written under the chosen name, nothing offered
// for deletion, the window given back.
TEST_F(ExchangeCommandsTest, EscapeInTheMiddleOfAnExportLeavesNoHalfWrittenFile) {
    // Six records, so an Escape after the second report leaves work undone in both commands.
    QList<qint64> ids;
    for (int i = 0; i < 6; ++i)
        ids << addRecord(sample("np_record.xml"), RecordState::Ready);
    const QString package = dir.filePath(QStringLiteral("пакет.zip"));
    const QString folder = dir.filePath(QStringLiteral("папка"));
    window->saveFileHook = [&](const QString&, const QString&, const QString&) { return package; };
    window->folderHook = [&](const QString&, const QString&) { return folder; };
    struct Case {
        const char* action;
        const char* perRecord;
    } cases[] = {{"ExportPackageAction", "Запись подготовлена для экспорта в пакет"},
                 {"ExportFolderAction", "Запись экспортирована в папку"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // The log and balloons are cleared for each case. Otherwise the previous case's per-record
        // messages would trigger the Escape at once, and its balloons would hide a deletion offer.
        window->statusFrame()->ClearLog();
        balloons.clear();
        ASSERT_NO_FATAL_FAILURE(markCategory(RecordState::Ready));
        // This arms a new timer for this case; the previous case's timer already stopped after its
        // own Escape.
        escapeAfter(QString::fromUtf8(c.perRecord), 2);
        act(c.action)->trigger();
        EXPECT_TRUE(log().contains(QStringLiteral("Экспорт прерван пользователем"))) << log().toStdString();
        // Fewer than six per-record messages show the batch stopped before its end.
        EXPECT_LT(log().count(QString::fromUtf8(c.perRecord)), 6);
        EXPECT_FALSE(balloons.contains(QStringLiteral("Удалить записи после пакетного экспорта?")));
        EXPECT_TRUE(window->isEnabled());
        // After the interruption the window is enabled again and no batch counts as running.
        EXPECT_FALSE(window->BatchRunning());
        // No record was deleted, since the deletion offer never came.
        for (qint64 id : ids)
            EXPECT_EQ(stateOf(id), int(RecordState::Ready));
        window->treeFrame()->UnmarkAll();
    }
    // Neither the package under its chosen name nor a ".part" file is left on disk.
    EXPECT_FALSE(QFileInfo::exists(package));
    EXPECT_FALSE(QFileInfo::exists(package + QStringLiteral(".part")));
}

// A file and a folder chosen by the operator: the file dialog starts in the import folder, a file that
// fails says so, and a folder without records says that too.
TEST_F(ExchangeCommandsTest, ImportOfAChosenFileAndFolder) {
    const QString chosen = dir.filePath(QStringLiteral("выбранная"));
    ASSERT_TRUE(QDir().mkpath(chosen));
    // This puts the sample import record "np.xml" into the chosen folder, for both the file import
    // and the folder import.
    ASSERT_NO_FATAL_FAILURE(test::dropImportRecord(chosen));
    const QString file = QDir(chosen).filePath(QStringLiteral("np.xml"));
    QString title, filter;
    // The title and filter are recorded to check that the file dialog is the import's.
    window->openFileHook = [&](const QString& t, const QString& f) {
        title = t;
        filter = f;
        return file;
    };
    act("ImportRecAction")->trigger();
    EXPECT_EQ(title, QStringLiteral("Выберите файл для загрузки записи"));
    EXPECT_EQ(filter, QStringLiteral("XML (*.xml)"));
    auto& tree = window->treeFrame()->model();
    // The imported record lands in the Out category, and the operator's file is left where it was.
    EXPECT_EQ(tree.count(ContainerType::Records, int(RecordState::Out)), 1) << log().toStdString();
    EXPECT_TRUE(QFileInfo::exists(file)) << "the operator's file stays";

    // A broken file: the import's own message, then the command's.
    const QString broken = QDir(chosen).filePath(QStringLiteral("broken.xml"));
    {
        // The XML is cut off with its elements unclosed, so the import cannot parse it.
        QFile f(broken);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<?xml version=\"1.0\"?>\r\n<IQRT_QV><NPRecord>");
    }
    window->openFileHook = [&](const QString&, const QString&) { return broken; };
    act("ImportRecAction")->trigger();
    // The log ends with the import's own error, then the command's failure message after " - ".
    EXPECT_TRUE(log().endsWith(
        QStringLiteral("Ошибка при обработке файла импорта - Не удалось импортировать запись")))
        << log().toStdString();
    // The broken file is removed so that the folder import below finds only the good record.
    QFile::remove(broken);

    // The folder again: imported again, as the operator chose it.
    window->folderHook = [&](const QString&, const QString&) { return chosen; };
    // The folder holds the same np.xml, so it is imported a second time and the Out count goes
    // from 1 to 2.
    act("ImportFolderAction")->trigger();
    EXPECT_EQ(balloons.last(), QStringLiteral("Записи из папки ") + QDir::toNativeSeparators(chosen) +
                                   QStringLiteral(" были импортированы."));
    EXPECT_EQ(tree.count(ContainerType::Records, int(RecordState::Out)), 2) << log().toStdString();

    // An existing but empty folder gets a message of its own rather than the success message.
    const QString empty = dir.filePath(QStringLiteral("пустая"));
    ASSERT_TRUE(QDir().mkpath(empty));
    window->folderHook = [&](const QString&, const QString&) { return empty; };
    act("ImportFolderAction")->trigger();
    EXPECT_EQ(balloons.last(), QStringLiteral("В папке ") + QDir::toNativeSeparators(empty) +
                                   QStringLiteral(" не было записей для импорта."));

    // Cancelled choosers do nothing.
    const int before = int(balloons.size());
    // An empty path from either chooser means cancel, and the command stops before doing anything.
    window->folderHook = [](const QString&, const QString&) { return QString(); };
    window->openFileHook = [](const QString&, const QString&) { return QString(); };
    act("ImportFolderAction")->trigger();
    act("ImportRecAction")->trigger();
    EXPECT_EQ(balloons.size(), before);
}

namespace {

// Builds a QStringList from ASCII object names. QLatin1String is enough because no name here has
// other characters.
QStringList list(std::initializer_list<const char*> names) {
    QStringList out;
    for (const char* n : names)
        out << QLatin1String(n);
    return out;
}

// The menu (by its title without the access key) that holds an action, through submenus; empty for none.
QString topMenuOf(QMenuBar* bar, QAction* wanted) {
    // The lambda is held in std::function so it can call itself for submenus. It searches each
    // menu depth first.
    std::function<bool(QMenu*)> holds = [&](QMenu* menu) {
        for (QAction* a : menu->actions())
            if (a == wanted || (a->menu() && holds(a->menu()))) return true;
        return false;
    };
    // The first top-level menu reaching the action wins. Its title is returned without "&". An
    // action on no menu gives a null QString, which compares equal to the "" of the catalogue
    // table.
    for (QAction* top : bar->actions())
        if (top->menu() && holds(top->menu())) return top->text().remove(u'&');
    return {};
}

} // namespace

// Every command of the catalogue: its caption, shortcut, hint and menu.
TEST_F(ExchangeCommandsTest, EveryCommandOfTheCatalogueStandsInItsMenuWithItsCaptionShortcutAndHint) {
    // The three sort items share this hint; it is checked after the loop.
    const QString same = QStringLiteral("Повторное нажатие - сортировка в обратном порядке");
    // One row of the catalogue. The shortcut is always compared, so `{}` asserts that the action
    // has no shortcut.
    struct Row {
        const char* name;
        const char* caption; // nullptr: not checked
        QKeySequence shortcut;
        const char* hint; // nullptr: set at run time or none given
        const char* menu; // "" for an action on no menu
    } rows[] = {
        {"AddRecAction", "&Добавить запись", {}, nullptr, "Запись"},
        {"AddJPAction", "Добавить &Юр. лицо", Qt::Key_F5,
         "Добавить запись Кредитной Истории Юридического лица", "Запись"},
        {"AddNPAction", "Добавить &Физ. лицо", Qt::Key_F6,
         "Добавить запись Кредитной Истории Физического лица", "Запись"},
        {"QueryRecAction",
         "Запрос на &редактирование",
         {},
         "Запросить на редактирование запись из БКИ",
         "Запись"},
        {"QueryJPAction", "Редактирование &Юр. лица", QKeySequence(Qt::SHIFT | Qt::Key_F5),
         "Запросить для редактирования Кредитный Слот Юридического лица", "Запись"},
        {"QueryNPAction", "Редактирование &Физ. лица", QKeySequence(Qt::SHIFT | Qt::Key_F6),
         "Запросить для редактирования Кредитный Слот Физического лица", "Запись"},
        {"DeleteJPAction",
         "Удалить запись Юр. лица",
         {},
         "Запросить для удаления ошибочную запись К.И. Юр. лица",
         "Запись"},
        {"DeleteNPAction",
         "Удалить запись Физ. лица",
         {},
         "Запросить для удаления ошибочную запись К.И. Физ. лица",
         "Запись"},
        {"NewRecAction",
         "Создать запись из списка",
         {},
         "Добавить запись из списка форм (Ctrl+PLUS)",
         "Запись"},
        {"QuerySlotAction",
         "Запросить запись по списку",
         {},
         "Запрос записи для редактирования из списка (Ctrl+MULTIPLY)",
         "Запись"},
        {"DuplicateAction", "Ду&блировать", QKeySequence(Qt::CTRL | Qt::Key_D), "Дублировать текущую запись",
         "Запись"},
        {"DeleteRecAction", "Удалить", Qt::Key_F8, "Удалить выбранную запись", "Запись"},
        {"EditRecAction", "&Редактировать", Qt::Key_F2, "Редактировать выбранную запись", "Запись"},
        {"SaveRecAction", "Сохранить", Qt::Key_F3, "Сохранить запись после редактирования", "Запись"},
        {"CancelEditAction", "Отмена редактирования", Qt::Key_F4, "Отменить редактирование записи", "Запись"},
        {"EditRecExtraFieldsAction", "Задать доп. поля записи", {}, nullptr, "Запись"},
        {"EditSubjectInnerIdAction",
         "Редактировать идентификатор субъекта",
         {},
         "Редактировать доп. поле: Внутренний (клиентский) идентификатор субъекта",
         "Запись"},
        {"EditRecordInnerIdAction",
         "Редактировать идентификатор записи",
         {},
         "Редактировать доп. поле: Внутренний (клиентский) идентификатор записи",
         "Запись"},
        {"ImportMenuAction", "&Импорт/Экспорт", {}, nullptr, "Запись"},
        {"ImportRecAction",
         "Импорт из &файла XML",
         {},
         "Импорт одной или нескольких записей из файла в формате XML",
         "Запись"},
        {"ImportFolderAction",
         "Импорт из &папки с XML",
         {},
         "Импорт записей из XML файлов внутри папки импорта, указанной в настройках",
         "Запись"},
        {"ExportPackageAction",
         "Экспорт пакета записей в архив",
         {},
         "Экспорт записей пакетом в архив (включая текстовые документы и квитанции)",
         "Запись"},
        {"ExportFolderAction",
         "Экспорт пакета записей в папку",
         {},
         "Экспорт записей пакетом в папку (включая текстовые документы и квитанции)",
         "Запись"},
        {"ExportRecAction",
         "Экспорт &XML в файл",
         {},
         "Экспорт одной или нескольких записей в один XML файл",
         "Запись"},
        {"ExportTextDocAction",
         "Экспорт текста записи в файл",
         {},
         "Экспорт текстовых документов записей в один текстовый файл",
         "Запись"},
        {"ExportTicketAction",
         "Экспорт квитанции в файл",
         {},
         "Экспорт квитанции на запись в текстовый файл",
         "Запись"},
        {"ExportTextDocCSVAction", "Экспорт текстовых протоколов в &CSV", {}, nullptr, "Запись"},
        {"AttachMenuAction", "Приложение к записи", {}, nullptr, "Запись"},
        {"AddAttachAction", "Добавить приложение из файла", QKeySequence(Qt::CTRL | Qt::Key_F2),
         "Прикрепить к записи приложение из файла", "Запись"},
        {"DeleteAttachAction", "Удалить приложение", {}, "Удалить выбранное приложение к записи", "Запись"},
        {"Action5", "&Просмотр", {}, "Просмотр документа перед печатью", "Запись"},
        {"PrintAction", "Печать", QKeySequence(Qt::CTRL | Qt::Key_P),
         "Печать документа на принтер, выбранный по умолчанию", "Запись"},
        {"Action29", "&Выход", {}, "Выход из программы", "Запись"},
        {"UndoAction", "&Отменить", {}, "Отменить последний ввод", "Правка"},
        {"CutAction", "&Вырезать", {}, "Скопировать текст в буфер обмена с удалением текста", "Правка"},
        {"CopyAction", "&Копировать", {}, "Скопировать текст в буфер обмена", "Правка"},
        {"PastAction", "В&ставить", {}, "Вставить текст из буфера обмена", "Правка"},
        {"SelectAllAction", "&Выделить всё", QKeySequence(Qt::CTRL | Qt::Key_5), "Выделить весь текст",
         "Правка"},
        {"AddElementAction", "&Добавить элемент", QKeySequence(Qt::CTRL | Qt::Key_I),
         "Добавить в форме редактирования новый элемент, например, новый факт или договор", "Правка"},
        {"RemoveElementAction", "&Удалить элемент", QKeySequence(Qt::CTRL | Qt::Key_R),
         "Удалить элемент в форме редактирования, например, факт или договор", "Правка"},
        {"AllExpandAction", "&Раскрыть ветви", QKeySequence(Qt::CTRL | Qt::Key_E),
         "Раскрыть все ветви в форме ввода записи", "Правка"},
        {"CheckRecAction",
         "Выделить &запись",
         {},
         "Выделить запись в дереве (клавиши Пробел и Insert)",
         "Правка"},
        {"CheckAllRecsAction", "В&ыделить все записи", QKeySequence(Qt::CTRL | Qt::Key_A),
         "Выделить все записи выбранной категории", "Правка"},
        {"UncheckAllRecsAction",
         "С&нять выделение",
         {},
         "Снять выделение со всех записей всех категорий",
         "Правка"},
        {"PrepareAction", "&Подготовить", Qt::Key_F7,
         "Подготовить документы к отправке (проверить содержимое)", "Инструменты"},
        {"SignDocAction", "П&одписать", Qt::Key_F11, "Подписать документ электронно-цифровой подписью",
         "Инструменты"},
        {"CHQueryJPAction", "Запрос К.О. Юр. лица", QKeySequence(Qt::CTRL | Qt::Key_F5),
         "Запросить Кредитный Отчёт Юр. лица в БКИ через Quorvel", "Инструменты"},
        {"CHQueryNPAction", "Запрос К.О. Физ. лица", QKeySequence(Qt::CTRL | Qt::Key_F6),
         "Запросить Кредитный Отчёт Физ. лица в БКИ через Quorvel", "Инструменты"},
        {"CHQueryNPInfoAction", "Запрос И.Ч. К.О. Физ. лица", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F6),
         "Запросить Информационную Часть Кредитного Отчёта Физ. лица в БКИ через Quorvel", "Инструменты"},
        {"NetSessionAction", "&Сеанс связи", Qt::Key_F9, nullptr, "Инструменты"},
        {"LoadDictsAction", "Загрузить с&писки значений", {}, nullptr, "Инструменты"},
        {"NetSessionTimerAction", "Автозапуск сеанса связи", {}, nullptr, "Инструменты"},
        {"AutoModeAction",
         "Режим автообработки",
         {},
         "Режим автоматической обработки и отправки записей",
         "Инструменты"},
        {"CertCardAction", "&Карточка сертификата", {}, nullptr, "Инструменты"},
        {"SchemasAction", "Схемы полей записей", {}, nullptr, "Инструменты"},
        {"ConfigAction", "&Настройки", {}, "Настройки программы", "Инструменты"},
        {"QuerySourceCfgAction",
         "Запрос конфигурации Источника",
         {},
         "Запросить конфигурацию сертификатов источника и сохранить её в виде записи в Черновиках",
         "Администрирование"},
        {"QueryCentralCfgAction",
         nullptr,
         {},
         "Запросить конфигурацию банков БКИ и сохранить её в виде записи в Черновиках",
         "Администрирование"},
        // The reversal is an item of the sort submenu of its own, so that the menu reaches it too.
        {"SortAction", nullptr, {}, nullptr, "Вид"},
        {"NativeSortAction", "В порядке добавления", {}, nullptr, "Вид"},
        {"NameSortAction", "По наименованию", {}, nullptr, "Вид"},
        {"DateSortAction", "По дате редактирования", {}, nullptr, "Вид"},
        {"ShowStatusAction",
         "&Панель сообщений",
         {},
         "Показать/убрать панель вспомогательных сообщений",
         "Вид"},
        {"ClearLogAction",
         "Очистить сообщения",
         {},
         "Очистить список сообщений на панели сообщений (внизу)",
         "Вид"},
        {"Action21", "&Справка", Qt::Key_F1, "Справка по программе", "?"},
        {"Action1",
         "Подсказк&и \"Начало работы\"",
         {},
         "Показать подсказки для начинающих пользователей программы",
         "?"},
        {"Action22", "&Письмо разработчикам", {}, "Отправить письмо разработчикам программы", "?"},
        {"Action23", "&Домашняя страница", {}, "Домашняя страница программы в сети Internet", "?"},
        {"AboutAction", "&О программе", {}, nullptr, "?"},
        {"ReloadTreeAction", "&Загрузить заново", {}, nullptr, ""},
        {"SaveCHQueryAction", "Сохранить запрос", {}, nullptr, ""},
        {"OpenTableAction", nullptr, {}, nullptr, ""},
    };
    // The table must list exactly 72 actions. Adding or removing a command means changing both the
    // table and this count.
    EXPECT_EQ(std::size(rows), 72u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // act() must find every name of the table. A missing action stops that row with its name
        // in the trace.
        QAction* a = act(row.name);
        ASSERT_NE(a, nullptr);
        if (row.caption) {
            EXPECT_EQ(a->text(), QString::fromUtf8(row.caption));
        }
        EXPECT_EQ(a->shortcut(), row.shortcut);
        if (row.hint) {
            EXPECT_EQ(a->statusTip(), QString::fromUtf8(row.hint));
        }
        // The menu is looked up through submenus, so actions of the Import/Export and sort
        // submenus report their top-level menu.
        EXPECT_EQ(topMenuOf(window->menuBar(), a), QString::fromUtf8(row.menu));
    }
    for (const char* sort : {"NativeSortAction", "NameSortAction", "DateSortAction"})
        EXPECT_EQ(act(sort)->statusTip(), same);
    // The import and export submenu: import, package export, single exports.
    QStringList exchange;
    // Separators are recorded as "|" so that the grouping of the submenu is checked along with its
    // order.
    for (QAction* a : act("ImportMenuAction")->menu()->actions())
        exchange << (a->isSeparator() ? QStringLiteral("|") : a->objectName());
    EXPECT_EQ(exchange, (list({"ImportRecAction", "ImportFolderAction", "|", "ExportPackageAction",
                               "ExportFolderAction", "|", "ExportRecAction", "ExportTextDocAction",
                               "ExportTicketAction", "ExportTextDocCSVAction"})));
}

// The tool bar from left to right; the template buttons and their separator go once the start-up check ran,
// while their commands stay in the menu.
TEST_F(ExchangeCommandsTest, TheToolBarHoldsItsButtonsInOrderAndHidesTheTemplateButtonsAfterTheCheck) {
    auto* toolbar = window->findChild<QToolBar*>(QStringLiteral("ToolBar"));
    ASSERT_NE(toolbar, nullptr);
    // Lists the visible toolbar entries. A widget action shows as its tool button's object name
    // (such as AddJPButton), any other action as its own name, and a separator as "|".
    auto names = [&] {
        QStringList out;
        for (QAction* a : toolbar->actions()) {
            // Hidden actions are skipped. So the configuration actions, which are on the toolbar
            // but hidden, do not show in the list.
            if (!a->isVisible()) continue;
            if (a->isSeparator()) {
                out << QStringLiteral("|");
            } else if (auto* b = qobject_cast<QToolButton*>(toolbar->widgetForAction(a));
                       b && qobject_cast<QWidgetAction*>(a)) {
                out << b->objectName();
            } else {
                out << a->objectName();
            }
        }
        return out;
    };
    const QStringList head = list(
        {"AddJPButton", "AddNPButton", "|", "CHQueryJPAction", "CHQueryNPAction", "CHQueryNPInfoAction"});
    // The configuration buttons follow their actions, hidden until the rights allow them.
    const QStringList tail = list({"|",
                                   "EditRecAction",
                                   "SaveRecAction",
                                   "CancelEditAction",
                                   "|",
                                   "CheckRecAction",
                                   "CopyAction",
                                   "PastAction",
                                   "UndoAction",
                                   "AddElementAction",
                                   "RemoveElementAction",
                                   "|",
                                   "PrepareAction",
                                   "SignDocAction",
                                   "NetSessionAction",
                                   "|",
                                   "AutoModeAction",
                                   "NetSessionTimerAction",
                                   "|",
                                   "Action21",
                                   "|",
                                   "Action23",
                                   "Action22"});
    // The start-up check may already have run when the test starts. The layout with the template
    // buttons is checked only while it has not.
    if (!window->startupCheckDone()) {
        EXPECT_EQ(names(), head + list({"|", "NewRecActionButton", "QuerySlotActionButton"}) + tail);
    }
    // QTRY_VERIFY keeps the event loop running until the check is done, or until its timeout fails
    // the test.
    QTRY_VERIFY(window->startupCheckDone());
    EXPECT_EQ(names(), head + tail);
    // Hiding the template buttons leaves their actions visible, so the menu keeps them.
    EXPECT_TRUE(act("NewRecAction")->isVisible());
    EXPECT_TRUE(act("QuerySlotAction")->isVisible());
    // The configuration actions stay in the toolbar's action list even though names() leaves them
    // out while hidden.
    for (const char* cfg : {"QuerySourceCfgAction", "QueryCentralCfgAction"})
        EXPECT_TRUE(toolbar->actions().contains(act(cfg))) << cfg;
    // The tree's own bar: a click reverses the ready records, the list chooses the order.
    auto* sort = window->findChild<QToolButton*>(QStringLiteral("SortButton"));
    ASSERT_NE(sort, nullptr);
    // A plain click on the sort button triggers SortAction. Its menu offers the three orders, in
    // this order.
    EXPECT_EQ(sort->defaultAction(), act("SortAction"));
    ASSERT_NE(sort->menu(), nullptr);
    EXPECT_EQ(sort->menu()->actions(),
              (QList<QAction*>{act("NativeSortAction"), act("NameSortAction"), act("DateSortAction")}));
}

// The enabling rules by what is shown (R), whether records are marked (M) and the marked category (C).
TEST_F(ExchangeCommandsTest, CommandsAreEnabledByTheShownRecordTheMarksAndTheMarkedCategory) {
    // One draft, two In records and one ready record, so each marked category has at least one
    // record.
    addRecord(sample("np_record.xml"), RecordState::Draft);
    addRecord(sample("np_record.xml"), RecordState::In);
    addRecord(sample("np_record.xml"), RecordState::In);
    addRecord(sample("np_record.xml"), RecordState::Ready);
    // Every action whose enabling this test checks. Each case enables exactly its listed ones and
    // disables all the others.
    const QStringList ruled = list({"DeleteRecAction",
                                    "PrepareAction",
                                    "SignDocAction",
                                    "DuplicateAction",
                                    "ExportRecAction",
                                    "ExportTextDocAction",
                                    "ExportPackageAction",
                                    "ExportFolderAction",
                                    "ExportTicketAction",
                                    "PrintAction",
                                    "EditRecAction",
                                    "AllExpandAction",
                                    "CheckRecAction",
                                    "AddAttachAction",
                                    "EditRecExtraFieldsAction",
                                    "EditSubjectInnerIdAction",
                                    "EditRecordInnerIdAction",
                                    "UncheckAllRecsAction",
                                    "ExportTextDocCSVAction",
                                    "DeleteAttachAction",
                                    "Action5"});
    // Actions enabled either by a shown record or by marks.
    const QStringList byRecordOrMarks = list({"DuplicateAction", "ExportRecAction", "ExportTextDocAction",
                                              "ExportPackageAction", "ExportFolderAction"});
    // Actions enabled only by a shown record, never by marks alone.
    const QStringList byRecord =
        list({"ExportTicketAction", "PrintAction", "EditRecAction", "AllExpandAction", "CheckRecAction",
              "AddAttachAction", "EditRecExtraFieldsAction", "EditSubjectInnerIdAction",
              "EditRecordInnerIdAction"});
    auto* tree = window->treeFrame();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        QStringList enabled;
    } cases[] = {
        {"nothing shown or marked",
         [&] { tree->setFocusedNode(tree->model().categoryIndex(ContainerType::Records, 0)); },
         list({"ExportTextDocCSVAction"})},
        {"a draft shown",
         [&] {
             // The first child of category 0 is the added draft. Showing it enables the record
             // commands plus delete, prepare and sign.
             tree->setFocusedNode(
                 tree->model().index(0, 0, tree->model().categoryIndex(ContainerType::Records, 0)));
         },
         list({"DeleteRecAction", "PrepareAction", "SignDocAction", "ExportTextDocCSVAction"}) +
             byRecordOrMarks + byRecord},
        {"signed by the bureau marked", [&] { markCategory(RecordState::In); },
         list({"DeleteRecAction", "SignDocAction", "UncheckAllRecsAction", "ExportTextDocCSVAction"}) +
             byRecordOrMarks},
        {"drafts marked", [&] { markCategory(RecordState::Draft); },
         list({"DeleteRecAction", "PrepareAction", "UncheckAllRecsAction", "ExportTextDocCSVAction"}) +
             byRecordOrMarks},
        {"ready marked", [&] { markCategory(RecordState::Ready); },
         list({"DeleteRecAction", "UncheckAllRecsAction", "ExportTextDocCSVAction"}) + byRecordOrMarks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Marks from the previous case are removed before the new arrangement is made.
        tree->UnmarkAll();
        c.arrange();
        // The rules hold after the window was locked for a batch and given back too.
        for (bool afterBatch : {false, true}) {
            // Disabling and re-enabling the window, as a batch does, must leave the same enabled
            // set as before.
            if (afterBatch) {
                window->setEnabled(false);
                window->setEnabled(true);
            }
            // act() takes a C string, hence the Latin-1 conversion of each ASCII name.
            for (const QString& name : ruled)
                EXPECT_EQ(act(name.toLatin1().constData())->isEnabled(), c.enabled.contains(name))
                    << name.toStdString() << (afterBatch ? " after a batch" : "");
        }
    }
}

namespace {

// The record's data part in one canonical text, whatever the writer's layout.
QString visualPart(const QByteArray& xml) {
    // Parses the stored XML. Parsing fails, or there is no VisualPart child, and the result is an
    // empty string.
    const auto doc = TXMLNode::FromBytes(xml);
    const TXMLNode* part = doc ? doc->Children().FindChild(u"VisualPart") : nullptr;
    // StoredDocumentText turns the data part into one text, so two layouts of the same data
    // compare equal.
    return part ? StoredDocumentText(*part) : QString();
}

} // namespace

// A full volume of 20 000 records through the package command: every entry holds its record's XML as
// stored; then records of the package imported into an empty table come back the same. The import takes
// every 100th record: at its present speed all 20 000 would take a quarter of an hour.
TEST_F(ExchangeCommandsTest, AFullPackageOfTwentyThousandRecordsComesBackThroughTheImport) {
    // 20 000 records go into the package. Every 100th is imported back: 20000 / 100 = 200 records.
    constexpr int kRecords = 20000;
    constexpr int kImportStride = 100;
    // A record as the import stores it, so that importing it again leaves its data as it is.
    const QString sampleFolder = dir.filePath(QStringLiteral("образец"));
    ASSERT_TRUE(QDir().mkpath(sampleFolder));
    ASSERT_NO_FATAL_FAILURE(test::dropImportRecord(sampleFolder));
    window->openFileHook = [&](const QString&, const QString&) {
        return QDir(sampleFolder).filePath(QStringLiteral("np.xml"));
    };
    // The sample record is imported once, so the base XML is in the form the import stores. The
    // table is then emptied for the bulk insert.
    act("ImportRecAction")->trigger();
    QSqlQuery query(modules->recordTable().database());
    ASSERT_TRUE(query.exec(QStringLiteral("SELECT XML_DATA FROM qrtdb")) && query.next())
        << log().toStdString();
    const QByteArray base = query.value(0).toByteArray();
    ASSERT_TRUE(query.exec(QStringLiteral("DELETE FROM qrtdb")));
    // The document number 123456 in the base is the text replaced to give each record its own
    // number.
    ASSERT_TRUE(base.contains("<DocNumber>123456</DocNumber>"));

    // The XML inserted for each number, to compare with each package entry.
    QHash<QString, QByteArray> stored; // document number -> the record's XML
    {
        QSqlDatabase db = modules->recordTable().database();
        // All 20 000 inserts run in one transaction and are committed together.
        ASSERT_TRUE(db.transaction());
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "INSERT INTO qrtdb (SUBJECT_NAME, SUBJECT_FULLNAME, PAYCONTRACT_DATE, SUBJECT_TYPE, "
            "RECORD_STATE, CONTAINER_TYPE, XML_DATA) VALUES (?, ?, ?, ?, ?, ?, ?)"));
        for (int i = 0; i < kRecords; ++i) {
            // Numbers are zero-padded to six digits, so 7 becomes "000007". Each is unique and
            // always six characters long, which the extraction below relies on.
            const QString number = QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
            QByteArray xml = base;
            xml.replace("<DocNumber>123456</DocNumber>", "<DocNumber>" + number.toLatin1() + "</DocNumber>");
            stored.insert(number, xml);
            q.addBindValue(QStringLiteral("Петров ") + number);
            q.addBindValue(QStringLiteral("Петров Пётр ") + number);
            q.addBindValue(QStringLiteral("2024-01-02 10:00:00"));
            // The template, state and container columns take their stored text from the
            // vocabulary, so the rows appear as ready natural-person records.
            q.addBindValue(vocabulary::text(RecordTemplate::Natural));
            q.addBindValue(vocabulary::text(RecordState::Ready));
            q.addBindValue(vocabulary::text(ContainerType::Records));
            q.addBindValue(xml);
            ASSERT_TRUE(q.exec()) << i;
        }
        ASSERT_TRUE(db.commit());
    }
    ASSERT_NO_FATAL_FAILURE(markCategory(RecordState::Ready));
    // The refreshed tree must hold and mark every inserted row before the export starts.
    ASSERT_EQ(window->treeFrame()->MarkedCount(), kRecords);
    const QString package = dir.filePath(QStringLiteral("пакет.zip"));
    window->saveFileHook = [&](const QString&, const QString&, const QString&) { return package; };
    answerFor = [](const QString& text) {
        return text == QStringLiteral("Удалить записи после пакетного экспорта?") ? BalloonResult::No
                                                                                  : BalloonResult::Yes;
    };
    act("ExportPackageAction")->trigger();
    // Exactly 20 000 records still fit in one volume: there is no second volume file and no
    // question about the archive format.
    EXPECT_TRUE(log().contains(QStringLiteral("Всего томов архива: 1"))) << "one volume at exactly 20 000";
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("пакет - block 2.zip"))));
    for (const QString& b : balloons)
        EXPECT_FALSE(b.startsWith(QStringLiteral("Формат архива"))) << "no volume question at exactly 20 000";

    // The package holds one entry per record.
    const auto entries = test::readZip(package);
    ASSERT_EQ(entries.size(), size_t(kRecords));
    // The import file is built as one group document with the encoding and root element of the
    // group format.
    QByteArray group = "<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<IQRT_QV version=\"2.1\">\r\n";
    QHash<QString, QByteArray> expected; // the records sent back through the import
    int seen = 0;
    for (const auto& [name, xml] : entries) {
        // The number starts right after "<DocNumber>" (eleven characters) and is six characters
        // long.
        const QString number = QString::fromLatin1(xml.mid(xml.indexOf("<DocNumber>") + 11, 6));
        // Each entry must equal the XML inserted for its number, byte for byte.
        ASSERT_EQ(xml, stored.value(number)) << name;
        // The first entry of each hundred is kept (entries 0, 100, …, 19900), which makes 200.
        if (seen++ % kImportStride != 0) continue;
        expected.insert(number, xml);
        // Each record's XML declaration is stripped by cutting after its first "?>", so the record
        // can sit inside the group root.
        group += xml.mid(xml.indexOf("?>") + 2) + "\r\n";
    }
    group += "</IQRT_QV>\r\n";
    const QString importFile = dir.filePath(QStringLiteral("обратно.xml"));
    {
        QFile f(importFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(group);
    }
    // The table and tree are emptied, so every row after the import comes from the import file.
    ASSERT_TRUE(query.exec(QStringLiteral("DELETE FROM qrtdb")));
    window->treeFrame()->RefreshAll();
    window->openFileHook = [&](const QString&, const QString&) { return importFile; };
    act("ImportRecAction")->trigger();

    ASSERT_TRUE(query.exec(QStringLiteral("SELECT XML_DATA FROM qrtdb")));
    int count = 0;
    // Each imported row must carry one of the 200 chosen numbers, and its data part must match the
    // exported XML.
    while (query.next()) {
        const QByteArray xml = query.value(0).toByteArray();
        const QString number = QString::fromLatin1(xml.mid(xml.indexOf("<DocNumber>") + 11, 6));
        ASSERT_TRUE(expected.contains(number)) << number.toStdString();
        // take() removes the number, so a record imported twice fails the contains check on its
        // second row.
        EXPECT_EQ(visualPart(xml).toStdString(), visualPart(expected.take(number)).toStdString());
        ++count;
    }
    // 200 rows and no number left unmatched show that each chosen record came back exactly once.
    EXPECT_EQ(count, kRecords / kImportStride) << log().right(2000).toStdString();
    EXPECT_TRUE(expected.isEmpty());
}
