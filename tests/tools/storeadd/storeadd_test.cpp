// storeadd as its users run it: a process with arguments, messages on standard error, exit codes.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// out and err are trimmed in run, so exact message comparisons ignore the trailing line end.
struct Outcome {
    int exitCode;
    QString out;
    QString err;
};

class StoreAddTest : public ::testing::Test {
protected:
    // Every test gets a fresh certificate. der holds its DER bytes, and derFile holds the path of
    // cert.cer, which contains them.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        der = makeCertificate();
        derFile = write(QStringLiteral("cert.cer"), der);
    }

    Outcome run(const QStringList& args) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Both store roots point into the temporary folder, at separate user and machine
        // subfolders, which the tests inspect directly.
        env.insert(QStringLiteral("QUORVEL_USER_CERTSTORES"), userStores());
        env.insert(QStringLiteral("QUORVEL_MACHINE_CERTSTORES"), machineStores());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(QV_STOREADD_EXE), args);
        // Unlike a normal-exit check, exitCode is taken as Qt reports it, so a crashed child gives
        // whatever code Qt keeps.
        EXPECT_TRUE(p.waitForFinished(20000));
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()).trimmed(),
                QString::fromUtf8(p.readAllStandardError()).trimmed()};
    }

    // The full path is returned, so the result can be passed straight to the tool as an argument.
    QString write(const QString& name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }

    QString userStores() const { return dir.filePath(QStringLiteral("user")); }
    QString machineStores() const { return dir.filePath(QStringLiteral("machine")); }
    // The stored file is expected to be named by the SHA-1 of the DER bytes, written in upper-case
    // hex.
    QString thumbprint() const {
        return QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha1).toHex().toUpper());
    }
    // Hidden files are listed too, so a leftover dot-file would change the counts.
    QStringList filesIn(const QString& folder) const {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden);
    }

    // A small self-signed certificate (EC keys need no engine).
    QByteArray makeCertificate() {
        // EVP_EC_gen makes a P-256 key directly, without an engine or a separate parameter step.
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // X.509 version numbers count from zero, so 2 means a v3 certificate.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 42);
        // The certificate is valid from now until one hour later.
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("storeadd test"), -1, -1, 0);
        // The issuer is set to the subject, and the certificate is signed with its own key, which
        // makes it self-signed.
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        unsigned char* buf = nullptr;
        // With buf null, i2d_X509 allocates the buffer itself. Its bytes are copied into out
        // before OPENSSL_free releases it.
        const int n = i2d_X509(cert, &buf);
        QByteArray out(reinterpret_cast<const char*>(buf), n);
        OPENSSL_free(buf);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        // The PEM form is kept in pem as a side effect, for the test that expects PEM input to be
        // rejected. Only the DER is returned.
        pem = QByteArray(data, int(len));
        BIO_free(bio);
        X509_free(cert);
        EVP_PKEY_free(key);
        return out;
    }

    QTemporaryDir dir;
    QByteArray der;
    QByteArray pem;
    QString derFile;
};

} // namespace

TEST_F(StoreAddTest, AddingTwiceLeavesOneCopy) {
    // The second add of the same certificate must also succeed quietly, and leave no second file.
    for (int i = 0; i < 2; ++i) {
        const Outcome r = run({QStringLiteral("hkcu"), QStringLiteral("Root"), derFile});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.err.isEmpty());
        EXPECT_TRUE(r.out.isEmpty());
    }
    // The store is named "Root" on the command line but is expected on disk in upper case, as
    // ROOT.
    const QString store = userStores() + QStringLiteral("/ROOT");
    EXPECT_EQ(filesIn(store), QStringList{thumbprint() + QStringLiteral(".cer")});
    QFile stored(store + QLatin1Char('/') + thumbprint() + QStringLiteral(".cer"));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), der);
    // Adding to the user location never creates the machine root.
    EXPECT_FALSE(QDir(machineStores()).exists());
}

TEST_F(StoreAddTest, LocationsByFirstArgument) {
    struct Case {
        const char* location;
        bool machine;
    };
    // The location is matched regardless of case. Any value other than HKCU, such as "other", goes
    // to the machine stores.
    const Case cases[] = {{"HKLM", true}, {"hklm", true}, {"HKCU", false}, {"HkCu", false}, {"other", true}};
    for (const Case& c : cases) {
        // Both roots are cleared on every case, so the single file counted comes from this run
        // alone.
        QDir(userStores()).removeRecursively();
        QDir(machineStores()).removeRecursively();
        const Outcome r =
            run({QString::fromLatin1(c.location), QStringLiteral("my"), derFile, QStringLiteral("ignored")});
        EXPECT_EQ(r.exitCode, 0) << c.location;
        const QString root = c.machine ? machineStores() : userStores();
        EXPECT_EQ(filesIn(root + QStringLiteral("/MY")).size(), 1) << c.location;
    }
}

TEST_F(StoreAddTest, Failures) {
    const QString pemFile = write(QStringLiteral("cert.pem"), pem);
    // A DER certificate followed by one extra byte is rejected like PEM input and an empty file.
    const QString trailing = write(QStringLiteral("trailing.cer"), der + "x");
    const QString emptyFile = write(QStringLiteral("empty.cer"), {});
    struct Case {
        QStringList args;
        const char* message;
    };
    const Case cases[] = {
        {{QStringLiteral("HKCU"), QStringLiteral("ROOT"), pemFile}, "Can not load certificate"},
        {{QStringLiteral("HKCU"), QStringLiteral("ROOT"), trailing}, "Can not load certificate"},
        {{QStringLiteral("HKCU"), QStringLiteral("ROOT"), emptyFile}, "Can not load certificate"},
        {{QStringLiteral("HKCU"), QStringLiteral("ROOT"), dir.filePath(QStringLiteral("missing.cer"))},
         "File not exists"},
        {{QStringLiteral("HKCU"), QStringLiteral("ROOT"), dir.path()}, "File not exists"},
        {{QStringLiteral("HKCU"), QStringLiteral("../ROOT"), derFile}, "Can not open store \"../ROOT\""},
        {{QStringLiteral("HKCU"), QStringLiteral(".."), derFile}, "Can not open store \"..\""},
    };
    for (const Case& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_NE(r.exitCode, 0) << c.message;
        EXPECT_EQ(r.err, QString::fromLatin1(c.message));
    }
    // None of the failing runs may leave a certificate in the user ROOT store.
    EXPECT_FALSE(QDir(userStores() + QStringLiteral("/ROOT")).exists() &&
                 !filesIn(userStores() + QStringLiteral("/ROOT")).isEmpty());
}

TEST_F(StoreAddTest, AStoreThatCannotBeMadeFailsToOpen) {
    // The location is a file, so no store folder can be made in it.
    write(QStringLiteral("user"), "not a folder");
    const Outcome r = run({QStringLiteral("HKCU"), QStringLiteral("ROOT"), derFile});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.err, QStringLiteral("Can not open store \"ROOT\""));
}

TEST_F(StoreAddTest, UsageWithoutParameters) {
    for (const QStringList& args :
         {QStringList{}, QStringList{QStringLiteral("HKCU"), QStringLiteral("ROOT")},
          QStringList{QString(), QStringLiteral("ROOT"), derFile}}) {
        const Outcome r = run(args);
        EXPECT_NE(r.exitCode, 0);
        // Usage goes to standard output, and standard error stays empty.
        EXPECT_TRUE(r.out.startsWith(
            QStringLiteral("No params. Usage:\n   storeadd HKLM | HKCU <Cert store> <File name>")));
        EXPECT_TRUE(r.err.isEmpty());
    }
}
