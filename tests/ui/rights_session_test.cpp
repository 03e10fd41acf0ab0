// The rights the bureau grants the client certificate, as the main window shows them after a session and
// after the readiness check: the access label, the credit report commands, the administration menu and the
// configuration commands, the schema deletion; the certificate card of the chosen certificate.
#include "sessionwindow.h"

#include "readiness/readinesscheck.h"
#include "sign/certstore.h"
#include "ui/certcard.h"
#include "ui/schemabrowser.h"

#include <QAction>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

using namespace qv;

namespace {

class RightsTest : public test::SessionWindowTest {
protected:
    // The service with the lender's certificate registered with `rights` (a list of bureau-service).
    void startWithRights(const QString& rights) {
        startBureau({QStringLiteral("--register-client"),
                     test::pki().file(QStringLiteral("client.pem")) + QLatin1Char('=') + rights});
        startWindow();
    }
    QLabel* label() { return window->findChild<QLabel*>(QStringLiteral("CertAccessLabel")); }
    QMenu* adminMenu() {
        for (QAction* a : window->menuBar()->actions())
            if (a->text() == QStringLiteral("&Администрирование")) return a->menu();
        return nullptr;
    }
    bool adminMenuShown() { return adminMenu() && adminMenu()->menuAction()->isVisible(); }
    QList<bool> creditReportsEnabled() {
        return {act("CHQueryJPAction")->isEnabled(), act("CHQueryNPAction")->isEnabled(),
                act("CHQueryNPInfoAction")->isEnabled()};
    }
    // Whether the toolbar shows the button of `name`.
    bool toolbarShows(const char* name) {
        auto* bar = window->findChild<QToolBar*>(QStringLiteral("ToolBar"));
        QWidget* button = bar ? bar->widgetForAction(act(name)) : nullptr;
        return button && button->isVisible();
    }
    // The window's own default: nothing told, the label hidden, no administration.
    void expectDefaultState() {
        EXPECT_FALSE(label()->isVisible());
        EXPECT_TRUE(label()->text().isEmpty());
        EXPECT_TRUE(window->rightsText().isEmpty());
        EXPECT_FALSE(adminMenuShown());
        EXPECT_FALSE(act("QuerySourceCfgAction")->isVisible());
        EXPECT_FALSE(act("QueryCentralCfgAction")->isVisible());
        EXPECT_FALSE(toolbarShows("QueryCentralCfgAction"));
        EXPECT_EQ(creditReportsEnabled(), QList<bool>({true, true, true}));
    }
    // Whether the schema browser of the window offers to delete a schema.
    bool schemaDeletionOffered() {
        bool enabled = false;
        bool seen = false;
        QTimer::singleShot(0, [&] {
            auto* browser = window->findChild<TSchemaBrowser*>(QStringLiteral("SchemaBrowser"));
            ASSERT_NE(browser, nullptr);
            seen = true;
            enabled = browser->findChild<QPushButton*>(QStringLiteral("DeleteSchemaButton"))->isEnabled();
            browser->reject();
        });
        act("SchemasAction")->trigger();
        EXPECT_TRUE(seen);
        return enabled;
    }
    // A setting changed as the settings dialog changes it: written, then the configuration loaded again.
    void changeSetting(const QString& section, const QString& key, const QString& value) {
        modules->configFile()->writeString(section, key, value);
        ASSERT_TRUE(modules->ReloadConfiguration()) << log().toStdString();
    }
    // The chosen certificate's issuer in the form the settings dialog keeps (the OID form).
    void configureIssuerInOidForm() {
        auto cert = sign::certificateFromDer(test::readFile(test::pki().file(QStringLiteral("client.cer"))));
        ASSERT_TRUE(cert);
        changeSetting(QStringLiteral("Certificates"), QStringLiteral("CurrentClientCertIssuer"),
                      sign::renderName(X509_get_issuer_name(cert.get()), sign::NameForm::Oid));
    }
    // The bureau's administrators changed the certificate's rights: the service comes back with them.
    void restartBureauWithRights(const QString& rights) {
        service.reset();
        startBureau({QStringLiteral("--register-client"),
                     test::pki().file(QStringLiteral("client.pem")) + QLatin1Char('=') + rights});
        changeSetting(QStringLiteral("NetConnect"), QStringLiteral("ServiceURL"), service->url());
    }
};

struct RightsCase {
    const char* granted; // bureau-service's list
    const char* label;
    QColor color;
    const char* hintEnd;
    bool creditReports;
    bool sourceConfig; // QuerySourceCfgAction shown
    bool bureauConfig; // QueryCentralCfgAction shown
    bool schemaDeletion;
};

void PrintTo(const RightsCase& c, std::ostream* os) {
    *os << c.granted;
}

const QColor kGreen(0, 170, 0);
const QColor kRed(255, 0, 0);

const RightsCase kRightsCases[] = {
    {"Append,Change,Sign", "РАБОЧИЙ РЕЖИМ", kGreen, "Права сертификата: ДОБАВЛЕНИЕ, ИЗМЕНЕНИЕ, ПОДПИСЬ.",
     false, false, false, false},
    {"registered", "РАБОЧИЙ РЕЖИМ", kGreen, "Права сертификата:.", false, false, false, false},
    {"ReportQueries", "РАБОЧИЙ РЕЖИМ", kGreen, ": ЗАПРОСЫ ОТЧЁТОВ.", true, false, false, false},
    {"FullCHQueries", "РАБОЧИЙ РЕЖИМ", kGreen, ": ЗАПРОСЫ ПОЛНЫХ КИ.", true, false, false, false},
    {"Sign,CertManagement", "АДМИНИСТРАТОР", kRed, ": ПОДПИСЬ, УПРАВЛЕНИЕ СЕРТИФИКАТАМИ.", false, true, false,
     false},
    {"Append,BureauAdmin", "АДМИНИСТРАТОР БКИ", kRed, ": ДОБАВЛЕНИЕ, АДМИНИСТРАТОР БКИ.", false, false, true,
     true},
    // The last administrator right of the table names the label.
    {"CertManagement,BureauAdmin,BureauSupervisor", "SUPERVISOR БКИ", kRed,
     ": УПРАВЛЕНИЕ СЕРТИФИКАТАМИ, АДМИНИСТРАТОР БКИ, SUPERVISOR БКИ.", false, true, true, true},
    {"CertManagement,BureauSupervisor", "SUPERVISOR БКИ", kRed, ": УПРАВЛЕНИЕ СЕРТИФИКАТАМИ, SUPERVISOR БКИ.",
     false, true, true, false},
};

class GrantedRightsTest : public RightsTest, public ::testing::WithParamInterface<RightsCase> {};

TEST_P(GrantedRightsTest, DriveTheWindowAfterASession) {
    const RightsCase& c = GetParam();
    startWithRights(QLatin1String(c.granted));
    expectDefaultState();
    runSession();
    EXPECT_TRUE(label()->isVisible());
    EXPECT_EQ(label()->text(), QString::fromUtf8(c.label));
    EXPECT_EQ(label()->palette().color(QPalette::WindowText), c.color);
    EXPECT_TRUE(label()->toolTip().startsWith(
        QStringLiteral("Наш сертификат зарегистрирован в БКИ. Права сертификата:")));
    EXPECT_TRUE(label()->toolTip().endsWith(QString::fromUtf8(c.hintEnd)))
        << label()->toolTip().toStdString();
    EXPECT_EQ(creditReportsEnabled(), QList<bool>({c.creditReports, c.creditReports, c.creditReports}));
    EXPECT_EQ(act("QuerySourceCfgAction")->isVisible(), c.sourceConfig);
    EXPECT_EQ(act("QueryCentralCfgAction")->isVisible(), c.bureauConfig);
    EXPECT_EQ(toolbarShows("QueryCentralCfgAction"), c.bureauConfig);
    EXPECT_EQ(adminMenuShown(), c.sourceConfig || c.bureauConfig);
    EXPECT_EQ(schemaDeletionOffered(), c.schemaDeletion);
    EXPECT_TRUE(
        log().contains(QStringLiteral("Сертификат клиента найден в базе данных сервера - РАБОЧИЙ РЕЖИМ")))
        << log().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Rights, GrantedRightsTest, ::testing::ValuesIn(kRightsCases));

TEST_F(RightsTest, AnUnregisteredCertificateWorksInTheTestModeWithCreditReports) {
    startWithRights(QStringLiteral("none"));
    runSession();
    EXPECT_TRUE(label()->isVisible());
    EXPECT_EQ(label()->text(), QStringLiteral("ТЕСТОВЫЙ РЕЖИМ"));
    EXPECT_EQ(label()->palette().color(QPalette::WindowText), QColor(128, 0, 0));
    const QString text = QStringLiteral(
        "Наш сертификат не внесён в реестр БКИ, можно отправлять тестовые данные для проверки связи");
    EXPECT_EQ(label()->toolTip(), text + QLatin1Char('.'));
    EXPECT_EQ(window->rightsText(), text);
    EXPECT_EQ(creditReportsEnabled(), QList<bool>({true, true, true}));
    EXPECT_FALSE(adminMenuShown());
    EXPECT_FALSE(schemaDeletionOffered());
    for (const char* line :
         {"Сертификат клиента не внесён в базу данных сервера - ТЕСТОВЫЙ РЕЖИМ!",
          "   Отправленные данные будут помещены в тестовую базу данных.",
          "   Такой режим работы подходит для тестирования возможности отправки данных в БКИ"})
        EXPECT_TRUE(log().contains(QString::fromUtf8(line))) << line;

    // A click on the label tells the rights text.
    balloons.clear();
    QTest::mouseClick(label(), Qt::LeftButton);
    EXPECT_EQ(balloons, QStringList{text});
}

TEST_F(RightsTest, TheLabelClickListsTheGrantedFunctions) {
    startWithRights(QStringLiteral("Change,ReportQueries"));
    runSession();
    balloons.clear();
    QTest::mouseClick(label(), Qt::LeftButton);
    EXPECT_EQ(balloons,
              QStringList{QStringLiteral(
                  "Наш сертификат зарегистрирован в БКИ. Функции, доступные c нашим сертификатом:\r\n\r\n"
                  "   - Изменение записей кредитных историй (информация о погашении кредитов)\r\n"
                  "   - Запросы кредитных историй в БКИ\r\n")});
}

TEST_F(RightsTest, RightsWithheldAgainHideTheAdministrationAtTheNextCheck) {
    startWithRights(QStringLiteral("all"));
    runSession();
    ASSERT_EQ(label()->text(), QStringLiteral("SUPERVISOR БКИ"));
    ASSERT_TRUE(adminMenuShown());
    ASSERT_TRUE(act("QueryCentralCfgAction")->isVisible());

    // Registered without any administrator right: the next session hides the administration.
    restartBureauWithRights(QStringLiteral("Append"));
    runSession();
    EXPECT_EQ(label()->text(), QStringLiteral("РАБОЧИЙ РЕЖИМ"));
    EXPECT_FALSE(adminMenuShown());
    EXPECT_FALSE(act("QuerySourceCfgAction")->isVisible());
    EXPECT_FALSE(act("QueryCentralCfgAction")->isVisible());
    EXPECT_FALSE(toolbarShows("QueryCentralCfgAction"));
    EXPECT_FALSE(schemaDeletionOffered());
    EXPECT_EQ(creditReportsEnabled(), QList<bool>({false, false, false}));

    // Withheld altogether: the quiet check of the readiness check turns to the test mode, without messages.
    restartBureauWithRights(QStringLiteral("none"));
    window->statusFrame()->log()->clear();
    auto& readiness = modules->readiness();
    readiness.RunReadinessCheck(ReadinessScope::SignatureCertificate);
    ASSERT_TRUE(readiness.certificatePassed()) << log().toStdString();
    readiness.RunReadinessCheck(ReadinessScope::CommunicationConnection);
    EXPECT_EQ(label()->text(), QStringLiteral("ТЕСТОВЫЙ РЕЖИМ")) << log().toStdString();
    EXPECT_EQ(creditReportsEnabled(), QList<bool>({true, true, true}));
    EXPECT_FALSE(log().contains(QStringLiteral("ТЕСТОВЫЙ РЕЖИМ"))) << log().toStdString();

    // The full check resets the lamps, and with them the rights shown, to "not checked".
    readiness.RunReadinessCheck(ReadinessScope::Everything);
    expectDefaultState();
}

TEST_F(RightsTest, TheCertificateCardShowsTheChosenCertificate) {
    startWithRights(QStringLiteral("all"));
    configureIssuerInOidForm();
    bool shown = false;
    window->certCardHook = [&](TCertPrintForm& card) {
        shown = true;
        EXPECT_EQ(card.findChild<QLineEdit*>(QStringLiteral("OrganizationEdit"))->text(),
                  QStringLiteral("Банк"));
        EXPECT_EQ(card.findChild<QLineEdit*>(QStringLiteral("OwnerEdit"))->text(),
                  QStringLiteral("Иванов Иван Иванович"));
        EXPECT_EQ(card.findChild<QLabel*>(QStringLiteral("TrustLine"))->text(),
                  QStringLiteral("Цепочка сертификатов: построена, сертификату доверяем"));
        EXPECT_EQ(card.findChild<QLabel*>(QStringLiteral("KeyLine"))->text(),
                  QStringLiteral("Закрытый ключ: есть"));
        EXPECT_TRUE(card.findChild<QLabel*>(QStringLiteral("ValidityLine"))
                        ->text()
                        .startsWith(QStringLiteral("Срок действия: действителен до ")));
        const QStringList lines = card.Text().split(QStringLiteral("\r\n"));
        ASSERT_GT(lines.size(), 25);
        EXPECT_EQ(lines[7], QStringLiteral("Тип сертификата: ДОБАВЛЕНИЕ, ИЗМЕНЕНИЕ, ПОДПИСЬ, ЗАПРОСЫ"));
        EXPECT_EQ(lines[10], QStringLiteral("  Иванов Иван Иванович"));
        EXPECT_TRUE(lines[12].contains(QStringLiteral("Иванов Иван Иванович")));
        // The GOST key block: lines of 49 characters up to the next rule.
        EXPECT_EQ(lines[21], QStringLiteral("Открытый ключ: "));
        int keyLines = 0;
        for (int i = 22; i < lines.size() && !lines[i].startsWith(QLatin1Char('-')); ++i, ++keyLines)
            EXPECT_EQ(lines[i].size(), 49) << lines[i].toStdString();
        EXPECT_GE(keyLines, 4);
    };
    act("CertCardAction")->trigger();
    EXPECT_TRUE(shown) << log().toStdString();
    EXPECT_FALSE(log().contains(QStringLiteral("Не удалось отобразить карточку сертификата")))
        << log().toStdString();
}

TEST_F(RightsTest, TheCertificateCardReportsWhyItCannotBeShown) {
    startWithRights(QStringLiteral("all"));
    configureIssuerInOidForm();
    bool shown = false;
    window->certCardHook = [&](TCertPrintForm&) { shown = true; };

    // The certificate passed the readiness check, then left its store: its data cannot be loaded.
    modules->readiness().RunReadinessCheck(ReadinessScope::SignatureCertificate);
    ASSERT_TRUE(modules->readiness().certificatePassed()) << log().toStdString();
    test::clearStores();
    act("CertCardAction")->trigger();
    EXPECT_FALSE(shown);
    EXPECT_TRUE(log().contains(QStringLiteral(
        "Не удалось загрузить данные сертификата - Не удалось отобразить карточку сертификата")))
        << log().toStdString();

    // A certificate that does not pass the readiness check gets no card; the operator is told.
    modules->readiness().setCertificatePassed(false);
    balloons.clear();
    act("CertCardAction")->trigger();
    EXPECT_FALSE(shown);
    EXPECT_EQ(balloons,
              QStringList{QStringLiteral("Выбранный сертификат не прошёл проверку, для него нельзя "
                                         "составить карточку.\r\n\r\nПодробности в окне сообщений и в "
                                         "статусной строке.")});
    // The failure has no text of its own: the line is the command's tail alone, after the time.
    EXPECT_TRUE(log().contains(
        QRegularExpression(QStringLiteral("^\\S+  - Не удалось отобразить карточку сертификата$"),
                           QRegularExpression::MultilineOption)))
        << log().toStdString();
}

} // namespace
