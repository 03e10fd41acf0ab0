// The component registry and the readiness check with the real facades: component folders with
// current, older, foreign and no components, certificate stores in several states, and
// bureau-service on loopback.
#include "comm/commmodule.h"
#include "commtestenv.h"
#include "readiness/componentitems.h"
#include "readiness/readinesscheck.h"
#include "schema/schemasource.h"
#include "sign/certstore.h"
#include "sign/signermodule.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTcpServer>

#include <memory>

namespace qv {
namespace {

using test::BureauProcess;

// Keeps every message with its kind in arrival order; of() filters by kind and keeps that order,
// so tests compare exact sequences.
struct Sink : IMessageSink {
    QList<QPair<QString, MessageKind>> lines;
    void AddMessage(const QString& text, MessageKind kind) override { lines.append({text, kind}); }
    QStringList of(MessageKind kind) const {
        QStringList out;
        for (const auto& [t, k] : lines)
            if (k == kind) out << t;
        return out;
    }
};

// Schema source stub: a fixed default name, `version` as the latest version for any name, and
// GetSchemaText always failing; the registry's schema entry only shows the name and the version.
struct Schemas : ISchemaSource {
    QString version = QStringLiteral("2.1");
    QString DefaultSchemaName() const override { return QStringLiteral("IQRT_QV"); }
    QString LatestVersion(const QString&) override { return version; }
    bool GetSchemaText(const QString&, const QString&, QByteArray&) override { return false; }
};

// Listens on an ephemeral loopback port and closes it again, yielding a port number with nothing
// listening, so connections to it are refused.
int closedPort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const int port = s.serverPort();
    s.close();
    return port;
}

class ReadinessTest : public ::testing::Test {
protected:
    // Stores are installed before useClient reads the client certificate, and remake comes last
    // because the facades take the component folder and the settings that the earlier steps set.
    void SetUp() override {
        test::installStores(test::pki());
        useComponents(QStringLiteral("current"));
        settings.checkModulesAtStartUp = true;
        // The provider version check is off by default so that the detected crypto provider does
        // not decide lamps 1 and 3 in the other tests; only the provider test turns it on.
        settings.disableCryptoProvCheck = true;
        settings.clientStoreName = QStringLiteral("MY");
        settings.clientCertPath = test::clientCertPath();
        useClient(test::pki());
        remake();
    }

    // "current" maps to the regular component folder; any other name is appended to the variants
    // root, e.g. "warn". The environment variable is read when the facades are made, so remake
    // must follow.
    static void useComponents(const QString& variant) {
        const QString dir = variant == u"current" ? test::componentsDir()
                                                  : QStringLiteral(QV_TEST_COMPONENT_VARIANTS) + variant;
        qputenv("QUORVEL_COMPONENTS", dir.toUtf8());
    }

    // Reads client.cer in DER form and keeps its issuer in X500 form and its serial bytes; remake
    // passes both to the signer, which uses the pair to find the certificate in the store. A
    // failed ASSERT here returns only from this helper.
    void useClient(const test::Pki& p) {
        QFile f(p.file(QStringLiteral("client.cer")));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const sign::X509Ptr cert = sign::certificateFromDer(f.readAll());
        ASSERT_TRUE(cert);
        settings.clientCertIssuer = sign::renderName(X509_get_issuer_name(cert.get()), sign::NameForm::X500);
        serial = sign::serialBytes(cert.get());
    }

    // Fresh facades and registry: they load their components from the folder in use.
    void remake(const QString& url = QStringLiteral("https://localhost:1/InputService/QRTInput.asmx"),
                bool useProxy = false, int proxyPort = 0) {
        // The check holds references to the registry and both facades, so it is destroyed before
        // they are replaced.
        check.reset();
        comm = std::make_unique<TCommModule>();
        signer = std::make_unique<TSignerModule>();
        items = std::make_unique<TComponentItems>(&schemas);
        comm->SetTimeouts(2000, 8000);
        // The default address points at port 1 on localhost; tests that need a live service pass
        // its URL instead.
        comm->Configure(url, useProxy, QStringLiteral("127.0.0.1"), proxyPort, QString(), QString(),
                        settings.clientCertPath);
        signer->Configure(false, QStringLiteral("TRUST"), settings.clientCertIssuer, serial,
                          settings.clientStoreName, false);
        check = std::make_unique<ReadinessCheck>(*items, *comm, *signer, sink);
        check->setSettings(settings);
        check->setDatabaseReady(true);
        // The fixture hooks only count rights resets and rights checks and collect warning boxes;
        // tests that call setHooks themselves replace all of them, so these counters stop changing
        // there.
        ReadinessHooks hooks;
        hooks.resetRightsUi = [this] { ++rightsResets; };
        hooks.checkRights = [this] { ++rightsChecks; };
        hooks.warningBox = [this](const QString& text) { warnings << text; };
        check->setHooks(hooks);
        // Each remake starts the sink empty, so tests see only the messages of the checks they run
        // afterwards.
        sink.lines.clear();
    }

    QStringList errors() const { return sink.of(MessageKind::Error); }

    Schemas schemas;
    Sink sink;
    ReadinessSettings settings;
    QByteArray serial;
    std::unique_ptr<TComponentItems> items;
    std::unique_ptr<TCommModule> comm;
    std::unique_ptr<TSignerModule> signer;
    std::unique_ptr<ReadinessCheck> check;
    QStringList warnings;
    int rightsResets = 0;
    int rightsChecks = 0;
};

// Against a live service every lamp is Ready: 1 the communication component, 2 the secure
// connection, 3 the signature component and provider, 4 the client certificate; the rights UI is
// reset twice and the rights check runs once.
TEST_F(ReadinessTest, AllFourLampsReadyAgainstTheLiveService) {
    BureauProcess::Options o;
    o.pki = &test::pki();
    BureauProcess service(o);
    remake(service.url());
    check->RunReadinessCheck(ReadinessScope::Everything);
    EXPECT_EQ(errors(), QStringList());
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(check->lamp(i).state, LampState::Ready) << i << check->lamp(i).hint.toStdString();
    EXPECT_EQ(
        check->lamp(1).hint,
        QStringLiteral(
            "Модуль связи Коммуникатор установлен (версия: 1.0.10.1);  модуль Крипто Про TLS установлен"));
    EXPECT_TRUE(check->lamp(2).hint.startsWith(
        QStringLiteral("Установлена связь по защищённому каналу с сервисом БКИ (версия сервиса: ")));
    EXPECT_FALSE(check->lamp(2).hint.contains(QStringLiteral("0.0.0.0")));
    EXPECT_EQ(check->lamp(3).hint, QStringLiteral("Модуль цифровой подписи Тальвер установлен (версия: "
                                                  "1.0.4.0);  система \"Крипто Про\" установлена"));
    EXPECT_EQ(
        check->lamp(4).hint,
        QStringLiteral("Обнаружен сертификат цифровой подписи с закрытым ключом (MY\\Иванов Иван Иванович)"));
    EXPECT_TRUE(check->certificatePassed());
    EXPECT_EQ(rightsChecks, 1);
    EXPECT_EQ(rightsResets, 2) << "at the start and before the connection";
    EXPECT_TRUE(warnings.isEmpty());
    // A full run prints the start line, a hint that the check can be turned off in the settings,
    // and the closing line.
    EXPECT_EQ(sink.of(MessageKind::Info),
              (QStringList{QStringLiteral("Проверяется состояние модулей....."),
                           QStringLiteral("   (проверку можно отключить в настройках...)"),
                           QStringLiteral("Состояние модулей проверено и отражено в статусной строке.")}));
    EXPECT_FALSE(check->running());

    // The registry the check used.
    ASSERT_EQ(items->Count(), 6);
    EXPECT_EQ(items->Program().Name, QStringLiteral("Quorvel"));
    EXPECT_EQ(items->Program().Version, TComponentItems::programVersion());
    EXPECT_EQ(items->Communicator().Name, QStringLiteral("QRT Communicator"));
    EXPECT_TRUE(items->Communicator().Filename.endsWith(QStringLiteral("/libqrtcomm.so")));
    EXPECT_EQ(items->Signer().Version, QStringLiteral("1.0.4.0"));
    EXPECT_EQ(items->Schema().Name, QStringLiteral("Текущая XML схема записей"));
    EXPECT_EQ(items->Schema().Version, QStringLiteral("2.1"));
    // The schema's filename describes the local store together with the default schema name from
    // the Schemas stub.
    EXPECT_EQ(items->Schema().Filename, QStringLiteral("(локальное хранилище), имя схемы: IQRT_QV"));
    EXPECT_EQ(items->Schema().Provider, QStringLiteral("БКИ"));
    EXPECT_TRUE(items->CryptoProvider().Filename.endsWith(QStringLiteral("/gost.so")));
    EXPECT_TRUE(items->TlsModule().Filename.contains(QStringLiteral("libssl")));
    // Only the first character of the TLS module version is compared.
    EXPECT_GE(items->TlsModule().Version.at(0), u'2');
}

// With the start-up check off, an Everything run leaves all four lamps NotChecked with their "not
// checked" hints, prints nothing, clears the certificate flag set just before and resets the
// rights UI once; a Signature run still checks lamp 3.
TEST_F(ReadinessTest, CheckOffAtStartLeavesLampsUncheckedButALampClickChecks) {
    settings.checkModulesAtStartUp = false;
    remake();
    check->setCertificatePassed(true);
    check->RunReadinessCheck(ReadinessScope::Everything);
    const char16_t* hints[] = {u"Состояние модуля Коммуникатор не проверено", u"Связь с БКИ не проверена",
                               u"Состояние модулей цифровой подписи не проверено",
                               u"Сертификат клиента не проверен"};
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(check->lamp(i).state, LampState::NotChecked);
        EXPECT_EQ(check->lamp(i).hint, QString::fromUtf16(hints[i - 1]));
    }
    EXPECT_TRUE(sink.lines.isEmpty());
    EXPECT_FALSE(check->certificatePassed());
    EXPECT_EQ(rightsResets, 1);

    check->RunReadinessCheck(ReadinessScope::Signature);
    EXPECT_EQ(check->lamp(3).state, LampState::Ready);
    EXPECT_EQ(check->lamp(4).state, LampState::NotChecked) << "lamp 3 does not check the certificate";
    EXPECT_EQ(sink.of(MessageKind::Info),
              (QStringList{QStringLiteral("Проверяется состояние модулей....."),
                           QStringLiteral("Состояние модулей проверено и отражено в статусной строке.")}));

    // Nor does a start-up check run before the table is open.
    settings.checkModulesAtStartUp = true;
    // The start-up check is on again, but with the database not ready an Everything run prints
    // nothing.
    remake();
    check->setDatabaseReady(false);
    check->RunReadinessCheck(ReadinessScope::Everything);
    EXPECT_TRUE(sink.lines.isEmpty());
}

TEST_F(ReadinessTest, ComponentVersionsDecideLamps1And3) {
    const struct {
        const char* variant;
        LampState signer, comm;
        const char16_t* signerHint;
        const char16_t* commHint;
        QStringList errors;
    } cases[] = {
        {"current",
         LampState::Ready,
         LampState::Ready,
         u"Модуль цифровой подписи Тальвер установлен (версия: 1.0.4.0);  система \"Крипто Про\" установлена",
         u"Модуль связи Коммуникатор установлен (версия: 1.0.10.1);  модуль Крипто Про TLS установлен",
         {}},
        {"warn",
         LampState::Warning,
         LampState::Warning,
         u"Модуль цифровой подписи Тальвер старой версии (текущая версия: 1.0.3.5 требуется: 1.0.3.10 )",
         u"Модуль связи Коммуникатор старой версии (текущая версия: 1.0.9.90 требуется: 1.0.10.1 )",
         {}},
        {"old",
         LampState::Failed,
         LampState::Failed,
         u"Модуль цифровой подписи Тальвер старой версии (текущая версия: 1.0.2.50 требуется: 1.0.3.10 )",
         u"Модуль связи Коммуникатор старой версии (текущая версия: 1.0.9.1 требуется: 1.0.10.1 )",
         {QStringLiteral(
              "   Модуль цифровой подписи Тальвер старой версии - Проблемы с модулем цифровой подписи"),
          QStringLiteral("   Модуль связи QRT Communicator старой версии - Проблемы с модулем связи")}},
        {"missing",
         LampState::Failed,
         LampState::Failed,
         u"Модуль цифровой подписи Тальвер не установлен, подписать документ невозможно",
         u"Модуль связи Коммуникатор не установлен, связь с БКИ невозможна",
         {QStringLiteral("   Не удалось загрузить модуль цифровой подписи (QRTSigner) - Проблемы с модулем "
                         "цифровой подписи"),
          QStringLiteral(
              "   Не удалось загрузить модуль связи (QRTCommunicator) - Проблемы с модулем связи")}},
        // A library that is not the component (another interface) counts as not installed.
        {"foreign",
         LampState::Failed,
         LampState::Failed,
         u"Модуль цифровой подписи Тальвер не установлен, подписать документ невозможно",
         u"Модуль связи Коммуникатор не установлен, связь с БКИ невозможна",
         {QStringLiteral("   Не удалось загрузить модуль цифровой подписи (QRTSigner) - Проблемы с модулем "
                         "цифровой подписи"),
          QStringLiteral(
              "   Не удалось загрузить модуль связи (QRTCommunicator) - Проблемы с модулем связи")}},
    };
    // Each case needs remake because the facades load their components when they are made.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        useComponents(QLatin1String(c.variant));
        remake();
        check->RunReadinessCheck(ReadinessScope::Signature);
        check->RunReadinessCheck(ReadinessScope::Communication);
        EXPECT_EQ(check->lamp(3).state, c.signer);
        EXPECT_EQ(check->lamp(3).hint, QString::fromUtf16(c.signerHint));
        EXPECT_EQ(check->lamp(1).state, c.comm);
        EXPECT_EQ(check->lamp(1).hint, QString::fromUtf16(c.commHint));
        EXPECT_EQ(errors(), c.errors);
        // Signature and Communication scopes never touch the certificate or connection lamps.
        EXPECT_EQ(check->lamp(4).state, LampState::NotChecked);
        EXPECT_EQ(check->lamp(2).state, LampState::NotChecked);
    }
    // The registry of the empty folder.
    EXPECT_EQ(items->Communicator().Name, QStringLiteral("Не установлен QRT Communicator (Коммуникатор)"));
    EXPECT_EQ(items->Communicator().Version, QStringLiteral("0.0.0.0"));
    EXPECT_EQ(
        items->Communicator().Description,
        QStringLiteral("Компонент не был установлен, некоторые функции программы могут быть недоступны"));
    EXPECT_TRUE(items->Communicator().Filename.isEmpty());
    EXPECT_EQ(items->Signer().Name, QStringLiteral("Не установлен QRT Signer (Тальвер)"));
}

// The probe replaces provider detection: with the check on, 1.9 and a missing provider fail while
// 2.0 and 3.0.17 pass; with the check off, even a missing provider passes, and lamps 3 and 1 share
// one outcome.
TEST_F(ReadinessTest, ProviderVersionCountsOnlyWhenTheCheckIsOn) {
    const struct {
        const char* version; // empty: not installed
        bool disabled;
        bool passes;
    } cases[] = {{"1.9", false, false}, {"2.0", false, true}, {"3.0.17", false, true},
                 {"", false, false},    {"1.9", true, true},  {"", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.disabled ? " disabled" : " enabled"));
        settings.disableCryptoProvCheck = c.disabled;
        remake();
        // The probe is installed after remake because remake creates a new registry; it fills the
        // provider and the TLS module with the same version.
        items->setProviderProbe([&](TComponentItem& provider, TComponentItem& tls) {
            // An empty version leaves both entries as detection left them, which these cases treat
            // as not installed.
            if (!*c.version) return;
            provider.Name = tls.Name = QStringLiteral("probe");
            provider.Version = tls.Version = QLatin1String(c.version);
            provider.Filename = tls.Filename = QStringLiteral("/probe");
        });
        check->RunReadinessCheck(ReadinessScope::Signature);
        check->RunReadinessCheck(ReadinessScope::Communication);
        EXPECT_EQ(check->lamp(3).state == LampState::Ready, c.passes);
        EXPECT_EQ(check->lamp(1).state == LampState::Ready, c.passes);
        if (!c.passes) {
            EXPECT_EQ(check->lamp(3).hint,
                      QStringLiteral("Система \"Крипто Про\" не установлена, подписать документ невозможно"));
            EXPECT_EQ(check->lamp(1).hint,
                      QStringLiteral("Модуль Крипто Про TLS не установлен, связь с БКИ невозможна"));
            EXPECT_EQ(
                errors(),
                (QStringList{
                    QStringLiteral(
                        "   Не удалось найти модуль Крипто Про CSP - Проблемы с модулем цифровой подписи"),
                    QStringLiteral("   Не удалось найти модуль Крипто Про TLS - Проблемы с модулем связи")}));
        }
        if (!*c.version) {
            EXPECT_EQ(items->CryptoProvider().Name, QStringLiteral("Система Крипто Про не установлена"));
            EXPECT_EQ(items->TlsModule().Name, QStringLiteral("Модуль Крипто Про TLS не установлен"));
        }
    }
}

// Each case spoils one condition of the client certificate: lamp 3 stays Ready, lamp 4 fails with
// a step-specific hint, and lamp 2 fails without any connection attempt, giving two errors in that
// order.
TEST_F(ReadinessTest, CertificateProblemsStopAtTheirStep) {
    const QString my = test::userStores() + QStringLiteral("/MY");
    const struct {
        const char* name;
        std::function<void(ReadinessTest&)> spoil;
        const char16_t* hint;
        const char16_t* error;
    } cases[] = {
        {"none chosen", [this](ReadinessTest&) { settings.clientCertIssuer.clear(); },
         u"Не выбран сертификат цифровой подписи, подписать документ невозможно",
         u"Не выбран сертификат цифровой подписи"},
        {"not in the store", [this](ReadinessTest&) { serial = QByteArray("\x01\x02\x03", 3); },
         u"Нет подходящего сертификата цифровой подписи, подписать документ невозможно",
         u"Не удалось загрузить сертификат цифровой подписи"},
        {"no key",
         [my](ReadinessTest&) {
             for (const QString& k : QDir(my).entryList({QStringLiteral("*.key")}))
                 QFile::remove(my + u'/' + k);
         },
         u"Не обнаружен закрытый ключ для сертификата цифровой подписи, подписать документ невозможно",
         u"Не обнаружен закрытый ключ для сертификата цифровой подписи"},
        {"untrusted",
         [](ReadinessTest&) { QDir(test::userStores() + QStringLiteral("/ROOT")).removeRecursively(); },
         u"Нет доверия сертификату клиента, возможно, он просрочен, или для него не установлен сертификат "
         u"Удостоверяющего Центра",
         u"Нет доверия сертификату клиента"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stores and client data are restored before each case because the previous spoil changed
        // files or settings.
        test::installStores(test::pki());
        useClient(test::pki());
        c.spoil(*this);
        remake();
        check->RunReadinessCheck(ReadinessScope::Everything);
        EXPECT_EQ(check->lamp(3).state, LampState::Ready);
        EXPECT_EQ(check->lamp(4).state, LampState::Failed);
        EXPECT_EQ(check->lamp(4).hint, QString::fromUtf16(c.hint));
        EXPECT_FALSE(check->certificatePassed());
        // The connection is not tried without a certificate that passed.
        EXPECT_EQ(check->lamp(2).state, LampState::Failed);
        EXPECT_EQ(
            check->lamp(2).hint,
            QStringLiteral("Для проверки соединения с сервисом БКИ нужно проверить сертификат клиента"));
        EXPECT_EQ(errors(), (QStringList{QStringLiteral("   ") + QString::fromUtf16(c.error) +
                                             QStringLiteral(" - Проблемы с нашим сертификатом"),
                                         QStringLiteral("   Для проверки соединения с сервисом БКИ нужно "
                                                        "проверить сертификат клиента - Нет связи с БКИ")}));
    }
}

// A certificate ending in about ten days passes with exactly one warning box, whose text is a
// fixed prefix, the end date as dd.MM.yyyy and a closing sentence; the date must be within a day
// of ten days ahead.
TEST_F(ReadinessTest, CertificateEndingInTenDaysPassesWithAWarning) {
    const test::Pki& shortLived = test::pki(QStringLiteral("short"), 10);
    test::installStores(shortLived);
    useClient(shortLived);
    remake();
    check->RunReadinessCheck(ReadinessScope::SignatureCertificate);
    EXPECT_EQ(check->lamp(4).state, LampState::Ready);
    EXPECT_TRUE(check->certificatePassed());
    ASSERT_EQ(warnings.size(), 1);
    const QString prefix = QStringLiteral(
        "До окончания срока действия сертификата цифровой подписи\r\nосталось менее 30 дней, он истекает ");
    EXPECT_TRUE(warnings[0].startsWith(prefix)) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].endsWith(
        QStringLiteral("\r\nВозможно, имеет смысл задуматься о получении нового сертификата.")));
    // The ten characters after the prefix are the end date.
    const QDate end = QDate::fromString(warnings[0].mid(prefix.size(), 10), QStringLiteral("dd.MM.yyyy"));
    EXPECT_NEAR(QDate::currentDate().daysTo(end), 10, 1);
    EXPECT_TRUE(errors().isEmpty());

    // A certificate valid for two years raises no warning.
    test::installStores(test::pki());
    useClient(test::pki());
    remake();
    check->RunReadinessCheck(ReadinessScope::SignatureCertificate);
    // `warnings` is not cleared by remake, so a count still at 1 means the two-year certificate
    // added no warning.
    EXPECT_EQ(warnings.size(), 1);
}

// Service and proxy ports are both closed: lamp 1 stays Ready, lamp 2 fails, and the error names
// the address with ?wsdl, the port and, with a proxy, its address and port; debug mode is on only
// in the proxy case.
TEST_F(ReadinessTest, UnreachableServiceNamesAddressPortAndProxy) {
    const int port = closedPort();
    const QString url = QStringLiteral("https://localhost:%1/InputService/QRTInput.asmx").arg(port);
    for (bool proxy : {false, true}) {
        SCOPED_TRACE(proxy ? "with proxy" : "direct");
        const int proxyPort = closedPort();
        settings.debugMode = proxy;
        remake(url, proxy, proxyPort);
        check->RunReadinessCheck(ReadinessScope::Everything);
        EXPECT_EQ(check->lamp(1).state, LampState::Ready);
        EXPECT_EQ(check->lamp(2).state, LampState::Failed);
        EXPECT_EQ(check->lamp(2).hint, QStringLiteral("Не удалось подключиться к серверу БКИ, проверьте "
                                                      "настройки сети, сетевого экрана и прокси-сервера"));
        QString text = QStringLiteral("   Не удалось подключиться к серверу БКИ, \r\n              адрес: ") +
                       url + QStringLiteral("?wsdl, порт %1(HTTPS)").arg(port);
        text += proxy ? QStringLiteral(",\r\n              прокси сервер 127.0.0.1, порт %1.").arg(proxyPort)
                      : QStringLiteral(".");
        text += QStringLiteral(
            "\r\n            Проверьте настройки сети, сетевого экрана и прокси-сервера - Нет связи с БКИ");
        EXPECT_EQ(errors(), QStringList{text});
        // Debug mode adds the component's own error text.
        EXPECT_EQ(sink.of(MessageKind::Notice).size(), proxy ? 1 : 0);
        // The rights check runs only after an answer from the service, so an unreachable one never
        // triggers it.
        EXPECT_EQ(rightsChecks, 0);
    }
}

// The password asked for during the check is the one the component connects with: the connection
// check passes with it, and the stored (wrong) one never reaches the proxy.
TEST_F(ReadinessTest, ProxyPasswordAskedForIsUsedByThisCheck) {
    BureauProcess::Options o;
    o.pki = &test::pki();
    BureauProcess service(o);
    test::ConnectProxy proxy("оператор", "right");
    remake(service.url());
    // The facade is reconfigured with a stored password the proxy rejects, so only the password
    // supplied by the hook can succeed.
    comm->Configure(service.url(), true, QStringLiteral("127.0.0.1"), proxy.port(),
                    QStringLiteral("оператор"), QStringLiteral("stored-wrong"), settings.clientCertPath);
    int asked = 0;
    ReadinessHooks hooks;
    // These hooks replace the fixture's, so from here the rights counters and the warnings list
    // are no longer fed.
    hooks.askProxyPassword = [&] {
        ++asked;
        comm->setProxyPassword(QStringLiteral("right"));
    };
    check->setHooks(hooks);
    check->RunReadinessCheck(ReadinessScope::Everything);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(check->lamp(2).state, LampState::Ready) << check->lamp(2).hint.toStdString();
    EXPECT_EQ(errors(), QStringList());
    // The proxy records each Authorization header; the Basic value is base64 of "user:password".
    EXPECT_TRUE(proxy.authorizations().contains("Basic " + QByteArray("оператор:right").toBase64()));
    EXPECT_FALSE(proxy.authorizations().contains("Basic " + QByteArray("оператор:stored-wrong").toBase64()));

    // Without a certificate that passed the connection is not tried, so nothing is asked.
    asked = 0;
    // With the certificate flag cleared the connection scope stops before connecting, so the
    // password hook is not called.
    check->setCertificatePassed(false);
    check->RunReadinessCheck(ReadinessScope::CommunicationConnection);
    EXPECT_EQ(asked, 0);
    // A check of the component alone asks nothing either.
    check->RunReadinessCheck(ReadinessScope::Communication);
    EXPECT_EQ(asked, 0);
}

// The service presents a certificate from another PKI that the client stores do not trust: the
// client certificate still passes, but lamp 2 fails with the untrusted-server hint and one error.
TEST_F(ReadinessTest, UntrustedServerIsNoSecureChannel) {
    BureauProcess::Options o;
    o.pki = &test::pki();
    o.serverPki = &test::pki(QStringLiteral("other"));
    BureauProcess service(o);
    remake(service.url());
    check->RunReadinessCheck(ReadinessScope::Everything);
    EXPECT_EQ(check->lamp(4).state, LampState::Ready);
    EXPECT_EQ(check->lamp(2).state, LampState::Failed);
    EXPECT_EQ(check->lamp(2).hint,
              QStringLiteral("Нет доверия сертификату сервера БКИ, возможно, он не был установлен в "
                             "хранилище Доверенных Сертификатов"));
    EXPECT_EQ(errors(), QStringList{QStringLiteral(
                            "   Не удалось организовать обмен с Web-сервисом по защищённому каналу, "
                            "отправка информации невозможна - Нет связи с БКИ")});
}

// From program version a.b.c.d, "slightly" is a.b.c.(d+30) and "far" is a.b.(c+1).d; the service
// is told to expect each one: equal gives Ready and no Report message, slightly newer gives
// Warning and a Notice, far newer gives Failed and an Error.
TEST_F(ReadinessTest, ProgramVersionTheServiceExpects) {
    const QStringList p = TComponentItems::programVersion().split(u'.');
    ASSERT_EQ(p.size(), 4);
    const QString same = p.join(u'.');
    const QString slightly = QStringList{p[0], p[1], p[2], QString::number(p[3].toInt() + 30)}.join(u'.');
    const QString far = QStringList{p[0], p[1], QString::number(p[2].toInt() + 1), p[3]}.join(u'.');
    const struct {
        QString expected;
        LampState state;
        QString hint;
        MessageKind kind;
        QString message;
    } cases[] = {
        {same, LampState::Ready,
         QStringLiteral("Установлена связь по защищённому каналу с сервисом БКИ (версия сервиса: 7.7.0.1)"),
         MessageKind::Report, QString()},
        {slightly, LampState::Warning,
         QStringLiteral("Связь с сервисом установлена. Рекомендуется обновить Quorvel до версии ") + slightly,
         MessageKind::Notice, QStringLiteral("   Рекомендуется обновить Quorvel до версии ") + slightly},
        {far, LampState::Failed,
         QStringLiteral("Quorvel старой версии, необходимо обновить Quorvel до версии ") + far,
         MessageKind::Error,
         QStringLiteral("   Quorvel старой версии, необходимо обновить Quorvel до версии ") + far},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        BureauProcess::Options o;
        o.pki = &test::pki();
        o.extra = {QStringLiteral("--program-version"), c.expected, QStringLiteral("--service-version"),
                   QStringLiteral("7.7.0.1")};
        BureauProcess service(o);
        remake(service.url());
        // The connection scope alone does not check the certificate and would stop without this
        // flag.
        check->setCertificatePassed(true);
        check->RunReadinessCheck(ReadinessScope::CommunicationConnection);
        EXPECT_EQ(check->lamp(1).state, LampState::Ready);
        EXPECT_EQ(check->lamp(2).state, c.state);
        EXPECT_EQ(check->lamp(2).hint, c.hint);
        EXPECT_EQ(sink.of(c.kind), c.message.isEmpty() ? QStringList() : QStringList{c.message});
        EXPECT_EQ(rightsChecks, 1) << "the rights check follows every answer";
        // Reset so each case counts its own rights check.
        rightsChecks = 0;
    }
}

// repaintLamps re-enters RunReadinessCheck during a run; the nested calls are ignored, so only one
// start line appears, lamp 1 stays NotChecked although Everything would have checked it, and
// running() is false at the end.
TEST_F(ReadinessTest, ASecondCallWhileOneRunsDoesNothing) {
    remake();
    int nested = 0;
    ReadinessHooks hooks;
    hooks.repaintLamps = [&] {
        ++nested;
        check->RunReadinessCheck(ReadinessScope::Everything);
    };
    check->setHooks(hooks);
    check->RunReadinessCheck(ReadinessScope::Signature);
    // At least two repaints happen within one Signature run.
    EXPECT_GE(nested, 2);
    EXPECT_EQ(sink.of(MessageKind::Info).count(QStringLiteral("Проверяется состояние модулей.....")), 1);
    EXPECT_EQ(check->lamp(1).state, LampState::NotChecked);
    EXPECT_FALSE(check->running());
}

} // namespace
} // namespace qv
