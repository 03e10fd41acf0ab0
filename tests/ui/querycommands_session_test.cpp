// The query commands of the main window against bureau-service on loopback: the credit slot wizards for
// editing and for deletion, a slot query the bureau answers "busy" first, and the configuration records.
#include "sessionwindow.h"

#include "workflow/workflowcontroller.h"

#include <QAction>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using namespace qv;

// Category name that load messages put in square brackets; expected log and balloon lines are
// built from it, so a changed category name shows up in every test here.
const QString kDrafts = QStringLiteral("Черновики");
// The bureau's busy text. The busy test expects it in the log once, and only when every attempt
// was busy. The configuration test expects it followed by the attempt counter.
const QString kBusy =
    QStringLiteral("Сервер в данный момент перегружен запросами, повторите сеанс связи позже");

// The window over a plain-HTTP bureau, whose admin endpoint sets the faults of each case; the pauses between
// attempts are recorded instead of waited.
class QueryCommandsTest : public test::SessionWindowTest {
protected:
    void startQuick() {
        startBureau({}, true);
        startWindow();
        // The waiter records each requested pause in milliseconds instead of sleeping. The retry
        // tests finish at once and can compare the exact list; two busy answers then a reply give
        // {2500, 2500}. It is set after startWindow because the workflow belongs to the window.
        window->workflow()->setSessionWaiter([this](int ms) { pauses << ms; });
    }

    // Any earlier fault is deleted first, so a rule never carries over from the previous case; an
    // empty rule leaves the bureau without faults. The ASSERTs only leave this helper, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE to stop the test.
    void setFault(const std::string& rule) {
        httplib::Client c("127.0.0.1", service->port());
        ASSERT_TRUE(c.Delete("/admin/fault"));
        if (rule.empty()) return;
        const httplib::Result r = c.Post("/admin/fault", rule, "text/plain");
        ASSERT_TRUE(r && r->status == 200) << rule;
    }

    // A record the bureau holds: a draft of the sample taken to ready.
    void holdAtBureau(const QString& surname) {
        // The draft is taken to ready so that the record exists at the bureau for the slot queries
        // below to find.
        const qint64 id = addDraft(surname);
        sendToReady(id);
    }

    QList<qint64> drafts() {
        // Ids of drafts in the records container. A test takes them before a command and compares
        // after, to find or rule out a new draft.
        return modules->recordTable().idsInView({RecordState::Draft}, ContainerType::Records);
    }
    // The one draft that came after `before`.
    qint64 newDraft(const QList<qint64>& before) {
        QList<qint64> added = drafts();
        // Drops every id that existed before. Exactly one must remain; otherwise 0 is returned,
        // which stops the caller at its ASSERT_GT(id, 0).
        added.removeIf([&](qint64 id) { return before.contains(id); });
        EXPECT_EQ(added.size(), 1) << log().toStdString();
        return added.size() == 1 ? added.first() : 0;
    }
    std::unique_ptr<TXMLNode> storedXml(qint64 id) {
        auto& table = modules->recordTable();
        // xmlData() takes no id, so it reads the record locateAnywhere found; the table getters
        // the tests call right after this rely on the same record. Null when the id is not in the
        // table.
        if (!table.locateAnywhere(id)) return nullptr;
        return TXMLNode::FromBytes(table.xmlData());
    }

    // Opens the wizard of `action` and hands it to `drive` once it is shown; a wizard `drive` leaves open is
    // cancelled.
    void runWizard(const char* action, const char* formName,
                   const std::function<void(TSlotQueryForm&)>& drive) {
        // The zero timer is queued before the trigger, so it fires from the event loop the wizard
        // runs inside trigger(). The captured `shown` is still alive then and tells, once trigger
        // returns, whether the form was found.
        bool shown = false;
        QTimer::singleShot(0, [&] {
            auto* w = window->findChild<TSlotQueryForm*>(QLatin1String(formName));
            // With no visible form, whatever modal window is open is closed so trigger returns and
            // the test fails on `shown` instead of hanging.
            if (!w || !w->isVisible()) {
                if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
                return;
            }
            shown = true;
            drive(*w);
            // Closing a wizard `drive` left open ends its loop, so trigger returns.
            if (w->isVisible()) w->reject();
        });
        act(action)->trigger();
        EXPECT_TRUE(shown) << formName << ": " << log().toStdString();
    }
    static QPushButton* nextButton(TSlotQueryForm& w) {
        // The wizard's step-forward button; both the query and the loading step are driven through
        // it.
        return w.findChild<QPushButton*>(QStringLiteral("NextBtn"));
    }
    // The sample's document number typed into the query, "Далее".
    static void askForTheSample(TSlotQueryForm& w) {
        TXMLNode* query = w.queryFrame()->Query();
        ASSERT_NE(query, nullptr);
        // SelectNode gives a const node. Writing through it changes the query the wizard will
        // send, without typing into the form.
        auto* doc = const_cast<TXMLNode*>(query->SelectNode(u"VisualPart/NPRegInfo/DocNumber"));
        ASSERT_NE(doc, nullptr);
        doc->SetText(QStringLiteral("123456"));
        QTest::mouseClick(nextButton(w), Qt::LeftButton);
    }

    // Filled by the session waiter and cleared at the start of each case that checks it.
    QList<int> pauses;
};

// Both slot wizards load the bureau's record as a draft; only the deletion wizard marks it for deletion, and
// only the editing wizard opens it.
TEST_F(QueryCommandsTest, TheDeletionWizardMarksTheLoadedSlotForDeletionAndDoesNotOpenIt) {
    startQuick();
    holdAtBureau(QStringLiteral("Петров"));
    struct Case {
        const char* action;
        const char* form;
        bool deletion;
        const char* loadingLine;
    } cases[] = {
        {"DeleteNPAction", "SlotDeleteForm", true, "Загрузка записей для удаления слотов..."},
        {"QueryNPAction", "SlotQueryForm", false, "Загрузка записей для редактирования..."},
    };
    // Both cases query the same bureau record, so each must end with a new draft of its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const QList<qint64> before = drafts();
        // Only log lines written after this point belong to the case.
        const qsizetype logStart = log().size();
        struct Seen {
            int stepAfterQuery = -1;
            int entries = 0;
            bool closed = false;
            QString number;
        } seen;
        // After the query the wizard is expected on step 1 with the answer list. The first entry's
        // LoadRecord is set to true before Next, and `closed` tells whether loading ended the
        // wizard by itself.
        runWizard(c.action, c.form, [&](TSlotQueryForm& w) {
            askForTheSample(w);
            seen.stepAfterQuery = w.step();
            seen.number = w.number;
            TXMLNode* answer = w.resultFrame()->Answer();
            const TXMLNode* vp = answer ? answer->SelectNode(u"VisualPart") : nullptr;
            seen.entries = vp ? vp->ChildCount() : 0;
            // With no entries there is nothing to load; the checks below report the empty answer.
            if (seen.entries == 0) return;
            const_cast<TXMLNode*>(vp->Child(0)->SelectNode(u"LoadRecord"))->SetText(QStringLiteral("true"));
            QTest::mouseClick(nextButton(w), Qt::LeftButton);
            seen.closed = !w.isVisible();
        });
        const QString lines = log().mid(logStart);
        // ASSERT here ends the test, since every later check needs a query that reached the answer
        // step.
        ASSERT_EQ(seen.stepAfterQuery, 1) << lines.toStdString();
        EXPECT_EQ(seen.entries, 1);
        EXPECT_TRUE(seen.closed) << lines.toStdString();
        EXPECT_TRUE(lines.contains(QString::fromUtf8(c.loadingLine))) << lines.toStdString();
        EXPECT_TRUE(lines.contains(
            QStringLiteral("[ПЕТРОВ И. П.] Запись загружена и помещена в категорию [") + kDrafts + u']'))
            << lines.toStdString();
        // Only the editing wizard leaves the window editing the loaded draft.
        EXPECT_EQ(window->Editing(), !c.deletion) << lines.toStdString();

        const qint64 id = newDraft(before);
        ASSERT_GT(id, 0);
        const auto xml = storedXml(id);
        ASSERT_TRUE(xml);
        auto& table = modules->recordTable();
        // The delete operation type and the NaturalDelete template appear together, and only for
        // the deletion wizard.
        EXPECT_EQ(xml->GetPathText(u"RecordInfo/OperationType") == QLatin1String("slot-delete"), c.deletion)
            << xml->GetPathText(u"RecordInfo/OperationType").toStdString();
        EXPECT_EQ(table.recordTemplate() == RecordTemplate::NaturalDelete, c.deletion)
            << table.templateIndex();
        EXPECT_EQ(table.container(), ContainerType::Records);
        EXPECT_FALSE(seen.number.isEmpty());
        EXPECT_EQ(table.serverNumber(), seen.number) << "the query's incoming number goes with the record";
        EXPECT_EQ(xml->GetPathText(u"RecordInfo/ServerNumber"), seen.number);
        EXPECT_EQ(table.subjectName(), QStringLiteral("ПЕТРОВ И. П."));
        // Editing is cancelled so the next case starts from a window that is not editing.
        if (window->Editing()) act("CancelEditAction")->trigger();
        ASSERT_FALSE(window->Editing());
    }
}

// A slot query the bureau answers "busy": the query is repeated after a pause, up to ten times.
TEST_F(QueryCommandsTest, ASlotQueryIsRepeatedWhileTheBureauIsBusy) {
    startQuick();
    holdAtBureau(QStringLiteral("Петров"));
    // busyAnswers is how many attempt lines the log should show, attempts how many requests are
    // made, stepAfterQuery the step the wizard shows after the query.
    struct Case {
        const char* scene;
        std::string rule;
        int busyAnswers;
        int attempts;
        int stepAfterQuery;
    } cases[] = {
        {"busy twice, then the answer", "result=6,op=SendRecordRequest,count=2", 2, 3, 1},
        {"busy at every attempt", "result=6,op=SendRecordRequest", 10, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene);
        // The earlier case's rule is removed before this one is posted.
        ASSERT_NO_FATAL_FAILURE(setFault(c.rule));
        pauses.clear();
        const QList<qint64> before = drafts();
        const qsizetype logStart = log().size();
        int step = -1;
        bool operatorsAgain = false;
        runWizard("QueryNPAction", "SlotQueryForm", [&](TSlotQueryForm& w) {
            askForTheSample(w);
            step = w.step();
            // After the query the wizard and its Next button must be usable again, whether
            // answered or not.
            operatorsAgain = w.isEnabled() && nextButton(w)->isEnabled();
        });
        const QString lines = log().mid(logStart);
        EXPECT_EQ(step, c.stepAfterQuery) << lines.toStdString();
        EXPECT_TRUE(operatorsAgain) << "the wizard is the operator's again";
        for (int n = 1; n <= 10; ++n)
            EXPECT_EQ(
                lines.contains(QStringLiteral("Запрос списка записей БКИ - Попытка %1 из 10 ...").arg(n)),
                n <= c.busyAnswers)
                << n << '\n'
                << lines.toStdString();
        // The query is answered when some attempt was not busy: 2 < 3 holds, 10 < 10 does not.
        const bool answered = c.busyAnswers < c.attempts;
        EXPECT_EQ(lines.contains(QStringLiteral("Получен ответ на наш запрос")), answered);
        // The busy text itself is told once, when the attempts are used up.
        EXPECT_EQ(lines.count(kBusy), answered ? 0 : 1) << lines.toStdString();
        EXPECT_FALSE(lines.contains(QStringLiteral("Не удалось выполнить запрос")));
        // One pause between each two attempts, none after the last.
        EXPECT_EQ(pauses, QList<int>(c.attempts - 1, 2500));
        // No draft is added, since the drive never loads an entry.
        EXPECT_EQ(drafts(), before);
        EXPECT_TRUE(window->isEnabled());
        // The window is enabled and no session is left running, even when all ten attempts were
        // busy.
        EXPECT_FALSE(window->SessionRunning());
    }
}

// The configuration records of both commands, made from the program's configuration schema when the bureau
// sends an empty text, also after a first "busy" answer.
TEST_F(QueryCommandsTest, AConfigurationRequestMakesADraftOfTheConfigurationSchemaAndOpensIt) {
    startQuick();
    // An empty configuration file of the bureau: its answer carries no text.
    QFile empty(service->dataDir() + QStringLiteral("/configuration.xml"));
    // Opening write-only truncates the file, leaving the bureau an empty configuration.
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    // The newest configuration schema version; the stored draft must carry it.
    const QString version = modules->schemaRepository().LatestVersion(QStringLiteral("QRT_CFG"));
    ASSERT_FALSE(version.isEmpty());
    struct Case {
        const char* action;
        RecordTemplate tmpl;
        const char* root;
        const char* title;
    } cases[] = {
        {"QuerySourceCfgAction", RecordTemplate::ClientConfig, "ClientCfgRecord",
         "Запись Конфигурации Источника"},
        {"QueryCentralCfgAction", RecordTemplate::QRTConfig, "QrtCfgRecord", "Запись Конфигурации БКИ"},
    };
    for (const Case& c : cases) {
        // Each command runs twice: with no fault, and with one busy answer to GetConfiguration
        // before the real one.
        for (const bool busyFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.action) + (busyFirst ? ", busy first" : ""));
            ASSERT_NO_FATAL_FAILURE(setFault(busyFirst ? "result=6,op=GetConfiguration,count=1" : ""));
            const QString title = QString::fromUtf8(c.title);
            const QString root = QString::fromUtf8(c.root);
            pauses.clear();
            balloons.clear();
            const QList<qint64> before = drafts();
            const qsizetype logStart = log().size();
            // The command has no wizard, and the log is read right after trigger(). The whole
            // request, with any retry, ends inside the trigger.
            act(c.action)->trigger();
            const QString lines = log().mid(logStart);

            EXPECT_TRUE(lines.contains(QStringLiteral("  ") + title + QStringLiteral(" загружена")))
                << lines.toStdString();
            EXPECT_TRUE(lines.contains(title + QStringLiteral(" сохранена в категории [") + kDrafts + u']'))
                << lines.toStdString();
            EXPECT_TRUE(balloons.contains(title + QStringLiteral(" загружена и помещена в категорию [") +
                                          kDrafts + QStringLiteral("].")))
                << balloons.join(u'\n').toStdString();
            // One busy answer gives attempt 1 of 3 and no attempt 2, and a single pause of 2000.
            EXPECT_EQ(lines.contains(kBusy + QStringLiteral(" - Попытка 1 из 3 ...")), busyFirst)
                << lines.toStdString();
            EXPECT_FALSE(lines.contains(QStringLiteral(" - Попытка 2 из 3")));
            EXPECT_EQ(pauses, busyFirst ? QList<int>{2000} : QList<int>{});

            // Opened for editing at once.
            EXPECT_TRUE(window->Editing()) << lines.toStdString();
            const TXMLNode* shown = modules->recordXml().Document();
            ASSERT_NE(shown, nullptr);
            // The opened document has the root of the case's command, made from the program's
            // schema because the bureau sent no text.
            EXPECT_EQ(shown->Name(), root);

            const qint64 id = newDraft(before);
            ASSERT_GT(id, 0);
            const auto xml = storedXml(id);
            ASSERT_TRUE(xml);
            auto& table = modules->recordTable();
            EXPECT_EQ(table.recordTemplate(), c.tmpl);
            EXPECT_EQ(table.container(), ContainerType::Records);
            EXPECT_EQ(table.schemaName(), QStringLiteral("QRT_CFG"));
            EXPECT_EQ(table.schemaVersion(), version);
            EXPECT_EQ(table.schemaRoot(), root);
            EXPECT_EQ(xml->Name(), root);
            const TXMLNode* info = xml->SelectNode(u"RecordInfo");
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->GetAttr(u"ClientName"), QStringLiteral("Quorvel"));

            // Cancelled so the next run starts from a window that is not editing.
            act("CancelEditAction")->trigger();
            ASSERT_FALSE(window->Editing());
        }
    }
}

// The bureau's own configuration, a QrtCfgRecord of its main schema, answers both commands: the draft is kept
// under the root and the schema it names, so that it opens in the form of that root.
TEST_F(QueryCommandsTest, TheBureausOwnConfigurationIsKeptUnderTheRootItNames) {
    // No empty configuration file is written here, so the bureau answers with the configuration it
    // holds.
    startQuick();
    const struct Case {
        const char* action;
        RecordTemplate tmpl;
    } cases[] = {{"QuerySourceCfgAction", RecordTemplate::ClientConfig},
                 {"QueryCentralCfgAction", RecordTemplate::QRTConfig}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const QList<qint64> before = drafts();
        act(c.action)->trigger();
        ASSERT_TRUE(window->Editing()) << log().toStdString();
        const TXMLNode* shown = modules->recordXml().Document();
        const TXMLNode* form = modules->recordXml().Template();
        ASSERT_TRUE(shown && form);
        EXPECT_EQ(shown->Name(), QStringLiteral("QrtCfgRecord"));
        // The form used to show the record is looked up by the record's root name.
        EXPECT_EQ(form->GetAttr(u"name"), shown->Name()) << "the form is the one of the record's root";

        const qint64 id = newDraft(before);
        ASSERT_GT(id, 0);
        const auto xml = storedXml(id);
        ASSERT_TRUE(xml);
        auto& table = modules->recordTable();
        // Schema root, name and version come from the received record's root name and its schema
        // and version attributes, not from the program's configuration schema.
        EXPECT_EQ(table.schemaRoot(), xml->Name());
        EXPECT_EQ(table.schemaName(), xml->GetAttr(u"schema"));
        EXPECT_EQ(table.schemaVersion(), xml->GetAttr(u"version"));
        // Both commands receive a record with the same root, yet the template still follows the
        // command.
        EXPECT_EQ(table.recordTemplate(), c.tmpl) << "the command decides the record template";
        EXPECT_FALSE(xml->GetPathText(u"VisualPart/BureauName").isEmpty()) << "the bureau's values are kept";
        act("CancelEditAction")->trigger();
        ASSERT_FALSE(window->Editing());
    }
}

} // namespace
