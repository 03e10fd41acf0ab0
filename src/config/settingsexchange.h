#pragma once
// The settings dialog's exchange with the configuration file: what the dialog shows, what it writes
// back and in which order. The dialog window only binds its widgets to these values.
#include "common/messages.h"
#include "config/inifile.h"
#include "config/settings.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace qv {

// One entry of the dialog's certificate list.
struct CertificateChoice {
    QString displayName; // common name
    QString subject;
    QString serial; // "0A:1B:..."
    QString issuer;
    QDateTime validFrom{};
    QDateTime validTo{};
};

struct SettingsDialogValues {
    // LocalDB
    QString dataFolder;
    QString mainSchema;
    bool clearOldSlotIdRecords = false;
    bool packDbOnExit = false;
    // Import
    QString importFolder;
    QString importReadyFolder;
    bool autoSearchInImportFolder = false;
    bool copyImportedToReadyFolder = true;
    bool importErrorToFaultFolder = true;
    // Export
    QString exportFolder;
    QString exportRecordsStateFile;
    bool exportRecordsState = false;
    // Certificates: the store and the list the operator chooses from
    QString clientCertStore;
    CertificateChoice currentCertificate; // as the file has it, for preselection
    QList<CertificateChoice> certificates;
    int chosenCertificate = -1;
    QString databaseCertStore; // the store of the bureau's certificates

    QStringList stores;
    QStringList schemas;
    // NetConnect
    QString serviceUrl;
    bool useProxy = false;
    QString proxyHost;
    QString proxyPort; // as typed
    QString proxyUserName;
    QString proxyPassword; // in the clear, in memory only
    bool askForProxyPassword = false;
    int autoConnectInterval = 20;
    // Common
    bool checkModulesAtStartUp = true;
    bool debugMode = false;
    StatusMessagesMode statusMessagesMode = StatusMessagesMode::Auto;
    // Organization
    QString operatorName;
    QString operatorPhone;
    QString organizationName;
    QString organizationFeedback;
    QString operatorGuid;
};

// A stored certificate is the configured one when both its issuer and its serial number match; the
// subject alone names several certificates after a renewal.
bool sameCertificate(const CertificateChoice& a, const CertificateChoice& b);

// Lists the dialog offers; each is optional (empty while its module is missing).
struct SettingsLists {
    std::function<QStringList()> schemas;
    std::function<QStringList()> stores;
    std::function<QList<CertificateChoice>(const QString& store, bool localMachine)> certificates;
};

// Fills the dialog's values from the file. A failure is shown in `sink` with the file name; the values
// read so far are returned all the same (the dialog is still shown).
SettingsDialogValues FillSettingsDialog(const IProfile& ini, const SettingsLists& lists, IMessageSink& sink);

// The warning shown when the chosen certificate shares its display name with another one of the list;
// empty when there is none.
QString duplicateCertificateWarning(const SettingsDialogValues& values);

// Writes the confirmed values in their fixed order, the program's version last. Failures writing the
// certificate keys are ignored; any other failure stops the writing and is shown in `sink`.
// `warn` shows the duplicate-certificate warning. Returns false when the writing stopped.
bool WriteSettingsDialog(IProfile& ini, const SettingsDialogValues& values, const QString& clientVer,
                         IMessageSink& sink, const std::function<void(const QString&)>& warn);

// The whole confirmation: write, load the configuration again (its failure shown with
// " - Ошибка при настройке модулей"), then run the readiness check.
bool ConfirmSettingsDialog(IProfile& ini, const SettingsDialogValues& values, const QString& clientVer,
                           IMessageSink& sink, const std::function<void(const QString&)>& warn,
                           const std::function<void()>& reload, const std::function<void()>& readinessCheck);

} // namespace qv
