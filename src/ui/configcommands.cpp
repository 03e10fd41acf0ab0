// The main window's side of the settings dialog: ConfigAction, the first start and the certificate prompt.
#include "ui/configform.h"
#include "ui/mainform.h"

#include "config/configuration.h"
#include "readiness/componentitems.h"
#include "readiness/readinesscheck.h"
#include "schema/schemarepository.h"
#include "sign/signermodule.h"
#include "ui/cattree.h"
#include "ui/statusframe.h"

namespace qv {

namespace {
// The certificates of a store as the dialog lists them, subject and issuer in their readable form (the
// form the certificate's issuer is kept in the file).
QList<CertificateChoice> listCertificates(TSignerModule& signer, const QString& store, bool local) {
    QList<TCertData> listed;
    if (!signer.ListCertificates(local, store, listed)) return {};
    QList<CertificateChoice> out;
    for (const TCertData& d : listed) {
        TCertData readable;
        const bool found = signer.FindCertificate(local, store, false, d.serialNumber, d.issuer, readable);
        const TCertData& c = found ? readable : d;
        out.append({d.displayName, c.subject, QString::fromLatin1(d.serialNumber.toHex(':').toUpper()),
                    c.issuer, d.validFrom, d.validTo});
    }
    return out;
}
} // namespace

TConfigForm* TMainForm::configForm() {
    if (!m_configForm) m_configForm = new TConfigForm(this);
    return m_configForm;
}

bool TMainForm::openSettings(int page) {
    IProfile* ini = m_modules.configFile();
    if (!ini) {
        m_status->AddMessage(QStringLiteral("Файл конфигурации не открыт"), MessageKind::Error);
        return false;
    }
    TConfigForm& form = *configForm();
    TSignerModule& signer = m_modules.signer();

    QList<TConfigForm::StoreItem> stores;
    QList<TSignerModule::StoreEntry> entries;
    try {
        if (signer.ListStores(false, entries))
            for (const auto& e : entries)
                stores.append({e.systemName, e.caption, e.localMachine});
    } catch (const std::exception&) {
        // Without the store list the dialog still edits every other setting.
    }

    SettingsLists lists;
    lists.schemas = [this] {
        QStringList names;
        m_modules.schemaRepository().ListSchemaNames(names);
        return names;
    };
    SettingsDialogValues values = FillSettingsDialog(*ini, lists, *m_status);
    for (const auto& s : stores)
        values.stores << s.systemName;

    form.setProgramFolder(m_modules.programFolder());
    form.setCertificateLister([&signer](const QString& store, bool local) {
        try {
            return listCertificates(signer, store, local);
        } catch (const std::exception&) {
            return QList<CertificateChoice>();
        }
    });
    form.showCertificate = [&signer](const QString& store, bool local, const CertificateChoice& c) {
        signer.ShowCertificateDialog(local, store, config::serialFromText(c.serial), c.issuer);
    };
    form.setSchemas(values.schemas, config::repositoryName());
    form.Fill(values, stores);
    form.ShowPage(page);
    // The certificate prompt of a session opens it over the locked window; a child window may be enabled
    // under a disabled parent.
    form.setEnabled(true);
    if (form.run() != QDialog::Accepted) return false;

    const QString oldDataFolder = m_modules.config().dataFolder;
    ConfirmSettingsDialog(
        *ini, form.values(), TComponentItems::programVersion(), *m_status,
        [this](const QString& warning) { ShowBalloon(warning, BalloonKind::Warning, BalloonButtons::Ok); },
        [this, &oldDataFolder] {
            m_modules.LoadConfiguration();
            // Another data folder is another table: the tree and the shown record follow it.
            if (m_modules.config().dataFolder != oldDataFolder) {
                ClearRecordView();
                m_tree->RefreshAll();
                ShowFocusedRecord(true);
            }
        },
        [this] {
            m_modules.readiness().RunReadinessCheck(ReadinessScope::Everything);
            RefreshLamps();
        });
    return true;
}

void TMainForm::certificatePrompt() {
    ShowBalloon(QStringLiteral("Для связи с сервисом БКИ и подписания документов нужно выбрать сертификат"),
                BalloonKind::Information, BalloonButtons::Ok);
    // The work that asked goes on with the chosen certificate, checked like the one it replaces.
    if (openSettings(TConfigForm::CertificatesPage) && !m_modules.readiness().certificatePassed()) {
        m_modules.readiness().RunReadinessCheck(ReadinessScope::SignatureCertificate);
        RefreshLamps();
    }
}

void TMainForm::firstStartRequest() {
    ShowBalloon(QStringLiteral("Перед началом работы необходимо в настройках заполнить поля:\r\n   Имя "
                               "оператора\r\n   Название организации"),
                BalloonKind::Information, BalloonButtons::Ok);
    openSettings(TConfigForm::OperatorPage);
    gettingStartedTour();
    m_firstStartDone = true;
}

} // namespace qv
