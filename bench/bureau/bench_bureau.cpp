// bench_bureau [--seconds S] [--clients N] [--tls] [--keep-alive 0|1]
// Starts bureau-service on a free loopback port with a fresh data folder, runs N lender threads for S seconds
// (each: send a record, poll its state, fetch the bureau's document, sign it, send it back, fetch the ticket)
// and then checks every record it was given a number for: nothing may be lost. Google Benchmark's switches
// are accepted and ignored so that scripts/bench.sh can run it.
#include "bureau/bureau.h"
#include "bureau/keys.h"
#include "bureau/schemacatalog.h"
#include "bureau/testclient.h"
#include "sign/gostengine.h"
#include "sign/signedtext.h"
#include "xml/xmlnode.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace qv;
using namespace qv::bureau;

namespace {
QString S(const char* s) {
    return QString::fromUtf8(s);
}
} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 5, clients = 8;
    bool tls = false, keepAlive = true;
    const QStringList args = QCoreApplication::arguments();
    // Unknown switches are skipped, and so is a value switch given last without its value. Values
    // are clamped: --clients 1000 becomes 256 and --seconds 0 becomes 1.
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == u"--seconds" && i + 1 < args.size())
            seconds = std::clamp(args[++i].toInt(), 1, 600);
        else if (args[i] == u"--clients" && i + 1 < args.size())
            clients = std::clamp(args[++i].toInt(), 1, 256);
        else if (args[i] == u"--tls")
            tls = true;
        else if (args[i] == u"--keep-alive" && i + 1 < args.size())
            keepAlive = args[++i] != u"0";
    }
    sign::ensureGostEngine();
    QTemporaryDir dir;
    const QString data = dir.path() + S("/data");
    QProcess service;
    // Port 0 leaves the choice of port to the service, which reports it on standard output. The
    // thread and per-address limits are both the client count plus four: 12 for the default 8
    // clients.
    QStringList sargs{S("--data"),
                      data,
                      S("--port"),
                      S("0"),
                      S("--threads"),
                      QString::number(clients + 4),
                      S("--per-address"),
                      QString::number(clients + 4),
                      S("--exit-with-parent")};
    if (!tls) sargs << S("--plain-http");
    service.start(S(QV_BUREAU_SERVICE_EXE), sargs);
    service.setReadChannel(QProcess::StandardOutput);
    QByteArray out;
    // Reads until a full line has arrived, or until 30 s pass with no new output.
    while (!out.contains('\n') && service.waitForReadyRead(30000))
        out += service.readAllStandardOutput();
    // The port is whatever follows the first colon, trimmed: output ending in ":41877\n" gives
    // 41877. Text after the colon that is not a plain number gives 0, which the check below
    // refuses.
    const int port = out.mid(out.indexOf(':') + 1).trimmed().toInt();
    if (port <= 0) {
        std::fprintf(stderr, "bureau-service did not start: %s\n", out.constData());
        return 1;
    }
    const QString base = (tls ? S("https://127.0.0.1:") : S("http://127.0.0.1:")) + QString::number(port);
    const PkiFiles pki = PkiFiles::in(data + S("/pki"));
    const BureauKeys lender(pki.clientCert, pki.clientKey);
    SchemaCatalog schemas;
    schemas.load(S(QV_BENCH_SOURCE_DIR) + S("/data/schemas"));
    // Built once from the newest IQRT_QV schema and encoded once; every thread sends the same
    // base64 text.
    const QByteArray recordXml = StoredDocumentBytes(*demoRecord(*schemas.latest(S("IQRT_QV")), true));
    const QString recordB64 = SoapTestClient::b64(recordXml);

    // The counters are atomic because every thread updates them; numbers is a plain list, so each
    // append takes numbersLock.
    std::atomic<long long> requests{0}, failures{0}, completed{0};
    std::mutex numbersLock;
    QStringList numbers;
    QElapsedTimer clock;
    clock.start();
    const qint64 deadline = seconds * 1000LL;
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&] {
            auto client = std::make_unique<SoapTestClient>(base);
            if (tls) client->setTls(pki.caCert, pki.clientCert, pki.clientKey);
            // Counts each request, and counts a failure on a curl error, an HTTP status other than
            // 200 or a SOAP fault. With keep-alive off it replaces the client first, so each
            // request gets a new client.
            auto call = [&](const char* op, const QList<QPair<QString, QString>>& p) {
                if (!keepAlive) {
                    client = std::make_unique<SoapTestClient>(base);
                    if (tls) client->setTls(pki.caCert, pki.clientCert, pki.clientKey);
                }
                ++requests;
                Answer a = client->call(S(op), p);
                if (a.curlCode != 0 || a.httpStatus != 200 || a.isFault) ++failures;
                return a;
            };
            // The deadline is checked only between cycles, so a cycle begun just before it runs to
            // its end and the measured time can exceed the requested seconds.
            while (clock.elapsed() < deadline) {
                Answer a = call("SendRecord", {{S("RecordXml"), recordB64}});
                const QString number = a.text(S("ServerNumber"));
                // A send that yields no number starts the next cycle; only numbered records enter
                // the list checked at the end.
                if (number.isEmpty()) continue;
                {
                    std::lock_guard lock(numbersLock);
                    numbers << number;
                }
                const QList<QPair<QString, QString>> n{{S("ServerNumber"), number}};
                call("GetDocumentState", n);
                a = call("GetTextDocument", n);
                // Signs the bytes the bureau returned with the lender's key, the current time and
                // the client signer id.
                const QByteArray twice = lender.signBlock(
                    a.bytes(S("Document")), QDateTime::currentDateTime(), sign::kClientSignerId);
                call("SendSignedDocument",
                     {{S("ServerNumber"), number}, {S("Document"), SoapTestClient::b64(twice)}});
                a = call("GetTicket", n);
                // A record counts as completed only when the ticket call returns result 0 and a
                // non-empty Ticket.
                if (a.serverResult == 0 && !a.text(S("Ticket")).isEmpty()) ++completed;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    const double elapsed = clock.elapsed() / 1000.0;

    // Every number handed out must be a stored record with its ticket.
    long long lost = 0;
    {
        // Runs after every thread has joined, so reading numbers needs no lock; one client checks
        // the records one after another.
        SoapTestClient check(base);
        if (tls) check.setTls(pki.caCert, pki.clientCert, pki.clientKey);
        for (const QString& number : numbers) {
            const Answer a = check.call(S("GetDocumentState"), {{S("ServerNumber"), number}});
            // A record counts as lost when its state call fails or when its State is anything but
            // exactly "4".
            if (a.serverResult != 0 || a.text(S("State")) != S("4")) ++lost;
        }
    }
    // Asks the service to stop, and kills it if it has not exited within 15 s.
    service.terminate();
    if (!service.waitForFinished(15000)) service.kill();
    service.waitForFinished(2000);
    std::printf("bureau-service load: %s, %d clients, %s connections, %.1f s\n",
                tls ? "GOST TLS" : "plain HTTP", clients, keepAlive ? "kept-alive" : "new per request",
                elapsed);
    std::printf("  requests: %lld (%.0f/s), transport or SOAP failures: %lld\n", requests.load(),
                requests.load() / elapsed, failures.load());
    std::printf("  records: %lld sent, %lld ticketed (%.0f records/s), lost: %lld\n",
                static_cast<long long>(numbers.size()), completed.load(), completed.load() / elapsed, lost);
    return lost == 0 && failures == 0 ? 0 : 1;
}
