#pragma once
// The facade over the signature component (libqrtsigner.so, loaded at run time) and the listing of
// certificate stores for the settings dialog and the certificate card.
#include "common/errorkit.h"
#include "sign/certdata.h"
#include "sign/componentloader.h"
#include "sign/signedtext.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>

namespace qv {

namespace signer {
class IQRTCertificate;
class IQRTSignWriter;
class IQRTSignReader;
struct QrtSignerComponent;
} // namespace signer

class TSignerModule : public QuietErrors {
public:
    using ComponentInfo = sign::ComponentInfo;
    struct StoreEntry {
        QString caption;    // the localized name where there is one
        QString systemName; // the store's own name
        bool localMachine = false;
    };

    TSignerModule();
    ~TSignerModule();
    TSignerModule(const TSignerModule&) = delete;
    TSignerModule& operator=(const TSignerModule&) = delete;

    void Configure(bool bureauStoreLocal, const QString& bureauStoreName, const QString& clientIssuer,
                   const QByteArray& clientSerial, const QString& clientStoreName, bool clientStoreLocal);
    bool CreateObjects();
    bool OpenBureauCertificate(const QByteArray& serial, const QString& issuer);
    bool OpenClientCertificate(const QByteArray& serial, const QString& issuer);
    bool TestLoadClientCertificate();
    bool ProbePrivateKey();
    bool CheckPurposes();
    bool CheckTrust(bool& trusted);
    bool ReadDates(QDateTime& validFrom, QDateTime& validTo);
    // Replaces `data` by the component's digest text of it.
    bool DigestData(QByteArray& data);
    bool LoadDocument(const QByteArray& document);
    bool ClearDocument();
    bool FindBureauSignature(sign::QRTSignatureInfo& info);
    bool FindClientSignature(sign::QRTSignatureInfo& info);
    bool ShowCertificateDialog(bool storeLocal, const QString& storeName, const QByteArray& serial,
                               const QString& issuer);
    bool ListStores(bool localMachine, QList<StoreEntry>& list);
    bool ListCertificates(bool storeLocal, const QString& storeName, QList<TCertData>& list);
    bool FindCertificate(bool storeLocal, const QString& storeName, bool oidForm, const QByteArray& serial,
                         const QString& issuer, TCertData& data);
    void Release();

    // Loads the component library (once) and describes it; false when it is missing or unusable.
    bool LoadComponent(QString* error = nullptr);
    ComponentInfo Component() const { return m_info; }

    // The configured stores, for the certificate dialogs of the document analysis.
    bool bureauStoreLocal() const { return m_bureauStoreLocal; }
    QString bureauStoreName() const { return m_bureauStoreName; }
    bool clientStoreLocal() const { return m_clientStoreLocal; }
    QString clientStoreName() const { return m_clientStoreName; }

    // The detailed text of the last failed opening of a certificate (the operations themselves raise
    // their short messages); for debug output.
    QString LastOpenError() const { return m_lastOpenError; }

    // How many times a certificate was opened in the component (tests of the identity cache).
    int componentOpenCount() const { return m_openCount; }

private:
    struct Identity {
        bool valid = false;
        QByteArray serial;
        QString issuer;
    };
    template <typename T> struct Releaser { void operator()(T* p) const; };
    using CertPtr = std::unique_ptr<signer::IQRTCertificate, Releaser<signer::IQRTCertificate>>;
    using WriterPtr = std::unique_ptr<signer::IQRTSignWriter, Releaser<signer::IQRTSignWriter>>;
    using ReaderPtr = std::unique_ptr<signer::IQRTSignReader, Releaser<signer::IQRTSignReader>>;

    const signer::QrtSignerComponent& component();
    void openIn(CertPtr& object, Identity& cache, bool storeLocal, const QString& storeName,
                const QByteArray& serial, const QString& issuer);
    sign::QRTSignatureInfo describe(int index);
    bool findSignature(const QString& id, bool last, sign::QRTSignatureInfo& info);
    void releaseCertificate(CertPtr& object, Identity* cache);

    const signer::QrtSignerComponent* m_component = nullptr;
    ComponentInfo m_info;
    CertPtr m_clientCert;
    CertPtr m_bureauCert;
    WriterPtr m_writer;
    ReaderPtr m_reader;
    Identity m_clientIdentity;
    Identity m_bureauIdentity;
    bool m_bureauStoreLocal = false;
    QString m_bureauStoreName;
    QString m_clientIssuer;
    QByteArray m_clientSerial;
    QString m_clientStoreName;
    bool m_clientStoreLocal = false;
    int m_openCount = 0;
    QString m_lastOpenError;
};

} // namespace qv
