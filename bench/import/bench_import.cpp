// One import file of N valid records: imported and prepared by the import module, against parsing
// each record and inserting it (append and save) without any bookkeeping or preparation; and the
// root-node scan of the file against reading it from the page cache. Each round runs both sides, and
// the ratios are printed with their minimum, median and maximum.
//
//   bench_import [records=10000] [rounds=3] [folder=/dev/shm or the temporary folder]
//
// On tmpfs the per-row commits cost no disk flush, so the ratio shows the program's work.
#include "../benchsupport.h"
#include "exchange/export.h"
#include "import/importmodule.h"
#include "import/importscan.h"
#include "logic/workflowlogic.h"
#include "schema/schemarepository.h"
#include "store/recordtable.h"
#include "store/xmlrecordmodule.h"
#include "xml/xmlnode.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qv;
using qv::bench::median;
using qv::bench::readFile;
using qv::bench::stats;

namespace {

struct Rig {
    explicit Rig(const QString& folder) {
        schemas.Configure(folder, QStringLiteral("IQRT_QV"));
        QString error;
        if (!schemas.Connect() || !schemas.OpenTable() ||
            !schemas.AddSchema(readFile(QStringLiteral(QV_SCHEMA_DIR "/iqrt.xsd")), error)) {
            std::fprintf(stderr, "schemas: %s\n", qPrintable(error));
            std::exit(1);
        }
        table.setSchemaSource(&schemas);
        table.Configure(folder, false);
        if (!table.Connect() || !table.Load()) std::exit(1);
        xml.setSchemaSource(&schemas);
    }
    TSchemaRepository schemas;
    TDataModule1 table;
    TXmlRecordModule xml;
};

struct CountingSink : IMessageSink {
    int errors = 0;
    QString last;
    void AddMessage(const QString& text, MessageKind kind) override {
        if (kind == MessageKind::Error) {
            ++errors;
            last = text;
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int records = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const QString base = argc > 3 ? QString::fromLocal8Bit(argv[3])
                                  : (QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm")
                                                                               : QDir::tempPath());
    QTemporaryDir dir(base + QStringLiteral("/bench_import-XXXXXX"));
    if (!dir.isValid()) return 1;

    // The sample record without its attachment list (whose file is not here), N times in a wrapper.
    QByteArray record = readFile(QStringLiteral(QV_STORE_SAMPLE));
    record = record.mid(record.indexOf("<NPRecord"));
    const qsizetype from = record.indexOf("<RecordAttachments>");
    const qsizetype to = record.indexOf("</RecordAttachments>") + 20;
    record.remove(from, to - from);
    QByteArray file = "<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<IQRT_QV version=\"2.1\">\r\n";
    file.reserve(file.size() + (record.size() + 2) * records + 20);
    for (int i = 0; i < records; ++i) {
        QByteArray r = record;
        r.replace("RecordInnerId=\"R-1001\"", "RecordInnerId=\"R-" + QByteArray::number(i) + "\"");
        file += r + "\r\n";
    }
    file += "</IQRT_QV>\r\n";
    const QString path = dir.path() + QStringLiteral("/records.xml");
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(file) != file.size()) return 1;
    }
    const double mb = double(file.size()) / (1024.0 * 1024.0);
    std::printf("file: %d records, %.1f MB, in %s\n", records, mb, qPrintable(base));

    std::vector<double> importRatio, scanRatio, importMs, bareMs, scanMbs, readMbs;
    for (int round = 0; round < rounds; ++round) {
        // ---- Import with preparation.
        const QString a = dir.path() + QStringLiteral("/a%1").arg(round);
        QDir().mkpath(a);
        double tImport = 0;
        {
            Rig rig(a);
            TBLogic logic;
            TExportModule exporter;
            CountingSink sink;
            TImportModule importer(rig.table, rig.xml, logic, &exporter, &sink);
            importer.Configure(dir.path(), QString(), true, false, false);
            ImportHost host;
            host.processEvents = [] {};
            importer.setHost(host);
            QElapsedTimer t;
            t.start();
            const bool ok = importer.ImportFile(path, false);
            tImport = double(t.nsecsElapsed()) / 1e6;
            if (!ok || importer.lastFileCount() != records || sink.errors) {
                std::fprintf(stderr, "import failed: %d records, %d errors: %s\n", importer.lastFileCount(),
                             sink.errors, qPrintable(sink.last));
                return 1;
            }
        }
        // ---- Bare parse and insert of the same records.
        const QString b = dir.path() + QStringLiteral("/b%1").arg(round);
        QDir().mkpath(b);
        double tBare = 0;
        {
            Rig rig(b);
            QFile in(path);
            in.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
            QElapsedTimer t;
            t.start();
            const RootScan scan = RootNodeScanner::Scan(in);
            QByteArray buffer;
            for (const auto& e : scan.entries) {
                buffer.resize(qsizetype(e.length));
                in.seek(e.position);
                in.read(buffer.data(), e.length);
                auto doc = TXMLNode::FromBytes(buffer);
                if (!rig.table.AppendRecord(RecordState::Draft, RecordTemplate::Natural, false,
                                            ContainerType::Records, doc->GetAttr(u"version"),
                                            doc->GetAttr(u"schema"), doc->Name()) ||
                    !rig.table.SaveXml(*doc))
                    return 1;
            }
            tBare = double(t.nsecsElapsed()) / 1e6;
        }
        importMs.push_back(tImport);
        bareMs.push_back(tBare);
        importRatio.push_back(tImport / tBare);

        // ---- Scan alone against plain reads of the cached file (best of 3 each).
        double bestScan = 1e18, bestRead = 1e18;
        for (int k = 0; k < 3; ++k) {
            QFile in(path);
            in.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
            QElapsedTimer t;
            t.start();
            const RootScan scan = RootNodeScanner::Scan(in);
            bestScan = std::min(bestScan, double(t.nsecsElapsed()));
            if (int(scan.entries.size()) != records) return 1;
            QFile r(path);
            r.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
            std::vector<char> chunk(64 * 1024);
            qint64 total = 0;
            t.restart();
            for (qint64 got; (got = r.read(chunk.data(), qint64(chunk.size()))) > 0;)
                total += got;
            bestRead = std::min(bestRead, double(t.nsecsElapsed()));
            if (total != file.size()) return 1;
        }
        scanMbs.push_back(mb / (bestScan / 1e9));
        readMbs.push_back(mb / (bestRead / 1e9));
        scanRatio.push_back(bestRead / bestScan);
        std::printf("round %d: import+prepare %.0f ms, parse+insert %.0f ms, ratio %.2f; scan %.0f MB/s, "
                    "read %.0f MB/s, "
                    "scan/read %.2f\n",
                    round + 1, tImport, tBare, importRatio.back(), scanMbs.back(), readMbs.back(),
                    scanRatio.back());
        std::fflush(stdout);
        QDir(a).removeRecursively();
        QDir(b).removeRecursively();
    }
    stats("import with preparation / parse and insert (target <= 4)", importRatio);
    stats("scan speed / read speed (target >= 0.5)", scanRatio);
    stats("scan MB/s", scanMbs);
    stats("read MB/s", readMbs);
    return 0;
}
