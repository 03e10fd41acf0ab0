// The communication session run from the main window against bureau-service on loopback: the window
// stays alive while the calls run, Escape stops a session in the middle of a call, and the demo records
// that `make run` drops into the import folder go through.
#include "commtestenv.h"
#include "sessionenv.h"

#include "app/appmodules.h"
#include "app/startupsink.h"
#include "comm/commmodule.h"
#include "common/cp1251.h"
#include "import/importmodule.h"
#include "schema/schemarepository.h"
#include "sign/certstore.h"
#include "store/recordtable.h"
#include "ui/auxwindows.h"
#include "ui/cattree.h"
#include "ui/inputform.h"
#include "ui/mainform.h"
#include "ui/querywizard.h"
#include "ui/statusframe.h"
#include "ui/xmlinspector.h"
#include "xml/xmlnode.h"

#include "operatorclicks.h"

#include <httplib.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

using namespace qv;

namespace {

// What the GUI thread did while a session ran, sampled by a timer of that thread.
struct Liveness {
    int ticks = 0;
    int ticksInCall = 0;       // ticks while a bureau call was in flight
    int ticksWithProgress = 0; // ticks while the progress window was shown over the disabled window
};

class SessionWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        test::installStores(test::pki());
        qputenv("QUORVEL_HOME", dir.path().toUtf8());
    }
    void TearDown() override {
        window.reset();
        if (modules) modules->End();
        modules.reset();
        service.reset();
    }

    void startBureau(QStringList extra, bool plain = false) {
        service = test::BureauProcess::withTestPki(std::move(extra), plain);
        ASSERT_GT(service->port(), 0);
    }

    // The demo home: the service, the lender's certificate, the operator; the templates loaded.
    // `netConnect`: more lines of the [NetConnect] section.
    void startWindow(const QString& netConnect = {}) {
        auto cert = sign::certificateFromDer(test::readFile(test::pki().file(QStringLiteral("client.cer"))));
        ASSERT_TRUE(cert);
        QStringList serial;
        for (char b : sign::serialBytes(cert.get()))
            serial << QStringLiteral("%1").arg(quint8(b), 2, 16, QLatin1Char('0')).toUpper();
        QFile config(dir.filePath(QStringLiteral("QRTclient.config")));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(
            (QStringLiteral("[Organization]\nOperatorName=Сидоров\nOrganizationName=Банк\n"
                            "[Common]\nCheckModulesAtStartUp=0\n"
                            "[NetConnect]\nServiceURL=%1\n"
                            "[Certificates]\nClientCertStore=MY\nCurrentClientCertCN=Иванов Иван Иванович\n"
                            "CurrentClientCertIssuer=%2\nCurrentClientCertSN=%3\nDatabaseCertStore=TRUST\n")
                 .arg(service->url(),
                      sign::renderName(X509_get_issuer_name(cert.get()), sign::NameForm::X500),
                      serial.join(QLatin1Char(':')))
                 .replace(QStringLiteral("[Certificates]"), netConnect + QStringLiteral("[Certificates]")))
                .toUtf8());
        config.close();
        ASSERT_TRUE(
            QFile::copy(QStringLiteral(QV_SCHEMA_DIR "/iqrt.xsd"), dir.filePath(QStringLiteral("iqrt.xsd"))));
        modules = std::make_unique<AppModules>(StartupOptions{}, sink);
        window = std::make_unique<TMainForm>(*modules);
        window->balloonHook = [this](const QString& text, BalloonKind, BalloonButtons buttons) {
            balloons << text;
            return buttons == BalloonButtons::YesNo      ? BalloonResult::Yes
                   : buttons == BalloonButtons::OkCancel ? BalloonResult::Cancel
                                                         : BalloonResult::Ok;
        };
        for (const char* name : {"iqrt.xsd", "ch_query.xsd"}) {
            QString error;
            ASSERT_TRUE(modules->schemaRepository().AddSchema(
                test::readFile(QStringLiteral(QV_SCHEMA_DIR "/") + QLatin1String(name)), error))
                << error.toStdString();
        }
        window->show();
    }

    // A draft of the sample natural-person record, prepared from the window.
    qint64 addPreparedRecord(const QString& surname) {
        const qint64 id = addDraft(surname);
        act("PrepareAction")->trigger();
        EXPECT_EQ(stateOf(id), int(RecordState::Out))
            << cp1251::decode(modules->recordTable().textDocument()).toStdString();
        return id;
    }

    // A draft of the sample natural-person record, focused in the tree.
    qint64 addDraft(const QString& surname) {
        const QString scan = dir.filePath(QStringLiteral("scan.pdf"));
        QFile file(scan);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.4 scan");
        file.close();
        QByteArray bytes = test::npRecord(surname);
        bytes.replace("/home/operator/scan.pdf", scan.toUtf8());
        auto doc = TXMLNode::FromBytes(bytes);
        auto& table = modules->recordTable();
        EXPECT_TRUE(table.AppendRecord(RecordState::Draft, RecordTemplate::Natural, false,
                                       ContainerType::Records, doc->GetAttr(u"version"),
                                       doc->GetAttr(u"schema"), doc->Name()));
        EXPECT_TRUE(table.SaveXml(*doc));
        const qint64 id = table.currentId();
        auto* tree = window->treeFrame();
        tree->RefreshAll();
        EXPECT_TRUE(tree->FocusRecordById(id, RecordState::Draft, ContainerType::Records));
        return id;
    }

    // Drafts of these surnames, all marked.
    QList<qint64> markedDrafts(std::initializer_list<const char*> surnames) {
        QList<qint64> drafts;
        for (const char* name : surnames)
            drafts << addDraft(QString::fromUtf8(name));
        auto* tree = window->treeFrame();
        EXPECT_TRUE(tree->setFocusedNode(tree->model().categoryIndex(ContainerType::Records, 0)));
        act("CheckAllRecsAction")->trigger();
        return drafts;
    }

    int stateOf(qint64 id) {
        auto& table = modules->recordTable();
        return table.locateAnywhere(id) ? table.stateIndex() : -1;
    }
    QAction* act(const char* name) { return window->findChild<QAction*>(QLatin1String(name)); }
    QString log() { return window->statusFrame()->log()->toPlainText(); }

    // Runs NetSessionAction by its name while a 10 ms timer of the GUI thread samples what the window does;
    // `during` runs at each tick.
    Liveness runSession(const std::function<void()>& during = {}) {
        Liveness l;
        QTimer probe;
        probe.setInterval(10);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            ++l.ticks;
            if (modules->comm().callRunning()) ++l.ticksInCall;
            if (window->SessionRunning() && window->progressWindow()->isVisible() && !window->isEnabled())
                ++l.ticksWithProgress;
            if (during) during();
        });
        probe.start();
        act("NetSessionAction")->trigger();
        probe.stop();
        return l;
    }

    // The session ended by the operator: the window is free again and both panels say so.
    void expectCancelledSession() {
        EXPECT_FALSE(window->SessionRunning());
        EXPECT_TRUE(window->isEnabled());
        EXPECT_FALSE(window->progressWindow()->isVisible());
        EXPECT_FALSE(window->statusFrame()->sessionLock());
        EXPECT_TRUE(balloons.contains(QStringLiteral("Сеанс связи прерван")))
            << balloons.join(u'\n').toStdString();
        EXPECT_FALSE(balloons.contains(QStringLiteral("Сеанс связи окончен")));
        EXPECT_TRUE(log().contains(QStringLiteral("Сеанс связи был прерван пользователем!")))
            << log().toStdString();
        EXPECT_TRUE(log().contains(QStringLiteral("Сеанс связи прерван!")));
    }

    std::string admin(const std::string& path) {
        httplib::Client c("127.0.0.1", service->port());
        httplib::Result r = c.Get(path.c_str());
        return r ? r->body : std::string();
    }

    // Types a value into a field of the edited record as the operator does: the row selected, the text
    // typed key by key over the old one, Enter. The balloons of a refusal are failures here.
    void typeField(const QString& path, const QString& value) {
        TInputFormFrame* frame = window->inputForm();
        ASSERT_TRUE(frame->SelectField(path)) << path.toStdString();
        QLineEdit* edit = frame->formInspector()->Editors().edit();
        edit->setFocus();
        edit->selectAll();
        for (QChar c : value) {
            const int code = c.isDigit() ? Qt::Key_0 + c.digitValue() : 0;
            QKeyEvent press(QEvent::KeyPress, code, {}, QString(c));
            QApplication::sendEvent(edit, &press);
        }
        const qsizetype before = balloons.size();
        QTest::keyClick(edit, Qt::Key_Return);
        QCoreApplication::processEvents();
        EXPECT_EQ(balloons.size(), before) << path.toStdString() << ": " << balloons.join(u'|').toStdString();
    }
    TXMLNode* shownNode(const QString& path) {
        TXMLNode* doc = modules->recordXml().Document();
        return doc ? const_cast<TXMLNode*>(doc->SelectNode(path)) : nullptr;
    }
    // Selects a row by path and runs an editing command on it.
    void onRow(const QString& path, const char* command) {
        ASSERT_TRUE(window->inputForm()->SelectField(path)) << path.toStdString();
        window->inputForm()->formInspector()->setFocus();
        QCoreApplication::processEvents();
        act(command)->trigger();
        QCoreApplication::processEvents();
    }
    // A prepared record taken through sessions in automatic mode: signed and ready with its ticket.
    void sendToReady(qint64 id) {
        act("PrepareAction")->trigger();
        ASSERT_EQ(stateOf(id), int(RecordState::Out))
            << cp1251::decode(modules->recordTable().textDocument()).toStdString() << log().toStdString();
        act("AutoModeAction")->trigger();
        runSession();
        runSession();
        EXPECT_EQ(stateOf(id), int(RecordState::Ready)) << log().toStdString();
        EXPECT_TRUE(modules->recordTable().LocateById(id) && modules->recordTable().hasTicket());
        act("AutoModeAction")->trigger();
    }

    QTemporaryDir dir;
    BufferedMessageSink sink{false};
    std::unique_ptr<test::BureauProcess> service;
    std::unique_ptr<AppModules> modules;
    std::unique_ptr<TMainForm> window;
    QStringList balloons;
};

} // namespace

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

// The credit slot wizard driven as the operator does once it is open: the query's document number, "Далее",
// the found record marked, "Далее" again.
TEST_F(SessionWindowTest, ASlotQueryFindsTheBureausRecordAndLoadsItForEditing) {
    startBureau({});
    startWindow();
    // The bureau finds only the records it holds: one is taken to [Готовые] first.
    const qint64 sent = addPreparedRecord(QStringLiteral("Петров"));
    act("AutoModeAction")->trigger();
    runSession();
    runSession();
    act("AutoModeAction")->trigger();
    ASSERT_EQ(stateOf(sent), int(RecordState::Ready)) << log().toStdString();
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
