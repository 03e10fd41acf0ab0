#pragma once
// The bureau's own key (it signs text documents, tickets, reports and messages as "BKI Server"), the
// lender certificates registered with the bureau, and the demo PKI the service makes for itself.
#include "bureau/rights.h"
#include "sign/ossl.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <mutex>
#include <optional>
#include <vector>

namespace qv::bureau {

// Reads a certificate file, PEM or DER. Throws EQrtError.
sign::X509Ptr readCertificateFile(const QString& path);

class BureauKeys {
public:
    // Throws EQrtError when either file cannot be read or the key does not belong to the certificate.
    BureauKeys(const QString& certFile, const QString& keyFile);

    // A signature block around `body` ("BKI Server" unless told otherwise), its extra data the signature
    // lines of the certificate. Tests sign as the lender with the same class.
    QByteArray signBlock(const QByteArray& body, const QDateTime& when, const QString& signerId = {}) const;
    X509* certificate() const { return m_cert.get(); }
    EVP_PKEY* publicKey() const;
    // 32 bytes that only the holder of the private key can know, one set per purpose: a key for the
    // bureau's own seals that lives as long as its signing key, whatever happens to its database.
    QByteArray secret(QByteArrayView purpose) const;

private:
    sign::X509Ptr m_cert;
    sign::EvpPkeyPtr m_key;
    QString m_subject;
    QString m_issuer;
    QByteArray m_serial;
};

// Registered lender certificates: <folder>/<THUMBPRINT>.cer (DER or PEM), each with an optional
// <THUMBPRINT>.rights file (one line as parseRights reads it); without one the default rights apply.
class ClientRegistry {
public:
    ClientRegistry(QString folder, Rights defaultRights);

    // Reads the folder (a missing folder is an empty registry). Throws EQrtError for unreadable files.
    void load();
    // Copies a certificate into the folder, with its rights when given. Returns the thumbprint.
    QString add(const QByteArray& certBytes, const std::optional<Rights>& rights);

    struct Entry {
        QString thumbprint;
        sign::X509Ptr cert;
        Rights rights;
    };
    // Rights of a registered certificate; not registered gives the empty set (registered = false).
    Rights rightsOf(const QString& thumbprint) const;
    // The registered certificate with that issuer (either name form) and serial number, or null.
    sign::X509Ptr findByIssuerSerial(const QString& issuer, const QByteArray& serial) const;
    QList<QPair<QString, QString>> list() const; // thumbprint, display name

private:
    mutable std::mutex m_mutex;
    QString m_folder;
    Rights m_default;
    std::vector<Entry> m_entries;
};

// Files of the demo PKI in a folder.
struct PkiFiles {
    QString caCert, caKey, bureauCert, bureauKey, serverCert, serverKey, clientCert, clientKey;
    static PkiFiles in(const QString& folder);
};

// Makes a GOST CA, the bureau's signing certificate, a TLS server certificate for localhost and
// 127.0.0.1 and a lender certificate with client authentication, unless the folder has them already.
// Keys are PEM PKCS#8 with mode 0600. Needs the GOST engine. Throws EQrtError.
PkiFiles ensureDemoPki(const QString& folder);

// A further lender certificate (client authentication) issued by the demo CA of `pki`, with its key.
void issueLenderCertificate(const PkiFiles& pki, const QString& commonName, const QString& certFile,
                            const QString& keyFile);

// The SHA-1 thumbprint that names a caller and its registration; empty for no certificate.
QString certificateThumbprint(X509* cert);

// "Subject: ...\r\nIssuer: ...\r\nSerial Number: ...\r\nValid: ... - ..." of a certificate.
QString certificateText(X509* cert);

} // namespace qv::bureau
