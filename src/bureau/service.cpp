/*
 * Parses the bureau-service command line into an Options record, prepares the data folder, PKI
 * files, fault injector, client registry, bureau keys and Bureau, then binds a BureauServer and
 * serves until a signal stops it. The schema folder is refreshed from the build's copy only when
 * --schemas is not given, and a demo PKI is made only when a needed key or certificate path is
 * left empty. The signal handler reaches the server through a file-level pointer that is set only
 * between a successful bind and the return of listen. Option and setup errors print one line on
 * the error stream and give exit code 2, a failed serve gives 1, and a clean stop or --help gives
 * 0.
 */
#include "bureau/service.h"

#include "bureau/bureau.h"
#include "bureau/faults.h"
#include "bureau/keys.h"
#include "bureau/server.h"
#include "common/errors.h"
#include "sign/gostengine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>

#include <ostream>
#include <sys/prctl.h>
#include <unistd.h>

#ifndef QV_BUREAU_SCHEMA_DIR
#define QV_BUREAU_SCHEMA_DIR ""
#endif

namespace qv::bureau {

namespace {

// Set only between a successful bind and the return of listen, so the handler never reaches a
// server that is not yet bound or already destroyed.
BureauServer* g_server = nullptr;

// Runs on SIGINT or SIGTERM; stop() makes listen() return in runService, which then exits normally
// with code 0 or 1.
extern "C" void onSignal(int) {
    if (g_server) g_server->stop();
}

// Raw switch values: empty paths mean "use the default under the data folder", and port -1 means
// the switch was absent.
struct Options {
    int port = -1;
    QString data;
    bool plain = false;
    QString schemas;
    QString ca, tlsCert, tlsKey, bureauCert, bureauKey;
    QStringList registerClients;
    QString defaultRights = QStringLiteral("Append,Change,Sign,ReportQueries,FullCHQueries");
    QString plainRights = QStringLiteral("all");
    QStringList faults;
    BureauConfig config;
    bool demo = false;
    int threads = 32;
    int headTimeoutMs = 2000;
    int perAddress = 16;
    bool log = false;
    bool exitWithParent = false;
};

// The build's four-part version; runService makes it the default program version that
// GetServiceVersion expects.
QString versionText() {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(QV_VERSION_MAJOR)
        .arg(QV_VERSION_MINOR)
        .arg(QV_VERSION_RELEASE)
        .arg(QV_VERSION_BUILD);
}

// The project's templates and value lists; a data folder made with older ones gets the current ones.
void copySchemas(const QString& from, const QString& to) {
    QDir().mkpath(to);
    QDir src(from);
    for (const QString& f :
         src.entryList({QStringLiteral("*.xsd"), QStringLiteral("valuelists.xml")}, QDir::Files)) {
        const QString target = to + u'/' + f;
        QFile mine(src.filePath(f)), theirs(target);
        // A file is kept only when both copies open and their bytes are equal; a missing or
        // unreadable target, or different content, gets replaced.
        if (theirs.open(QIODevice::ReadOnly) && mine.open(QIODevice::ReadOnly) &&
            theirs.readAll() == mine.readAll())
            continue;
        // QFile::copy does not overwrite an existing file, so the old one is removed first.
        QFile::remove(target);
        QFile::copy(src.filePath(f), target);
    }
}

} // namespace

QString usageText() {
    return QStringLiteral(
        "usage: bureau-service --data DIR [--port N] [switches]\n"
        "The bureau's SOAP input service (docs/protocol.md) on 127.0.0.1; prints \"listening on "
        "127.0.0.1:PORT\".\n"
        "\n"
        "  --data DIR               state folder (SQLite, keys, registered clients); made when missing\n"
        "  --port N                 port to listen on; 0 picks a free one (default 0)\n"
        "  --plain-http             serve plain HTTP instead of GOST TLS (tests only)\n"
        "  --plain-rights LIST      rights of the plain HTTP caller (default all; none = not registered)\n"
        "  --schemas DIR            XSD templates and valuelists.xml served (default DIR/schemas, kept\n"
        "                           equal to the project's)\n"
        "  --ca FILE                CA the client certificates must chain to (default DIR/pki/ca.pem)\n"
        "  --tls-cert FILE          TLS server certificate chain, PEM (default DIR/pki/server.pem)\n"
        "  --tls-key FILE           its key, PEM (default DIR/pki/server.key)\n"
        "  --bureau-cert FILE       the bureau's signing certificate (default DIR/pki/bureau.pem)\n"
        "  --bureau-key FILE        its key (default DIR/pki/bureau.key)\n"
        "                           missing defaults are made as a demo GOST PKI in DIR/pki, whose lender\n"
        "                           certificate (client.pem/client.key) is registered with all rights\n"
        "  --register-client FILE[=LIST]  registers a lender certificate, optionally with its rights\n"
        "  --default-rights LIST    rights of registered certificates without their own list\n"
        "                           (default Append,Change,Sign,ReportQueries,FullCHQueries)\n"
        "  --database NAME          database name in the markers, at most 16 characters (default QV-DB1)\n"
        "  --processing-delay MS    a sent record stays unprocessed this long (default 0)\n"
        "  --report-not-ready N     a new report query answers \"not ready\" N times (default 0)\n"
        "  --program-version V      program version GetServiceVersion expects (default the build's)\n"
        "  --component-version V    component version it expects (default 1.0.0.0)\n"
        "  --service-version V      the service's version (default 1.0.0.0)\n"
        "  --bureau-name TEXT       the bureau's name in documents and configuration\n"
        "  --fault RULE             an injected fault, repeatable: result=N | drop | drop=after | delay=MS | "
        "http=STATUS,\n"
        "                           optionally with ,op=Operation and ,count=N (default: until cleared)\n"
        "  --demo-data              on an empty database: two held records and two messages\n"
        "  --threads N              worker threads (default 32; at least twice --per-address)\n"
        "  --head-timeout MS        a connection's request head (over TLS its ClientHello) must arrive\n"
        "                           within this, else it is closed (default 2000)\n"
        "  --per-address N          open connections of one client address; more are refused (default 16)\n"
        "  --log                    one line per request on standard error\n"
        "  --exit-with-parent       stop when the starting process ends (tests, load runs)\n"
        "  --help                   this text\n"
        "\n"
        "Rights LIST: all, none, or a comma list of Append, Change, Sign, CertManagement, ReportQueries,\n"
        "BureauAdmin, BureauSupervisor, FullCHQueries.\n"
        "Admin endpoint (loopback; over TLS a BureauAdmin certificate): POST "
        "/admin/fault?result=6&op=X&count=1,\n"
        "DELETE /admin/fault, GET /admin/fault, POST /admin/message?topic=T[&to=THUMBPRINT] (body: text),\n"
        "POST /admin/record?owner=THUMBPRINT (body: record XML; without owner the bureau's own),\n"
        "POST /admin/client?rights=LIST (body: certificate), GET /admin/state, GET "
        "/admin/attachment?id=ID.\n");
}

// Switches are read in order; a repeated switch overwrites its earlier value, except
// --register-client and --fault, which accumulate.
int runService(const QStringList& args, std::ostream& out, std::ostream& err) {
    Options o;
    o.config.expectedProgramVersion = versionText();
    // Every command-line or setup error prints one prefixed line and yields exit code 2.
    auto fail = [&](const QString& text) {
        err << "bureau-service: " << text.toStdString() << "\n";
        return 2;
    };
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString a = args[i];
        // Consumes the next argument by advancing i, so the loop does not read it again as a
        // switch; a switch at the very end throws and becomes exit code 2.
        auto value = [&]() -> QString {
            if (i + 1 >= args.size()) throw std::invalid_argument(a.toStdString() + " needs a value");
            return args[++i];
        };
        // toInt must parse the whole text; for example "--threads 0" fails the 1..1024 range and
        // "--port 8080x" fails parsing.
        auto number = [&](int min, int max) {
            const QString v = value();
            bool ok = false;
            const int n = v.toInt(&ok);
            if (!ok || n < min || n > max)
                throw std::invalid_argument(a.toStdString() + ": bad number " + v.toStdString());
            return n;
        };
        try {
            // Returns at once, before --data is checked, ignoring any switches that follow.
            if (a == u"--help" || a == u"-h") {
                out << usageText().toStdString();
                return 0;
            } else if (a == u"--port")
                o.port = number(0, 65535);
            else if (a == u"--data")
                o.data = value();
            else if (a == u"--plain-http")
                o.plain = true;
            else if (a == u"--plain-rights")
                o.plainRights = value();
            else if (a == u"--schemas")
                o.schemas = value();
            else if (a == u"--ca")
                o.ca = value();
            else if (a == u"--tls-cert")
                o.tlsCert = value();
            else if (a == u"--tls-key")
                o.tlsKey = value();
            else if (a == u"--bureau-cert")
                o.bureauCert = value();
            else if (a == u"--bureau-key")
                o.bureauKey = value();
            else if (a == u"--register-client")
                o.registerClients << value();
            else if (a == u"--default-rights")
                o.defaultRights = value();
            else if (a == u"--database")
                o.config.databaseName = value();
            else if (a == u"--processing-delay")
                o.config.processingDelayMs = number(0, 86400000);
            else if (a == u"--report-not-ready")
                o.config.reportNotReadyPolls = number(0, 1000000);
            else if (a == u"--program-version")
                o.config.expectedProgramVersion = value();
            else if (a == u"--component-version")
                o.config.expectedComponentVersion = value();
            else if (a == u"--service-version")
                o.config.serviceVersion = value();
            else if (a == u"--bureau-name")
                o.config.bureauName = value();
            else if (a == u"--fault")
                o.faults << value();
            else if (a == u"--demo-data")
                o.demo = true;
            else if (a == u"--threads")
                o.threads = number(1, 1024);
            else if (a == u"--head-timeout")
                o.headTimeoutMs = number(50, 600000);
            else if (a == u"--per-address")
                o.perAddress = number(1, 512);
            else if (a == u"--log")
                o.log = true;
            else if (a == u"--exit-with-parent")
                o.exitWithParent = true;
            else
                return fail(QStringLiteral("unknown switch %1 (see --help)").arg(a));
        } catch (const std::invalid_argument& e) {
            return fail(QString::fromUtf8(e.what()));
        }
    }
    if (o.data.isEmpty()) return fail(QStringLiteral("--data DIR is required (see --help)"));
    if (o.exitWithParent) {
        // A test that crashes must not leave its service listening.
        const pid_t parent = getppid();
        // The kernel sends SIGTERM to this process when its parent ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl ran, this process has already been reparented, getppid
        // differs, and the death signal would never come, so it exits at once.
        if (getppid() != parent) return 0;
    }
    // An absent --port means 0, so the server picks any free port.
    if (o.port < 0) o.port = 0;
    // The lender's table keeps a marker in 60 characters: the name, the generation and the seal.
    if (o.config.databaseName.contains(u':') || o.config.databaseName.isEmpty() ||
        o.config.databaseName.size() > 16) {
        return fail(QStringLiteral("--database: a name without \":\" of at most 16 characters is needed"));
    }

    try {
        // mkpath also succeeds when the folder already exists.
        if (!QDir().mkpath(o.data)) return fail(QStringLiteral("cannot make the data folder %1").arg(o.data));
        // Made absolute before it goes into the config and into every path derived from it below.
        o.data = QDir(o.data).absolutePath();
        o.config.dataDir = o.data;
        if (o.schemas.isEmpty()) {
            o.schemas = o.data + QStringLiteral("/schemas");
            // Only the default folder is synchronised; a folder given with --schemas is used as it
            // stands.
            copySchemas(QStringLiteral(QV_BUREAU_SCHEMA_DIR), o.schemas);
        }
        o.config.schemaDir = o.schemas;

        // Fault rules are parsed before any key material is touched, so a bad rule stops startup
        // early through the exception handlers below.
        FaultInjector faults;
        for (const QString& rule : o.faults)
            faults.add(parseFaultRule(rule));

        // The GOST engine is loaded before the PKI is made or read.
        sign::ensureGostEngine();
        const QString pkiDir = o.data + QStringLiteral("/pki");
        const PkiFiles pki = PkiFiles::in(pkiDir);
        // The bureau's signing pair is always needed; the CA and TLS files only when serving TLS.
        // For example --plain-http with both --bureau-cert and --bureau-key given makes no demo
        // PKI.
        const bool needPki = o.bureauCert.isEmpty() || o.bureauKey.isEmpty() ||
                             (!o.plain && (o.ca.isEmpty() || o.tlsCert.isEmpty() || o.tlsKey.isEmpty()));
        // Checked before ensureDemoPki runs, so the demo lender certificate is added with all
        // rights only on the run that finds it missing; later runs rely on the stored registry.
        const bool freshPki = needPki && !QFileInfo::exists(pki.clientCert);
        if (needPki) ensureDemoPki(pkiDir);
        // Fills only empty paths, so files named on the command line win over the demo ones.
        auto pick = [](QString& v, const QString& def) {
            if (v.isEmpty()) v = def;
        };
        pick(o.ca, pki.caCert);
        pick(o.tlsCert, pki.serverCert);
        pick(o.tlsKey, pki.serverKey);
        pick(o.bureauCert, pki.bureauCert);
        pick(o.bureauKey, pki.bureauKey);

        // Certificates added without their own rights get the --default-rights list.
        auto clients = std::make_shared<ClientRegistry>(o.data + QStringLiteral("/clients"),
                                                        parseRights(o.defaultRights));
        // The stored registry is loaded before this run's additions.
        clients->load();
        if (freshPki) {
            QFile f(pki.clientCert);
            if (f.open(QIODevice::ReadOnly)) clients->add(f.readAll(), parseRights(QStringLiteral("all")));
        }
        for (const QString& entry : o.registerClients) {
            // Splits at the last "=", so "a=b.pem=Sign" reads file "a=b.pem" with rights "Sign".
            const qsizetype eq = entry.lastIndexOf(u'=');
            const QString file = eq < 0 ? entry : entry.left(eq);
            std::optional<Rights> rights;
            // Without "=", rights stays empty and the registry's default rights apply.
            if (eq >= 0) rights = parseRights(entry.mid(eq + 1));
            QFile f(file);
            // An unreadable certificate stops startup with exit code 2.
            if (!f.open(QIODevice::ReadOnly)) return fail(QStringLiteral("cannot read %1").arg(file));
            clients->add(f.readAll(), rights);
        }

        auto keys = std::make_shared<BureauKeys>(o.bureauCert, o.bureauKey);
        Bureau bureau(o.config, keys, clients);
        if (o.demo) bureau.seedDemoData();

        ServerOptions so;
        so.plainHttp = o.plain;
        so.caFile = o.ca;
        so.tlsCert = o.tlsCert;
        so.tlsKey = o.tlsKey;
        so.plainRights = parseRights(o.plainRights);
        so.threads = o.threads;
        so.headTimeoutMs = o.headTimeoutMs;
        so.perAddress = o.perAddress;
        so.logRequests = o.log;
        // Its constructor throws EQrtError when the TLS files do not load, which ends here with
        // exit code 2.
        BureauServer server(bureau, faults, clients, so);
        const int port = server.bind(o.port);
        // bind returns -1 on failure; 0 cannot be a bound port.
        if (port <= 0) return fail(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(o.port));
        g_server = &server;
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        // A write to a connection the peer has closed then fails with an error instead of killing
        // the process.
        std::signal(SIGPIPE, SIG_IGN);
        // std::endl flushes, so a parent reading the pipe sees the port as soon as connections are
        // accepted.
        out << "listening on 127.0.0.1:" << port << std::endl;
        const bool ok = server.listen();
        // Cleared before the server is destroyed at the end of this scope, so a late signal finds
        // no server.
        g_server = nullptr;
        return ok ? 0 : 1;
    } catch (const EQrtError& e) {
        return fail(e.message());
    } catch (const std::exception& e) {
        return fail(QString::fromUtf8(e.what()));
    }
}

} // namespace qv::bureau
