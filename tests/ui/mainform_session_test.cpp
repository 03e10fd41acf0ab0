// The communication session run from the main window against bureau-service on loopback: the window
// stays alive while the calls run, Escape stops a session in the middle of a call, and the demo records
// that `make run` drops into the import folder go through.
#include "sessionwindow.h"

#include "schema/schemaeditor.h"
#include "ui/formbehaviour.h"

#include <QAction>
#include <QTest>

#include <gtest/gtest.h>

using namespace qv;
using qv::test::Liveness;
using qv::test::SessionWindowTest;

TEST_F(SessionWindowTest, SessionFromTheWindowTakesAPreparedRecordToSentAndAutomaticModeToReady) {
    startBureau({});
    startWindow();
    const qint64 id = addPreparedRecord(QStringLiteral("Петров"));

    const Liveness l = runSession();
    EXPECT_FALSE(window->SessionRunning());
    EXPECT_TRUE(window->isEnabled());
    EXPECT_FALSE(window->progressWindow()->isVisible());
    // The bureau checks a record at once: the same session fetches its signed document.
    EXPECT_EQ(stateOf(id), int(RecordState::In)) << log().toStdString();
    EXPECT_TRUE(log().contains(
        QStringLiteral("[ПЕТРОВ И. П.] Запись отправлена на проверку в БКИ и перемещена в [Отправленные]")))
        << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("отправлено новых записей:  1")));
    EXPECT_EQ(balloons.last(), QStringLiteral("Сеанс связи окончен"));
    EXPECT_GT(l.ticksWithProgress, 0) << "the progress window was shown over the locked window";
    auto& tree = window->treeFrame()->model();
    EXPECT_EQ(tree.count(ContainerType::Records, 1), 0);
    EXPECT_EQ(tree.count(ContainerType::Records, 3), 1);

    // Automatic mode signs it inside the session; the doubly signed document goes out, the ticket comes back.
    act("AutoModeAction")->trigger();
    ASSERT_TRUE(act("AutoModeAction")->isChecked());
    ASSERT_TRUE(act("NetSessionTimerAction")->isChecked());
    balloons.clear();
    runSession();
    EXPECT_EQ(stateOf(id), int(RecordState::Ready)) << log().toStdString();
    EXPECT_TRUE(modules->recordTable().LocateById(id) && modules->recordTable().hasTicket());
    EXPECT_TRUE(balloons.isEmpty()) << "with the timer on the session ends without a note";
    EXPECT_EQ(tree.count(ContainerType::Records, 5), 1);
    act("AutoModeAction")->trigger();
    EXPECT_FALSE(act("NetSessionTimerAction")->isChecked());
}

TEST_F(SessionWindowTest, EscapeDuringACallEndsTheSessionAtTheNextRecord) {
    // Only the first send is slow; the service is plain HTTP so that its state can be asked.
    startBureau({QStringLiteral("--fault"), QStringLiteral("delay=1500,op=SendRecord,count=1")}, true);
    startWindow();
    const qint64 first = addPreparedRecord(QStringLiteral("Петров"));
    const qint64 second = addPreparedRecord(QStringLiteral("Сидоров"));

    QElapsedTimer inCall;
    bool escaped = false;
    QString captionAfterEscape;
    const Liveness l = runSession([&] {
        if (!modules->comm().callRunning()) {
            inCall.invalidate();
            return;
        }
        if (!inCall.isValid()) inCall.start();
        // The slow send: a call still running after half a second.
        if (!escaped && inCall.elapsed() > 500) {
            escaped = true;
            QTest::keyClick(window->progressWindow(), Qt::Key_Escape);
            captionAfterEscape = window->progressWindow()->captionLine();
        }
    });
    ASSERT_TRUE(escaped) << log().toStdString();
    // A 10 ms timer during a call of 1.5 s: the GUI thread kept running while the bureau was called.
    EXPECT_GT(l.ticksInCall, 20);
    EXPECT_GT(l.ticksWithProgress, 20);
    EXPECT_EQ(captionAfterEscape, QStringLiteral("Сеанс связи завершается..."));
    expectCancelledSession();
    EXPECT_FALSE(log().contains(QStringLiteral("Не удалось отправить запись")));
    // The call in flight finished its record; the session stopped before the next one.
    EXPECT_EQ(QList<int>({stateOf(first), stateOf(second)}),
              QList<int>({int(RecordState::Sent), int(RecordState::Out)}));
    auto& tree = window->treeFrame()->model();
    EXPECT_EQ(tree.count(ContainerType::Records, 1), 1);
    EXPECT_EQ(tree.count(ContainerType::Records, 2), 1);

    // The next session goes on from there; the bureau holds one copy of each.
    balloons.clear();
    runSession();
    EXPECT_EQ(stateOf(first), int(RecordState::In)) << log().toStdString();
    EXPECT_EQ(stateOf(second), int(RecordState::In));
    EXPECT_EQ(balloons.last(), QStringLiteral("Сеанс связи окончен"));
    const auto state = QJsonDocument::fromJson(QByteArray::fromStdString(admin("/admin/state"))).object();
    EXPECT_EQ(state.value(QStringLiteral("records")).toInt(-1), 2);
}

TEST_F(SessionWindowTest, EscapeEndsTheRetriesOfALostConnection) {
    // Every send loses its line: the session repeats the record until the operator stops it.
    startBureau({QStringLiteral("--fault"), QStringLiteral("drop,op=SendRecord")});
    startWindow();
    const qint64 id = addPreparedRecord(QStringLiteral("Петров"));
    int repeatsAtEscape = -1;
    const Liveness l = runSession([&] {
        const int repeats = static_cast<int>(log().count(QStringLiteral(" - ПОВТОР...")));
        if (repeatsAtEscape < 0 && repeats >= 2) {
            repeatsAtEscape = repeats;
            QTest::keyClick(window->progressWindow(), Qt::Key_Escape);
        }
    });
    ASSERT_GE(repeatsAtEscape, 2) << log().toStdString();
    EXPECT_LE(log().count(QStringLiteral(" - ПОВТОР...")), repeatsAtEscape + 1)
        << "the retries stop at the next round";
    EXPECT_GT(l.ticksWithProgress, 20) << "the window ran between the retries";
    expectCancelledSession();
    EXPECT_EQ(stateOf(id), int(RecordState::Out));
}

TEST_F(SessionWindowTest, BothDemoRecordsOfTheImportFolderAreSent) {
    startBureau({QStringLiteral("--demo-data")});
    startWindow();
    // The import file `make run` puts into the import folder, made by its own script.
    QProcess script;
    script.start(QStringLiteral("python3"), {QStringLiteral(QV_SOURCE_ROOT "/scripts/demo-records.py"),
                                             QStringLiteral(QV_STORE_TEST_DATA),
                                             dir.filePath(QStringLiteral("auto_import/demo_records.xml"))});
    ASSERT_TRUE(script.waitForFinished(30000));
    ASSERT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
    act("ImportFolderAction")->trigger();
    auto& tree = window->treeFrame()->model();
    ASSERT_EQ(tree.count(ContainerType::Records, 1), 2) << log().toStdString();

    runSession();
    EXPECT_TRUE(log().contains(QStringLiteral("отправлено новых записей:  2"))) << log().toStdString();
    EXPECT_FALSE(log().contains(QStringLiteral("неотправлено записей")));
    EXPECT_EQ(tree.count(ContainerType::Records, 1), 0);
}

// A cancelled session leaves nothing behind for the batches after it: a batch prepare goes through all
// its records and signing the focused record asks and signs.
TEST_F(SessionWindowTest, AfterACancelledSessionBatchesAndSigningGoOn) {
    startBureau({});
    startWindow();
    const qint64 signedByBureau = addPreparedRecord(QStringLiteral("Петров"));
    runSession();
    ASSERT_EQ(stateOf(signedByBureau), int(RecordState::In)) << log().toStdString();

    bool escaped = false;
    balloons.clear();
    runSession([&] {
        if (escaped || !window->SessionRunning()) return;
        escaped = true;
        QTest::keyClick(window->progressWindow(), Qt::Key_Escape);
    });
    ASSERT_TRUE(escaped);
    expectCancelledSession();

    const QList<qint64> drafts = markedDrafts({"Сидоров", "Кузнецов", "Смирнов"});
    auto* tree = window->treeFrame();
    ASSERT_EQ(tree->MarkedCount(), 3);
    act("PrepareAction")->trigger();
    for (qint64 id : drafts)
        EXPECT_EQ(stateOf(id), int(RecordState::Out)) << id << log().toStdString();

    balloons.clear();
    window->treeFrame()->RefreshAll();
    ASSERT_TRUE(tree->FocusRecordById(signedByBureau, RecordState::In, ContainerType::Records));
    act("SignDocAction")->trigger();
    EXPECT_TRUE(balloons.contains(QStringLiteral("Подписать выбранный документ?")))
        << balloons.join(u'\n').toStdString();
    EXPECT_EQ(stateOf(signedByBureau), int(RecordState::Signed)) << log().toStdString();
}

// After a plain session whose closing note the operator dismissed with Escape, one record marked in
// [Подписанные БКИ]: the sign command asks with a box that takes the operator's click, and signs.
TEST_F(SessionWindowTest, OneMarkedBureauSignedRecordIsSignedThroughTheRealQuestion) {
    startBureau({});
    startWindow();
    const qint64 id = addPreparedRecord(QStringLiteral("Петров"));
    window->balloonHook = nullptr;
    test::OperatorClicks hand([](const QString& text) {
        return text == QStringLiteral("Сеанс связи окончен") ? QStringLiteral("Esc")
               : text.contains(u'?')                         ? QStringLiteral("Да")
                                                             : QStringLiteral("OK");
    });
    runSession();
    ASSERT_EQ(stateOf(id), int(RecordState::In)) << log().toStdString();
    ASSERT_TRUE(hand.seen.contains(QStringLiteral("Сеанс связи окончен")))
        << hand.seen.join(u'\n').toStdString();
    auto* tree = window->treeFrame();
    ASSERT_TRUE(tree->FocusRecordById(id, RecordState::In, ContainerType::Records));
    act("CheckRecAction")->trigger();
    ASSERT_EQ(tree->MarkedCount(), 1);
    act("SignDocAction")->trigger();
    EXPECT_EQ(hand.refused, 0) << hand.seen.join(u'\n').toStdString();
    EXPECT_TRUE(hand.seen.contains(QStringLiteral("Подписать выбранный документ?")))
        << hand.seen.join(u'\n').toStdString();
    EXPECT_EQ(stateOf(id), int(RecordState::Signed)) << log().toStdString();
    EXPECT_TRUE(window->isEnabled());
}

// Signing marked records shows the progress window; its cancel button ends the batch before the next record.
TEST_F(SessionWindowTest, BatchSigningShowsProgressAndStopsAtTheCancelButton) {
    startBureau({});
    startWindow();
    const qint64 first = addPreparedRecord(QStringLiteral("Петров"));
    const qint64 second = addPreparedRecord(QStringLiteral("Сидоров"));
    runSession();
    ASSERT_EQ(stateOf(first), int(RecordState::In)) << log().toStdString();
    ASSERT_EQ(stateOf(second), int(RecordState::In));
    auto* tree = window->treeFrame();
    ASSERT_TRUE(tree->setFocusedNode(tree->model().categoryIndex(ContainerType::Records, 3)));
    act("CheckAllRecsAction")->trigger();
    ASSERT_EQ(tree->MarkedCount(), 2);
    // Yes to signing the marked documents, no to looking at them one by one.
    window->balloonHook = [this](const QString& text, BalloonKind, BalloonButtons buttons) {
        balloons << text;
        if (buttons != BalloonButtons::YesNo) return BalloonResult::Ok;
        return text.contains(QStringLiteral("по одному")) ? BalloonResult::No : BalloonResult::Yes;
    };
    bool shown = false, clicked = false;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        TProgressBarForm* progress = window->progressWindow();
        if (clicked || !window->BatchRunning() || !progress->isVisible()) return;
        shown = true;
        clicked = true;
        QTest::mouseClick(progress->findChild<QWidget*>(QStringLiteral("CancelButton")), Qt::LeftButton);
    });
    probe.start();
    act("SignDocAction")->trigger();
    probe.stop();
    EXPECT_TRUE(shown) << "the progress window was shown while the batch ran";
    QList<int> states{stateOf(first), stateOf(second)};
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (QList<int>{int(RecordState::In), int(RecordState::Signed)})) << log().toStdString();
    EXPECT_TRUE(window->isEnabled());
    EXPECT_FALSE(window->progressWindow()->isVisible());
}

// The session timer waits while a batch or an import runs: no session starts in the middle of either.
TEST_F(SessionWindowTest, TheSessionTimerWaitsWhileABatchOrAnImportRuns) {
    startBureau({QStringLiteral("--demo-data")});
    // The shortest interval: the timer is due at every pass of the event loop.
    startWindow(QStringLiteral("AutoConnectInterval=0\n"));
    const QList<qint64> drafts = markedDrafts({"Петров", "Сидоров", "Кузнецов"});
    QProcess script;
    script.start(QStringLiteral("python3"), {QStringLiteral(QV_SOURCE_ROOT "/scripts/demo-records.py"),
                                             QStringLiteral(QV_STORE_TEST_DATA),
                                             dir.filePath(QStringLiteral("auto_import/demo_records.xml"))});
    ASSERT_TRUE(script.waitForFinished(30000));
    ASSERT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();

    struct Case {
        const char* work;
        const char* action;
        std::function<bool()> running;
    } cases[] = {{"batch prepare", "PrepareAction", [this] { return window->BatchRunning(); }},
                 {"folder import", "ImportFolderAction", [this] { return modules->importer().busy(); }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.work);
        bool overlap = false;
        QTimer probe;
        probe.setInterval(0);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            if (c.running() && window->SessionRunning()) overlap = true;
        });
        probe.start();
        act("NetSessionTimerAction")->trigger();
        ASSERT_TRUE(act("NetSessionTimerAction")->isChecked());
        act(c.action)->trigger();
        act("NetSessionTimerAction")->trigger();
        probe.stop();
        EXPECT_FALSE(act("NetSessionTimerAction")->isChecked());
        EXPECT_FALSE(overlap) << "a session ran inside the work";
    }
    for (qint64 id : drafts)
        EXPECT_NE(stateOf(id), int(RecordState::Draft)) << id << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("demo_records.xml импортировано записей: 2")))
        << log().toStdString();
}

TEST_F(SessionWindowTest, ANaturalPersonTypedInTheWindowReachesReady) {
    startBureau({});
    startWindow();
    act("AddNPAction")->trigger();
    ASSERT_TRUE(window->Editing()) << log().toStdString();
    auto& table = modules->recordTable();
    const qint64 id = table.currentId();
    ASSERT_GT(id, 0);
    ASSERT_NE(shownNode(QStringLiteral("VisualPart/Credits/Credit")), nullptr)
        << "a new record starts with a credit";

    const std::pair<const char*, const char*> fields[] = {
        {"VisualPart/NPRegInfo/NPNamesInfo/SurName", "Смирнов"},
        {"VisualPart/NPRegInfo/NPNamesInfo/Name", "Олег"},
        {"VisualPart/NPRegInfo/BornDate", "12041975"},
        {"VisualPart/NPRegInfo/BornPlace", "г. Тверь"},
        {"VisualPart/NPRegInfo/Sex", "1"},
        {"VisualPart/NPRegInfo/IdentityDoc/DocSeries", "4503"},
        {"VisualPart/NPRegInfo/IdentityDoc/DocNumber", "123456"},
        {"VisualPart/NPRegInfo/IdentityDoc/DocIssueDate", "01062005"},
        {"VisualPart/NPRegInfo/IdentityDoc/DocIssuer", "ОВД"},
        {"VisualPart/NPRegInfo/Address/Region", "Москва"},
        {"VisualPart/NPRegInfo/Address/Street", "ул. Тверская"},
        {"VisualPart/Credits/Credit/ContractNumber", "КД-1"},
        {"VisualPart/Credits/Credit/ContractDate", "07032019"},
        {"VisualPart/Credits/Credit/CreditAmount", "100 000,00"},
        {"VisualPart/Credits/Credit/CloseDate", "07032024"},
    };
    for (const auto& [path, value] : fields)
        typeField(QString::fromUtf8(path), QString::fromUtf8(value));
    EXPECT_EQ(shownNode(QStringLiteral("VisualPart/NPRegInfo/BornDate"))->GetText(),
              QStringLiteral("1975-04-12"));

    // A second credit added and removed again.
    onRow(QStringLiteral("VisualPart/Credits"), "AddElementAction");
    TXMLNode* credits = shownNode(QStringLiteral("VisualPart/Credits"));
    ASSERT_NE(credits, nullptr);
    EXPECT_EQ(credits->ChildCount(), 2) << log().toStdString();
    onRow(QStringLiteral("VisualPart/Credits/Credit"), "RemoveElementAction");
    EXPECT_EQ(credits->ChildCount(), 1) << log().toStdString();

    act("SaveRecAction")->trigger();
    EXPECT_FALSE(window->Editing());
    ASSERT_TRUE(table.LocateById(id));
    EXPECT_TRUE(table.subjectName().startsWith(QStringLiteral("СМИРНОВ")))
        << table.subjectName().toStdString();
    sendToReady(id);
}

TEST_F(SessionWindowTest, ALegalEntityTypedInTheWindowReachesReady) {
    startBureau({});
    startWindow();
    act("AddJPAction")->trigger();
    ASSERT_TRUE(window->Editing()) << log().toStdString();
    const qint64 id = modules->recordTable().currentId();
    const std::pair<const char*, const char*> fields[] = {
        {"VisualPart/JPRegInfo/JPNamesInfo/FullName", "Общество с ограниченной ответственностью Гамма"},
        {"VisualPart/JPRegInfo/JPNamesInfo/ShortName", "ООО Гамма"},
        {"VisualPart/JPRegInfo/INN", "7701234567"},
        {"VisualPart/JPRegInfo/Address/Region", "Москва"},
        {"VisualPart/Credits/Credit/ContractNumber", "ЮЛ-1"},
        {"VisualPart/Credits/Credit/ContractDate", "15012020"},
        {"VisualPart/Credits/Credit/CreditAmount", "5 000 000,00"},
    };
    for (const auto& [path, value] : fields)
        typeField(QString::fromUtf8(path), QString::fromUtf8(value));
    EXPECT_EQ(shownNode(QStringLiteral("VisualPart/NPRegInfo")), nullptr) << "the legal entity's own form";
    act("SaveRecAction")->trigger();
    EXPECT_FALSE(window->Editing());
    sendToReady(id);
}

TEST_F(SessionWindowTest, ValueListsAreLoadedIntoTheInputForm) {
    startBureau({});
    startWindow();
    ASSERT_EQ(window->inputForm()->Dictionary(QStringLiteral("FreeCertDict")), nullptr);
    act("LoadDictsAction")->trigger();
    EXPECT_TRUE(log().contains(QStringLiteral("Загружен список значений \"Свободные сертификаты\"")))
        << log().toStdString();
    EXPECT_NE(window->inputForm()->Dictionary(QStringLiteral("FreeCertDict")), nullptr)
        << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("Сеанс связи окончен.")));
}

// The Citizenship row of a new record asks the bureau for its country list once: refused, it is told once
// and later builds of the rows open no further session; loading all lists fetches it again, and then the
// row of the next record lists the countries by name and a typed name stores the country's code.
TEST_F(SessionWindowTest, TheCountryListOfTheCitizenshipRowIsDownloadedOnDemand) {
    startBureau({QStringLiteral("--fault"), QStringLiteral("result=2,op=GetCertificateList,count=1")});
    startWindow();
    const QString started = QStringLiteral("Начат сеанс связи с БКИ... загрузка списков значений");
    const QString refused = QStringLiteral(" - Ошибка при загрузке словаря \"CountryDict\"");
    act("AddNPAction")->trigger();
    ASSERT_TRUE(window->Editing()) << log().toStdString();
    TInputFormFrame* frame = window->inputForm();
    for (int i = 0; i < 200 && !log().contains(refused); ++i)
        QTest::qWait(10);
    ASSERT_TRUE(log().contains(refused)) << log().toStdString();
    for (int i = 0; i < 3; ++i) {
        frame->formInspector()->Rebuild();
        QTest::qWait(20);
    }
    EXPECT_EQ(log().count(started), 1) << log().toStdString();
    EXPECT_EQ(log().count(refused), 1) << log().toStdString();
    EXPECT_EQ(frame->Dictionary(QStringLiteral("CountryDict")), nullptr);

    // All lists are loaded outside editing; a new record is edited with them.
    act("CancelEditAction")->trigger();
    ASSERT_FALSE(window->Editing()) << log().toStdString();
    act("LoadDictsAction")->trigger();
    EXPECT_TRUE(log().contains(QStringLiteral("Загружен список значений \"CountryDict\"")))
        << log().toStdString();
    ASSERT_NE(frame->Dictionary(QStringLiteral("CountryDict")), nullptr);
    act("AddNPAction")->trigger();
    ASSERT_TRUE(window->Editing()) << log().toStdString();

    const QString citizenship = QStringLiteral("VisualPart/NPRegInfo/Citizenship");
    ASSERT_TRUE(frame->SelectField(citizenship));
    TXSDSchemaEditor* row = schemaRow(frame->formInspector()->Row(frame->formInspector()->Current()));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Dictionary(), frame->Dictionary(QStringLiteral("CountryDict")));
    const QStringList names = row->ValueList();
    EXPECT_TRUE(names.contains(QStringLiteral("РОССИЯ")) && names.contains(QStringLiteral("БЕЛАРУСЬ")))
        << names.join(u'|').toStdString();
    typeField(citizenship, QStringLiteral("Беларусь"));
    ASSERT_NE(shownNode(citizenship), nullptr);
    EXPECT_EQ(shownNode(citizenship)->GetText(), QStringLiteral("112"));
    EXPECT_EQ(log().count(QStringLiteral("Загружен список значений \"CountryDict\"")), 1)
        << "a loaded list is not fetched again";
}

// The credit slot wizard driven as the operator does once it is open: the query's document number, "Далее",
// the found record marked, "Далее" again.
TEST_F(SessionWindowTest, ASlotQueryFindsTheBureausRecordAndLoadsItForEditing) {
    startBureau({});
    startWindow();
    // The bureau finds only the records it holds.
    ASSERT_NO_FATAL_FAILURE(holdSampleRecord());
    const int draftsBefore = window->treeFrame()->model().count(ContainerType::Records, 0);

    struct Seen {
        int stepAfterEmptyQuery = -1;
        int stepAfterQuery = -1;
        int entries = 0;
    } seen;
    QTimer::singleShot(0, [&] {
        auto* w = window->findChild<TSlotQueryForm*>(QStringLiteral("SlotQueryForm"));
        ASSERT_NE(w, nullptr);
        auto* next = w->findChild<QPushButton*>(QStringLiteral("NextBtn"));
        TXMLNode* query = w->queryFrame()->Query();
        ASSERT_NE(query, nullptr);
        auto* doc = const_cast<TXMLNode*>(query->SelectNode(u"VisualPart/NPRegInfo/DocNumber"));
        ASSERT_NE(doc, nullptr);
        // Nobody has this document: the wizard stays on its first step.
        doc->SetText(QStringLiteral("000000"));
        QTest::mouseClick(next, Qt::LeftButton);
        seen.stepAfterEmptyQuery = w->step();
        EXPECT_TRUE(next->isEnabled() && w->isEnabled()) << "the wizard is the operator's again";
        doc->SetText(QStringLiteral("123456"));
        QTest::mouseClick(next, Qt::LeftButton);
        seen.stepAfterQuery = w->step();
        TXMLNode* answer = w->resultFrame()->Answer();
        if (!answer) {
            ADD_FAILURE() << "no answer shown: " << log().toStdString();
            w->reject();
            return;
        }
        const TXMLNode* vp = answer->SelectNode(u"VisualPart");
        seen.entries = vp ? vp->ChildCount() : 0;
        if (seen.entries == 0) {
            w->reject();
            return;
        }
        const_cast<TXMLNode*>(vp->Child(0)->SelectNode(u"LoadRecord"))->SetText(QStringLiteral("true"));
        QTest::mouseClick(next, Qt::LeftButton);
        if (w->isVisible()) {
            ADD_FAILURE() << "the wizard did not close: " << log().toStdString();
            w->reject();
        }
    });
    act("QueryNPAction")->trigger();
    EXPECT_EQ(seen.stepAfterEmptyQuery, 0);
    EXPECT_TRUE(log().contains(QStringLiteral("По данному запросу ничего не найдено")))
        << log().toStdString();
    EXPECT_EQ(seen.stepAfterQuery, 1) << log().toStdString();
    EXPECT_EQ(seen.entries, 1);
    EXPECT_EQ(window->treeFrame()->model().count(ContainerType::Records, 0), draftsBefore + 1)
        << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("Запись загружена и помещена в категорию [Черновики]")))
        << log().toStdString();
    EXPECT_TRUE(window->Editing()) << "one record loaded for editing is opened at once";
    EXPECT_EQ(modules->recordTable().serverNumber().isEmpty(), false);
}
