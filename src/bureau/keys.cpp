/*
 * Loads the bureau certificate and key, signs response blocks with them, and derives per-purpose
 * secrets from the key. It keeps a registry of client certificates and their rights, and it can
 * create a demo GOST PKI. Certificate files are tried as PEM first and then as DER. ClientRegistry
 * keeps its entries in memory under m_mutex; add() writes files into the folder and then rebuilds
 * everything through load(), so the folder decides what the registry holds. ensureDemoPki issues a
 * self-signed CA and then leaf certificates signed by it, each saved as a PEM certificate with a
 * PKCS#8 key.
 */
#include "bureau/keys.h"

#include "common/errors.h"
#include "sign/certstore.h"
#include "sign/gostengine.h"
#include "sign/gostsign.h"
#include "sign/signedtext.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qv::bureau {

using sign::BioPtr;
using sign::EvpPkeyPtr;
using sign::X509Ptr;

namespace {

[[noreturn]] void fail(const QString& what) {
    // Appends the pending OpenSSL error text and throws, so none of these helpers returns an error
    // code.
    throw EQrtError(what + QStringLiteral(": ") + sign::takeOpenSslError());
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw EQrtError(QStringLiteral("Не удалось прочитать файл ") + path);
    return f.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes, bool secret) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw EQrtError(QStringLiteral("Не удалось записать файл ") + path);
    }
    // Permissions are set right after the open, so the key file is owner-only before any bytes are
    // written to it.
    if (secret) f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (f.write(bytes) != bytes.size()) throw EQrtError(QStringLiteral("Не удалось записать файл ") + path);
}

QByteArray bioBytes(BIO* bio) {
    char* data = nullptr;
    // The pointer refers to the BIO's own memory; QByteArray copies it, so the result outlives the
    // BIO.
    const long n = BIO_get_mem_data(bio, &data);
    return QByteArray(data, n);
}

} // namespace

X509Ptr readCertificateFile(const QString& path) {
    const QByteArray bytes = readAll(path);
    // The error queue is cleared before and again after a failed PEM parse, so the DER attempt and
    // later error texts do not carry the PEM failure.
    sign::clearOpenSslError();
    BioPtr bio(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        sign::clearOpenSslError();
        cert = sign::certificateFromDer(bytes);
    }
    if (!cert) throw EQrtError(QStringLiteral("Файл не содержит сертификата: ") + path);
    return cert;
}

BureauKeys::BureauKeys(const QString& certFile, const QString& keyFile)
    : m_cert(readCertificateFile(certFile)), m_key(sign::loadPrivateKeyFile(keyFile)) {
    // A key that does not match the certificate stops construction with the OpenSSL reason
    // attached.
    if (X509_check_private_key(m_cert.get(), m_key.get()) != 1) {
        fail(QStringLiteral("Ключ БКИ не соответствует сертификату ") + certFile);
    }
    // Subject, issuer and serial are computed once because signBlock puts them into every
    // signature.
    m_subject = sign::renderName(X509_get_subject_name(m_cert.get()), sign::NameForm::X500);
    m_issuer = sign::renderName(X509_get_issuer_name(m_cert.get()), sign::NameForm::X500);
    m_serial = sign::serialBytes(m_cert.get());
}

EVP_PKEY* BureauKeys::publicKey() const {
    // The pointer belongs to the certificate and stays valid only while this object lives; the
    // caller must not free it.
    return X509_get0_pubkey(m_cert.get());
}

QByteArray BureauKeys::secret(QByteArrayView purpose) const {
    unsigned char* der = nullptr;
    const int size = i2d_PrivateKey(m_key.get(), &der);
    if (size <= 0) fail(QStringLiteral("Не удалось прочитать ключ БКИ"));
    // SHA-256 over purpose, a zero byte and the DER private key: the same key and purpose always
    // give the same 32 bytes, and different purposes give unrelated ones; the DER copy is wiped
    // before it is freed.
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(purpose);
    h.addData(QByteArrayView("\0", 1));
    h.addData(QByteArrayView(reinterpret_cast<const char*>(der), size));
    OPENSSL_clear_free(der, size_t(size));
    return h.result();
}

QByteArray BureauKeys::signBlock(const QByteArray& body, const QDateTime& when,
                                 const QString& signerId) const {
    const QByteArray extra = sign::composeSignatureLines(when, m_subject, m_issuer, m_serial);
    EVP_PKEY* key = m_key.get();
    // An empty signerId falls back to kBureauSignerId; the lambda captures the raw key pointer,
    // which is valid only while this object lives, and picks the digest that fits the key.
    return sign::writeSignedBlock(signerId.isEmpty() ? sign::kBureauSignerId : signerId, body, extra,
                                  [key](QByteArrayView signedText) {
                                      return sign::signCryptoApi(key, sign::digestForKey(key), signedText);
                                  });
}

ClientRegistry::ClientRegistry(QString folder, Rights defaultRights)
    : m_folder(std::move(folder)), m_default(defaultRights) {}

void ClientRegistry::load() {
    std::lock_guard lock(m_mutex);
    // Every load starts from empty; a missing folder gives an empty registry, and files are read
    // in name order.
    m_entries.clear();
    QDir dir(m_folder);
    if (!dir.exists()) return;
    for (const QFileInfo& fi :
         dir.entryInfoList({QStringLiteral("*.cer"), QStringLiteral("*.pem")}, QDir::Files, QDir::Name)) {
        Entry e;
        // An unreadable or non-certificate file throws out of load() and leaves the entries read
        // so far.
        e.cert = readCertificateFile(fi.filePath());
        unsigned char der[4096];
        unsigned char* p = der;
        const int n = i2d_X509(e.cert.get(), nullptr);
        // Certificates whose DER exceeds the 4096-byte stack buffer are skipped.
        if (n <= 0 || n > static_cast<int>(sizeof der)) continue;
        i2d_X509(e.cert.get(), &p);
        e.thumbprint = sign::thumbprint(QByteArrayView(der, n));
        e.rights = m_default;
        // Rights come from a sibling file with the same base name, for example ab12.cer with
        // ab12.rights; without one the registry default applies.
        const QString rightsFile = fi.path() + u'/' + fi.completeBaseName() + QStringLiteral(".rights");
        if (QFileInfo::exists(rightsFile)) {
            try {
                e.rights = parseRights(QString::fromUtf8(readAll(rightsFile)).trimmed());
            } catch (const std::invalid_argument& ex) {
                // Parse errors are rethrown as EQrtError prefixed with the rights file path.
                throw EQrtError(QStringLiteral("%1: %2").arg(rightsFile, QString::fromUtf8(ex.what())));
            }
        }
        m_entries.push_back(std::move(e));
    }
}

QString ClientRegistry::add(const QByteArray& certBytes, const std::optional<Rights>& rights) {
    BioPtr bio(BIO_new_mem_buf(certBytes.constData(), static_cast<int>(certBytes.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) cert = sign::certificateFromDer(certBytes);
    sign::clearOpenSslError();
    if (!cert) throw EQrtError(QStringLiteral("Данные не содержат сертификата"));
    const int n = i2d_X509(cert.get(), nullptr);
    QByteArray der(n, '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert.get(), &p);
    // Files are named by thumbprint, so adding the same certificate again overwrites its files
    // instead of duplicating it; without rights, an existing .rights file stays in place.
    const QString thumb = sign::thumbprint(der);
    QDir().mkpath(m_folder);
    writeFile(m_folder + u'/' + thumb + QStringLiteral(".cer"), der, false);
    if (rights)
        writeFile(m_folder + u'/' + thumb + QStringLiteral(".rights"), rightsText(*rights).toUtf8(), false);
    // load() takes m_mutex itself, so add() writes its files without holding the lock.
    load();
    return thumb;
}

Rights ClientRegistry::rightsOf(const QString& thumbprint) const {
    std::lock_guard lock(m_mutex);
    for (const auto& e : m_entries) {
        // Thumbprints compare case-insensitively; an unknown thumbprint gets a default-constructed
        // Rights, not the registry default.
        if (e.thumbprint.compare(thumbprint, Qt::CaseInsensitive) == 0) return e.rights;
    }
    return {};
}

X509Ptr ClientRegistry::findByIssuerSerial(const QString& issuer, const QByteArray& serial) const {
    std::lock_guard lock(m_mutex);
    for (const auto& e : m_entries) {
        // The serial must match byte for byte; the returned certificate carries its own reference,
        // which the caller owns.
        if (sign::serialBytes(e.cert.get()) == serial && sign::issuerMatches(e.cert.get(), issuer)) {
            return sign::upRef(e.cert.get());
        }
    }
    return {};
}

QList<QPair<QString, QString>> ClientRegistry::list() const {
    std::lock_guard lock(m_mutex);
    QList<QPair<QString, QString>> out;
    for (const auto& e : m_entries)
        out.append({e.thumbprint, sign::displayName(e.cert.get())});
    return out;
}

QString certificateThumbprint(X509* cert) {
    // A null certificate or a failed encoding gives an empty string.
    const int n = cert ? i2d_X509(cert, nullptr) : 0;
    if (n <= 0) return {};
    QByteArray der(n, '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);
    return sign::thumbprint(der);
}

QString certificateText(X509* cert) {
    if (!cert) return {};
    // Lines are CRLF-separated, the serial is hex with colons, and the validity dates are ISO.
    return QStringLiteral("Subject: %1\r\nIssuer: %2\r\nSerial Number: %3\r\nValid: %4 - %5")
        .arg(sign::renderName(X509_get_subject_name(cert), sign::NameForm::X500),
             sign::renderName(X509_get_issuer_name(cert), sign::NameForm::X500),
             sign::hexWithColons(sign::serialBytes(cert)), sign::validFrom(cert).toString(Qt::ISODate),
             sign::validTo(cert).toString(Qt::ISODate));
}

// ---- Demo PKI

PkiFiles PkiFiles::in(const QString& folder) {
    // All eight files share one folder under fixed names.
    auto f = [&](const char* name) { return folder + u'/' + QLatin1String(name); };
    return {f("ca.pem"),     f("ca.key"),     f("bureau.pem"), f("bureau.key"),
            f("server.pem"), f("server.key"), f("client.pem"), f("client.key")};
}

namespace {

EvpPkeyPtr newGostKey() {
    std::unique_ptr<EVP_PKEY_CTX, sign::OsslDeleter<EVP_PKEY_CTX_free>> ctx(
        EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr));
    EVP_PKEY* key = nullptr;
    // Requires the GOST engine loaded via ensureGostEngine, which both callers do first.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
        fail(QStringLiteral("Не удалось создать ключ ГОСТ Р 34.10-2012"));
    }
    return EvpPkeyPtr(key);
}

struct Name {
    const char* field;
    QString value;
};

X509Ptr issue(EVP_PKEY* key, const QList<Name>& subject, X509* issuerCert, EVP_PKEY* issuerKey, int days,
              const QList<QPair<int, const char*>>& extensions) {
    X509Ptr cert(X509_new());
    // Version value 2 means X.509 v3; the serial is 64 random bits with the top bit set, so it
    // always has the full length.
    X509_set_version(cert.get(), 2);
    std::unique_ptr<BIGNUM, sign::OsslDeleter<BN_free>> bn(BN_new());
    BN_rand(bn.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    // notBefore lies an hour in the past, so the certificate is already valid on a machine whose
    // clock is slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& n : subject) {
        const QByteArray v = n.value.toUtf8();
        X509_NAME_add_entry_by_txt(name, n.field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(v.constData()),
                                   static_cast<int>(v.size()), -1, 0);
    }
    // Without an issuer the certificate is self-signed: its issuer name is its own subject, and
    // the extension context refers to itself for the key identifiers.
    X509_set_issuer_name(cert.get(), issuerCert ? X509_get_subject_name(issuerCert) : name);
    X509_set_pubkey(cert.get(), key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuerCert ? issuerCert : cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) fail(QStringLiteral("Не удалось создать расширение сертификата"));
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    const EVP_MD* md = EVP_get_digestbyname("md_gost12_256");
    // Signed with the GOST 2012 256-bit digest looked up by name; a missing digest fails the same
    // way as a failed signature.
    if (!md || X509_sign(cert.get(), issuerKey, md) <= 0)
        fail(QStringLiteral("Не удалось подписать сертификат"));
    return cert;
}

void save(const QString& certPath, X509* cert, const QString& keyPath, EVP_PKEY* key) {
    BioPtr c(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(c.get(), cert);
    writeFile(certPath, bioBytes(c.get()), false);
    BioPtr k(BIO_new(BIO_s_mem()));
    // The key is written as unencrypted PKCS#8 PEM into an owner-only file.
    if (!PEM_write_bio_PKCS8PrivateKey(k.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
        fail(QStringLiteral("Не удалось записать ключ"));
    }
    writeFile(keyPath, bioBytes(k.get()), true);
}

} // namespace

// Lender certificates carry client authentication and signing usages and cannot act as a CA.
const QList<QPair<int, const char*>> kLenderExtensions = {
    {NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement"},
    {NID_ext_key_usage, "clientAuth,emailProtection"},
    {NID_basic_constraints, "CA:FALSE"},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid"}};

void issueLenderCertificate(const PkiFiles& pki, const QString& commonName, const QString& certFile,
                            const QString& keyFile) {
    sign::ensureGostEngine();
    const auto ca = readCertificateFile(pki.caCert);
    const auto caKey = sign::loadPrivateKeyFile(pki.caKey);
    const auto key = newGostKey();
    const auto c =
        issue(key.get(),
              {{"C", QStringLiteral("RU")}, {"O", QStringLiteral("ООО Демо Кредитор")}, {"CN", commonName}},
              ca.get(), caKey.get(), 730, kLenderExtensions);
    save(certFile, c.get(), keyFile, key.get());
}

PkiFiles ensureDemoPki(const QString& folder) {
    const PkiFiles files = PkiFiles::in(folder);
    // The CA key is not in the check; when any listed file is missing, the whole PKI is generated
    // again and every file is overwritten.
    bool complete = true;
    for (const QString* f : {&files.caCert, &files.bureauCert, &files.bureauKey, &files.serverCert,
                             &files.serverKey, &files.clientCert, &files.clientKey}) {
        complete = complete && QFileInfo::exists(*f);
    }
    if (complete) return files;
    sign::ensureGostEngine();
    QDir().mkpath(folder);
    // The folder is made owner-only because it holds private keys.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const auto caKey = newGostKey();
    const auto ca = issue(caKey.get(),
                          {{"C", QStringLiteral("RU")},
                           {"O", QStringLiteral("Quorvel Demo")},
                           {"CN", QStringLiteral("Quorvel Demo CA")}},
                          nullptr, caKey.get(), 3650,
                          {{NID_basic_constraints, "critical,CA:TRUE"},
                           {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                           {NID_subject_key_identifier, "hash"}});
    save(files.caCert, ca.get(), files.caKey, caKey.get());

    const QList<QPair<int, const char*>> common = {{NID_basic_constraints, "CA:FALSE"},
                                                   {NID_subject_key_identifier, "hash"},
                                                   {NID_authority_key_identifier, "keyid"}};
    auto leaf = [&](const QString& cert, const QString& keyFile, const QList<Name>& subject,
                    QList<QPair<int, const char*>> ext) {
        const auto key = newGostKey();
        // Each leaf gets its own usages plus the shared non-CA constraints and key identifiers.
        ext += common;
        const auto c = issue(key.get(), subject, ca.get(), caKey.get(), 730, ext);
        save(cert, c.get(), keyFile, key.get());
    };
    const QString bureauOrg = QStringLiteral("АО Демо БКИ");
    leaf(files.bureauCert, files.bureauKey,
         {{"C", QStringLiteral("RU")}, {"O", bureauOrg}, {"CN", QStringLiteral("Сервис БКИ")}},
         {{NID_key_usage, "critical,digitalSignature,nonRepudiation"},
          {NID_ext_key_usage, "emailProtection"}});
    leaf(files.serverCert, files.serverKey,
         {{"C", QStringLiteral("RU")}, {"O", bureauOrg}, {"CN", QStringLiteral("localhost")}},
         {{NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement"},
          {NID_ext_key_usage, "serverAuth"},
          {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}});
    // The demo client certificate goes through the same path as lender certificates, which reloads
    // the CA that was just saved.
    issueLenderCertificate(files, QStringLiteral("Иванов Иван Иванович"), files.clientCert, files.clientKey);
    return files;
}

} // namespace qv::bureau
