/*
 * Gives the sign tests a ready GOST test PKI (public key infrastructure) and puts the program's
 * certificate stores in a temporary folder. A bash script builds the PKI once per script text and
 * algorithm into a shared build cache, and its files and stores are then reused. The global test
 * environment sets the store and component variables, creates the Qt application and loads the
 * GOST engine. It then copies the gost2012_256 stores into the user store folder. pki() and
 * pkiFor() read a map that exists only between the environment's SetUp and TearDown, so they may
 * be called only from tests.
 */
#include "testpki.h"

#include "sign/certstore.h"
#include "sign/gostengine.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

namespace qv::test {

namespace {

// Both are created in SetUp and deleted in TearDown; userStores(), machineStores(), pki() and
// pkiFor() use them and are valid only in between.
QTemporaryDir* g_root = nullptr;
QMap<QString, PkiFiles>* g_pkis = nullptr;

// Stops at the first failure of a file or subfolder. QFile::copy does not overwrite, so a target
// file that already exists also makes the result false.
bool copyTree(const QString& from, const QString& to) {
    QDir().mkpath(to);
    const QDir src(from);
    for (const QFileInfo& fi : src.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString target = to + QLatin1Char('/') + fi.fileName();
        if (fi.isDir() ? !copyTree(fi.filePath(), target) : !QFile::copy(fi.filePath(), target)) return false;
    }
    return true;
}

// The script's output is kept in the build folder, keyed by the script's text, so that the test
// processes of one build make each PKI once.
QString cachedPki(const QString& algorithm) {
    // If the script cannot be read, the result is an empty string, with no cache folder made.
    QFile script(QStringLiteral(QV_PKI_SCRIPT));
    if (!script.open(QIODevice::ReadOnly)) return {};
    // The hex SHA-1 of the script text, so any edit to the script gives a new cache folder named
    // "<hash>-<algorithm>".
    const QString key =
        QString::fromLatin1(QCryptographicHash::hash(script.readAll(), QCryptographicHash::Sha1).toHex());
    const QString cache = QStringLiteral(QV_PKI_CACHE);
    const QString done = cache + QLatin1Char('/') + key + QLatin1Char('-') + algorithm;
    // The marker is written only after a successful run, so a half-built folder is never taken as
    // done.
    if (QFileInfo::exists(done + QStringLiteral("/complete"))) return done;
    QDir().mkpath(cache);
    // The work folder sits inside the cache folder so the final rename stays in one folder tree.
    // It is not auto-removed because on success it becomes the cached result.
    QTemporaryDir work(cache + QStringLiteral("/tmp-XXXXXX"));
    work.setAutoRemove(false);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QV_PKI_ALGORITHM"), algorithm);
    env.insert(QStringLiteral("STOREADD"), QStringLiteral(QV_STOREADD_EXE));
    // The script's store tool writes its stores under the work folder instead of the real user
    // stores.
    env.insert(QStringLiteral("QUORVEL_USER_CERTSTORES"), work.filePath(QStringLiteral("stores")));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("bash"), {QStringLiteral(QV_PKI_SCRIPT), work.filePath(QStringLiteral("files"))});
    // The wait is two minutes. Every test depends on the PKI, so failure stops the whole binary
    // instead of failing tests one by one.
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        ADD_FAILURE() << "PKI script failed: " << p.readAllStandardError().toStdString();
        std::abort();
    }
    // The marker goes in before the rename, so the folder appears under its final name already
    // marked complete.
    QFile(work.filePath(QStringLiteral("complete"))).open(QIODevice::WriteOnly);
    // Another test process may have finished first; then its copy is used.
    if (!QDir().rename(work.path(), done)) QDir(work.path()).removeRecursively();
    return done;
}

PkiFiles makePki(const QString& algorithm, bool install) {
    const QString cached = cachedPki(algorithm);
    // Only the installed PKI is copied into userStores(); the returned files path points into the
    // shared cache and must not be changed by tests.
    if (install && !copyTree(cached + QStringLiteral("/stores"), userStores())) {
        ADD_FAILURE() << "cannot copy the PKI stores";
        std::abort();
    }
    return PkiFiles{cached + QStringLiteral("/files")};
}

class PkiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_root = new QTemporaryDir;
        g_pkis = new QMap<QString, PkiFiles>;
        // The variables are set before the application is created and before any store code runs,
        // so the program finds the temporary stores.
        qputenv("QUORVEL_USER_CERTSTORES", userStores().toUtf8());
        qputenv("QUORVEL_MACHINE_CERTSTORES", machineStores().toUtf8());
        qputenv("QUORVEL_COMPONENTS", QV_COMPONENTS_DIR);
        // These are static because QGuiApplication keeps references to argc and argv for as long
        // as it lives.
        static int argc = 1;
        static char name[] = "sign_tests";
        static char* argv[] = {name, nullptr};
        // m_app stays empty when an application already exists, and TearDown then destroys
        // nothing.
        if (!QCoreApplication::instance()) m_app = std::make_unique<QGuiApplication>(argc, argv);
        sign::ensureGostEngine();
        g_pkis->insert(QStringLiteral("installed"), makePki(QStringLiteral("gost2012_256"), true));
    }
    void TearDown() override {
        // The application goes first, then the map and the temporary root, which removes the store
        // folders.
        m_app.reset();
        delete g_pkis;
        delete g_root;
    }

private:
    std::unique_ptr<QGuiApplication> m_app;
};

// Registration runs during static initialisation, before main's RUN_ALL_TESTS; gtest takes
// ownership of the environment.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

} // namespace

QByteArray PkiFiles::der(const QString& name) const {
    QFile f(file(name + QStringLiteral(".cer")));
    // A missing or unreadable file gives an empty array, which cert() then receives.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

sign::X509Ptr PkiFiles::cert(const QString& name) const {
    return sign::certificateFromDer(der(name));
}

sign::EvpPkeyPtr PkiFiles::key(const QString& name) const {
    return sign::loadPrivateKeyFile(file(name + QStringLiteral(".key")));
}

// The "installed" entry is inserted in SetUp, so this lookup finds it.
const PkiFiles& pki() {
    return (*g_pkis)[QStringLiteral("installed")];
}

const PkiFiles& pkiFor(const QString& algorithm) {
    // Each algorithm is built at most once per process; its certificates are not in any store.
    if (!g_pkis->contains(algorithm)) g_pkis->insert(algorithm, makePki(algorithm, false));
    return (*g_pkis)[algorithm];
}

// Only the path is given; the user folder is created by the copy in makePki, and the machine
// folder is not created here.
QString userStores() {
    return g_root->filePath(QStringLiteral("user-stores"));
}
QString machineStores() {
    return g_root->filePath(QStringLiteral("machine-stores"));
}

} // namespace qv::test
