/*
 * Runs the readiness check in a fixed order: RunReadinessCheck resets the lamps, refreshes the
 * component list, then runs the signature part (and, by scope, the certificate step) before the
 * communication part (and, by scope, the connection step). Before each test a part marks its lamp
 * Failed with the hint for that test, so when fail() throws, the lamp already names the test that
 * stopped it; a passing test is overwritten by the next set. Failures travel as EQrtError to the
 * catch of the part or step, which writes a line to the message sink. m_certificatePassed, set by
 * the certificate step, gates the proxy password question and the connection step.
 */
#include "readiness/readinesscheck.h"

#include "comm/commmodule.h"
#include "common/errors.h"
#include "schema/schemarepository.h"
#include "sign/signermodule.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QUrl>

namespace qv {

namespace {

// Every failed test goes through here, and the catch blocks in the parts and steps turn the text
// into a message-panel line.
[[noreturn]] void fail(const QString& text) {
    throw EQrtError(text);
}

// A facade step that reports failure by false or by an exception: either way it did not pass.
template <typename F> bool passes(F&& step) {
    // Any std::exception from the facade call is swallowed and counts as a failure, so callers
    // only ever throw their own EQrtError with a readable text.
    try {
        return step();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// Holds references only, so the component list, both facades and the sink must outlive the check.
ReadinessCheck::ReadinessCheck(TComponentItems& items, TCommModule& comm, TSignerModule& signer,
                               IMessageSink& messages)
    : m_items(items), m_comm(comm), m_signer(signer), m_messages(messages) {}

// Positive when version is below required; callers treat 1 to 40 as a warning, more than 40 as a
// failure, and zero or less as current.
qint64 ReadinessCheck::versionGap(const QString& required, const QString& version) {
    return qint64(SchemaVersionNumber(required)) - qint64(SchemaVersionNumber(version));
}

// number is 1-based (1 to 4); std::array::at throws std::out_of_range for anything else.
void ReadinessCheck::set(int number, LampState state, const QString& text) {
    Lamp& l = m_lamps.at(number - 1);
    l.state = state;
    l.hint = text;
}

// Without a repaint hook, pending events are processed so the lamps can update between steps; with
// no application object nothing happens.
void ReadinessCheck::repaint() {
    if (m_hooks.repaintLamps)
        m_hooks.repaintLamps();
    else if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}

// The provider tests look only at the first character of the version text.
bool ReadinessCheck::providerVersionOk(const QString& version) const {
    // With the default settings (disableCryptoProvCheck true) every version passes. Otherwise
    // "3.0" passes, while "1.1" and "10.0" both fail, since only the '1' is compared.
    if (m_settings.disableCryptoProvCheck) return true;
    return !version.isEmpty() && version.at(0) >= u'2';
}

void ReadinessCheck::RunReadinessCheck(ReadinessScope scope) {
    using S = ReadinessScope;
    // A call made while a check runs, for example from events processed during repaint, returns
    // without doing anything.
    if (m_running) return;
    m_running = true;
    // The guard's destructor runs on every way out, including the early return and exceptions, and
    // clears the flag and the busy cursor; busyCursor(false) is thus called even when
    // busyCursor(true) never was.
    struct Done {
        ReadinessCheck& c;
        ~Done() {
            if (c.m_hooks.busyCursor) c.m_hooks.busyCursor(false);
            c.m_running = false;
        }
    } done{*this};

    // Only a full check resets all four lamps and the certificate flag; narrower scopes keep the
    // lamps they do not test.
    if (scope == S::Everything) {
        set(1, LampState::NotChecked, QStringLiteral("Состояние модуля Коммуникатор не проверено"));
        set(2, LampState::NotChecked, QStringLiteral("Связь с БКИ не проверена"));
        set(3, LampState::NotChecked, QStringLiteral("Состояние модулей цифровой подписи не проверено"));
        set(4, LampState::NotChecked, QStringLiteral("Сертификат клиента не проверен"));
        if (m_hooks.resetRightsUi) m_hooks.resetRightsUi();
        m_certificatePassed = false;
        repaint();
        // A full check stops here, leaving the lamps NotChecked, when the start-up check is
        // switched off or the database is not ready.
        if (!m_settings.checkModulesAtStartUp || !m_databaseReady) return;
    }

    if (m_hooks.busyCursor) m_hooks.busyCursor(true);
    message(QStringLiteral("Проверяется состояние модулей....."), MessageKind::Info);
    if (m_settings.checkModulesAtStartUp)
        message(QStringLiteral("   (проверку можно отключить в настройках...)"), MessageKind::Info);
    // Refresh runs before the parts because they read versions from the remembered entries.
    m_items.Refresh();

    // The signature part runs first, so a passing certificate step sets m_certificatePassed before
    // the communication part reads it.
    if (scope == S::Everything || scope == S::Signature || scope == S::SignatureCertificate)
        signaturePart(scope);
    if (scope == S::Everything || scope == S::Communication || scope == S::CommunicationConnection)
        communicationPart(scope);

    message(QStringLiteral("Состояние модулей проверено и отражено в статусной строке."), MessageKind::Info);
}

void ReadinessCheck::signaturePart(ReadinessScope scope) {
    set(3, LampState::NotChecked, QStringLiteral("Состояние модулей цифровой подписи не проверено"));
    repaint();
    try {
        set(3, LampState::Failed,
            QStringLiteral("Система \"Крипто Про\" не установлена, подписать документ невозможно"));
        // The GOST provider entry's version is tested; a missing entry has an empty version and
        // fails unless the check is disabled.
        if (!providerVersionOk(m_items.CryptoProvider().Version))
            fail(QStringLiteral("Не удалось найти модуль Крипто Про CSP"));

        set(3, LampState::Failed,
            QStringLiteral("Модуль цифровой подписи Тальвер не установлен, подписать документ невозможно"));
        if (!passes([&] { return m_signer.CreateObjects(); }))
            fail(QStringLiteral("Не удалось загрузить модуль цифровой подписи (QRTSigner)"));

        const QString v = m_items.Signer().Version;
        const QString required = QLatin1String(kSignerRequired);
        const QString old =
            QStringLiteral("Модуль цифровой подписи Тальвер старой версии (текущая версия: ") + v +
            QStringLiteral(" требуется: ") + required + QStringLiteral(" )");
        set(3, LampState::Failed, old);
        // Example: a gap of 41 fails with the old-version hint left on the lamp, a gap of 3 sets
        // Warning with the same hint, and a gap of 0 or less sets Ready.
        const qint64 gap = versionGap(required, v);
        if (gap > 40) fail(QStringLiteral("Модуль цифровой подписи Тальвер старой версии"));
        if (gap > 0)
            set(3, LampState::Warning, old);
        else
            set(3, LampState::Ready,
                QStringLiteral("Модуль цифровой подписи Тальвер установлен (версия: ") + v +
                    QStringLiteral(");  система \"Крипто Про\" установлена"));

        // The certificate step runs only for these two scopes and only when the component checks
        // above did not throw.
        if (scope == ReadinessScope::Everything || scope == ReadinessScope::SignatureCertificate)
            certificateStep();
    } catch (const EQrtError& e) {
        // The lamp keeps the Failed state and hint set just before the test that threw.
        message(QStringLiteral("   ") + e.message() +
                    QStringLiteral(" - Проблемы с модулем цифровой подписи"),
                MessageKind::Error);
    }
    repaint();
}

// Unlike the other steps, this one changes only the hint before each test; the state stays
// NotChecked until the catch marks it Failed.
void ReadinessCheck::certificateStep() {
    set(4, LampState::NotChecked, QStringLiteral("Сертификат клиента не проверен"));
    repaint();
    try {
        hint(4, QStringLiteral("Не выбран сертификат цифровой подписи, подписать документ невозможно"));
        // Both the issuer and the store must be configured before the signer is asked to load the
        // certificate.
        if (m_settings.clientCertIssuer.isEmpty() || m_settings.clientStoreName.isEmpty())
            fail(QStringLiteral("Не выбран сертификат цифровой подписи"));

        hint(4,
             QStringLiteral("Нет подходящего сертификата цифровой подписи, подписать документ невозможно"));
        if (!passes([&] { return m_signer.TestLoadClientCertificate(); }))
            fail(QStringLiteral("Не удалось загрузить сертификат цифровой подписи"));

        hint(4, QStringLiteral(
                    "Сертификат клиента не предназначен для \"Идентификации клиента\" и не может быть "
                    "использован для связи по защищённому каналу"));
        if (!passes([&] { return m_signer.CheckPurposes(); }))
            fail(QStringLiteral("Сертификат клиента не предназначен для \"Идентификации клиента\""));

        hint(4, QStringLiteral("Не обнаружен закрытый ключ для сертификата цифровой подписи, подписать "
                               "документ невозможно"));
        if (!passes([&] { return m_signer.ProbePrivateKey(); }))
            fail(QStringLiteral("Не обнаружен закрытый ключ для сертификата цифровой подписи"));

        hint(4, QStringLiteral(
                    "Нет доверия сертификату клиента, возможно, он просрочен, или для него не установлен "
                    "сертификат Удостоверяющего Центра"));
        bool trusted = false;
        // Trust needs both a successful call and trusted set to true; the flag starts false, so a
        // call that does not set it fails.
        if (!passes([&] { return m_signer.CheckTrust(trusted); }) || !trusted)
            fail(QStringLiteral("Нет доверия сертификату клиента"));

        set(4, LampState::Ready,
            QStringLiteral("Обнаружен сертификат цифровой подписи с закрытым ключом (") +
                m_settings.clientCertPath + QLatin1Char(')'));
        // The flag is set before the expiry check, so a failure reading the dates turns lamp 4 to
        // Failed while m_certificatePassed stays true.
        m_certificatePassed = true;

        QDateTime from, to;
        if (!passes([&] { return m_signer.ReadDates(from, to); }))
            fail(QStringLiteral("Не удалось проверить дату окончания действия сертификата"));
        // Thirty days is 2592000 seconds; an already expired certificate gives a negative
        // difference and also raises the warning. Without a warningBox hook nothing is shown.
        if (QDateTime::currentDateTimeUtc().secsTo(to) < qint64(30) * 24 * 3600 && m_hooks.warningBox) {
            m_hooks.warningBox(
                QStringLiteral("До окончания срока действия сертификата цифровой подписи\r\nосталось менее "
                               "30 дней, он истекает ") +
                to.toLocalTime().toString(QStringLiteral("dd.MM.yyyy")) +
                QStringLiteral("\r\nВозможно, имеет смысл задуматься о получении нового сертификата."));
        }
    } catch (const EQrtError& e) {
        // Index 3 is lamp 4; only the state changes, so the hint from the last hint() call names
        // the test that failed.
        m_lamps.at(3).state = LampState::Failed;
        message(QStringLiteral("   ") + e.message() + QStringLiteral(" - Проблемы с нашим сертификатом"),
                MessageKind::Error);
    }
}

void ReadinessCheck::communicationPart(ReadinessScope scope) {
    set(1, LampState::NotChecked, QStringLiteral("Состояние модуля Коммуникатор не проверено"));
    repaint();
    try {
        set(1, LampState::Failed,
            QStringLiteral("Модуль Крипто Про TLS не установлен, связь с БКИ невозможна"));
        // The libssl entry is held to the same first-character rule as the provider.
        if (!providerVersionOk(m_items.TlsModule().Version))
            fail(QStringLiteral("Не удалось найти модуль Крипто Про TLS"));

        set(1, LampState::Failed,
            QStringLiteral("Модуль связи Коммуникатор не установлен, связь с БКИ невозможна"));
        // The component takes the proxy password when it connects, so the question comes first (only
        // when the connection will be tried), as in the session.
        const bool connection =
            scope == ReadinessScope::Everything || scope == ReadinessScope::CommunicationConnection;
        // In Communication scope, or when the certificate has not passed in this or an earlier
        // run, no question is asked before connecting.
        if (connection && m_certificatePassed && m_hooks.askProxyPassword) m_hooks.askProxyPassword();
        if (!passes([&] { return m_comm.Connect(); }))
            fail(QStringLiteral("Не удалось загрузить модуль связи (QRTCommunicator)"));

        const QString v = m_items.Communicator().Version;
        const QString required = QLatin1String(kCommRequired);
        const QString old = QStringLiteral("Модуль связи Коммуникатор старой версии (текущая версия: ") + v +
                            QStringLiteral(" требуется: ") + required + QStringLiteral(" )");
        set(1, LampState::Failed, old);
        // Same 40-step rule as for the signer, measured against kCommRequired.
        const qint64 gap = versionGap(required, v);
        if (gap > 40) fail(QStringLiteral("Модуль связи QRT Communicator старой версии"));
        if (gap > 0)
            set(1, LampState::Warning, old);
        else
            set(1, LampState::Ready,
                QStringLiteral("Модуль связи Коммуникатор установлен (версия: ") + v +
                    QStringLiteral(");  модуль Крипто Про TLS установлен"));

        // The connection step runs only for these scopes and only after the component checks
        // passed.
        if (scope == ReadinessScope::Everything || scope == ReadinessScope::CommunicationConnection)
            connectionStep();
    } catch (const EQrtError& e) {
        message(QStringLiteral("   ") + e.message() + QStringLiteral(" - Проблемы с модулем связи"),
                MessageKind::Error);
    }
    repaint();
}

void ReadinessCheck::connectionStep() {
    set(2, LampState::NotChecked, QStringLiteral("Связь с БКИ не проверена"));
    // The rights-dependent interface is reset before each connection attempt; checkRights is
    // called again only when the service answered.
    if (m_hooks.resetRightsUi) m_hooks.resetRightsUi();
    repaint();
    try {
        // A connection needs the client certificate to have passed, in this run or as set through
        // setCertificatePassed.
        if (!m_certificatePassed) {
            const QString text =
                QStringLiteral("Для проверки соединения с сервисом БКИ нужно проверить сертификат клиента");
            set(2, LampState::Failed, text);
            fail(text);
        }
        set(2, LampState::Failed,
            QStringLiteral("Нет доверия сертификату сервера БКИ, возможно, он не был установлен в "
                           "хранилище Доверенных Сертификатов"));
        QString service;
        // expected starts as the program's own version and is handed to the facade by reference;
        // if the call leaves it unchanged, the gap below is zero and the lamp goes Ready.
        QString expected = m_items.Program().Version;
        QString componentVersion = m_items.Communicator().Version;
        if (!passes([&] { return m_comm.GetServiceVersion(service, expected, componentVersion); })) {
            // fail() never returns, so no case falls through into the next.
            switch (m_comm.LastCallResult()) {
            case 1:
            case 2:
            case 4:
                fail(QStringLiteral(
                    "Не удалось организовать обмен с Web-сервисом по защищённому каналу, отправка "
                    "информации невозможна"));
            case 3: {
                // Only the hint changes here; the lamp stays Failed from the earlier set.
                hint(2,
                     QStringLiteral(
                         "Не удалось подключиться к серверу БКИ, проверьте настройки сети, сетевого экрана "
                         "и прокси-сервера"));
                // QUrl::port(443) gives 443 when the address carries no explicit port.
                const QString url = m_comm.serviceUrl();
                QString text =
                    QStringLiteral("Не удалось подключиться к серверу БКИ, \r\n              адрес: ") + url +
                    QStringLiteral("?wsdl, порт ") + QString::number(QUrl(url).port(443)) +
                    QStringLiteral("(HTTPS)");
                if (m_comm.useProxy())
                    text += QStringLiteral(",\r\n              прокси сервер ") + m_comm.proxyHost() +
                            QStringLiteral(", порт ") + QString::number(m_comm.proxyPort()) +
                            QLatin1Char('.');
                else
                    text += QLatin1Char('.');
                text += QStringLiteral(
                    "\r\n            Проверьте настройки сети, сетевого экрана и прокси-сервера");
                fail(text);
            }
            default:
                fail(QStringLiteral("Не удалось проверить версию сервиса БКИ"));
            }
        }
        const QString program = m_items.Program().Version;
        // A gap of 0 or less sets Ready, 1 to 40 sets Warning with a Notice line, and 41 or more
        // sets Failed with an Error line; the rights check runs after all three.
        const qint64 gap = versionGap(expected, program);
        if (gap > 0 && gap < 41) {
            set(2, LampState::Warning,
                QStringLiteral("Связь с сервисом установлена. Рекомендуется обновить Quorvel до версии ") +
                    expected);
            message(QStringLiteral("   Рекомендуется обновить Quorvel до версии ") + expected,
                    MessageKind::Notice);
        } else if (gap >= 41) {
            const QString text =
                QStringLiteral("Quorvel старой версии, необходимо обновить Quorvel до версии ") + expected;
            set(2, LampState::Failed, text);
            message(QStringLiteral("   ") + text, MessageKind::Error);
        } else {
            set(2, LampState::Ready,
                QStringLiteral("Установлена связь по защищённому каналу с сервисом БКИ (версия сервиса: ") +
                    service + QLatin1Char(')'));
        }
        if (m_hooks.checkRights) m_hooks.checkRights();
    } catch (const EQrtError& e) {
        message(QStringLiteral("   ") + e.message() + QStringLiteral(" - Нет связи с ") +
                    QStringLiteral("БКИ"),
                MessageKind::Error);
        // In debug mode the facade's last communication error follows the failure line.
        if (m_settings.debugMode)
            message(QStringLiteral("   ") + m_comm.LastCommError(), MessageKind::Notice);
    }
}

} // namespace qv
