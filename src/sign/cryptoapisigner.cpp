/*
 * TCryptoApiSigner owns a writer and a reader whose TCrApiCert objects are set from remembered
 * settings, looked up in a store by serial number and issuer, and then given a private key for
 * signing or a public key and digest for verification. Configure stores the settings and builds or
 * reconfigures the objects, Sign acquires the signing context on first use and writes a block, and
 * LoadDocument, the Open calls and the Verify calls work on the reader. A failure in Sign or
 * LoadDocument drops both objects, and ensureObjects rebuilds them from the saved settings on the
 * next call.
 */
#include "sign/cryptoapisigner.h"

#include "common/errors.h"
#include "sign/certstore.h"
#include "sign/gostengine.h"

namespace qv {

using namespace sign;

namespace {

const QString kNotFound = QStringLiteral("Not found");

QString inParens(const QString& text, const QString& error) {
    return text + QStringLiteral(" (") + error + QLatin1Char(')');
}

} // namespace

bool TCrApiCert::Lookup(const QByteArray& serial, const QString& wantedIssuer) {
    // The current user's view also holds the local machine's certificates; the first match in
    // thumbprint order wins.
    auto certs = readStore(StoreLocation::CurrentUser, storeName);
    for (auto& c : certs) {
        if (serialBytes(c.cert.get()) != serial || !issuerMatches(c.cert.get(), wantedIssuer)) continue;
        serialNumber = serial;
        issuer = renderName(X509_get_issuer_name(c.cert.get()), NameForm::X500);
        publicKeyAlgorithm = publicKeyAlgorithmOid(c.cert.get());
        // An OID missing from the key table gets its fallback entry, so the provider fields are
        // always filled.
        const KeyAlgorithm& alg = keyAlgorithmFor(publicKeyAlgorithm);
        providerName = QString::fromLatin1(alg.providerName);
        providerType = alg.providerType;
        hashAlgorithm = alg.hashAlgorithm;
        // The kNotFound marker is what AcquireSigningContext tests to refuse signing without a key
        // file.
        keyContainer = c.hasKeyFile() ? c.keyFile() : kNotFound;
        // Moving the X509 out of the temporary list keeps it alive after the list is destroyed.
        certificate = std::move(c.cert);
        return true;
    }
    return false;
}

void TCrApiCert::AcquireSigningContext() {
    // Releasing first means a failed acquisition leaves no key or digest from an earlier context.
    Release();
    const QString failure = QStringLiteral("Ошибка получения контекста генератора подписей");
    if (!certificate || keyContainer.isEmpty() || keyContainer == kNotFound)
        throw EQrtError(inParens(failure, QStringLiteral("no private key for the certificate")));
    try {
        key = loadPrivateKeyFile(keyContainer);
        if (X509_check_private_key(certificate.get(), key.get()) != 1) {
            // The queue is cleared so its text does not turn up in a later takeOpenSslError.
            clearOpenSslError();
            throw EQrtError(QStringLiteral("the private key does not belong to the certificate"));
        }
        digest = digestForKey(key.get());
    } catch (const EQrtError& e) {
        key.reset();
        // Inner errors get the general text in front, e.g. "<failure> (the private key does not
        // belong to the certificate)", and the key is dropped so no half-made context remains.
        throw EQrtError(inParens(failure, e.message()));
    }
    // Set only once key and digest are both in place; Sign tests it to reuse the context.
    contextAcquired = true;
}

void TCrApiCert::AcquireVerificationContext() {
    Release();
    if (!certificate) throw EQrtError(QStringLiteral("Ошибка при открытии сертификата клиента"));
    // The engine is loaded first because GOST key types come from it.
    ensureGostEngine();
    clearOpenSslError();
    EVP_PKEY* pub = X509_get_pubkey(certificate.get());
    if (!pub)
        throw EQrtError(QStringLiteral("Ошибка импорта открытой части ключа.") + QStringLiteral(" (") +
                        takeOpenSslError() + QLatin1Char(')'));
    // X509_get_pubkey returns a new reference, which key now owns.
    key.reset(pub);
    try {
        digest = digestForKey(key.get());
    } catch (const EQrtError& e) {
        key.reset();
        throw EQrtError(inParens(QStringLiteral("Ошибка импорта открытой части ключа."), e.message()));
    }
}

void TCrApiCert::Release() {
    key.reset();
    // The digest is not owned, so it is only cleared.
    digest = nullptr;
}

QByteArray TCrApiSignWriter::Write() {
    EVP_PKEY* k = certificate.key.get();
    const EVP_MD* md = certificate.digest;
    try {
        // Key and digest are taken as raw pointers, so the writer's certificate must keep its
        // context while the block is written.
        return writeSignedBlock(signerId, body, extraData, [k, md](QByteArrayView signedText) {
            return signCryptoApi(k, md, signedText);
        });
    } catch (const std::exception&) {
        // Every std::exception, EQrtError included, becomes this one message.
        throw EQrtError(QStringLiteral("Ошибка при создании подписанного документа."));
    }
}

TCryptoApiSigner::TCryptoApiSigner() = default;
TCryptoApiSigner::~TCryptoApiSigner() = default;

// Objects made anew after a release get the configured stores again, so one failed signature does
// not leave signing broken until the settings are confirmed again.
void TCryptoApiSigner::ensureObjects() {
    // Returns early only when both exist; rebuilding either reapplies the settings to both, which
    // also resets the surviving object's certificates.
    if (m_writer && m_reader) return;
    if (!m_writer) m_writer = std::make_unique<TCrApiSignWriter>();
    if (!m_reader) m_reader = std::make_unique<TCrApiSignReader>();
    applyConfiguration();
}

void TCryptoApiSigner::applyConfiguration() {
    const Settings& s = m_settings;
    m_reader->bureauCertificate.storeLocal = s.bureauStoreLocal;
    m_reader->bureauCertificate.storeName = s.bureauStoreName;
    // The reader's client certificate and the writer's certificate are set alike; the bureau
    // certificate gets only its store and is found later by OpenBureauCertificate.
    for (TCrApiCert* c : {&m_reader->clientCertificate, &m_writer->certificate}) {
        c->storeLocal = s.clientStoreLocal;
        c->storeName = s.clientStoreName;
        // Dropping context, certificate and key file first means a failed lookup leaves nothing of
        // an earlier configuration.
        c->Release();
        c->contextAcquired = false;
        c->certificate.reset();
        c->keyContainer.clear();
        // Serial and issuer stay set from the settings even when the lookup fails; a successful
        // Lookup replaces the issuer with the certificate's X.500 form.
        c->serialNumber = s.clientSerial;
        c->issuer = s.clientIssuer;
        try {
            c->Lookup(s.clientSerial, s.clientIssuer);
        } catch (const EQrtError&) {
            // A certificate missing here shows later, when the signing context cannot be acquired.
        }
    }
}

bool TCryptoApiSigner::Configure(bool bureauStoreLocal, const QString& bureauStoreName,
                                 const QString& clientIssuer, const QByteArray& clientSerial,
                                 const QString& clientStoreName, bool clientStoreLocal) {
    return quietly(false, [&] {
        m_settings = {bureauStoreLocal, bureauStoreName, clientIssuer,
                      clientSerial,     clientStoreName, clientStoreLocal};
        // Existing objects are reconfigured in place; otherwise ensureObjects creates the missing
        // ones and configures them.
        if (m_writer && m_reader)
            applyConfiguration();
        else
            ensureObjects();
        return true;
    });
}

bool TCryptoApiSigner::Sign(QByteArray& document, const QByteArray& extraData) {
    try {
        ensureObjects();
        TCrApiSignWriter& w = *m_writer;
        w.signerId = sign::kClientSignerId;
        w.body = document;
        w.extraData = extraData;
        // Acquired once, then reused by later calls until Release or a new configuration.
        if (!w.certificate.contextAcquired) w.certificate.AcquireSigningContext();
        document = w.Write();
        return true;
    } catch (const std::exception&) {
        Release();
        // Both objects are already dropped here, so a quiet false still leaves the next call a
        // fresh start.
        if (!quietErrors()) throw;
        return false;
    }
}

bool TCryptoApiSigner::LoadDocument(const QByteArray& document) {
    try {
        ensureObjects();
        m_reader->document = document;
        return true;
    } catch (const std::exception&) {
        Release();
        if (!quietErrors()) throw;
        return false;
    }
}

bool TCryptoApiSigner::openCertificate(TCrApiCert& cert, const QByteArray& serial, const QString& issuer) {
    return quietly(false, [&] {
        // The key may be missing although the identity is the same (a lookup by Configure only);
        // then the certificate is opened again.
        if (cert.serialNumber == serial && cert.issuer == issuer && cert.key && cert.certificate) return true;
        // Clearing the identity on a miss makes BureauIssuer return empty after a failed bureau
        // open.
        if (!cert.Lookup(serial, issuer)) {
            cert.Release();
            cert.certificate.reset();
            cert.serialNumber.clear();
            cert.issuer.clear();
            throw EQrtError(QStringLiteral("Ошибка при открытии сертификата клиента"));
        }
        cert.AcquireVerificationContext();
        return true;
    });
}

bool TCryptoApiSigner::OpenClientCertificate(const QByteArray& serial, const QString& issuer) {
    ensureObjects();
    return openCertificate(m_reader->clientCertificate, serial, issuer);
}

bool TCryptoApiSigner::OpenBureauCertificate(const QByteArray& serial, const QString& issuer) {
    ensureObjects();
    return openCertificate(m_reader->bureauCertificate, serial, issuer);
}

TCryptoApiSigner::VerifyOutcome TCryptoApiSigner::verify(const sign::QRTSignatureInfo& info,
                                                         TCrApiCert& cert) {
    VerifyOutcome out;
    try {
        const QByteArray& doc = m_reader->document;
        const TextRange st = info.signedText;
        // The signed text must be non-empty and lie inside the document, e.g. begin 10 and end
        // 5000 on a 4000-byte document fail here instead of slicing out of range.
        if (st.begin < 0 || st.end > doc.size() || st.empty())
            throw EQrtError(QStringLiteral(
                "Ошибка разбора документа. Возможно документ не содержит подписанной информации."));
        if (!cert.key || !cert.digest)
            throw EQrtError(QStringLiteral("Ошибка при открытии сертификата клиента"));
        const TextRange sv = info.signatureValue;
        QByteArray signature;
        // A bad signature range is no error by itself: it leaves the signature empty, which is
        // reported as a missing signature.
        if (sv.begin >= 0 && sv.end <= doc.size() && !sv.empty())
            signature = decodeSignatureValue(QByteArrayView(doc).sliced(sv.begin, sv.length()));
        if (signature.isEmpty())
            throw EQrtError(QStringLiteral(
                "Ошибка разбора документа. Возможно документ не содержит электронной подписи."));
        QString error;
        const int rc = verifyCryptoApi(cert.key.get(), cert.digest,
                                       QByteArrayView(doc).sliced(st.begin, st.length()), signature, &error);
        // verifyCryptoApi gives 1 for valid, 0 for a wrong signature and a negative value for a
        // failed check; done is true for all three, while the catch below marks checks that could
        // not run.
        out.done = true;
        out.valid = rc == 1;
        if (rc == 0)
            out.reason = QStringLiteral("Подпись неверна!");
        else if (rc < 0)
            out.reason = QStringLiteral("Ошибка при проверке подписи: ") + error;
    } catch (const EQrtError& e) {
        out.done = false;
        out.valid = false;
        out.reason = e.message();
    }
    return out;
}

TCryptoApiSigner::VerifyOutcome TCryptoApiSigner::VerifyClient(const sign::QRTSignatureInfo& info) {
    ensureObjects();
    return verify(info, m_reader->clientCertificate);
}

TCryptoApiSigner::VerifyOutcome TCryptoApiSigner::VerifyBureau(const sign::QRTSignatureInfo& info) {
    ensureObjects();
    return verify(info, m_reader->bureauCertificate);
}

QString TCryptoApiSigner::BureauIssuer() const {
    // Empty before any object exists or after Release.
    return m_reader ? m_reader->bureauCertificate.issuer : QString();
}

void TCryptoApiSigner::Release() {
    // The settings are kept, so ensureObjects can rebuild both objects later.
    m_writer.reset();
    m_reader.reset();
}

} // namespace qv
