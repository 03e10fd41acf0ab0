// The facade over the run-time loaded signature component, and the store listings.
#include "sign/signermodule.h"

#include "common/cp1251.h"
#include "common/errors.h"
#include "sign/certstore.h"
#include "sign/gostsign.h"
#include "testpki.h"

#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <QFile>

#include <filesystem>

using namespace qv;
using namespace qv::sign;

namespace {

// Names a test certificate by the values the module is given: its serial bytes and its issuer,
// rendered once with OID attribute names and once with X.500 short names.
struct Identity {
    QByteArray serial;
    QString issuerOid;
    QString issuerX500;
};

// Both issuer texts come from the same X509 name and differ only in rendering; tests below show
// the module treats them as different keys.
Identity identityOf(const QString& name) {
    auto cert = test::pki().cert(name);
    return {serialBytes(cert.get()), renderName(X509_get_issuer_name(cert.get()), NameForm::Oid),
            renderName(X509_get_issuer_name(cert.get()), NameForm::X500)};
}

// Each test starts with a module configured for the client certificate and with quiet errors off,
// so failures arrive as EQrtError exceptions; tests that want false returns switch quiet errors on
// themselves.
class SignerModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        client = identityOf(QStringLiteral("client"));
        bureau = identityOf(QStringLiteral("bureau"));
        module.setQuietErrors(false);
        // The first flag shows in LastOpenError as Local Store: 0 when false and -1 when true, as
        // OpenFailures checks.
        module.Configure(false, QStringLiteral("TRUST"), client.issuerOid, client.serial,
                         QStringLiteral("My"), false);
    }
    Identity client;
    Identity bureau;
    // The object under test; the fixture gives each test a fresh one.
    TSignerModule module;
};

// The fixed signature of 64 S bytes is never verified; these blocks only feed the document search.
QByteArray fakeBlock(const QString& id, const QByteArray& body) {
    return writeSignedBlock(id, body, "e", [](QByteArrayView) { return QByteArray(64, 'S'); });
}

// A self-signed certificate with the given subject, made with the engine's GOST key of the bureau.
QByteArray selfSigned(const QList<std::pair<const char*, QString>>& subject) {
    // Reuses the bureau's key pair, so the certificate is signed by the key it carries.
    auto key = test::pki().key(QStringLiteral("bureau"));
    X509Ptr cert(X509_new());
    // Version value 2 stands for an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234);
    // Valid from now for one hour, enough for tests that load it at once.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : subject) {
        const QByteArray utf8 = value.toUtf8();
        // Location -1 appends, so entries keep the order given and the rendered names below follow
        // it; values are passed as UTF-8.
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(utf8.constData()), -1, -1, 0);
    }
    // Issuer equal to subject makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    // digestForKey picks the hash that suits the GOST key.
    X509_sign(cert.get(), key.get(), digestForKey(key.get()));
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the DER buffer itself and returns its length; the bytes
    // are copied out and the buffer freed with OPENSSL_free.
    const int n = i2d_X509(cert.get(), &der);
    QByteArray out(reinterpret_cast<const char*>(der), n);
    OPENSSL_free(der);
    return out;
}

} // namespace

// Loads the signer library and reads its description; CreateObjects then runs on the loaded
// component.
TEST_F(SignerModuleTest, TheComponentDescribesItself) {
    ASSERT_TRUE(module.LoadComponent());
    const auto info = module.Component();
    EXPECT_TRUE(info.file.endsWith(QStringLiteral("/libqrtsigner.so")));
    EXPECT_EQ(info.name, QStringLiteral("QRT Signer"));
    EXPECT_EQ(info.version, QStringLiteral("1.0.4.0"));
    EXPECT_FALSE(info.description.isEmpty());
    EXPECT_FALSE(info.provider.isEmpty());
    EXPECT_TRUE(module.CreateObjects());
}

TEST_F(SignerModuleTest, AMissingComponentIsReportedAsNotLoaded) {
    // The variable is saved and put back at the end so the changed search path stays within this
    // test.
    const QByteArray saved = qgetenv("QUORVEL_COMPONENTS");
    // Pointing the component search at a missing directory makes loading fail, and the error names
    // the library file.
    qputenv("QUORVEL_COMPONENTS", "/nonexistent");
    TSignerModule missing;
    QString error;
    EXPECT_FALSE(missing.LoadComponent(&error));
    EXPECT_TRUE(error.contains(QStringLiteral("libqrtsigner.so")));
    // With quiet errors, calls that need the component return false instead of throwing.
    missing.setQuietErrors(true);
    EXPECT_FALSE(missing.CreateObjects());
    EXPECT_FALSE(missing.LoadDocument("x"));
    qputenv("QUORVEL_COMPONENTS", saved);
}

// The configured client certificate passes every check; its dates read through the module must
// equal those OpenSSL reads from the same certificate, which spans over 700 days.
TEST_F(SignerModuleTest, ClientCertificateTests) {
    ASSERT_TRUE(module.TestLoadClientCertificate());
    EXPECT_TRUE(module.CheckPurposes());
    EXPECT_TRUE(module.ProbePrivateKey());
    bool trusted = false;
    EXPECT_TRUE(module.CheckTrust(trusted));
    EXPECT_TRUE(trusted);
    QDateTime from;
    QDateTime to;
    ASSERT_TRUE(module.ReadDates(from, to));
    const auto cert = test::pki().cert(QStringLiteral("client"));
    EXPECT_EQ(from, validFrom(cert.get()));
    EXPECT_EQ(to, validTo(cert.get()));
    EXPECT_GT(from.daysTo(to), 700);
}

TEST_F(SignerModuleTest, TestsOnAnUnsuitableCertificateFail) {
    // The bureau certificate: no client-authentication usage and no private key here.
    module.Configure(false, QStringLiteral("TRUST"), bureau.issuerOid, bureau.serial, QStringLiteral("TRUST"),
                     false);
    // Loading works and trust holds, but the purpose and private-key checks fail; with quiet
    // errors they return false.
    ASSERT_TRUE(module.TestLoadClientCertificate());
    module.setQuietErrors(true);
    EXPECT_FALSE(module.CheckPurposes());
    EXPECT_FALSE(module.ProbePrivateKey());
    bool trusted = false;
    EXPECT_TRUE(module.CheckTrust(trusted));
    EXPECT_TRUE(trusted);
}

// SetUp only configures and opens nothing, so each check throws with a message naming the object
// it needed.
TEST_F(SignerModuleTest, TestsWithoutAnOpenCertificateNameTheMissingObject) {
    struct Case {
        std::function<bool()> call;
        const char16_t* message;
    };
    bool trusted;
    QDateTime a, b;
    const Case cases[] = {
        {[&] { return module.ProbePrivateKey(); },
         u"Сертификат клиента не загружен для пробного запроса секретного ключа"},
        {[&] { return module.CheckPurposes(); },
         u"Сертификат клиента не загружен для проверки назначений сертификата"},
        {[&] { return module.CheckTrust(trusted); }, u"Сертификат не загружен для проверки на доверие"},
        {[&] { return module.ReadDates(a, b); }, u"Сертификат не загружен для чтения даты"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            // Getting here means the call returned normally, which counts as a failure.
            ADD_FAILURE() << "no exception";
        } catch (const EQrtError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf16(c.message));
        }
    }
}

// The module reuses the opened client certificate when the serial and the issuer text match as
// given: repeating the OID form makes no new open, while the X.500 form of the same issuer does.
TEST_F(SignerModuleTest, OpeningTheSameCertificateAgainDoesNotCallTheComponent) {
    ASSERT_TRUE(module.OpenClientCertificate(client.serial, client.issuerOid));
    ASSERT_TRUE(module.OpenClientCertificate(client.serial, client.issuerOid));
    EXPECT_EQ(module.componentOpenCount(), 1);
    ASSERT_TRUE(module.OpenClientCertificate(client.serial, client.issuerX500));
    EXPECT_EQ(module.componentOpenCount(), 2);
    // Configure forgets the cache.
    module.Configure(false, QStringLiteral("TRUST"), client.issuerOid, client.serial, QStringLiteral("My"),
                     false);
    // After Configure the same X.500 request opens again; a bureau certificate is opened
    // separately and counts too.
    ASSERT_TRUE(module.OpenClientCertificate(client.serial, client.issuerX500));
    EXPECT_EQ(module.componentOpenCount(), 3);
    ASSERT_TRUE(module.OpenBureauCertificate(bureau.serial, bureau.issuerX500));
    EXPECT_EQ(module.componentOpenCount(), 4);
}

// Showing a certificate needs a widget application; here the component reports result 8 and the
// module turns it into an error message.
TEST_F(SignerModuleTest, TheCertificateDialogNeedsAWidgetApplication) {
    // These tests run with a QGuiApplication only: the component refuses instead of crashing.
    try {
        module.ShowCertificateDialog(false, QStringLiteral("MY"), client.serial, client.issuerOid);
        FAIL() << "no exception";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Ошибка при показе сертификата (QRTSignerResultEnum: 8)"));
    }
    // A serial that is not in the store fails at loading, before any dialog, with a different
    // message.
    try {
        module.ShowCertificateDialog(false, QStringLiteral("MY"), QByteArray::fromHex("01"),
                                     client.issuerOid);
        FAIL() << "no exception";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Ошибка загрузки сертификата для отображения диалога"));
    }
    // The dialog used an object of its own: the client certificate cache is untouched.
    ASSERT_TRUE(module.OpenClientCertificate(client.serial, client.issuerOid));
    // The count is taken after the client certificate is open; across the quiet dialog call and
    // the repeated open it rises by exactly one.
    const int opened = module.componentOpenCount();
    module.setQuietErrors(true);
    // With quiet errors on, the dialog failure gives false rather than an exception.
    EXPECT_FALSE(module.ShowCertificateDialog(false, QStringLiteral("MY"), client.serial, client.issuerX500));
    ASSERT_TRUE(module.OpenClientCertificate(client.serial, client.issuerOid));
    EXPECT_EQ(module.componentOpenCount(), opened + 1);
}

// Opening an unknown bureau serial throws; opening the configured client certificate does not.
TEST_F(SignerModuleTest, OpenFailures) {
    try {
        module.OpenBureauCertificate(QByteArray::fromHex("01"), bureau.issuerOid);
        FAIL() << "no exception";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Ошибка при открытии сертификата БКИ"));
    }
    try {
        module.TestLoadClientCertificate();
    } catch (const EQrtError&) {
        FAIL() << "the configured certificate is there";
    }
    // A serial missing from the store, with the first flag true: the test load throws, and
    // LastOpenError keeps the details, with the serial in colon hex and component result code 2.
    module.Configure(true, QStringLiteral("TRUST"), client.issuerOid, QByteArray::fromHex("0A0B"),
                     QStringLiteral("MY"), true);
    try {
        module.TestLoadClientCertificate();
        FAIL() << "no exception";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Не удалось выполнить пробную загрузку сертификата"));
    }
    EXPECT_EQ(module.LastOpenError(),
              QStringLiteral("Ошибка при открытии сертификата, Local Store: -1, SN: 0A:0B, Issuer: ") +
                  client.issuerOid + QStringLiteral(" (QRTSignerResultEnum: 2)"));
    // Quiet errors on and the first flag false, which LastOpenError shows as Local Store: 0.
    module.setQuietErrors(true);
    module.Configure(false, QStringLiteral("TRUST"), client.issuerOid, QByteArray::fromHex("0A0B"),
                     QStringLiteral("MY"), false);
    EXPECT_FALSE(module.TestLoadClientCertificate());
    EXPECT_TRUE(module.LastOpenError().startsWith(
        QStringLiteral("Ошибка при открытии сертификата, Local Store: 0, SN: 0A:0B")));
}

// The outer block is a client one with its identifier in upper case; inside come a bureau block in
// lower case, a client block and a second bureau block.
TEST_F(SignerModuleTest, FindsTheLastBureauAndTheFirstClientSignature) {
    // Outer client block around: a bureau block, then a client block, then a second bureau block.
    const QByteArray body = fakeBlock(QStringLiteral("bki server"), "first") +
                            fakeBlock(kClientSignerId, "inner client") + fakeBlock(kBureauSignerId, "second");
    const QByteArray doc = fakeBlock(QStringLiteral("BKI CLIENT"), body);
    ASSERT_TRUE(module.LoadDocument(doc));
    QRTSignatureInfo info;
    // Of the two bureau blocks the later one, with body second, is returned.
    ASSERT_TRUE(module.FindBureauSignature(info));
    EXPECT_EQ(doc.mid(info.signedText.begin, 6), QByteArray("second"));
    // The first client block in reader order is the outer one at offset 0, reported with its
    // identifier as written.
    ASSERT_TRUE(module.FindClientSignature(info));
    EXPECT_EQ(info.signerId, QStringLiteral("BKI CLIENT"));
    EXPECT_EQ(info.beginSignedLine.begin, 0);
    EXPECT_TRUE(info.hasExtraData);

    // A document without markers still loads; only the searches fail, each with its own message.
    ASSERT_TRUE(module.LoadDocument("no signatures"));
    try {
        module.FindBureauSignature(info);
        FAIL() << "no exception";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Подпись с идентификатором БКИ не найдена"));
    }
    try {
        module.FindClientSignature(info);
        FAIL() << "no exception";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Подпись с идентификатором клиента не найдена"));
    }
    // After Release the document is gone, so the search reports that nothing is loaded rather than
    // a missing signature.
    module.Release();
    try {
        module.FindClientSignature(info);
        FAIL() << "no exception";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Текстовый документ для анализа информации о подписи не загружен"));
    }
}

// DigestData replaces its argument with the GOST R 34.11-94 hash in upper-case hex; a copy is
// hashed with OpenSSL's md_gost94 to compare.
TEST_F(SignerModuleTest, DigestDataGivesTheGost94HashText) {
    QByteArray data = "attachment bytes";
    const QByteArray input = data;
    ASSERT_TRUE(module.DigestData(data));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(input.constData(), size_t(input.size()), md, &n, digestByName("md_gost94"), nullptr),
              1);
    EXPECT_EQ(data, QByteArray(reinterpret_cast<const char*>(md), int(n)).toHex().toUpper());
    // The hash is 32 bytes, so its hex text is 64 characters.
    EXPECT_EQ(data.size(), 64);
}

// The store list starts with the user's personal store MY, captioned Личное.
TEST_F(SignerModuleTest, ListsStoresAndCertificates) {
    QList<TSignerModule::StoreEntry> stores;
    ASSERT_TRUE(module.ListStores(false, stores));
    ASSERT_GE(stores.size(), 4);
    EXPECT_EQ(stores[0].systemName, QStringLiteral("MY"));
    EXPECT_EQ(stores[0].caption, QStringLiteral("Личное"));
    EXPECT_FALSE(stores[0].localMachine);

    // The listing keeps the store name as the caller spelled it and gives names in OID form with
    // no public key; FindCertificate below gives X.500 names and the key.
    QList<TCertData> certs;
    ASSERT_TRUE(module.ListCertificates(false, QStringLiteral("My"), certs));
    ASSERT_EQ(certs.size(), 1);
    EXPECT_EQ(certs[0].displayName, QStringLiteral("Иванов Иван Иванович"));
    EXPECT_EQ(certs[0].subject,
              QStringLiteral("2.5.4.6=RU, 2.5.4.10=ООО Демо Кредитор, 2.5.4.3=Иванов Иван Иванович"));
    EXPECT_EQ(certs[0].issuer, client.issuerOid);
    EXPECT_EQ(certs[0].serialNumber, client.serial);
    EXPECT_EQ(certs[0].storeName, QStringLiteral("My"));
    EXPECT_TRUE(certs[0].publicKey.isEmpty());

    TCertData found;
    ASSERT_TRUE(
        module.FindCertificate(false, QStringLiteral("MY"), false, client.serial, client.issuerOid, found));
    EXPECT_EQ(found.subject, QStringLiteral("C=RU, O=ООО Демо Кредитор, CN=Иванов Иван Иванович"));
    EXPECT_EQ(found.issuer, QStringLiteral("C=RU, O=Quorvel Demo, CN=Quorvel Demo CA"));
    EXPECT_EQ(found.publicKeyAlgorithm, QStringLiteral("1.2.643.7.1.1.1.1"));
    EXPECT_FALSE(found.publicKey.isEmpty());
    // Only the OID form of the issuer is compared.
    module.setQuietErrors(true);
    // The same certificate asked for with its issuer in X.500 form is not found.
    EXPECT_FALSE(
        module.FindCertificate(false, QStringLiteral("MY"), false, client.serial, client.issuerX500, found));
    module.setQuietErrors(false);
    // An unknown serial throws the not-found message while quiet errors are off.
    try {
        module.FindCertificate(false, QStringLiteral("MY"), true, QByteArray::fromHex("99"), client.issuerOid,
                               found);
        FAIL() << "no exception";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Не удалось найти сертификат в хранилище сертификатов"));
    }
    try {
        // A store name with a path part is refused as a system store that cannot be opened.
        module.ListCertificates(false, QStringLiteral("../MY"), certs);
        FAIL() << "no exception";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Can not open system store"));
    }
}

TEST(CertificateNames, DisplayNameAndQuoting) {
    struct Case {
        QList<std::pair<const char*, QString>> subject;
        const char16_t* display;
        const char16_t* x500;
    };
    const Case cases[] = {
        {{{"C", QStringLiteral("RU")}, {"O", QStringLiteral("Банк")}, {"CN", QStringLiteral("Петров")}},
         u"Петров",
         u"C=RU, O=Банк, CN=Петров"},
        {{{"C", QStringLiteral("RU")}, {"O", QStringLiteral("Банк, АО")}},
         u"Банк, АО",
         u"C=RU, O=\"Банк, АО\""},
        {{{"C", QStringLiteral("RU")}, {"L", QStringLiteral("Москва")}}, u"2.5.4.6=RU", u"C=RU, L=Москва"},
        {{{"CN", QStringLiteral("say \"hi\"")}, {"1.2.643.3.131.1.1", QStringLiteral("007700000000")}},
         u"say \"hi\"",
         u"CN=\"say \"\"hi\"\"\", OID.1.2.643.3.131.1.1=007700000000"},
    };
    for (const Case& c : cases) {
        const QByteArray der = selfSigned(c.subject);
        auto cert = certificateFromDer(der);
        // The DER has to parse back before its names can be read.
        ASSERT_TRUE(cert);
        EXPECT_EQ(displayName(cert.get()), QString::fromUtf16(c.display));
        EXPECT_EQ(renderName(X509_get_subject_name(cert.get()), NameForm::X500), QString::fromUtf16(c.x500));
    }
}

// Store names ignore case: Test1, TEST1 and test1 are one store, kept in a TEST1 directory with
// one file per certificate named after its thumbprint.
TEST(CertificateStores, AddReplacesAndKeysAreOwnerOnly) {
    const QByteArray der = selfSigned({{"CN", QStringLiteral("store test")}});
    const QString thumb =
        addCertificate(StoreLocation::CurrentUser, QStringLiteral("Test1"), der, "-----KEY-----");
    // Adding the same certificate again returns the same thumbprint and leaves a single entry.
    EXPECT_EQ(addCertificate(StoreLocation::CurrentUser, QStringLiteral("TEST1"), der), thumb);
    const auto certs = readStore(StoreLocation::CurrentUser, QStringLiteral("test1"));
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0].thumbprint, thumb);
    // The thumbprint is 40 upper-case hex digits, that is 20 bytes.
    EXPECT_EQ(thumb.size(), 40);
    EXPECT_EQ(thumb, thumb.toUpper());
    EXPECT_TRUE(certs[0].file.endsWith(QStringLiteral("/TEST1/") + thumb + QStringLiteral(".cer")));
    ASSERT_TRUE(certs[0].hasKeyFile());
    // The key file given with the certificate is readable and writable by its owner alone.
    EXPECT_EQ(std::filesystem::status(certs[0].keyFile().toStdString()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Text that is only a PEM header is not a certificate and throws.
    EXPECT_THROW(
        addCertificate(StoreLocation::CurrentUser, QStringLiteral("TEST1"), "-----BEGIN CERTIFICATE-----"),
        EQrtError);
    // The user's view of a store holds the machine's certificates too; the machine's view only its own.
    addCertificate(StoreLocation::LocalMachine, QStringLiteral("TEST2"), der);
    EXPECT_EQ(readStore(StoreLocation::CurrentUser, QStringLiteral("TEST2")).size(), 1u);
    // TEST1 was filled only for the current user, so the machine's view of it is empty.
    EXPECT_EQ(readStore(StoreLocation::LocalMachine, QStringLiteral("TEST1")).size(), 0u);
}

// The client and server certificates are trusted for their own purpose; passing a purpose also
// checks the certificate's usage.
TEST(CertificateStores, TrustNeedsTheRootAndValidity) {
    EXPECT_TRUE(verifyTrust(test::pki().cert(QStringLiteral("client")).get()).trusted);
    EXPECT_TRUE(
        verifyTrust(test::pki().cert(QStringLiteral("server")).get(), X509_PURPOSE_SSL_SERVER).trusted);
    // The server certificate is not meant for clients, the client certificate not for servers.
    EXPECT_FALSE(
        verifyTrust(test::pki().cert(QStringLiteral("server")).get(), X509_PURPOSE_SSL_CLIENT).trusted);
    // allowsClientAuth reads the same usage on its own.
    EXPECT_FALSE(allowsClientAuth(test::pki().cert(QStringLiteral("server")).get()));
    EXPECT_TRUE(allowsClientAuth(test::pki().cert(QStringLiteral("client")).get()));
    // A certificate of another CA that is not in ROOT.
    const auto& other = test::pkiFor(QStringLiteral("gost2012_512"));
    const TrustResult r = verifyTrust(other.cert(QStringLiteral("client")).get());
    EXPECT_FALSE(r.trusted);
    EXPECT_FALSE(r.reason.isEmpty());
}
