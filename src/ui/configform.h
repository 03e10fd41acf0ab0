#pragma once
// TConfigForm: the modal settings dialog. It shows and edits SettingsDialogValues; reading and writing the
// file is the settings exchange's (config/settingsexchange.h), opening it is ConfigAction's.
#include "config/settingsexchange.h"

#include <QDialog>

#include <functional>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QToolButton;

namespace qv {

class TConfigForm : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 820;
    static constexpr int kHeight = 480;
    enum Page {
        OperatorPage,
        CertificatesPage,
        NetworkPage,
        DatabasePage,
        ImportPage,
        ExportPage,
        CommonPage
    };

    // One store of the store list: its system name (what the file keeps) and what the list shows.
    struct StoreItem {
        QString systemName;
        QString caption;
        bool localMachine = false;
    };

    explicit TConfigForm(QWidget* parent = nullptr);

    // The program folder the standard places are shown in.
    void setProgramFolder(const QString& folder);
    // Lists the certificates of a store when the operator picks another one; failures leave the lists.
    void
    setCertificateLister(std::function<QList<CertificateChoice>(const QString& store, bool local)> lister);
    // The schema list and the name of the main schema, ticked when shown.
    void setSchemas(const QStringList& names, const QString& mainSchemaName);

    // Reset, then every control from the values; the store and certificate they name are selected.
    void Fill(const SettingsDialogValues& values, const QList<StoreItem>& stores);
    // What the controls hold now; keys the dialog does not show come through from the last Fill.
    SettingsDialogValues values() const;
    void ShowPage(int position);
    int currentPage() const;

    // Selects the store by its system name (any letter case) and lists its certificates.
    bool SelectStoreByName(const QString& systemName);
    // Selects the certificate with these serial number bytes ("0A:1B", any letter case) and issuer.
    bool SelectCertBySerialAndIssuer(const QString& serial, const QString& issuer);

    // Runs the modal loop; tests replace it to drive the open dialog by its object names.
    std::function<int(TConfigForm&)> execHook;
    int run();
    // Native choosers, replaced by tests: a folder (caption, start) and a file (title, filter, proposed);
    // an empty answer is a cancel.
    std::function<QString(const QString& caption, const QString& start)> chooseFolder;
    std::function<QString(const QString& title, const QString& filter, const QString& proposed)> chooseFile;
    // The system's view of a certificate (store, local flag, the certificate); failures are ignored.
    std::function<void(const QString& store, bool local, const CertificateChoice&)> showCertificate;

    // The refusal of the last confirmation (empty when none).
    QString refusal() const;

public Q_SLOTS:
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A folder or file with a standard place inside the program folder.
    struct PathChoice {
        QRadioButton* standard = nullptr;
        QRadioButton* choose = nullptr;
        QLineEdit* edit = nullptr;
        QToolButton* browse = nullptr;
        QString builtIn; // relative to the program folder
        QString chooserCaption;
        bool file = false;
        int page = 0;
    };

    QWidget* buildOperatorPage();
    QWidget* buildCertificatesPage();
    QWidget* buildNetworkPage();
    QWidget* buildDatabasePage();
    QWidget* buildImportPage();
    QWidget* buildExportPage();
    QWidget* buildCommonPage();
    QWidget* pathRow(PathChoice& c, const QString& name, const QString& standardCaption);
    void wirePath(PathChoice& c);
    void setPath(PathChoice& c, const QString& value);
    QString pathValue(const PathChoice& c) const;
    void browse(PathChoice& c);
    QString standardPlace(const PathChoice& c) const;
    void applyRules();
    void storeChosen(int index);
    void certificateChosen(int index);
    bool refuse(int page, QWidget* field, const QString& message);
    bool validate();

    QString m_programFolder;
    SettingsDialogValues m_values;
    QList<StoreItem> m_stores;
    std::function<QList<CertificateChoice>(const QString&, bool)> m_lister;
    QList<CertificateChoice> m_certificates;
    bool m_filling = false;

    QListWidget* m_pageList = nullptr;
    QStackedWidget* m_pages = nullptr;
    QLabel* m_refusal = nullptr;
    // Operator
    QLineEdit* m_operatorName = nullptr;
    QLineEdit* m_operatorPhone = nullptr;
    QLineEdit* m_organizationName = nullptr;
    QPlainTextEdit* m_organizationFeedback = nullptr;
    QLineEdit* m_operatorGuid = nullptr;
    // Certificates
    QComboBox* m_store = nullptr;
    QComboBox* m_bureauStore = nullptr;
    QComboBox* m_certificate = nullptr;
    QToolButton* m_viewCertificate = nullptr;
    QPlainTextEdit* m_certificateDetails = nullptr;
    // Network
    QLineEdit* m_serviceUrl = nullptr;
    QCheckBox* m_useProxy = nullptr;
    QLineEdit* m_proxyHost = nullptr;
    QLineEdit* m_proxyPort = nullptr;
    QLineEdit* m_proxyUser = nullptr;
    QLineEdit* m_proxyPassword = nullptr;
    QCheckBox* m_askPassword = nullptr;
    QSpinBox* m_interval = nullptr;
    // Database
    PathChoice m_dataFolder;
    QListWidget* m_schemaList = nullptr;
    QString m_mainSchemaName;
    QCheckBox* m_clearOldSlots = nullptr;
    QCheckBox* m_packOnExit = nullptr;
    // Import
    PathChoice m_importFolder;
    QCheckBox* m_autoSearch = nullptr;
    PathChoice m_readyFolder;
    QCheckBox* m_copyToReady = nullptr;
    QCheckBox* m_errorToFault = nullptr;
    // Export
    QCheckBox* m_exportState = nullptr;
    PathChoice m_stateFile;
    // Common
    QCheckBox* m_debugMode = nullptr;
    QCheckBox* m_checkModules = nullptr;
    QRadioButton* m_messagesFull = nullptr;
    QRadioButton* m_messagesImportant = nullptr;
    QRadioButton* m_messagesAuto = nullptr;
};

} // namespace qv
