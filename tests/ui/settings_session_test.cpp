#include "sessionwindow.h"

#include "config/configuration.h"
#include "config/inifile.h"
#include "operatorclicks.h"
#include "readiness/readinesscheck.h"
#include "ui/configform.h"

#include <QComboBox>
#include <QRadioButton>

using namespace qv;
using namespace Qt::StringLiterals;

namespace {

class SettingsSessionTest : public test::SessionWindowTest {
protected:
    void openWindow() {
        modules = std::make_unique<AppModules>(StartupOptions{}, sink);
        window = std::make_unique<TMainForm>(*modules);
        window->balloonHook = [this](const QString& text, BalloonKind, BalloonButtons buttons) {
            balloons << text;
            return buttons == BalloonButtons::OkCancel ? BalloonResult::Cancel : BalloonResult::Ok;
        };
        hookDialog();
    }
    // The dialog records its page and is driven by `operatorAct` instead of a modal loop.
    void hookDialog() {
        window->configForm()->execHook = [this](TConfigForm& form) {
            pages << form.currentPage();
            form.show();
            if (operatorAct) operatorAct(form);
            form.hide();
            return form.result();
        };
    }
    static void type(TConfigForm& form, const char* field, const QString& text) {
        test::typeInto(form, field, text);
    }
    // Picks an entry of a drop-down list as the operator does; false when the list has no such entry.
    static bool pick(TConfigForm& form, const char* list, const QString& text) {
        auto* box = form.findChild<QComboBox*>(QLatin1String(list));
        const int i = box ? box->findText(text, Qt::MatchContains) : -1;
        if (i < 0) return false;
        box->setCurrentIndex(i);
        return true;
    }
    static void pressOk(TConfigForm& form) {
        QTest::mouseClick(form.findChild<QPushButton*>(u"OkButton"_s), Qt::LeftButton);
    }
    QString stored(const QString& key) {
        return IniFile(dir.filePath(u"QRTclient.config"_s)).readString(u"Certificates"_s, key);
    }

    QList<int> pages;
    std::function<void(TConfigForm&)> operatorAct;
};

// A fresh program folder is set up from the window alone: the first start opens the dialog, the operator
// fills it in and the lamps turn green against the bureau without a restart.
TEST_F(SettingsSessionTest, FreshFolderIsSetUpFromTheDialogAndTheLampsTurnGreen) {
    startBureau({});
    ASSERT_TRUE(QFile::copy(QStringLiteral(QV_SCHEMA_DIR "/iqrt.xsd"), dir.filePath(u"iqrt.xsd"_s)));
    bool certificateListed = false;
    operatorAct = [&](TConfigForm& form) {
        type(form, "OperatorName", u"Сидоров С.С."_s);
        type(form, "OrganizationName", u"Банк"_s);
        form.ShowPage(TConfigForm::CertificatesPage);
        EXPECT_TRUE(pick(form, "ClientCertStore", u"(MY)"_s));
        certificateListed = pick(form, "CurrentClientCert", u"Иванов Иван Иванович"_s);
        EXPECT_TRUE(pick(form, "DatabaseCertStore", u"(TRUST)"_s));
        type(form, "ServiceURL", service->url());
        form.findChild<QRadioButton*>(u"ImportFolderChoose"_s)->click();
        type(form, "ImportFolder", dir.filePath(u"incoming"_s));
        form.findChild<QCheckBox*>(u"AutoSearchInImportFolder"_s)->click();
        pressOk(form);
        EXPECT_TRUE(form.refusal().isEmpty()) << form.refusal().toStdString();
    };
    openWindow();
    window->show();
    QTRY_VERIFY_WITH_TIMEOUT(window->firstStartDone(), 30000);
    EXPECT_EQ(pages, QList<int>{TConfigForm::OperatorPage});
    EXPECT_TRUE(certificateListed);
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(modules->readiness().lamp(n).state, LampState::Ready)
            << n << ": " << modules->readiness().lamp(n).hint.toStdString() << "\n"
            << log().toStdString();
    EXPECT_EQ(window->lampPicture(4), int(LampState::Ready));
    EXPECT_EQ(window->windowTitle(), u"Quorvel Ventra (оператор: Сидоров С.С.)"_s);
    EXPECT_EQ(stored(u"ClientCertStore"_s), u"MY"_s);
    EXPECT_EQ(stored(u"CurrentClientCertCN"_s), u"Иванов Иван Иванович"_s);
    EXPECT_EQ(modules->config().importFolder, dir.filePath(u"incoming"_s));
    EXPECT_TRUE(modules->config().autoSearchInImportFolder);
    EXPECT_EQ(modules->config().serviceUrl, service->url());
}

// The session meets a certificate that is not there: the prompt opens the dialog on the certificates page,
// the operator picks the certificate and the same session goes on with it.
TEST_F(SettingsSessionTest, CertificatePromptOfASessionOpensTheDialogAndTheSessionGoesOn) {
    startBureau({});
    startWindow();
    hookDialog();
    const QString serial = stored(u"CurrentClientCertSN"_s);
    // The certificate the file names is not in the store (the program's own file object, which the
    // dialog writes through too).
    modules->configFile()->writeString(u"Certificates"_s, u"CurrentClientCertSN"_s, u"00:01"_s);
    modules->LoadConfiguration();
    modules->readiness().setCertificatePassed(false);
    const qint64 id = addPreparedRecord(u"Петров"_s);
    operatorAct = [&](TConfigForm& form) {
        EXPECT_TRUE(pick(form, "CurrentClientCert", u"Иванов Иван Иванович"_s));
        pressOk(form);
        EXPECT_EQ(form.result(), int(QDialog::Accepted)) << form.refusal().toStdString();
    };
    runSession();
    EXPECT_EQ(pages, QList<int>{TConfigForm::CertificatesPage});
    EXPECT_TRUE(
        balloons.contains(u"Для связи с сервисом БКИ и подписания документов нужно выбрать сертификат"_s));
    EXPECT_EQ(stored(u"CurrentClientCertSN"_s), serial);
    EXPECT_NE(stateOf(id), int(RecordState::Out)) << log().toStdString();
    EXPECT_TRUE(log().contains(u"отправлено новых записей:  1"_s)) << log().toStdString();
    EXPECT_TRUE(modules->readiness().certificatePassed());
    EXPECT_EQ(modules->config().clientCert.serial, config::serialFromText(serial));
    EXPECT_EQ(window->lampPicture(4), int(LampState::Ready));
}

} // namespace
