// The main window's side of the client certificate: the rights the bureau grants it (the access label on
// the status bar, the commands they switch) and the certificate card.
#include "ui/certcard.h"
#include "ui/commandcatalogue.h"
#include "ui/mainform.h"
#include "ui/statusframe.h"
#include "ui/statuswidgets.h"

#include "comm/commmodule.h"
#include "common/errorkit.h"
#include "config/configuration.h"
#include "readiness/readinesscheck.h"
#include "sign/signermodule.h"

#include <QAction>
#include <QMenu>

namespace qv {

namespace {

// The credit report query commands. resetRightsUi enables them and showRights disables them,
// turning them back on only in test mode or with a report or full-history right.
const char* const kCreditReportCommands[] = {"CHQueryJPAction", "CHQueryNPAction", "CHQueryNPInfoAction"};

// What one right adds to the hint and the rights text.
struct RightRow {
    // Pointer to the bool member of ClientCertRights that this row reads; showRights tests it with
    // rights.*held.
    bool ClientCertRights::*held;
    const char* hintWord;
    const char* textLine;
};
// Order of the rows is the order their words join the hint and the rights text. A right that is
// not held adds nothing, so with only append and sign held the hint gets two words, each followed
// by ", ".
const RightRow kRightRows[] = {
    {&ClientCertRights::append, "ДОБАВЛЕНИЕ, ",
     "   - Добавление записей кредитных историй (информация о выдаче кредитов)\r\n"},
    {&ClientCertRights::change, "ИЗМЕНЕНИЕ, ",
     "   - Изменение записей кредитных историй (информация о погашении кредитов)\r\n"},
    {&ClientCertRights::sign, "ПОДПИСЬ, ",
     "   - Подпись документов (заверение записей цифровой подписью)\r\n"},
    {&ClientCertRights::reportQueries, "ЗАПРОСЫ ОТЧЁТОВ, ", "   - Запросы кредитных историй в БКИ\r\n"},
    {&ClientCertRights::fullCHQueries, "ЗАПРОСЫ ПОЛНЫХ КИ, ", "   - Получение ПОЛНЫХ кредитных историй\r\n"},
    {&ClientCertRights::certManagement, "УПРАВЛЕНИЕ СЕРТИФИКАТАМИ, ",
     "   - Управление сертификатами банка\r\n"},
    {&ClientCertRights::bureauAdmin, "АДМИНИСТРАТОР БКИ, ",
     "   - Администрирование БКИ (изменение структуры БКИ)\r\n"},
    {&ClientCertRights::bureauSupervisor, "SUPERVISOR БКИ, ",
     "   - Администрирование (SU) БКИ (изменение структуры БКИ)\r\n"},
};

// Label colours: green for the working mode, maroon for the test mode, red whenever an
// administrator right names the label.
const QColor kWorkingColor(0, 170, 0);
const QColor kTestColor(128, 0, 0); // maroon
const QColor kAdminColor(255, 0, 0);

} // namespace

// Returns the rights UI to its state before any check: configuration commands and their separator
// hidden, label emptied and hidden, the rights text and both remembered flags cleared, and the
// query commands enabled. showRights calls it first so nothing from an earlier answer survives.
void TMainForm::resetRightsUi() {
    hideConfigurationCommands();
    if (auto* separator = findChild<QAction*>(QStringLiteral("ConfigSeparator")))
        separator->setVisible(false);
    m_certLabel->clear();
    m_certLabel->setToolTip({});
    m_certLabel->hide();
    m_rightsText.clear();
    m_fullHistoryAllowed = false;
    m_bureauAdminRight = false;
    for (const char* name : kCreditReportCommands)
        action(QLatin1String(name))->setEnabled(true);
}

// The reset comes before the server call, so the rights shown earlier are gone whatever the call's
// outcome.
void TMainForm::checkRights(bool quiet) {
    resetRightsUi();
    QString certificateText;
    ClientCertRights rights;
    must([&] { return m_modules.comm().TestClientCertificate(certificateText, rights); },
         QStringLiteral("Не удалось выполнить проверку сертификата клиента на сервере"));
    showRights(certificateText, rights, quiet);
}

// Showing one configuration command also shows the admin menu and the separator; the next
// resetRightsUi hides the separator again.
void TMainForm::showConfigurationCommand(const char* name) {
    action(QLatin1String(name))->setVisible(true);
    if (QMenu* menu = m_commands.menu(CommandMenu::Admin)) menu->menuAction()->setVisible(true);
    if (auto* separator = findChild<QAction*>(QStringLiteral("ConfigSeparator"))) separator->setVisible(true);
}

// quiet suppresses only the status lines; the label, hint and commands are set either way. An
// empty certificate text raises after the query commands were disabled, so they stay off.
void TMainForm::showRights(const QString& certificateText, const ClientCertRights& rights, bool quiet) {
    resetRightsUi();
    for (const char* name : kCreditReportCommands)
        action(QLatin1String(name))->setEnabled(false);
    if (certificateText.isEmpty())
        qv::raise(QStringLiteral("Сертификат клиента не используется при сеансе связи"));

    QString label;
    QColor color;
    QString hint;
    if (rights.registered) {
        label = QStringLiteral("РАБОЧИЙ РЕЖИМ");
        color = kWorkingColor;
        hint = QStringLiteral("Наш сертификат зарегистрирован в БКИ. Права сертификата: ");
        m_rightsText = QStringLiteral("Наш сертификат зарегистрирован в БКИ. Функции, доступные c нашим "
                                      "сертификатом:\r\n\r\n");
        if (!quiet)
            m_status->AddMessage(
                QStringLiteral("Сертификат клиента найден в базе данных сервера - РАБОЧИЙ РЕЖИМ"),
                MessageKind::Notice);
        for (const RightRow& row : kRightRows) {
            if (!(rights.*row.held)) continue;
            hint += QString::fromUtf8(row.hintWord);
            m_rightsText += QString::fromUtf8(row.textLine);
        }
        // The query commands come back only with a report or full-history right; the other rights
        // leave them disabled.
        if (rights.reportQueries || rights.fullCHQueries)
            for (const char* name : kCreditReportCommands)
                action(QLatin1String(name))->setEnabled(true);
        m_fullHistoryAllowed = rights.fullCHQueries;
        // Of several administrator rights the last one names the label.
        if (rights.certManagement) {
            label = QStringLiteral("АДМИНИСТРАТОР");
            color = kAdminColor;
            showConfigurationCommand("QuerySourceCfgAction");
        }
        // The supervisor right wins over the bureau administrator right for the label text; either
        // one shows the central configuration command.
        if (rights.bureauAdmin || rights.bureauSupervisor) {
            label = rights.bureauSupervisor ? QStringLiteral("SUPERVISOR БКИ")
                                            : QStringLiteral("АДМИНИСТРАТОР БКИ");
            color = kAdminColor;
            showConfigurationCommand("QueryCentralCfgAction");
        }
        // Only bureauAdmin is remembered for canDeleteSchemas; the supervisor right alone does not
        // allow schema deletion.
        m_bureauAdminRight = rights.bureauAdmin;
    } else {
        label = QStringLiteral("ТЕСТОВЫЙ РЕЖИМ");
        color = kTestColor;
        hint = QStringLiteral(
            "Наш сертификат не внесён в реестр БКИ, можно отправлять тестовые данные для проверки связи");
        m_rightsText = hint;
        // In test mode all query commands are on and the hint doubles as the rights text.
        for (const char* name : kCreditReportCommands)
            action(QLatin1String(name))->setEnabled(true);
        if (!quiet) {
            m_status->AddMessage(
                QStringLiteral("Сертификат клиента не внесён в базу данных сервера - ТЕСТОВЫЙ РЕЖИМ!"),
                MessageKind::Notice);
            m_status->AddMessage(
                QStringLiteral("   Отправленные данные будут помещены в тестовую базу данных."),
                MessageKind::Info);
            m_status->AddMessage(
                QStringLiteral(
                    "   Такой режим работы подходит для тестирования возможности отправки данных в БКИ"),
                MessageKind::Info);
        }
    }

    // Trims the ", " that the last right word leaves and ends with a full stop. With no rights
    // held, the registered hint ends in ": ", loses only the space and ends in ":."; the test hint
    // gets just the full stop.
    if (hint.endsWith(QLatin1Char(' '))) hint.chop(1);
    if (hint.endsWith(QLatin1Char(','))) hint.chop(1);
    hint += QLatin1Char('.');
    m_certLabel->setText(label);
    // The colour goes through the WindowText role of the label's own palette.
    QPalette palette = m_certLabel->palette();
    palette.setColor(QPalette::WindowText, color);
    m_certLabel->setPalette(palette);
    m_certLabel->setToolTip(hint);
    m_certLabel->show();
    m_certLabel->adjustSize();
}

// The balloon points at the label's screen rectangle; before a completed showRights the rights
// text is empty and nothing is shown.
void TMainForm::showRightsBalloon() {
    if (m_rightsText.isEmpty()) return;
    ShowBalloon(m_rightsText, BalloonKind::Information, BalloonButtons::Ok,
                QRect(m_certLabel->mapToGlobal(QPoint(0, 0)), m_certLabel->size()));
}

// Deletion is allowed either by the modules' schema-admin flag or by the remembered bureau
// administrator right.
bool TMainForm::canDeleteSchemas() const {
    return m_modules.schemaAdmin() || m_bureauAdminRight;
}

void TMainForm::showCertificateCard() {
    const QString failure = QStringLiteral(" - Не удалось отобразить карточку сертификата");
    ReadinessCheck& readiness = m_modules.readiness();
    // A certificate that has not passed gets one more check of the signature certificate only, and
    // the lamps are refreshed to show the outcome. A second failure ends with a balloon and an
    // error line, and no card is opened.
    if (!readiness.certificatePassed()) {
        readiness.RunReadinessCheck(ReadinessScope::SignatureCertificate);
        RefreshLamps();
        if (!readiness.certificatePassed()) {
            ShowBalloon(QStringLiteral("Выбранный сертификат не прошёл проверку, для него нельзя составить "
                                       "карточку.\r\n\r\nПодробности в окне сообщений и в статусной строке."),
                        BalloonKind::Error, BalloonButtons::Ok);
            m_status->AddMessage(failure, MessageKind::Error);
            return;
        }
    }
    try {
        TSignerModule& signer = m_modules.signer();
        const CertSettings& cert = m_modules.config().clientCert;
        TCertData data;
        must(
            [&] {
                return signer.FindCertificate(cert.localMachine, cert.storeName, false, cert.serial,
                                              cert.issuer, data);
            },
            QStringLiteral("Не удалось загрузить данные сертификата"));
        // The same questions the readiness check asked of the certificate it opened; a failed question
        // reads as "no".
        CertChecks checks;
        checks.now = QDateTime::currentDateTimeUtc();
        bool trusted = false;
        bool asked = false;
        bestEffort([&] { asked = signer.CheckTrust(trusted); });
        // Trust counts only when CheckTrust both returned true and set trusted, so a stale false
        // in trusted is never read on its own.
        checks.trusted = asked && trusted;
        bool key = false;
        bestEffort([&] { key = signer.ProbePrivateKey(); });
        checks.keyPresent = key;

        TCertPrintForm card(this);
        card.Open(m_modules.config().operatorInfo.organizationName, data, checks);
        // certCardHook takes the card in place of the modal exec, so the card can be handled
        // without a dialog loop.
        if (certCardHook)
            certCardHook(card);
        else
            card.exec();
    } catch (const std::exception& e) {
        // Any failure from loading the certificate or opening the card becomes one error line: the
        // exception text followed by the failure suffix.
        m_status->AddMessage(errorText(e) + failure, MessageKind::Error);
    }
}

} // namespace qv
