#pragma once
// The program's own signer: writes the lender's signature blocks and verifies blocks against
// certificates of the certificate stores, with the keys and digests of the GOST engine.
#include "common/errorkit.h"
#include "sign/gostsign.h"
#include "sign/ossl.h"
#include "sign/signedtext.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace qv {

// One certificate found by serial number and issuer, with its key once a context is acquired.
class TCrApiCert {
public:
    bool storeLocal = false; // kept from the settings; the lookup uses the current user's view
    QString storeName;
    QByteArray serialNumber; // most significant byte first
    QString issuer;          // after a lookup: the X.500 form of the certificate's issuer
    QString publicKeyAlgorithm;
    QString keyContainer; // the key file, or "Not found"
    QString providerName;
    int providerType = 0;
    unsigned hashAlgorithm = 0;
    sign::X509Ptr certificate;
    sign::EvpPkeyPtr key; // the private key (signing) or the public key (verification)
    const EVP_MD* digest = nullptr;
    bool contextAcquired = false;

    // Finds the certificate; false when it is not in the store. Throws when the store cannot be opened.
    bool Lookup(const QByteArray& serial, const QString& wantedIssuer);
    void AcquireSigningContext();
    void AcquireVerificationContext();
    void Release();
};

class TCrApiSignWriter {
public:
    TCrApiCert certificate;
    QString signerId;
    QByteArray body;
    QByteArray extraData;
    // Composes, signs and returns the whole block.
    QByteArray Write();
};

class TCrApiSignReader {
public:
    TCrApiCert clientCertificate;
    TCrApiCert bureauCertificate;
    QByteArray document;
};

class TCryptoApiSigner : public QuietErrors {
public:
    struct VerifyOutcome {
        bool done = false; // false: the check itself failed (reason says why)
        bool valid = false;
        QString reason;
    };

    TCryptoApiSigner();
    ~TCryptoApiSigner();
    TCryptoApiSigner(const TCryptoApiSigner&) = delete;
    TCryptoApiSigner& operator=(const TCryptoApiSigner&) = delete;

    bool Configure(bool bureauStoreLocal, const QString& bureauStoreName, const QString& clientIssuer,
                   const QByteArray& clientSerial, const QString& clientStoreName, bool clientStoreLocal);
    // Wraps `document` in a "BKI Client" block with `extraData`.
    bool Sign(QByteArray& document, const QByteArray& extraData);
    bool LoadDocument(const QByteArray& document);
    bool OpenClientCertificate(const QByteArray& serial, const QString& issuer);
    bool OpenBureauCertificate(const QByteArray& serial, const QString& issuer);
    VerifyOutcome VerifyClient(const sign::QRTSignatureInfo& info);
    VerifyOutcome VerifyBureau(const sign::QRTSignatureInfo& info);
    QString BureauIssuer() const;
    void Release();

    // For tests and the readiness display: the writer's certificate, or null before Configure.
    const TCrApiCert* signingCertificate() const { return m_writer ? &m_writer->certificate : nullptr; }

private:
    bool openCertificate(TCrApiCert& cert, const QByteArray& serial, const QString& issuer);
    VerifyOutcome verify(const sign::QRTSignatureInfo& info, TCrApiCert& cert);
    void ensureObjects();
    void applyConfiguration();

    struct Settings {
        bool bureauStoreLocal = false;
        QString bureauStoreName;
        QString clientIssuer;
        QByteArray clientSerial;
        QString clientStoreName;
        bool clientStoreLocal = false;
    } m_settings;

    std::unique_ptr<TCrApiSignWriter> m_writer;
    std::unique_ptr<TCrApiSignReader> m_reader;
};

} // namespace qv
