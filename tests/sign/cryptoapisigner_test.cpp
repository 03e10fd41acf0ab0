// The program's own signer against the test PKI in the folder stores.
#include "sign/cryptoapisigner.h"

#include "common/cp1251.h"
#include "common/errors.h"
#include "sign/certstore.h"
#include "testpki.h"

#include <gtest/gtest.h>

#include <QFile>

#include <openssl/pem.h>
#include <openssl/rsa.h>

using namespace qv;
using namespace qv::sign;

namespace {

// The identity the tests use to name a certificate: its serial as bytes and its issuer rendered in
// both the OID form and the X.500 form.
struct CertIdentity {
    QByteArray serial;
    QString issuerOid;
    QString issuerX500;
};

CertIdentity identityOf(const X509* cert) {
    return {serialBytes(cert), renderName(X509_get_issuer_name(cert), NameForm::Oid),
            renderName(X509_get_issuer_name(cert), NameForm::X500)};
}

class CryptoApiSignerTest : public ::testing::Test {
protected:
    // Each test starts with errors set to throw and the client certificate configured for signing,
    // selected by serial and OID-form issuer.
    void SetUp() override {
        client = identityOf(test::pki().cert(QStringLiteral("client")).get());
        bureau = identityOf(test::pki().cert(QStringLiteral("bureau")).get());
        signer.setQuietErrors(false);
        signer.Configure(false, QStringLiteral("TRUST"), client.issuerOid, client.serial,
                         QStringLiteral("My"), false);
    }

    // Signs and verifies with the client certificate; returns the outcome of the check.
    TCryptoApiSigner::VerifyOutcome verifyFirst(const QByteArray& doc) {
        const auto blocks = readSignatureBlocks(doc);
        EXPECT_FALSE(blocks.isEmpty());
        // Returning an empty outcome after the failed expectation keeps blocks[0] from being read
        // on an empty list.
        if (blocks.isEmpty()) return {};
        // VerifyClient checks the block against the document loaded here, so loading must come
        // first.
        signer.LoadDocument(doc);
        EXPECT_TRUE(signer.OpenClientCertificate(client.serial, client.issuerX500));
        return signer.VerifyClient(blocks[0]);
    }

    CertIdentity client;
    CertIdentity bureau;
    TCryptoApiSigner signer;
};

} // namespace

TEST_F(CryptoApiSignerTest, SignsAndVerifiesAClientBlock) {
    QByteArray doc = "Текст документа\r\n";
    // The text is converted to CP1251 first, so the body is signed as single-byte text; body keeps
    // a copy because Sign rewrites doc in place.
    doc = cp1251::encode(QString::fromUtf8(doc));
    const QByteArray body = doc;
    ASSERT_TRUE(signer.Sign(doc, "Certificate Issuer: x"));
    // Signing wraps the text in place, and the result begins with the client's begin-signed-text
    // line.
    ASSERT_TRUE(doc.startsWith("--------------------- {{ BEGIN SIGNED TEXT   : BKI Client"));
    const auto blocks = readSignatureBlocks(doc);
    ASSERT_EQ(blocks.size(), 1);
    // The signed range must start at the original bytes unchanged, so wrapping leaves the body
    // intact.
    EXPECT_EQ(doc.mid(blocks[0].signedText.begin, body.size()), body);
    // A GOST 2012-256 signature: 64 bytes.
    EXPECT_EQ(decodeSignatureValue(doc.mid(blocks[0].signatureValue.begin, blocks[0].signatureValue.length()))
                  .size(),
              64);
    // done says whether the check could be carried out and valid gives its verdict; reason
    // explains an invalid result.
    const auto outcome = verifyFirst(doc);
    EXPECT_TRUE(outcome.done);
    EXPECT_TRUE(outcome.valid) << outcome.reason.toStdString();
}

TEST_F(CryptoApiSignerTest, WhatIsSignedAndWhatIsNot) {
    QByteArray doc = "abc";
    ASSERT_TRUE(signer.Sign(doc, "x"));
    const auto b = readSignatureBlocks(doc).value(0);
    struct Case {
        const char* name;
        int position;
        bool stillValid;
    };
    // Each case changes one byte inside one part of the block. The body, the extra data, the
    // extra-data marker lines and the separator byte before them are covered by the signature.
    // Changes to the signed-text and signature marker lines leave it valid. The offset 5 puts the
    // change inside a line rather than on its first byte.
    const Case cases[] = {
        {"body", b.signedText.begin, false},
        {"extra data", b.extraData.begin, false},
        {"begin-extra-data line", b.beginExtraLine.begin + 5, false},
        {"end-extra-data line", b.endExtraLine.begin + 5, false},
        {"separator", b.beginExtraLine.begin - 1, false},
        {"begin-signed-text line", b.beginSignedLine.begin + 5, true},
        {"end-signed-text line", b.endSignedLine.begin + 5, true},
        {"begin-signature line", b.beginSignatureLine.begin + 5, true},
        {"end-signature line", b.endSignatureLine.begin + 5, true},
    };
    // The block as described before the change: what the verification hashes is fixed by the ranges.
    for (const Case& c : cases) {
        QByteArray changed = doc;
        // changed is a fresh copy on each pass, so only one byte differs from the signed document
        // at a time.
        changed[c.position] = 'Q';
        signer.LoadDocument(changed);
        ASSERT_TRUE(signer.OpenClientCertificate(client.serial, client.issuerX500));
        // b still holds the ranges read from the unchanged document, so every case checks the same
        // ranges.
        const auto outcome = signer.VerifyClient(b);
        EXPECT_TRUE(outcome.done) << c.name;
        EXPECT_EQ(outcome.valid, c.stillValid) << c.name;
        if (!c.stillValid) {
            EXPECT_EQ(outcome.reason, QStringLiteral("Подпись неверна!")) << c.name;
        }
    }
}

TEST_F(CryptoApiSignerTest, FindsTheCertificateByEitherIssuerForm) {
    // Either issuer form finds the certificate, and the lookup fills issuer in X.500 form
    // whichever form was given; the lower-case store name "my" still finds the client's store.
    for (const QString& issuer : {client.issuerOid, client.issuerX500}) {
        TCrApiCert cert;
        cert.storeName = QStringLiteral("my");
        ASSERT_TRUE(cert.Lookup(client.serial, issuer)) << issuer.toStdString();
        EXPECT_EQ(cert.issuer, client.issuerX500);
        // After the lookup the certificate carries its key algorithm OID, the provider type and
        // hash identifier chosen for that key, and the path of the key file found beside it.
        EXPECT_EQ(cert.publicKeyAlgorithm, QStringLiteral("1.2.643.7.1.1.1.1"));
        EXPECT_EQ(cert.providerType, 80);
        EXPECT_EQ(cert.hashAlgorithm, 0x8021u);
        EXPECT_TRUE(cert.keyContainer.endsWith(QStringLiteral(".key")));
    }
    TCrApiCert cert;
    cert.storeName = QStringLiteral("MY");
    // A lower-cased issuer name does not match the stored certificate.
    EXPECT_FALSE(cert.Lookup(client.serial, client.issuerX500.toLower()));
    QByteArray reversed = client.serial;
    // Serial bytes are compared in order, so the reversed serial names no certificate.
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_FALSE(cert.Lookup(reversed, client.issuerX500));
    // The bureau certificate has no key beside it.
    TCrApiCert bureauCert;
    bureauCert.storeName = QStringLiteral("TRUST");
    ASSERT_TRUE(bureauCert.Lookup(bureau.serial, bureau.issuerOid));
    // The lookup still succeeds without a key; keyContainer then holds the text "Not found"
    // instead of a path.
    EXPECT_EQ(bureauCert.keyContainer, QStringLiteral("Not found"));
}

TEST_F(CryptoApiSignerTest, SigningTwiceLoadsTheKeyOnce) {
    QByteArray a = "one";
    QByteArray b = "two";
    ASSERT_TRUE(signer.Sign(a, "x"));
    // After the first signature the key is held by the signing certificate; the same pointer after
    // the second Sign shows that it was not loaded again.
    const EVP_PKEY* key = signer.signingCertificate()->key.get();
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(signer.Sign(b, "x"));
    EXPECT_EQ(signer.signingCertificate()->key.get(), key);
    // Configure forces a new acquisition.
    signer.Configure(false, QStringLiteral("TRUST"), client.issuerOid, client.serial, QStringLiteral("My"),
                     false);
    // Configure clears contextAcquired, so the next signature acquires the key afresh.
    EXPECT_FALSE(signer.signingCertificate()->contextAcquired);
}

TEST_F(CryptoApiSignerTest, SigningWithoutAPrivateKeyFails) {
    // The bureau certificate has no key file beside it, so acquiring a signing context fails and
    // Sign throws.
    signer.Configure(false, QStringLiteral("TRUST"), bureau.issuerOid, bureau.serial, QStringLiteral("TRUST"),
                     false);
    QByteArray doc = "abc";
    try {
        signer.Sign(doc, "x");
        FAIL() << "no exception";
    } catch (const EQrtError& e) {
        EXPECT_TRUE(
            e.message().startsWith(QStringLiteral("Ошибка получения контекста генератора подписей (")))
            << e.what();
    }
    // A failed signature leaves the document as it was.
    EXPECT_EQ(doc, QByteArray("abc"));
    // With quiet errors the same failure comes back as false instead of an exception.
    signer.setQuietErrors(true);
    EXPECT_FALSE(signer.Sign(doc, "x"));
    // A failed signature does not break signing once the right certificate is configured.
    signer.Configure(false, QStringLiteral("TRUST"), client.issuerOid, client.serial, QStringLiteral("My"),
                     false);
    // Reconfiguring with the client certificate is enough for signing to succeed again.
    EXPECT_TRUE(signer.Sign(doc, "x"));
}

TEST_F(CryptoApiSignerTest, VerificationFailuresAreResults) {
    QByteArray doc = "abc";
    ASSERT_TRUE(signer.Sign(doc, "x"));
    QRTSignatureInfo info = readSignatureBlocks(doc).value(0);
    signer.LoadDocument(doc);
    // The OID-form issuer opens the certificate here, where the other tests use the X.500 form.
    ASSERT_TRUE(signer.OpenClientCertificate(client.serial, client.issuerOid));

    QRTSignatureInfo emptySigned = info;
    // An empty signed range (begin and end both 10) is reported with done false and a parse
    // message, not with an exception.
    emptySigned.signedText = {10, 10};
    auto outcome = signer.VerifyClient(emptySigned);
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(
        outcome.reason,
        QStringLiteral("Ошибка разбора документа. Возможно документ не содержит подписанной информации."));

    QRTSignatureInfo noSignature = info;
    // An empty signature range gives done false, with a different message.
    noSignature.signatureValue = {info.signatureValue.begin, info.signatureValue.begin};
    outcome = signer.VerifyClient(noSignature);
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.reason,
              QStringLiteral("Ошибка разбора документа. Возможно документ не содержит электронной подписи."));

    // A truncated signature value is an invalid signature, not an exception.
    QRTSignatureInfo shortSignature = info;
    // A signature cut to its first 20 characters is still checked, so done is true and the result
    // is invalid.
    shortSignature.signatureValue.end = shortSignature.signatureValue.begin + 20;
    outcome = signer.VerifyClient(shortSignature);
    EXPECT_TRUE(outcome.done);
    EXPECT_FALSE(outcome.valid);

    // The bureau's certificate does not verify the client's signature.
    ASSERT_TRUE(signer.OpenBureauCertificate(bureau.serial, bureau.issuerOid));
    // The bureau issuer is reported in X.500 form even though the certificate was opened with the
    // OID form.
    EXPECT_EQ(signer.BureauIssuer(), bureau.issuerX500);
    // The check of the client's block with the bureau's key is carried out and fails as a wrong
    // signature.
    outcome = signer.VerifyBureau(info);
    EXPECT_TRUE(outcome.done);
    EXPECT_FALSE(outcome.valid);
    EXPECT_EQ(outcome.reason, QStringLiteral("Подпись неверна!"));
}

TEST_F(CryptoApiSignerTest, UnknownCertificateRaisesTheClientMessage) {
    try {
        // An unknown serial throws, and the message speaks of the client certificate even though
        // the bureau certificate was being opened.
        signer.OpenBureauCertificate(QByteArray::fromHex("0102"), bureau.issuerOid);
        FAIL() << "no exception";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Ошибка при открытии сертификата клиента"));
    }
    signer.setQuietErrors(true);
    // With quiet errors the same failure is a false return.
    EXPECT_FALSE(signer.OpenClientCertificate(QByteArray::fromHex("0102"), client.issuerOid));
}

// Each GOST key algorithm signs with its own digest and verifies; the provider table follows the key.
TEST(CryptoApiSignerAlgorithms, EachGostKeyAlgorithm) {
    struct Case {
        const char* algorithm;
        const char* oid;
        int providerType;
        unsigned hash;
        int signatureBytes;
    };
    // Each row gives a key algorithm and the values the signer must report for it: the OID,
    // provider type and hash identifier, plus the signature length, which is 128 bytes for the
    // 512-bit key and 64 for the other two.
    const Case cases[] = {
        {"gost2012_256", "1.2.643.7.1.1.1.1", 80, 0x8021, 64},
        {"gost2012_512", "1.2.643.7.1.1.1.2", 81, 0x8022, 128},
        {"gost2001", "1.2.643.2.2.19", 75, 0x801E, 64},
    };
    for (const Case& c : cases) {
        const auto& files = test::pkiFor(QString::fromLatin1(c.algorithm));
        QFile key(files.file(QStringLiteral("client.key")));
        ASSERT_TRUE(key.open(QIODevice::ReadOnly));
        // Each algorithm's certificate goes into a store of its own, named after the algorithm.
        const QString store = QStringLiteral("ALG") + QString::fromLatin1(c.algorithm).toUpper();
        // The certificate and its PEM key are added to the current user's store before Configure
        // looks for them.
        addCertificate(StoreLocation::CurrentUser, store, files.der(QStringLiteral("client")), key.readAll());
        const CertIdentity id = identityOf(files.cert(QStringLiteral("client")).get());

        TCryptoApiSigner signer;
        signer.setQuietErrors(false);
        // The same store name is passed in both store positions of Configure.
        signer.Configure(false, store, id.issuerOid, id.serial, store, false);
        EXPECT_EQ(signer.signingCertificate()->publicKeyAlgorithm, QString::fromLatin1(c.oid)) << c.algorithm;
        EXPECT_EQ(signer.signingCertificate()->providerType, c.providerType) << c.algorithm;
        EXPECT_EQ(signer.signingCertificate()->hashAlgorithm, c.hash) << c.algorithm;
        QByteArray doc = "text";
        ASSERT_TRUE(signer.Sign(doc, "x")) << c.algorithm;
        const auto info = readSignatureBlocks(doc).value(0);
        EXPECT_EQ(
            decodeSignatureValue(doc.mid(info.signatureValue.begin, info.signatureValue.length())).size(),
            c.signatureBytes)
            << c.algorithm;
        signer.LoadDocument(doc);
        ASSERT_TRUE(signer.OpenClientCertificate(id.serial, id.issuerX500)) << c.algorithm;
        const auto outcome = signer.VerifyClient(info);
        EXPECT_TRUE(outcome.done && outcome.valid) << c.algorithm << " " << outcome.reason.toStdString();

        // The digest is the one of the key: a signature over the Streebog/GOST 94 hash of the text.
        const EVP_MD* md = digestByName(keyAlgorithmFor(QString::fromLatin1(c.oid)).digestName);
        const QByteArray signedText = doc.mid(info.signedText.begin, info.signedText.length());
        const QByteArray sig =
            decodeSignatureValue(doc.mid(info.signatureValue.begin, info.signatureValue.length()));
        // verifyCryptoApi is given the value exactly as decoded from the document.
        EXPECT_EQ(verifyCryptoApi(files.key(QStringLiteral("client")).get(), md, signedText, sig), 1)
            << c.algorithm;
    }
}

// The bytes on the wire are the reverse of what the engine produced.
TEST(CryptoApiOrderOnTheWire, EngineVerifiesTheReversedValue) {
    auto key = test::pki().key(QStringLiteral("bureau"));
    const EVP_MD* md = digestForKey(key.get());
    const QByteArray data = "data";
    const QByteArray wire = signCryptoApi(key.get(), md, data);
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()), 1);
    // toCryptoApiOrder applied to the wire value gives the engine's order, which EVP_DigestVerify
    // accepts directly.
    const QByteArray engine = toCryptoApiOrder(wire);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(engine.constData()),
                               size_t(engine.size()),
                               reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size())),
              1);
    // verifyCryptoApi takes wire order: it accepts the wire value and rejects the engine-order
    // one, so it reverses the value itself.
    EXPECT_EQ(verifyCryptoApi(key.get(), md, data, wire), 1);
    EXPECT_EQ(verifyCryptoApi(key.get(), md, data, engine), 0);
}

// A certificate outside the GOST algorithms follows the RSA/SHA-1 entry of the provider table.
TEST(CryptoApiSignerAlgorithms, RsaKeysSignWithSha1) {
    // A self-signed RSA certificate is built in memory: a 2048-bit key, serial 77, valid for one
    // hour from now, with CN "rsa" as both subject and issuer.
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    ASSERT_TRUE(key);
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 77);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("rsa"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    // The certificate itself is signed with SHA-256; only the document signature is expected to
    // use SHA-1.
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert.get(), &der);
    const QByteArray derBytes(reinterpret_cast<const char*>(der), n);
    OPENSSL_free(der);
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The key is written as unencrypted PEM into a memory BIO, and its bytes are stored with the
    // DER certificate.
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* pem = nullptr;
    const long pemLen = BIO_get_mem_data(bio.get(), &pem);
    addCertificate(StoreLocation::CurrentUser, QStringLiteral("RSA"), derBytes, QByteArray(pem, int(pemLen)));

    const CertIdentity id = identityOf(cert.get());
    TCryptoApiSigner signer;
    signer.setQuietErrors(false);
    signer.Configure(false, QStringLiteral("RSA"), id.issuerOid, id.serial, QStringLiteral("RSA"), false);
    // A non-GOST key must map to the RSA provider entry of the table.
    EXPECT_EQ(signer.signingCertificate()->providerName, QStringLiteral("PROV_RSA_FULL"));
    EXPECT_EQ(signer.signingCertificate()->providerType, 1);
    EXPECT_EQ(signer.signingCertificate()->hashAlgorithm, 0x8004u);
    QByteArray doc = "text";
    ASSERT_TRUE(signer.Sign(doc, "x"));
    const auto info = readSignatureBlocks(doc).value(0);
    const QByteArray sig =
        decodeSignatureValue(doc.mid(info.signatureValue.begin, info.signatureValue.length()));
    // A 2048-bit RSA key gives a 256-byte signature: 2048 / 8 = 256.
    EXPECT_EQ(sig.size(), 256);
    // Checking the signature with SHA-1 outside the signer confirms the digest taken from the RSA
    // entry.
    EXPECT_EQ(
        verifyCryptoApi(key.get(), EVP_sha1(), doc.mid(info.signedText.begin, info.signedText.length()), sig),
        1);
}
