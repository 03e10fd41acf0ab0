#pragma once
// The values the configuration hands to each module, and the records derived from the file.
#include <QByteArray>
#include <QString>

namespace qv {

// Operator and organisation texts written into records; each at most 255 characters.
struct OperatorInfo {
    static constexpr int kMaxLength = 255;
    QString operatorName;
    QString operatorPhone;
    QString organizationName;
    QString organizationFeedback;
    QString operatorGuid;
};

// A certificate chosen by store, subject and serial number.
struct CertSettings {
    QString storeName;
    bool localMachine = false;
    QString certPath; // store name + "\" + common name
    QString subject;
    QString issuer;
    QByteArray serial;
};

enum class StatusMessagesMode { Full, Important, Auto };

struct SchemaRepositoryConfig {
    QString dataFolder;
    QString repositoryName;
    QString mainSchema;
};

struct StoreSettings {
    QString dataFolder;
    bool packOnExit = false;
};

struct TextDocSettings {
    bool disableServerSignCheck = false;
};

struct CommSettings {
    QString serviceUrl;
    bool useProxy = false;
    QString clientCertPath;
    QString proxyPassword;
    QString proxyUserName;
    int proxyPort = 8080;
    QString proxyHost;
};

struct SignerSettings {
    bool databaseStoreLocal = false;
    QString databaseStoreName;
    QString clientCertIssuer;
    QByteArray clientCertSerial;
    QString clientStoreName;
    bool clientStoreLocal = false;
};

struct ImportSettings {
    QString importFolder;
    QString readyFolder;
    bool errorToFaultFolder = true;
    bool copyImportedToReadyFolder = true;
    bool autoSearchInImportFolder = false;
};

struct ExportSettings {
    QString exportFolder;
    QString recordsStateFile;
    bool exportRecordsState = false;
};

} // namespace qv
