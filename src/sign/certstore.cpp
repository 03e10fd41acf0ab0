/*
 * Keeps certificates as files: a store is a folder named by the upper-cased store name under a
 * per-user or per-machine root, and each certificate is a DER ".cer" file named by its SHA-1
 * thumbprint, with an optional PEM ".key" file beside it. readStore loads a store's files into
 * StoredCertificate values, merging the machine's store into the current user's and dropping
 * repeats by thumbprint. The remaining functions read names, serial, dates and key from an X509
 * into TCertData or check a chain against the ROOT and CA stores. OpenSSL work is followed by
 * clearOpenSslError.
 */
#include "sign/certstore.h"

#include "common/errors.h"
#include "sign/gostengine.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include <algorithm>

namespace qv::sign {

namespace {

// storeNames lists these first, in this order, whether or not their folders exist.
const char* const kStandardStores[] = {"MY", "ROOT", "TRUST", "CA"};

QString envPath(const char* name) {
    return qEnvironmentVariable(name);
}

// Rejects names that would leave the location folder or break the path: empty, ".", "..", any
// slash or backslash, or a NUL character; "../MY" is refused.
bool validStoreName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

// Reads every "*.cer" file of one folder in name order, skipping files that cannot be opened or do
// not hold exactly one DER certificate. `seen` is shared across calls, so a certificate already
// taken from an earlier folder is not added again. A missing folder adds nothing.
void readStoreFolder(const QString& folder, StoreLocation location, const QString& storeName,
                     std::vector<StoredCertificate>& out, QSet<QString>& seen) {
    const QDir dir(folder);
    const QStringList files = dir.entryList({QStringLiteral("*.cer")}, QDir::Files, QDir::Name);
    for (const QString& name : files) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) continue;
        StoredCertificate c;
        c.der = f.readAll();
        c.cert = certificateFromDer(c.der);
        if (!c.cert) continue;
        c.thumbprint = thumbprint(c.der);
        // Duplicates are found by content: the same certificate in the user's and the machine's MY
        // keeps only the copy read first.
        if (seen.contains(c.thumbprint)) continue;
        seen.insert(c.thumbprint);
        c.file = f.fileName();
        c.location = location;
        // Upper-cased to match the folder name storeFolder builds.
        c.storeName = storeName.toUpper();
        out.push_back(std::move(c));
    }
    clearOpenSslError();
}

QString nameKey(int nid, NameForm form, const ASN1_OBJECT* obj) {
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, obj, 1);
    if (form == NameForm::Oid) return QString::fromLatin1(oid);
    switch (nid) {
    case NID_commonName:
        return QStringLiteral("CN");
    case NID_localityName:
        return QStringLiteral("L");
    case NID_organizationName:
        return QStringLiteral("O");
    case NID_organizationalUnitName:
        return QStringLiteral("OU");
    case NID_pkcs9_emailAddress:
        return QStringLiteral("E");
    case NID_countryName:
        return QStringLiteral("C");
    case NID_stateOrProvinceName:
        return QStringLiteral("S");
    case NID_streetAddress:
        return QStringLiteral("STREET");
    case NID_title:
        return QStringLiteral("T");
    case NID_givenName:
        return QStringLiteral("G");
    case NID_initials:
        return QStringLiteral("I");
    case NID_surname:
        return QStringLiteral("SN");
    case NID_domainComponent:
        return QStringLiteral("DC");
    case NID_serialNumber:
        return QStringLiteral("SERIALNUMBER");
    default:
        return QStringLiteral("OID.") + QString::fromLatin1(oid);
    }
}

// Quotes the value when it is empty, starts or ends with white space, or holds any special
// character, doubling inner quotes: a"b becomes "a""b" and "Acme, Inc" gains quotes for its comma.
QString quoted(const QString& value) {
    static const QString special = QStringLiteral(",+=\"\n<>#;");
    bool need = value.isEmpty() || value.front().isSpace() || value.back().isSpace();
    for (QChar c : value)
        if (special.contains(c)) need = true;
    if (!need) return value;
    QString v = value;
    v.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + v + QLatin1Char('"');
}

// A null or unconvertible time gives an invalid QDateTime; tm counts years from 1900 and months
// from 0, hence the corrections.
QDateTime fromAsn1Time(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    return QDateTime(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                     QTime(tm.tm_hour, tm.tm_min, tm.tm_sec), Qt::UTC);
}

// Passphrase callback that refuses, so an encrypted key fails to load rather than asking for a
// passphrase.
int noPassword(char*, int, int, void*) {
    return -1;
}

} // namespace

// A non-empty override variable wins; an empty one counts as unset. For the current user
// XDG_DATA_HOME falls back to ~/.local/share.
QString storeLocationFolder(StoreLocation location) {
    if (location == StoreLocation::CurrentUser) {
        if (QString v = envPath("QUORVEL_USER_CERTSTORES"); !v.isEmpty()) return v;
        QString data = envPath("XDG_DATA_HOME");
        if (data.isEmpty()) data = QDir::homePath() + QStringLiteral("/.local/share");
        return data + QStringLiteral("/quorvel/certstores");
    }
    if (QString v = envPath("QUORVEL_MACHINE_CERTSTORES"); !v.isEmpty()) return v;
    return QStringLiteral("/var/lib/quorvel/certstores");
}

// Throws before any path is built; because the folder takes the upper-cased name, "my" and "MY"
// open the same store.
QString storeFolder(StoreLocation location, const QString& storeName) {
    if (!validStoreName(storeName)) throw EQrtError(QStringLiteral("Can not open system store ") + storeName);
    return storeLocationFolder(location) + QLatin1Char('/') + storeName.toUpper();
}

// The standard names first, then any other subfolder of the location upper-cased in folder-name
// order; folders "foo" and "FOO" yield one "FOO", and a folder "my" adds nothing since MY is
// already listed.
QStringList storeNames(StoreLocation location) {
    QStringList names;
    for (const char* s : kStandardStores)
        names << QString::fromLatin1(s);
    const QDir dir(storeLocationFolder(location));
    QStringList others;
    for (const QString& sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        if (!names.contains(sub.toUpper())) others << sub.toUpper();
    others.removeDuplicates();
    return names + others;
}

// Case-insensitive; an unknown name gives an empty string.
QString localizedStoreName(const QString& systemName) {
    const QString n = systemName.toUpper();
    if (n == QLatin1String("MY")) return QStringLiteral("Личное");
    if (n == QLatin1String("ROOT")) return QStringLiteral("Доверенные корневые центры сертификации");
    if (n == QLatin1String("TRUST")) return QStringLiteral("Доверительные отношения в предприятии");
    if (n == QLatin1String("CA")) return QStringLiteral("Промежуточные центры сертификации");
    if (n == QLatin1String("ADDRESSBOOK")) return QStringLiteral("Другие пользователи");
    if (n == QLatin1String("TRUSTEDPEOPLE")) return QStringLiteral("Доверенные лица");
    if (n == QLatin1String("TRUSTEDPUBLISHER")) return QStringLiteral("Доверенные издатели");
    if (n == QLatin1String("DISALLOWED")) return QStringLiteral("Сертификаты, к которым нет доверия");
    return {};
}

// The key sits beside the ".cer" file under the thumbprint, where addCertificate writes it.
QString StoredCertificate::keyFile() const {
    return QFileInfo(file).absolutePath() + QLatin1Char('/') + thumbprint + QStringLiteral(".key");
}

bool StoredCertificate::hasKeyFile() const {
    return QFileInfo::exists(keyFile());
}

// Throws through storeFolder for an invalid name. For the current user the machine's folder is
// read second, so a certificate present in both keeps the user's file and location.
std::vector<StoredCertificate> readStore(StoreLocation location, const QString& storeName) {
    ensureGostEngine();
    std::vector<StoredCertificate> out;
    QSet<QString> seen;
    readStoreFolder(storeFolder(location, storeName), location, storeName, out, seen);
    if (location == StoreLocation::CurrentUser)
        readStoreFolder(storeFolder(StoreLocation::LocalMachine, storeName), StoreLocation::LocalMachine,
                        storeName, out, seen);
    // Sorting by thumbprint makes the order independent of which folder a certificate came from.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.thumbprint < b.thumbprint; });
    return out;
}

// The DER is checked before the folder is created. Files are named by thumbprint, so adding the
// same certificate again replaces its files; QSaveFile writes to a temporary file and renames on
// commit, so a failed write leaves the earlier file in place. An empty keyPem leaves any existing
// key untouched. Returns the thumbprint.
QString addCertificate(StoreLocation location, const QString& storeName, const QByteArray& der,
                       const QByteArray& keyPem) {
    if (!certificateFromDer(der)) throw EQrtError(QStringLiteral("Can not load certificate"));
    const QString folder = storeFolder(location, storeName);
    if (!QDir().mkpath(folder))
        throw EQrtError(QStringLiteral("Can not open store \"") + storeName + QLatin1Char('"'));
    const QString thumb = thumbprint(der);
    QSaveFile cer(folder + QLatin1Char('/') + thumb + QStringLiteral(".cer"));
    if (!cer.open(QIODevice::WriteOnly) || cer.write(der) != der.size() || !cer.commit())
        throw EQrtError(QStringLiteral("Adding is failed"));
    if (!keyPem.isEmpty()) {
        QSaveFile key(folder + QLatin1Char('/') + thumb + QStringLiteral(".key"));
        // The temporary file gets the owner-only mode before any key byte is written to it.
        if (!key.open(QIODevice::WriteOnly) ||
            !key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
            key.write(keyPem) != keyPem.size() || !key.commit())
            throw EQrtError(QStringLiteral("Adding is failed"));
    }
    return thumb;
}

// SHA-1 of the DER bytes as 40 upper-case hex digits; empty when the digest fails.
QString thumbprint(QByteArrayView der) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(der.data(), size_t(der.size()), md, &len, EVP_sha1(), nullptr) != 1) return {};
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md), int(len)).toHex().toUpper());
}

// d2i_X509 advances `p` past what it parsed; if bytes remain after the certificate it is dropped,
// so only input that is exactly one certificate is accepted. Empty input returns null without
// calling OpenSSL.
X509Ptr certificateFromDer(QByteArrayView der) {
    if (der.isEmpty()) return {};
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, long(der.size())));
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
    clearOpenSslError();
    return cert;
}

QByteArray serialBytes(const X509* cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    // The content octets of the DER integer, the sign byte included, as CryptoAPI keeps them.
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_INTEGER(serial, &der);
    QByteArray out;
    // A DER integer has at least tag, length and one content byte, so anything shorter yields an
    // empty serial.
    if (n > 2) {
        // Short form: serial 0x80 encodes as 02 02 00 80, der[1] is 2, header is 2, and the result
        // is 00 80 with the sign byte. Long form: der[1] of 0x81 gives a header of 3.
        const int header = der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7F);
        if (header < n) out = QByteArray(reinterpret_cast<const char*>(der) + header, n - header);
    }
    OPENSSL_free(der);
    return out;
}

// Entries come in encoded order; entries of the same multi-valued set are joined by " + ", others
// by "; " or ", ". A value that cannot be converted to UTF-8 is rendered empty.
QString renderName(const X509_NAME* name, NameForm form, bool semicolons, bool quoting) {
    QString out;
    const int count = X509_NAME_entry_count(name);
    int lastSet = -1;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        const QString value =
            len >= 0 ? QString::fromUtf8(reinterpret_cast<const char*>(utf8), len) : QString();
        OPENSSL_free(utf8);
        const int set = X509_NAME_ENTRY_set(e);
        if (i > 0)
            out += set == lastSet ? QStringLiteral(" + ")
                                  : (semicolons ? QStringLiteral("; ") : QStringLiteral(", "));
        lastSet = set;
        out += nameKey(OBJ_obj2nid(obj), form, obj) + QLatin1Char('=') + (quoting ? quoted(value) : value);
    }
    clearOpenSslError();
    return out;
}

// Exact text comparison, so the caller's issuer must match renderName's separators and quoting in
// one of the two forms.
bool issuerMatches(const X509* cert, const QString& issuer) {
    const X509_NAME* name = X509_get_issuer_name(cert);
    return renderName(name, NameForm::Oid) == issuer || renderName(name, NameForm::X500) == issuer;
}

QString displayName(const X509* cert) {
    const QString subject = renderName(X509_get_subject_name(cert), NameForm::Oid, true, false);
    for (QLatin1String label : {QLatin1String("2.5.4.3="), QLatin1String("2.5.4.10=")}) {
        const qsizetype at = subject.indexOf(label);
        if (at >= 0) return subject.mid(at + label.size()).section(QLatin1Char(';'), 0, 0);
    }
    return subject.section(QLatin1Char(';'), 0, 0);
}

QDateTime validFrom(const X509* cert) {
    return fromAsn1Time(X509_get0_notBefore(cert));
}
QDateTime validTo(const X509* cert) {
    return fromAsn1Time(X509_get0_notAfter(cert));
}

// The dotted OID of the key algorithm; empty when the key cannot be read.
QString publicKeyAlgorithmOid(const X509* cert) {
    ASN1_OBJECT* alg = nullptr;
    if (X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert)) != 1 || !alg)
        return {};
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, alg, 1);
    return QString::fromLatin1(oid);
}

// Only the content of the subjectPublicKey bit string, without the algorithm parameters.
QByteArray publicKeyBits(const X509* cert) {
    const unsigned char* data = nullptr;
    int len = 0;
    if (X509_PUBKEY_get0_param(nullptr, &data, &len, nullptr, X509_get_X509_PUBKEY(cert)) != 1) return {};
    return QByteArray(reinterpret_cast<const char*>(data), len);
}

// Throws with the file error text when the file cannot be opened, or with the OpenSSL error text
// when the PEM does not parse, an encrypted key included.
EvpPkeyPtr loadPrivateKeyFile(const QString& path) {
    ensureGostEngine();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw EQrtError(QStringLiteral("Не удалось открыть файл ключа: ") + f.errorString());
    const QByteArray pem = f.readAll();
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    // Clears earlier errors so the error taken after a failed read belongs to this read.
    clearOpenSslError();
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
    if (!key) throw EQrtError(takeOpenSslError());
    return key;
}

// Trust anchors come from ROOT and intermediates from CA, each including the machine's copies
// through readStore. Zero `purpose` leaves the context's purpose unset. The chain lists the
// subjects the context built, even when verification fails.
TrustResult verifyTrust(X509* cert, int purpose) {
    ensureGostEngine();
    TrustResult result;
    X509StorePtr trusted(X509_STORE_new());
    for (auto& root : readStore(StoreLocation::CurrentUser, QStringLiteral("ROOT")))
        X509_STORE_add_cert(trusted.get(), root.cert.get());
    struct StackFree {
        void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
    };
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    // Kept in a named variable because the stack holds the certificates without taking ownership;
    // the StoredCertificate values must outlive the verification, while X509_STORE_add_cert takes
    // its own reference for roots.
    auto cas = readStore(StoreLocation::CurrentUser, QStringLiteral("CA"));
    for (auto& ca : cas)
        sk_X509_push(untrusted.get(), ca.cert.get());
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), trusted.get(), cert, untrusted.get()) != 1) {
        result.reason = takeOpenSslError();
        return result;
    }
    if (purpose) X509_STORE_CTX_set_purpose(ctx.get(), purpose);
    const int ok = X509_verify_cert(ctx.get());
    result.trusted = ok == 1;
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get()))
        for (int i = 0; i < sk_X509_num(chain); ++i)
            result.chain << renderName(X509_get_subject_name(sk_X509_value(chain, i)), NameForm::X500);
    if (!result.trusted)
        result.reason = QString::fromUtf8(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
    clearOpenSslError();
    return result;
}

// Checks the TLS client purpose for a leaf certificate (ca argument 0).
bool allowsClientAuth(X509* cert) {
    const bool ok = X509_check_purpose(cert, X509_PURPOSE_SSL_CLIENT, 0) == 1;
    clearOpenSslError();
    return ok;
}

// withPublicKey false leaves both key fields empty; storeLocal is true only for a copy read from
// the machine's folder, and certPath joins store and display name with a backslash, as "MY\Test".
TCertData certData(const StoredCertificate& stored, NameForm form, bool withPublicKey) {
    TCertData d;
    X509* cert = stored.cert.get();
    d.displayName = displayName(cert);
    d.subject = renderName(X509_get_subject_name(cert), form);
    d.issuer = renderName(X509_get_issuer_name(cert), form);
    d.serialNumber = serialBytes(cert);
    d.validFrom = validFrom(cert);
    d.validTo = validTo(cert);
    d.storeName = stored.storeName;
    d.storeLocal = stored.location == StoreLocation::LocalMachine;
    d.certPath = stored.storeName + QLatin1Char('\\') + d.displayName;
    if (withPublicKey) {
        d.publicKey = publicKeyBits(cert);
        d.publicKeyAlgorithm = publicKeyAlgorithmOid(cert);
    }
    return d;
}

} // namespace qv::sign
