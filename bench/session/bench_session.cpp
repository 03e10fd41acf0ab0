// Records through the whole cycle (out -> sent -> in -> signed -> ready) by one automatic session,
// against the bare round trips of the same calls (send, state, document, signing, signed document,
// ticket, state) by a minimal client, alternating in one process against one bureau service over GOST
// TLS. Usage: bench_session [records=1000] [runs=3]
#include "sessionenv.h"

#include "sign/certstore.h"
#include "sign/gostengine.h"
#include "sign/signedtext.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qv;

namespace {

QString g_pki;

// Folder holding the generated certificates and keys (root/pki/files). main sets it before makePki
// runs, and Service::start and every session world read it.
bool makePki(const QString& root) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("STOREADD"), QStringLiteral(QV_STOREADD_EXE));
    env.insert(QStringLiteral("QUORVEL_USER_CERTSTORES"), root + QStringLiteral("/stores"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("bash"), {QStringLiteral(QV_PKI_SCRIPT), root + QStringLiteral("/files")});
    return p.waitForFinished(120000) && p.exitCode() == 0;
}

// One bureau service child process. start launches it and reads from its output the port it chose,
// and the destructor kills it.
struct Service {
    QProcess process;
    int port = 0;
    bool start(const QString& data) {
        const QString f = g_pki;
        // Port 0 lets the service pick a free port. --exit-with-parent and the destructor both end
        // the child when the bench ends.
        process.start(QStringLiteral(QV_BUREAU_EXE),
                      {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"), data,
                       QStringLiteral("--ca"), f + QStringLiteral("/ca.pem"), QStringLiteral("--tls-cert"),
                       f + QStringLiteral("/server.pem"), QStringLiteral("--tls-key"),
                       f + QStringLiteral("/server.key"), QStringLiteral("--bureau-cert"),
                       f + QStringLiteral("/bureau.pem"), QStringLiteral("--bureau-key"),
                       f + QStringLiteral("/bureau.key"), QStringLiteral("--register-client"),
                       f + QStringLiteral("/client.pem=all"), QStringLiteral("--threads"),
                       QStringLiteral("4"), QStringLiteral("--exit-with-parent")});
        QByteArray seen;
        // Output is gathered across reads because the listening line may arrive in pieces. If 20 s
        // pass with no new output, or the child exits, the loop ends and start fails.
        while (process.waitForReadyRead(20000)) {
            seen += process.readAllStandardOutput();
            const qsizetype at = seen.indexOf("listening on 127.0.0.1:");
            const qsizetype end = seen.indexOf('\n', at);
            if (at >= 0 && end > at) {
                port = seen.mid(at + 23, end - at - 23).trimmed().toInt();
                return true;
            }
        }
        return false;
    }
    QString url() const {
        return QStringLiteral("https://localhost:%1/InputService/QRTInput.asmx").arg(port);
    }
    ~Service() {
        process.kill();
        process.waitForFinished(3000);
    }
};

// One record from the test helper, with the client name numbered by i, its file path and SlotId
// emptied, and RecordState set to out, where the measured cycle starts.
QByteArray recordXml(int i) {
    QByteArray bytes = test::npRecord(QStringLiteral("Клиент%1").arg(i));
    bytes.replace("/home/operator/scan.pdf", "");
    bytes.replace("<SlotId>SLOT-0001</SlotId>", "<SlotId></SlotId>");
    bytes.replace("RecordState=\"draft\"", "RecordState=\"out\"");
    return bytes;
}

// Where a session's time goes: each record loop between its Begin and End, the rest as "other".
struct TimedProgress : IProgress {
    QElapsedTimer clock;
    QString title;
    // Start of the open phase in clock nanoseconds, which End subtracts. A second Begin before End
    // overwrites it.
    qint64 began = 0;
    std::vector<std::pair<QString, double>> phases;
    void Begin(const QString& t, int) override {
        title = t;
        began = clock.nsecsElapsed();
    }
    void Step(int, const QString&) override {}
    bool Cancelled() const override { return false; }
    void End() override { phases.emplace_back(title, (clock.nsecsElapsed() - began) / 1e9); }
};

// Seconds the session takes to carry n records through the cycle, or -1 if the world fails to
// open. It also prints the time of each phase.
double runSession(const QString& folder, const QString& url, int n) {
    test::SessionWorld w(folder, url, g_pki);
    if (!w.open(true).isEmpty()) return -1;
    for (int i = 0; i < n; ++i)
        w.addRow(recordXml(i), RecordTemplate::Natural);
    TimedProgress progress;
    w.newSession(true, &progress);
    QElapsedTimer t;
    t.start();
    // The progress clock starts together with the timer, so phase times and the total share one
    // origin.
    progress.clock.start();
    w.session->RunSession();
    const double s = t.nsecsElapsed() / 1e9;
    double loops = 0;
    std::printf("  session steps:");
    for (const auto& [title, secs] : progress.phases) {
        // Phases under 0.05 s are not listed and fall into the rest. For example, a 10 s session
        // with phases of 6.5 s and 2.0 s prints rest 1.50 s.
        if (secs < 0.05) continue;
        loops += secs;
        std::printf(" [%s] %.2f s;", qPrintable(title.left(40)), secs);
    }
    std::printf(" rest %.2f s\n", s - loops);
    if (w.session->Stats().ready != n)
        std::fprintf(stderr, "session: only %d of %d ready\n", w.session->Stats().ready, n);
    return s;
}

// Makes the same calls per record directly on a connection and a signer, returning seconds, or -1
// if Connect fails. Records are built before the timer starts, so only the calls are timed.
double runBare(const QString& url, int n, const CertSettings& cert) {
    TCommModule comm;
    comm.setQuietErrors(false);
    comm.Configure(url, false, QString(), 0, QString(), QString(),
                   QStringLiteral("MY\\Иванов Иван Иванович"));
    if (!comm.Connect()) return -1;
    TCryptoApiSigner crypto;
    crypto.Configure(false, QStringLiteral("TRUST"), cert.issuer, cert.serial, QStringLiteral("My"), false);
    std::vector<QByteArray> xml;
    for (int i = 0; i < n; ++i)
        xml.push_back(recordXml(i));
    QElapsedTimer t;
    t.start();
    int ready = 0;
    // The calls' results are not checked. Only the final state decides whether a record counts as
    // ready.
    for (int i = 0; i < n; ++i) {
        QByteArray x = xml[size_t(i)];
        QString number, marker;
        comm.SendRecord(x, number, marker);
        comm.CheckServerResult();
        comm.GetDocumentState(number, marker);
        QByteArray doc;
        comm.GetDocument(number, doc, marker);
        crypto.Sign(doc, sign::composeSignatureLines(QDateTime::currentDateTime(), cert.subject, cert.issuer,
                                                     cert.serial));
        comm.SendSignedDocument(number, doc, marker);
        QByteArray ticket;
        comm.GetTicket(number, ticket, marker);
        comm.GetDocumentState(number, marker);
        ready += comm.DocState() == RecordState::Ready ? 1 : 0;
    }
    const double s = t.nsecsElapsed() / 1e9;
    if (ready != n) std::fprintf(stderr, "bare: only %d of %d ready\n", ready, n);
    return s;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A non-numeric or smaller argument becomes 1, because atoi returns 0 and max lifts it. A
    // missing argument gives 1000 records and 3 runs.
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    QTemporaryDir root;
    g_pki = root.filePath(QStringLiteral("pki/files"));
    if (!makePki(root.filePath(QStringLiteral("pki")))) {
        std::fprintf(stderr, "PKI script failed\n");
        return 1;
    }
    qputenv("QUORVEL_USER_CERTSTORES", root.filePath(QStringLiteral("pki/stores")).toUtf8());
    qputenv("QUORVEL_MACHINE_CERTSTORES", root.filePath(QStringLiteral("machine")).toUtf8());
    qputenv("QUORVEL_COMPONENTS", QV_COMPONENTS_DIR);
    qputenv("QUORVEL_HOME", root.filePath(QStringLiteral("home")).toUtf8());
    sign::ensureGostEngine();
    Service service;
    if (!service.start(root.filePath(QStringLiteral("bureau")))) {
        std::fprintf(stderr, "bureau-service did not start\n");
        return 1;
    }
    // A throwaway world, used only to read the certificate settings the bare client signs with.
    test::SessionWorld probe(root.filePath(QStringLiteral("probe")), service.url(), g_pki);
    const CertSettings cert = probe.cert;

    std::vector<double> session, bare, ratio;
    for (int r = 0; r < runs; ++r) {
        const double b = runBare(service.url(), n, cert);
        // Each session run gets a fresh client folder (client-0, client-1, …), while the bare
        // client keeps none.
        const double s = runSession(root.filePath(QStringLiteral("client-%1").arg(r)), service.url(), n);
        bare.push_back(b);
        session.push_back(s);
        ratio.push_back(s / b);
        std::printf("run %d: session %.2f s (%.0f records/s), bare %.2f s (%.0f records/s), ratio %.2f\n",
                    r + 1, s, n / s, b, n / b, s / b);
        std::fflush(stdout);
    }
    std::sort(ratio.begin(), ratio.end());
    std::printf("records %d, runs %d: ratio min %.2f median %.2f max %.2f\n", n, runs, ratio.front(),
                ratio[ratio.size() / 2], ratio.back());
    return 0;
}
