// quorvel -service against bureau-service on loopback, run as the real program with no display: the demo
// records of the import folder reach [Готовые] in one round, a bureau that cannot be reached is told and
// ends the round with 1, killed rounds lose and duplicate nothing, SIGTERM ends a session between records,
// and a window copy and a service copy never run on one table.
#include "commtestenv.h"
#include "programcopy.h"
#include "sessionenv.h"

#include "sign/certstore.h"
#include "xml/xmlnode.h"

#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

using namespace Qt::StringLiterals;

namespace qv {
namespace {

using test::BureauProcess;
using test::SessionWorld;

const QList<RecordState> kAllStates{RecordState::Draft, RecordState::Out,    RecordState::Sent,
                                    RecordState::In,    RecordState::Signed, RecordState::Ready,
                                    RecordState::Fault};

using ::test::Outcome;
using Copy = ::test::ProgramCopy;

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        test::installStores(test::pki());
        env = QProcessEnvironment::systemEnvironment();
        // No display of any kind: the service must not need one.
        for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(v));
        env.insert(u"QUORVEL_HOME"_s, dir.path());
        env.insert(u"QUORVEL_INSTANCE_NAME"_s, dir.filePath(u"instance"_s));
        env.insert(u"XDG_CONFIG_HOME"_s, dir.filePath(u"xdg"_s));
        env.insert(u"QUORVEL_LOAD_SCHEMAS"_s, QStringLiteral(QV_SCHEMA_DIR));
    }

    void startBureau(QStringList extra = {}, bool plain = false) {
        service = BureauProcess::withTestPki(std::move(extra), plain);
        ASSERT_GT(service->port(), 0);
        url = service->url();
    }

    // The demo home of `make run`: the service, the lender's certificate, the operator, the watched
    // import folder.
    void writeConfig(const QString& netConnect = {}) {
        auto cert = sign::certificateFromDer(test::readFile(test::pki().file(u"client.cer"_s)));
        ASSERT_TRUE(cert);
        QStringList serial;
        for (char b : sign::serialBytes(cert.get()))
            serial << u"%1"_s.arg(quint8(b), 2, 16, QLatin1Char('0')).toUpper();
        QFile config(dir.filePath(u"QRTclient.config"_s));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(u"[Organization]\nOperatorName=Сидоров\nOrganizationName=Банк\n"
                     "[Common]\nCheckModulesAtStartUp=0\n"
                     "[Import]\nAutoSearchInImportFolder=1\n"
                     "[NetConnect]\n%4ServiceURL=%1\n"
                     "[Certificates]\nClientCertStore=MY\nCurrentClientCertCN=Иванов Иван Иванович\n"
                     "CurrentClientCertIssuer=%2\nCurrentClientCertSN=%3\nDatabaseCertStore=TRUST\n"_s
                         .arg(url, sign::renderName(X509_get_issuer_name(cert.get()), sign::NameForm::X500),
                              serial.join(QLatin1Char(':')), netConnect)
                         .toUtf8());
        config.close();
        QFile::remove(dir.filePath(u"iqrt.xsd"_s));
        ASSERT_TRUE(QFile::copy(QStringLiteral(QV_SCHEMA_DIR "/iqrt.xsd"), dir.filePath(u"iqrt.xsd"_s)));
    }

    QString importFolder() { return dir.filePath(u"auto_import"_s); }

    // The import file `make run` drops into the import folder, made by its own script.
    void dropDemoRecords() {
        QDir().mkpath(importFolder());
        QProcess script;
        script.start(u"python3"_s,
                     {QStringLiteral(QV_SOURCE_ROOT "/scripts/demo-records.py"),
                      QStringLiteral(QV_STORE_TEST_DATA), importFolder() + u"/demo_records.xml"_s});
        ASSERT_TRUE(script.waitForFinished(30000));
        ASSERT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
    }

    // Natural-person records of these surnames in one file of the import folder, as another system
    // writes them (no attachments, no bureau marker).
    void dropRecords(const QString& file, const QStringList& surnames) {
        QDir().mkpath(importFolder());
        QByteArray body;
        for (const QString& name : surnames) {
            QByteArray r = test::npRecord(name);
            r = r.mid(r.indexOf("<NPRecord"));
            // The sample's attachment points at a file of another machine.
            const qsizetype from = r.indexOf("<RecordAttachments>");
            const qsizetype to = r.indexOf("</RecordAttachments>");
            if (from >= 0 && to > from)
                r.remove(from, to + qsizetype(sizeof "</RecordAttachments>") - 1 - from);
            body += r.trimmed() + "\r\n";
        }
        QFile f(importFolder() + u"/"_s + file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<IQRT_QV version=\"2.1\">\r\n" + body +
                "</IQRT_QV>\r\n");
    }

    Outcome run(const QStringList& args, int ms = 120000) {
        Copy c(env, args);
        return c.finish(ms);
    }

    // The record table the program keeps in its program folder.
    std::unique_ptr<SessionWorld> table() {
        auto w = std::make_unique<SessionWorld>(dir.filePath(u"db"_s), url, test::pki().files);
        const QString error = w->open(false);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        return w;
    }

    int bureauRecords() {
        httplib::Client c("127.0.0.1", service->port());
        const httplib::Result r = c.Get("/admin/state");
        if (!r) return -1;
        return QJsonDocument::fromJson(QByteArray::fromStdString(r->body))
            .object()
            .value(u"records"_s)
            .toInt(-1);
    }

    // Every record is in [Готовые] with its ticket and both signatures, under a bureau number of its own,
    // and the table holds no send whose answer never came.
    void expectAllReady(SessionWorld& w, int records) {
        const QList<qint64> ids = w.table.idsInView(kAllStates, ContainerType::Records);
        ASSERT_EQ(ids.size(), records) << "no record lost, none added";
        QSet<QString> numbers;
        for (const qint64 id : ids) {
            SCOPED_TRACE(id);
            ASSERT_EQ(w.stateOf(id), int(RecordState::Ready))
                << w.table.errorCodeText().toStdString() << ": "
                << cp1251::decode(w.table.textDocument()).toStdString();
            EXPECT_TRUE(w.table.ticketReceived());
            ASSERT_TRUE(w.analysis.LoadDocument(w.table.textDocument()));
            ASSERT_TRUE(w.analysis.Analyse(nullptr));
            EXPECT_EQ(w.analysis.ClientStatus(), TTextDocModule::Valid);
            numbers.insert(w.table.serverNumber());
        }
        EXPECT_EQ(numbers.size(), records) << "one bureau number per record";
        w.newSession(false);
        EXPECT_TRUE(w.session->PendingSends().isEmpty());
    }

    QTemporaryDir dir;
    QProcessEnvironment env;
    std::unique_ptr<BureauProcess> service;
    QString url;
};

// Every line of standard output carries its time and kind; no error is among them.
void expectLogLines(const QString& out) {
    static const QRegularExpression line(
        u"^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (info|notice|report)( |$)"_s);
    for (const QString& l : out.split(u'\n', Qt::SkipEmptyParts))
        EXPECT_TRUE(line.match(l).hasMatch()) << l.toStdString();
}

TEST_F(ServiceTest, OneRoundTakesTheImportFolderToReadyWithoutADisplay) {
    startBureau({u"--demo-data"_s});
    writeConfig();
    dropDemoRecords();
    const Outcome o = run({u"-service"_s, u"-once"_s});
    EXPECT_EQ(o.code, 0) << o.out.toStdString() << o.err.toStdString();
    EXPECT_TRUE(o.err.isEmpty()) << o.err.toStdString();
    expectLogLines(o.out);
    EXPECT_TRUE(o.out.contains(u"demo_records.xml импортировано записей: 2"_s)) << o.out.toStdString();
    EXPECT_TRUE(o.out.contains(u"Начат сеанс связи с БКИ (режим АВТОМАТИЧЕСКОЙ ОБРАБОТКИ)..."_s));
    EXPECT_TRUE(o.out.contains(u"report Итог сеанса: sent=2 notSent=0"_s)) << o.out.toStdString();
    EXPECT_TRUE(o.out.contains(u"ready=2"_s)) << o.out.toStdString();
    EXPECT_TRUE(QDir(importFolder()).entryList({u"*.xml"_s}, QDir::Files).isEmpty());
    auto w = table();
    expectAllReady(*w, 2);
}

TEST_F(ServiceTest, ABureauThatCannotBeReachedEndsTheRoundWithOneAndSaysWhy) {
    startBureau();
    service->stop();
    writeConfig();
    dropDemoRecords();
    const Outcome o = run({u"-service"_s, u"-once"_s});
    EXPECT_EQ(o.code, 1) << o.out.toStdString() << o.err.toStdString();
    EXPECT_TRUE(o.err.contains(u" error НЕТ СВЯЗИ С БКИ"_s)) << o.err.toStdString();
    expectLogLines(o.out);
    EXPECT_TRUE(o.out.contains(u"Итог сеанса: sent=0"_s)) << o.out.toStdString();
    // The records stay prepared for the next round.
    auto w = table();
    EXPECT_EQ(w->table.CountInView({RecordState::Out}, ContainerType::Records, true), 2);
}

TEST_F(ServiceTest, UsageAndConfigurationMistakesEndWithTwo) {
    startBureau();
    writeConfig();
    struct Case {
        QStringList args;
        QString says;
    } cases[] = {
        {{u"-once"_s}, u"-once goes with -service"_s},
        {{u"-service"_s, u"-once"_s, u"-config:missing.config"_s}, u"Файл конфигурации не найден"_s},
        {{u"-service"_s, u"-config:missing.config"_s}, u"Файл конфигурации не найден"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Outcome o = run(c.args, 30000);
        EXPECT_EQ(o.code, 2);
        EXPECT_TRUE(o.err.contains(c.says)) << o.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(u"missing.config"_s))) << "no configuration is made up";
    }
}

TEST_F(ServiceTest, RoundsKilledAtRandomMomentsLoseNothingAndDuplicateNothing) {
    // Every call takes a little longer, so that the deaths fall inside the steps.
    startBureau({u"--fault"_s, u"delay=20"_s}, true);
    writeConfig();
    const int kMaxFiles = 20, kPerFile = 2;
    QRandomGenerator random(20261217);
    int files = 0, kills = 0, beforeImport = 0, inSession = 0;
    // New files arrive between the rounds, so that every round has an import and a session to die in.
    for (int round = 0; round < 40 && (kills < 12 || inSession < 3); ++round) {
        if (files < kMaxFiles) {
            QStringList names;
            for (int i = 0; i < kPerFile; ++i)
                names << u"Клиентов%1"_s.arg(QChar(u'А' + files * kPerFile + i));
            dropRecords(u"batch%1.xml"_s.arg(files++), names);
        }
        Copy c(env, {u"-service"_s, u"-once"_s});
        // Half the deaths in start-up, the first look at the import folder and the pause before the second
        // one (a timer interval), half inside the session, however long start-up takes on a loaded machine.
        // Deaths inside the import itself are the import module's own tests'.
        if (round % 2 == 0) {
            if (c.process().waitForFinished(100 + int(random.bounded(1100)))) continue;
        } else {
            c.waitForOut(u"Начат сеанс связи"_s, 30000);
            if (c.process().waitForFinished(int(random.bounded(500)))) continue;
        }
        const QString out = c.out();
        c.process().kill();
        c.process().waitForFinished(5000);
        ++kills;
        if (out.contains(u"Начат сеанс связи"_s))
            ++inSession;
        else
            ++beforeImport;
        EXPECT_FALSE(out.contains(u"импортирована"_s) && !out.contains(u"Начат сеанс связи"_s))
            << "a death inside the import: " << out.toStdString();
    }
    EXPECT_GE(kills, 12);
    EXPECT_GE(inSession, 3);
    std::printf("kills %d: before the import %d, in the session %d\n", kills, beforeImport, inSession);
    // Then rounds run to their end until one has nothing left to do.
    Outcome o;
    for (int round = 0; round < 4; ++round) {
        o = run({u"-service"_s, u"-once"_s});
        if (o.code == 0 && o.out.contains(u"sent=0"_s) && o.out.contains(u"signedSent=0"_s)) break;
    }
    EXPECT_EQ(o.code, 0) << o.out.toStdString() << o.err.toStdString();
    EXPECT_TRUE(QDir(importFolder()).entryList({u"*.xml"_s}, QDir::Files).isEmpty());
    auto w = table();
    expectAllReady(*w, files * kPerFile);
    EXPECT_EQ(bureauRecords(), files * kPerFile) << "a send cut off goes again under its request key";
}

TEST_F(ServiceTest, SigtermDuringASessionEndsItBetweenRecordsWithZero) {
    // Slow calls: the signal falls inside the sending.
    startBureau({u"--fault"_s, u"delay=300"_s}, true);
    writeConfig();
    const int kRecords = 6;
    QStringList names;
    for (int i = 0; i < kRecords; ++i)
        names << u"Отправкин%1"_s.arg(QChar(u'А' + i));
    dropRecords(u"batch.xml"_s, names);

    int sentBeforeTheStop = 0;
    {
        Copy c(env, {u"-service"_s});
        ASSERT_TRUE(c.waitForOut(u"Запись отправлена"_s, 60000))
            << c.out().toStdString() << c.err().toStdString();
        c.process().terminate();
        const Outcome o = c.finish(60000);
        EXPECT_EQ(o.code, 0) << o.out.toStdString() << o.err.toStdString();
        EXPECT_TRUE(o.out.contains(u"Получен сигнал завершения (SIGTERM)"_s));
        EXPECT_TRUE(o.out.contains(u"Сеанс связи был прерван пользователем!"_s)) << o.out.toStdString();
        EXPECT_TRUE(o.out.trimmed().endsWith(u"Служба остановлена"_s)) << o.out.toStdString();
        EXPECT_TRUE(o.err.isEmpty()) << o.err.toStdString();
        sentBeforeTheStop = int(o.out.count(u"Запись отправлена на проверку"_s));
    }
    {
        auto w = table();
        // The send in flight when the signal came finished its step: every record told as sent is sent.
        EXPECT_EQ(w->table.CountInView({RecordState::Out}, ContainerType::Records, true),
                  kRecords - sentBeforeTheStop);
        EXPECT_EQ(w->table.idsInView(kAllStates, ContainerType::Records).size(), kRecords);
        EXPECT_GT(w->table.CountInView({RecordState::Out}, ContainerType::Records, true), 0)
            << "the session ended before its last record";
        // Each record stands before or after its step: none fell back to a draft or into the faults.
        EXPECT_EQ(
            w->table.CountInView({RecordState::Draft, RecordState::Fault}, ContainerType::Records, true), 0);
    }
    // The next round finishes the rest, each record once (the keys written ahead for the records the
    // stopped session never reached are used, not doubled).
    const Outcome o = run({u"-service"_s, u"-once"_s});
    EXPECT_EQ(o.code, 0) << o.out.toStdString() << o.err.toStdString();
    auto w = table();
    expectAllReady(*w, kRecords);
    EXPECT_EQ(bureauRecords(), kRecords);
}

TEST_F(ServiceTest, SighupRereadsTheConfigurationAndTheServiceGoesOn) {
    startBureau();
    writeConfig(u"AutoConnectInterval=20\n"_s);
    Copy c(env, {u"-service"_s});
    ASSERT_TRUE(c.waitForOut(u"Сеанс связи окончен."_s)) << c.out().toStdString() << c.err().toStdString();
    EXPECT_TRUE(c.out().contains(u"сеанс связи каждые 20 мин."_s)) << c.out().toStdString();
    writeConfig(u"AutoConnectInterval=5\n"_s);
    ::kill(pid_t(c.process().processId()), SIGHUP);
    EXPECT_TRUE(c.waitForOut(
        u"Конфигурация перечитана: %1, сеанс связи каждые 5 мин."_s.arg(dir.filePath(u"QRTclient.config"_s))))
        << c.out().toStdString();
    // Each signal rereads it once; the service goes on.
    ::kill(pid_t(c.process().processId()), SIGHUP);
    EXPECT_TRUE(c.waitForOut(u"Конфигурация перечитана"_s, 30000, 2));
    EXPECT_EQ(c.process().state(), QProcess::Running);
    c.process().terminate();
    const Outcome o = c.finish(30000);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out.count(u"Конфигурация перечитана"_s), 2) << o.out.toStdString();
    EXPECT_TRUE(o.err.isEmpty()) << o.err.toStdString();
}

TEST_F(ServiceTest, AWindowCopyAndAServiceCopyNeverShareTheTable) {
    startBureau();
    writeConfig();
    {
        Copy headless(env, {u"-service"_s});
        ASSERT_TRUE(headless.waitForOut(u"Служба запущена"_s)) << headless.err().toStdString();
        const QString pid = QString::number(headless.process().processId());
        // A window copy (its display would be offscreen) and a second service: both refused.
        QProcessEnvironment windowEnv = env;
        windowEnv.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        struct Case {
            QProcessEnvironment env;
            QStringList args;
        } cases[] = {{windowEnv, {}}, {windowEnv, {u"-cmd:8001"_s}}, {env, {u"-service"_s, u"-once"_s}}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args.join(u' ').toStdString());
            Copy second(c.env, c.args);
            const Outcome o = second.finish(30000);
            EXPECT_NE(o.code, 0);
            EXPECT_NE(o.code, -1) << "it ends by itself";
            EXPECT_TRUE(o.err.contains(u"копия, запущенная как служба (процесс "_s + pid + u")"_s))
                << o.err.toStdString();
        }
        headless.process().terminate();
        EXPECT_EQ(headless.finish(30000).code, 0);
    }
    // The other way round: a window holds the table, the service is refused.
    QProcessEnvironment windowEnv = env;
    windowEnv.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    Copy window(windowEnv, {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!window.err().contains(u"start-up check"_s) && std::chrono::steady_clock::now() < deadline)
        window.process().waitForReadyRead(100);
    ASSERT_TRUE(window.err().contains(u"start-up check"_s)) << window.err().toStdString();
    const Outcome o = run({u"-service"_s, u"-once"_s}, 30000);
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.err.contains(u"копия с окном (процесс %1)"_s.arg(window.process().processId())))
        << o.err.toStdString();
    EXPECT_EQ(window.process().state(), QProcess::Running) << "the window is not disturbed";
}

} // namespace
} // namespace qv
