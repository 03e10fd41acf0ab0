#pragma once
// Certificate stores as folders: a location holds one folder per store (upper-case system name);
// a certificate is <SHA-1 thumbprint>.cer (DER) and its private key, when there is one,
// <thumbprint>.key (PEM PKCS#8, mode 0600) beside it.
#include "sign/certdata.h"
#include "sign/ossl.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace qv::sign {

enum class StoreLocation { CurrentUser, LocalMachine };

inline StoreLocation locationOf(bool localMachine) {
    return localMachine ? StoreLocation::LocalMachine : StoreLocation::CurrentUser;
}

// $QUORVEL_USER_CERTSTORES (default $XDG_DATA_HOME/quorvel/certstores) or
// $QUORVEL_MACHINE_CERTSTORES (default /var/lib/quorvel/certstores).
QString storeLocationFolder(StoreLocation location);

// The folder of a store. A name that cannot be one folder name throws "Can not open system store <name>".
QString storeFolder(StoreLocation location, const QString& storeName);

// System names of the stores of a location: the standard ones first, then every other store folder.
QStringList storeNames(StoreLocation location);
// The name Windows shows for a standard store, or an empty text.
QString localizedStoreName(const QString& systemName);

struct StoredCertificate {
    X509Ptr cert;
    QByteArray der;
    QString thumbprint;
    QString file;
    StoreLocation location = StoreLocation::CurrentUser;
    QString storeName;
    QString keyFile() const; // <thumbprint>.key beside the certificate, whether or not it exists
    bool hasKeyFile() const;
};

// The certificates of a store, ordered by thumbprint. The current user's view of a store also holds
// the local machine's certificates of that store, as a Windows user store does. A missing store
// folder is an empty store. Files that are no certificates are passed over.
std::vector<StoredCertificate> readStore(StoreLocation location, const QString& storeName);

// Puts a DER certificate (and optionally its PEM private key, written with mode 0600) into a store,
// replacing an earlier copy. Returns the thumbprint. Throws EQrtError.
QString addCertificate(StoreLocation location, const QString& storeName, const QByteArray& der,
                       const QByteArray& keyPem = {});

QString thumbprint(QByteArrayView der);
// The certificate of exactly these bytes, or null.
X509Ptr certificateFromDer(QByteArrayView der);

// The serial number's bytes as the certificate encodes them, most significant first.
QByteArray serialBytes(const X509* cert);

// Name texts as CryptoAPI's CertNameToStr writes them: the OID form (2.5.4.3=...) or the X.500 form
// (CN=...), relative names in encoded order separated by ", " (or "; ").
enum class NameForm { Oid, X500 };
QString renderName(const X509_NAME* name, NameForm form, bool semicolons = false, bool quoting = true);
// True when `issuer` equals the certificate's issuer in either form.
bool issuerMatches(const X509* cert, const QString& issuer);
// The common name, else the organisation, else the subject up to its first ";".
QString displayName(const X509* cert);

QDateTime validFrom(const X509* cert);
QDateTime validTo(const X509* cert);
QString publicKeyAlgorithmOid(const X509* cert);
QByteArray publicKeyBits(const X509* cert);

// Reads a PEM private key without ever asking for a password. Throws EQrtError with OpenSSL's text.
EvpPkeyPtr loadPrivateKeyFile(const QString& path);

struct TrustResult {
    bool trusted = false;
    QString reason;
    QStringList chain; // subjects (X.500 form) from the certificate up to its root, when built
};
// Chain to a ROOT certificate (either location) through CA certificates (either location), within
// their validity; `purpose` is an X509_PURPOSE_* id, or 0 to check no purpose.
TrustResult verifyTrust(X509* cert, int purpose = 0);

// The certificate may be used for TLS client authentication (OpenSSL's extended-key-usage rules).
bool allowsClientAuth(X509* cert);

TCertData certData(const StoredCertificate& stored, NameForm form, bool withPublicKey);

} // namespace qv::sign
