#pragma once
// The main window over bureau-service on loopback: the demo home with its lender certificate and templates,
// helpers that act as the operator and read what the window tells.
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
#include "workflow/workflowcontroller.h"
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

namespace qv {
namespace test {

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
        window->folderHook = [](const QString&, const QString& start) { return start; };
        window->balloonHook = [this](const QString& text, BalloonKind, BalloonButtons buttons) {
            balloons << text;
            return buttons == BalloonButtons::YesNo      ? BalloonResult::Yes
                   : buttons == BalloonButtons::OkCancel ? BalloonResult::Cancel
                                                         : BalloonResult::Ok;
        };
        for (const char* name : {"iqrt.xsd", "ch_query.xsd", "qrt_cfg.xsd"}) {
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

    // The bureau holds the sample person's record (sent, signed and ready): it finds the subject by
    // document number "123456".
    void holdSampleRecord() {
        const qint64 id = addPreparedRecord(QStringLiteral("Петров"));
        act("AutoModeAction")->trigger();
        runSession();
        runSession();
        act("AutoModeAction")->trigger();
        ASSERT_EQ(stateOf(id), int(RecordState::Ready)) << log().toStdString();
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

} // namespace test
} // namespace qv
