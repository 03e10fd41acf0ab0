// The editing commands of the main window over the bureau's real templates: new records, F2/F3/F4 by
// state, the refusals and the faults of the text that were mended.
#include "app/appmodules.h"
#include "app/startupsink.h"
#include "common/cp1251.h"
#include "recordwindow.h"
#include "store/journals.h"
#include "store/recordtable.h"
#include "store/xmlrecordmodule.h"
#include "ui/cattree.h"
#include "ui/inputform.h"
#include "ui/mainform.h"
#include "ui/statusframe.h"
#include "ui/xmlinspector.h"
#include "uifixtures.h"
#include "xml/xmlnode.h"

#include <QAction>
#include <QApplication>
#include <QDate>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPrinter>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

using namespace qv;

namespace {

using RecordEditingTest = test::RecordWindowTest;
using test::readFile;
using test::sample;

} // namespace

// Each case adds a record through one action and expects only that kind's registration part in the
// document, and in the form.
TEST_F(RecordEditingTest, ANewRecordOpensForEditingWithOneCreditInItsOwnForm) {
    struct Case {
        const char* action;
        const char* regInfo;
        const char* otherRegInfo;
    } cases[] = {{"AddNPAction", "NPRegInfo", "JPRegInfo"}, {"AddJPAction", "JPRegInfo", "NPRegInfo"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        act(c.action)->trigger();
        // The new record must be open for editing right away, on the form page and not read-only.
        ASSERT_TRUE(window->Editing()) << log().toStdString();
        EXPECT_EQ(frame()->ActiveTab(), TInputFormFrame::Page::Form);
        EXPECT_FALSE(frame()->formInspector()->ReadOnly());
        TXMLNode* doc = modules->recordXml().Document();
        ASSERT_NE(doc, nullptr);
        EXPECT_NE(doc->SelectNode(QStringLiteral("VisualPart/") + QLatin1String(c.regInfo)), nullptr);
        EXPECT_EQ(doc->SelectNode(QStringLiteral("VisualPart/") + QLatin1String(c.otherRegInfo)), nullptr);
        const TXMLNode* credits = doc->SelectNode(u"VisualPart/Credits");
        ASSERT_NE(credits, nullptr);
        // A new record starts with exactly one credit.
        EXPECT_EQ(credits->ChildCount(), 1);
        // The form shows this record's own VisualPart: its rows are the record's.
        EXPECT_TRUE(frame()->SelectField(QStringLiteral("VisualPart/") + QLatin1String(c.regInfo)));
        EXPECT_FALSE(frame()->SelectField(QStringLiteral("VisualPart/") + QLatin1String(c.otherRegInfo)));
        // Yes to the deletion question, so the unnamed record is removed on cancel.
        answer = BalloonResult::Yes;
        act("CancelEditAction")->trigger(); // unnamed: offered for deletion, and deleted
        EXPECT_FALSE(window->Editing());
    }
    // Both new records were deleted, so category 0 of the records (where each draft case below
    // also ends) is left empty.
    EXPECT_EQ(window->treeFrame()->model().count(ContainerType::Records, 0), 0) << log().toStdString();
}

// An unnamed record is offered for deletion on cancel; No keeps it as a draft and returns to
// editing.
TEST_F(RecordEditingTest, CancellingAnUnnamedRecordKeepsItWhenTheOperatorSaysNo) {
    act("AddNPAction")->trigger();
    ASSERT_TRUE(window->Editing());
    const qint64 id = modules->recordTable().currentId();
    answer = BalloonResult::No;
    balloons.clear();
    act("CancelEditAction")->trigger();
    // Exactly one question is asked, and it is the deletion one.
    ASSERT_EQ(balloons.size(), 1);
    EXPECT_TRUE(balloons[0].startsWith(QStringLiteral("Удалить выбранную запись?")));
    EXPECT_TRUE(window->Editing()) << "the record is edited again";
    EXPECT_EQ(stateOf(id), int(RecordState::Draft));
}

// Save checks for a client name or organisation name first; without one the save is refused and
// the record stays open.
TEST_F(RecordEditingTest, SavingWithoutANameIsRefusedAndKeepsTheRecordOpen) {
    act("AddNPAction")->trigger();
    ASSERT_TRUE(window->Editing());
    balloons.clear();
    act("SaveRecAction")->trigger();
    ASSERT_FALSE(balloons.isEmpty()) << log().toStdString();
    EXPECT_EQ(balloons[0],
              QStringLiteral("Нельзя сохранить запись без ФИО клиента или названия \r\nорганизации"));
    EXPECT_TRUE(window->Editing());
}

// Each case gives the stored state and template, the answer to any question, whether editing
// opens, the numeric state expected afterwards and how the first balloon starts. An outgoing
// record must be moved back to drafts: No leaves it unmoved, Yes moves it to state 0 and opens it.
// Ready records and deletion requests are refused.
TEST_F(RecordEditingTest, EditingByState) {
    struct Case {
        const char* name;
        RecordState state;
        RecordTemplate tmpl;
        BalloonResult answer;
        bool editing;
        int stateAfter;
        const char* balloonStart; // nullptr: no balloon
    } cases[] = {
        {"draft", RecordState::Draft, RecordTemplate::Natural, BalloonResult::Yes, true, 0, nullptr},
        {"outgoing, No", RecordState::Out, RecordTemplate::Natural, BalloonResult::No, false, 1,
         "Для редактирования запись нужно перенести"},
        {"outgoing, Yes", RecordState::Out, RecordTemplate::Natural, BalloonResult::Yes, true, 0,
         "Для редактирования запись нужно перенести"},
        {"ready", RecordState::Ready, RecordTemplate::Natural, BalloonResult::Yes, false, 5,
         "Редактировать можно только записи из категории [Черновики] и [Исходящие]"},
        {"deletion request", RecordState::Draft, RecordTemplate::NaturalDelete, BalloonResult::Yes, false, 0,
         "Эта запись является запросом на удаление записи в БКИ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An edit left open by the previous case is cancelled so each case starts from a shown
        // record.
        if (window->Editing()) act("CancelEditAction")->trigger();
        balloons.clear();
        answer = c.answer;
        // addRecord is expected to leave the new record shown, which the Edit action acts on.
        const qint64 id = addRecord(sample("np_record.xml"), c.state, c.tmpl);
        ASSERT_TRUE(window->RecordShown()) << log().toStdString();
        act("EditRecAction")->trigger();
        EXPECT_EQ(window->Editing(), c.editing) << log().toStdString();
        EXPECT_EQ(stateOf(id), c.stateAfter);
        if (c.balloonStart) {
            ASSERT_FALSE(balloons.isEmpty());
            EXPECT_TRUE(balloons[0].startsWith(QString::fromUtf8(c.balloonStart)))
                << balloons[0].toStdString();
        } else {
            EXPECT_TRUE(balloons.isEmpty()) << balloons.join(u'|').toStdString();
        }
    }
}

TEST_F(RecordEditingTest, MovingACutOffSendBackToDraftsSaysItWillBeANewRecord) {
    const qint64 id = addRecord(sample("np_record.xml"), RecordState::Out);
    SendJournal journal(modules->recordTable());
    // A begun journal entry with no end marks the send as cut off; the move-to-drafts question
    // then says so.
    journal.begin(id, "payload");
    ASSERT_TRUE(window->treeFrame()->FocusRecordById(id, RecordState::Out, ContainerType::Records));
    answer = BalloonResult::No;
    act("EditRecAction")->trigger();
    ASSERT_EQ(balloons.size(), 1);
    EXPECT_TRUE(balloons[0].contains(QStringLiteral("была прервана"))) << balloons[0].toStdString();
}

TEST_F(RecordEditingTest, AStoredRecordThatCannotBeReadIsNotOpenedForEditing) {
    // Truncated XML that cannot be parsed.
    const QByteArray broken = "<NPRecord><VisualPart><NPRegInfo>";
    const qint64 id = addRecord(broken, RecordState::Draft);
    act("EditRecAction")->trigger();
    EXPECT_FALSE(window->Editing());
    EXPECT_TRUE(log().contains(QStringLiteral("повреждены"))) << log().toStdString();
    // The refused edit leaves the stored bytes exactly as they were.
    EXPECT_EQ(storedXml(id), broken);
}

TEST_F(RecordEditingTest, SaveStopsOnARefusedValue) {
    const qint64 id = addRecord(sample("np_record.xml"), RecordState::Draft);
    const QByteArray before = storedXml(id);
    act("EditRecAction")->trigger();
    ASSERT_TRUE(window->Editing());
    ASSERT_TRUE(frame()->SelectField(QStringLiteral("VisualPart/NPRegInfo/BornDate")));
    QLineEdit* edit = frame()->formInspector()->Editors().edit();
    edit->setFocus();
    edit->selectAll();
    // Typed over the selected date, so the field holds only these digits.
    QTest::keyClicks(edit, QStringLiteral("99999999")); // 99.99.9999: no date
    const int row = frame()->formInspector()->Current();
    balloons.clear();
    act("SaveRecAction")->trigger();
    EXPECT_TRUE(window->Editing()) << "the operator stays on the refused row";
    // The save stops on the refused value: editing stays open, the same row stays current and
    // nothing is stored.
    EXPECT_EQ(frame()->formInspector()->Current(), row);
    EXPECT_FALSE(balloons.isEmpty()) << "the refusal was shown";
    EXPECT_EQ(storedXml(id), before);
}

TEST_F(RecordEditingTest, RepeatedElementsStayWithinTheSchemaLimits) {
    addRecord(sample("np_record.xml"), RecordState::Draft);
    act("EditRecAction")->trigger();
    ASSERT_TRUE(window->Editing());
    const TXMLNode* phones = modules->recordXml().Document()->SelectNode(u"VisualPart/NPRegInfo/Phones");
    ASSERT_NE(phones, nullptr);
    // The sample record carries two phones, so one more reaches the schema limit of three.
    ASSERT_EQ(phones->ChildCount(), 2);
    // Three phones at most: one more is added from the list's row and selected, then the limit holds.
    ASSERT_TRUE(frame()->SelectField(QStringLiteral("VisualPart/NPRegInfo/Phones")));
    act("AddElementAction")->trigger();
    EXPECT_EQ(phones->ChildCount(), 3) << log().toStdString();
    EXPECT_EQ(frame()->CurrentNode(), phones->Child(2)) << "the new row is selected";
    balloons.clear();
    // The field is selected again because adding moved the selection to the new phone row.
    ASSERT_TRUE(frame()->SelectField(QStringLiteral("VisualPart/NPRegInfo/Phones")));
    // A fourth phone is refused with a balloon naming the limit, and the count stays 3.
    act("AddElementAction")->trigger();
    EXPECT_EQ(phones->ChildCount(), 3);
    ASSERT_FALSE(balloons.isEmpty());
    EXPECT_EQ(balloons.last(), QStringLiteral("Дочерних элементов у данного элемента может быть максимум 3"));
    // Removing one asks first; No keeps it.
    ASSERT_TRUE(frame()->SelectField(QStringLiteral("VisualPart/NPRegInfo/Phones/Phone")));
    answer = BalloonResult::No;
    act("RemoveElementAction")->trigger();
    EXPECT_EQ(phones->ChildCount(), 3);
    ASSERT_TRUE(frame()->SelectField(QStringLiteral("VisualPart/NPRegInfo/Phones/Phone")));
    answer = BalloonResult::Yes;
    act("RemoveElementAction")->trigger();
    EXPECT_EQ(phones->ChildCount(), 2) << log().toStdString();
}

TEST_F(RecordEditingTest, AFindingOfTheRefusedPreparationOpensItsField) {
    QByteArray xml = sample("np_record.xml");
    // Spaces and '!' in the document number make the preparation fail, so the record stays a draft
    // with findings.
    xml.replace("<DocNumber>123456</DocNumber>", "<DocNumber>12 34 !</DocNumber>");
    const qint64 id = addRecord(xml, RecordState::Draft);
    act("PrepareAction")->trigger();
    ASSERT_EQ(stateOf(id), int(RecordState::Draft)) << log().toStdString();
    ASSERT_TRUE(window->treeFrame()->FocusRecordById(id, RecordState::Draft, ContainerType::Records));
    frame()->SelectTab(TInputFormFrame::Page::Description);
    auto* findings = frame()->findChild<QListWidget*>(QStringLiteral("FindingsList"));
    ASSERT_NE(findings, nullptr);
    ASSERT_TRUE(findings->isVisible()) << log().toStdString();
    QListWidgetItem* item = nullptr;
    for (int i = 0; i < findings->count(); ++i)
        if (findings->item(i)->data(Qt::UserRole).toString().endsWith(QLatin1String("DocNumber")))
            item = findings->item(i);
    ASSERT_NE(item, nullptr);
    findings->setCurrentItem(item);
    findings->setFocus();
    // Return on a finding opens the record for editing on the form page with that field selected
    // and its bad text kept.
    QTest::keyClick(findings, Qt::Key_Return);
    ASSERT_TRUE(window->Editing()) << log().toStdString();
    EXPECT_EQ(frame()->ActiveTab(), TInputFormFrame::Page::Form);
    ASSERT_NE(frame()->CurrentNode(), nullptr);
    EXPECT_EQ(frame()->CurrentNode()->Name(), QStringLiteral("DocNumber"));
    EXPECT_EQ(frame()->CurrentNode()->GetText(), QStringLiteral("12 34 !"));
}

// Deleting asks by the state of the record; a deletion refused at any question changes nothing.
TEST_F(RecordEditingTest, DeletingAsksByStateAndRemovesTheRowOnlyOnYes) {
    struct Case {
        RecordState state;
        const char* asked; // part of the confirmation
        bool warned;       // the ready warning comes first
    } cases[] = {
        {RecordState::Draft, "ещё не были отправлены в БКИ", false},
        {RecordState::Out, "ещё не были отправлены в БКИ", false},
        {RecordState::Sent, "уже были отправлены в БКИ, но ещё не перешли", false},
        {RecordState::Fault, "были отправлены в БКИ, но не были там зарегистрированы", false},
        {RecordState::Ready, "Удалить выбранную запись?", true},
    };
    for (const Case& c : cases) {
        for (BalloonResult reply : {BalloonResult::No, BalloonResult::Yes}) {
            SCOPED_TRACE(std::string(vocabulary::text(c.state).toStdString()) +
                         (reply == BalloonResult::Yes ? " yes" : " no"));
            const qint64 id = addRecord(sample("np_record.xml"), c.state);
            balloons.clear();
            answer = reply;
            act("DeleteRecAction")->trigger();
            ASSERT_FALSE(balloons.isEmpty());
            EXPECT_EQ(balloons.first().startsWith(QStringLiteral("Записи из категории [Готовые] удалять не")),
                      c.warned);
            // A No to the ready warning ends it there.
            if (!c.warned || reply == BalloonResult::Yes)
                EXPECT_TRUE(balloons.last().contains(QString::fromUtf8(c.asked)))
                    << balloons.last().toStdString();
            else
                EXPECT_EQ(balloons.size(), 1);
            EXPECT_EQ(stateOf(id) < 0, reply == BalloonResult::Yes) << log().toStdString();
        }
    }
    // The log keeps a line for each deletion, here checked for one from drafts.
    EXPECT_TRUE(log().contains(QStringLiteral("Запись была удалена из категории [Черновики]")));
}

// Marked records go only when the operator answers No to looking at them one by one.
TEST_F(RecordEditingTest, DeletingMarkedReadyRecordsAsksThreeTimes) {
    QList<qint64> ids;
    for (int i = 0; i < 5; ++i)
        ids << addRecord(sample("np_record.xml"), RecordState::Ready);
    auto* tree = window->treeFrame();
    for (BalloonResult oneByOne : {BalloonResult::Yes, BalloonResult::No}) {
        // Marks from the previous pass are cleared and the Ready category is focused again before
        // everything in it is marked.
        tree->UnmarkAll();
        ASSERT_TRUE(tree->setFocusedNode(
            tree->model().categoryIndex(ContainerType::Records, int(RecordState::Ready))));
        act("CheckAllRecsAction")->trigger();
        balloons.clear();
        // Only the question about looking at the records one by one gets oneByOne; every other
        // question gets Yes.
        answerFor = [&](const QString& text) {
            return text.startsWith(QStringLiteral("Быть может")) ? oneByOne : BalloonResult::Yes;
        };
        act("DeleteRecAction")->trigger();
        ASSERT_EQ(balloons.size(), 3) << balloons.join(u'|').toStdString();
        EXPECT_TRUE(balloons[1].startsWith(
            QStringLiteral("Удалить выделенные записи (5 шт.) из категории [Готовые]")));
        int left = 0;
        for (qint64 id : ids)
            left += stateOf(id) >= 0;
        // Yes to looking one by one deletes none of the five, which lets the second pass delete
        // the same five with No.
        EXPECT_EQ(left, oneByOne == BalloonResult::Yes ? 5 : 0);
    }
    EXPECT_TRUE(window->isEnabled()) << "the batch gives the window back";
}

// A send cut off on its way leaves a journal entry; deleting the record says so and takes the entry along,
// so that it is never taken for a later row's.
TEST_F(RecordEditingTest, DeletingARecordWhoseSendWasCutOffSaysSoAndDropsItsJournalEntry) {
    // A begun journal entry for the record makes its send count as cut off.
    const qint64 id = addRecord(sample("np_record.xml"), RecordState::Out);
    auto& table = modules->recordTable();
    SendJournal journal(table);
    journal.begin(id, "payload");
    act("DeleteRecAction")->trigger();
    ASSERT_FALSE(balloons.isEmpty());
    EXPECT_TRUE(balloons.last().contains(QStringLiteral("Отправка записи в БКИ была прервана")));
    EXPECT_LT(stateOf(id), 0);
    // Deleting the record also drops its journal entry.
    EXPECT_FALSE(journal.get(id).has_value());
}

TEST_F(RecordEditingTest, ADuplicateOfAReadyRecordIsANewDraftWithoutTheBureausNumber) {
    QByteArray xml = sample("np_record.xml");
    // The sample's nil ServerNumber is replaced by a bureau number, which the copy must not carry.
    xml.replace("<ServerNumber xsi:nil=\"true\"></ServerNumber>", "<ServerNumber>77-001</ServerNumber>");
    const qint64 id = addRecord(xml, RecordState::Ready);
    const QByteArray before = storedXml(id);
    act("DuplicateAction")->trigger();
    EXPECT_TRUE(balloons.contains(QStringLiteral("Создать копию записей в категории [Черновики]?")));
    // The only draft is the copy, since the original stays ready.
    const QList<qint64> drafts =
        modules->recordTable().idsInView({RecordState::Draft}, ContainerType::Records);
    ASSERT_EQ(drafts.size(), 1) << log().toStdString();
    auto copy = TXMLNode::FromBytes(storedXml(drafts.first()));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->GetPathText(u"RecordInfo/ServerNumber").isEmpty());
    // CreateTime is reset; its first 10 characters, yyyy-MM-dd, must be today.
    EXPECT_EQ(copy->GetPathText(u"RecordInfo/CreateTime").left(10),
              QDate::currentDate().toString(Qt::ISODate));
    EXPECT_EQ(copy->GetPathText(u"VisualPart/NPRegInfo/NPNamesInfo/SurName"), QStringLiteral("Иванов"));
    EXPECT_EQ(storedXml(id), before) << "the original stays as it was";
    EXPECT_EQ(stateOf(id), int(RecordState::Ready));
    EXPECT_TRUE(log().contains(QStringLiteral("Копия записи создана в категории [Черновики]")));
}

// The extra identifiers through their input box: a typed value is written; Cancel writes the value back as it
// was, and the update is reported either way.
TEST_F(RecordEditingTest, ExtraIdentifiersAreWrittenThroughTheirInputBox) {
    struct Case {
        const char* action;
        const char16_t* attribute; // of RecordInfo
        const char* field;
        std::optional<QString> typed;
    } cases[] = {
        {"EditSubjectInnerIdAction", u"SubjectInnerId", "SubjectInnerId", QStringLiteral("С-42")},
        {"EditRecordInnerIdAction", u"RecordInnerId", "RecordInnerId", QStringLiteral("З-7")},
        {"EditSubjectInnerIdAction", u"SubjectInnerId", "SubjectInnerId", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const qint64 id = addRecord(sample("np_record.xml"), RecordState::Ready);
        const auto innerId = [&] {
            return TXMLNode::FromBytes(storedXml(id))->SelectNode(u"RecordInfo")->GetAttr(c.attribute);
        };
        const QString before = innerId();
        QString prompt;
        // The prompt is kept as "prompt=value", so that one string can show both the field name
        // and the prefilled value.
        window->inputHook = [&](const QString&, const QString& p, const QString& value) {
            prompt = p + u'=' + value;
            return c.typed;
        };
        act(c.action)->trigger();
        EXPECT_TRUE(prompt.contains(QLatin1String(c.field))) << prompt.toStdString();
        EXPECT_TRUE(prompt.endsWith(u'=' + before)) << "prefilled with the current value";
        // A typed value replaces the attribute; a cancel leaves the value it was prefilled with.
        EXPECT_EQ(innerId(), c.typed.value_or(before));
        EXPECT_TRUE(log().endsWith(QStringLiteral("Обновлено поле ") + QLatin1String(c.field)))
            << log().toStdString();
    }
}

TEST_F(RecordEditingTest, AnAttachmentIsALinkToTheChosenFile) {
    const qint64 id = addRecord(sample("np_record.xml"), RecordState::Draft);
    const QString file = dir.filePath(QStringLiteral("скан договора.pdf"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("%PDF");
    }
    const QByteArray before = storedXml(id);
    // An empty path from the file dialog means it was cancelled.
    window->openFileHook = [](const QString&, const QString&) { return QString(); };
    act("AddAttachAction")->trigger();
    EXPECT_EQ(storedXml(id), before) << "a cancelled dialog changes nothing";
    window->openFileHook = [&](const QString& title, const QString&) {
        EXPECT_EQ(title, QStringLiteral("Выберите файл приложения для прикрепления к записи"));
        return file;
    };
    act("AddAttachAction")->trigger();
    const auto doc = TXMLNode::FromBytes(storedXml(id));
    const TXMLNode* list = doc->SelectNode(u"RecordInfo/RecordAttachments");
    ASSERT_NE(list, nullptr) << log().toStdString();
    // The new link is the last child of RecordAttachments; it keeps the full path in fileName and
    // only the file's name in name.
    const TXMLNode* last = list->Child(list->ChildCount() - 1);
    EXPECT_EQ(last->GetPathText(u"fileName"), file);
    EXPECT_EQ(last->GetPathText(u"name"), QStringLiteral("скан договора.pdf"));
    EXPECT_TRUE(log().contains(QStringLiteral("В запись добавлена связка с файлом приложения: ") + file));
}

// Printing goes to the printer the form is given (a PDF file here); a document that is empty is a failure,
// never reported as printed.
TEST_F(RecordEditingTest, PrintingReportsWhatReallyHappened) {
    const QString pdf = dir.filePath(QStringLiteral("print.pdf"));
    // The form prints through whatever printer this hook makes, here a PDF file whose size shows
    // whether anything was printed.
    frame()->hooks.makePrinter = [&] {
        auto printer = std::make_unique<QPrinter>();
        printer->setOutputFormat(QPrinter::PdfFormat);
        printer->setOutputFileName(pdf);
        return printer;
    };
    struct Case {
        QByteArray document;
        bool printed;
    } cases[] = {{cp1251::encode(QStringLiteral("Текстовый документ записи\r\nстрока 2")), true},
                 {{}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        // The PDF from the previous case is removed so its size reflects this case alone.
        QFile::remove(pdf);
        const qint64 id = addRecord(sample("np_record.xml"), RecordState::Ready);
        ASSERT_TRUE(modules->recordTable().LocateById(id));
        ASSERT_TRUE(modules->recordTable().SetTextDocument(c.document));
        window->ShowFocusedRecord(true);
        frame()->SelectTab(TInputFormFrame::Page::Document);
        const auto printedLines = [&] {
            return log().count(QStringLiteral("текстовый документ отправлен на печать"));
        };
        // The log builds up across cases, so only lines added by this print are counted.
        const qsizetype before = printedLines();
        balloons.clear();
        act("PrintAction")->trigger();
        // Only a real document produces a non-empty PDF and one printed line in the log.
        EXPECT_EQ(QFileInfo(pdf).size() > 0, c.printed);
        EXPECT_EQ(printedLines() - before, c.printed ? 1 : 0);
        if (c.printed) {
            ASSERT_FALSE(balloons.isEmpty());
            // A printable document is sent only after a question starting "Отправить текстовый
            // документ".
            EXPECT_TRUE(balloons.last().startsWith(QStringLiteral("Отправить текстовый документ")));
        } else {
            // An empty document ends with a failure line in the log and is never reported as
            // printed.
            EXPECT_TRUE(log().endsWith(
                QStringLiteral("Нет документа для печати - Не удалось отправить документ на печать")))
                << log().toStdString();
        }
    }
}
