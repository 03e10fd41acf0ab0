// One import file of N valid records: imported and prepared by the import module, against a bare
// loader that parses the same records with our parser and inserts the same rows, XML and journal
// entries in transactions of 500; and the root-node scan of the file (mapped, and in 8 KB reads as it
// was) against reading it from the page cache. Each round runs every side, and the ratios are printed
// with their minimum, median and maximum, with the machine's load before and after.
//
//   bench_import [records=20000] [rounds=3] [folder=the temporary folder]
//
// The folder is on the disk by default: the commits' flushes are part of what an operator waits for.
#include "../benchsupport.h"
#include "exchange/export.h"
#include "import/importmodule.h"
#include "import/importscan.h"
#include "logic/workflowlogic.h"
#include "schema/schemarepository.h"
#include "store/journals.h"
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
#include <ctime>
#include <vector>

using namespace qv;
using qv::bench::median;
using qv::bench::readFile;
using qv::bench::stats;

namespace {

// One freshly configured store in the given folder: the schema table holding iqrt.xsd, with the
// record table and the XML module both reading schemas from it. Any failure while setting it up
// ends the process.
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

// CPU time of the whole process, all threads included, in milliseconds; the difference of two
// readings gives the CPU time a step used.
double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The first three fields of /proc/loadavg, or an empty string where that file cannot be opened.
QString load() {
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(u' ', 0, 2) : QString();
}

// Counts error messages only, and keeps the text of the last one for the failure report; messages
// of other kinds are dropped.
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
    const int records = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const QString base = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QDir::tempPath();
    QTemporaryDir dir(base + QStringLiteral("/bench_import-XXXXXX"));
    if (!dir.isValid()) return 1;

    // The sample record without its attachment list (whose file is not here), N times in a wrapper.
    QByteArray record = readFile(QStringLiteral(QV_STORE_SAMPLE));
    // Keeps the text from the first <NPRecord onward, so each copy starts at the record element.
    record = record.mid(record.indexOf("<NPRecord"));
    const qsizetype from = record.indexOf("<RecordAttachments>");
    // The + 20 is the length of "</RecordAttachments>", so the removal takes the closing tag with
    // it.
    const qsizetype to = record.indexOf("</RecordAttachments>") + 20;
    record.remove(from, to - from);
    QByteArray file = "<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<IQRT_QV version=\"2.1\">\r\n";
    // Reserves room for each record plus its CRLF, and 20 more bytes for the 12-byte closing tag,
    // so the appends below do not reallocate.
    file.reserve(file.size() + (record.size() + 2) * records + 20);
    for (int i = 0; i < records; ++i) {
        QByteArray r = record;
        // Each copy gets its own inner id, R-0 to R-(N-1), by rewriting the sample's R-1001.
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
    std::printf("file: %d records, %.1f MB, in %s; load %s\n", records, mb, qPrintable(base),
                qPrintable(load()));

    std::vector<double> importRatio, scanRatio, windowRatio, importMs, bareMs, scanMbs, windowMbs, readMbs,
        prepShare, holds;
    for (int round = 0; round < rounds; ++round) {
        // ---- Import with preparation.
        const QString a = dir.path() + QStringLiteral("/a%1").arg(round);
        QDir().mkpath(a);
        double tImport = 0, cpuImport = 0, hold = 0;
        int groups = 0;
        {
            Rig rig(a);
            TBLogic logic;
            TExportModule exporter;
            CountingSink sink;
            TImportModule importer(rig.table, rig.xml, logic, &exporter, &sink);
            importer.Configure(dir.path(), QString(), true, false, false);
            ImportHost host;
            // A no-op event hook, so no event processing adds to the measured time.
            host.processEvents = [] {};
            importer.setHost(host);
            QElapsedTimer t;
            // Wall time and process CPU time cover only ImportFile; building the rig and the
            // importer happens outside them.
            t.start();
            const double cpu0 = cpuMs();
            const bool ok = importer.ImportFile(path, false);
            tImport = double(t.nsecsElapsed()) / 1e6;
            cpuImport = cpuMs() - cpu0;
            groups = importer.lastFileGroups();
            hold = importer.lastFileLongestHoldMs();
            // The round counts only when the import succeeds, stores all N records and reports no
            // error; otherwise the program stops with status 1.
            if (!ok || importer.lastFileCount() != records || sink.errors) {
                std::fprintf(stderr, "import failed: %d records, %d errors: %s\n", importer.lastFileCount(),
                             sink.errors, qPrintable(sink.last));
                return 1;
            }
        }
        // ---- Bare parse and insert of the same records: row, XML and journal entry, 500 a commit.
        const QString b = dir.path() + QStringLiteral("/b%1").arg(round);
        QDir().mkpath(b);
        double tBare = 0, cpuBare = 0;
        {
            Rig rig(b);
            QFile in(path);
            in.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
            ImportJournal journal(rig.table);
            const QString key = QStringLiteral("bare|%1").arg(round);
            QElapsedTimer t;
            t.start();
            const double cpu0 = cpuMs();
            // The scan gives each record's byte position and length, and the loop below reads the
            // records one by one.
            const RootScan scan = RootNodeScanner::Scan(in);
            QByteArray buffer;
            int ordinal = 0;
            for (const auto& e : scan.entries) {
                // Commits the open batch and begins a new one every 500 records, starting at
                // ordinal 0. For 20 000 records that makes 40 batches, the last one closed by the
                // commit after the loop.
                if (ordinal % 500 == 0 && (!rig.table.CommitBatch() || !rig.table.BeginBatch())) return 1;
                buffer.resize(qsizetype(e.length));
                in.seek(e.position);
                in.read(buffer.data(), e.length);
                auto doc = TXMLNode::FromBytes(buffer);
                // The row takes its version, schema and root name from the parsed record, and is
                // stored as a draft of the natural template.
                if (!rig.table.AppendRecord(RecordState::Draft, RecordTemplate::Natural, false,
                                            ContainerType::Records, doc->GetAttr(u"version"),
                                            doc->GetAttr(u"schema"), doc->Name()) ||
                    !rig.table.SaveXml(*doc))
                    return 1;
                journal.add(key, ordinal++, rig.table.currentId());
            }
            if (!rig.table.CommitBatch()) return 1;
            tBare = double(t.nsecsElapsed()) / 1e6;
            cpuBare = cpuMs() - cpu0;
        }
        importMs.push_back(tImport);
        bareMs.push_back(tBare);
        // Bare time over import time equals the import's records per second over the bare
        // loader's: 2 000 ms against 5 000 ms gives 0.4.
        importRatio.push_back(tBare / tImport);
        // What the import's CPU time spends beyond the bare loader's work: setting up and preparing.
        prepShare.push_back((cpuImport - cpuBare) / cpuImport);
        holds.push_back(hold);

        // ---- Scan alone, mapped and in windows, against plain reads of the cached file (best of 3 each).
        double bestScan = 1e18, bestWindow = 1e18, bestRead = 1e18;
        for (int k = 0; k < 3; ++k) {
            for (const ScanRead how : {ScanRead::Map, ScanRead::Windows}) {
                QFile in(path);
                in.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
                QElapsedTimer t;
                t.start();
                const RootScan scan = RootNodeScanner::Scan(in, how);
                double& best = how == ScanRead::Map ? bestScan : bestWindow;
                best = std::min(best, double(t.nsecsElapsed()));
                // A scan that does not find exactly N records ends the program, so no speed is
                // taken from a wrong scan.
                if (int(scan.entries.size()) != records) return 1;
            }
            QFile r(path);
            r.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
            // The reference reads the same file in 64 KB pieces until read returns 0 or less.
            std::vector<char> chunk(64 * 1024);
            qint64 total = 0;
            QElapsedTimer t;
            t.start();
            for (qint64 got; (got = r.read(chunk.data(), qint64(chunk.size()))) > 0;)
                total += got;
            bestRead = std::min(bestRead, double(t.nsecsElapsed()));
            // All bytes must come back; a total that differs from the file size ends the program.
            if (total != file.size()) return 1;
        }
        // MB divided by the best time in seconds: 40 MB in 0.2 s gives 200 MB/s.
        scanMbs.push_back(mb / (bestScan / 1e9));
        windowMbs.push_back(mb / (bestWindow / 1e9));
        readMbs.push_back(mb / (bestRead / 1e9));
        // Read time over scan time gives the scan's speed as a fraction of the read speed: 0.5
        // means the scan takes twice as long as reading.
        scanRatio.push_back(bestRead / bestScan);
        windowRatio.push_back(bestRead / bestWindow);
        std::printf(
            "round %d: import+prepare %.0f ms (%.0f rec/s, CPU %.0f ms, %d commits, longest hold %.0f ms), "
            "bare %.0f ms (%.0f rec/s, CPU %.0f ms), ratio %.3f, preparation %.0f%% of CPU; scan mapped "
            "%.0f MB/s, in windows %.0f MB/s, read %.0f MB/s, mapped/read %.2f, windows/read %.2f\n",
            round + 1, tImport, records / (tImport / 1e3), cpuImport, groups, hold, tBare,
            records / (tBare / 1e3), cpuBare, importRatio.back(), 100 * prepShare.back(), scanMbs.back(),
            windowMbs.back(), readMbs.back(), scanRatio.back(), windowRatio.back());
        // Flushed each round so that progress appears at once when stdout is a pipe or a file.
        std::fflush(stdout);
        // The round's stores are removed before the next round, so the folder does not grow from
        // round to round.
        QDir(a).removeRecursively();
        QDir(b).removeRecursively();
    }
    stats("import records/s / bare loader records/s (target >= 0.25)", importRatio);
    stats("import ms", importMs);
    stats("bare loader ms", bareMs);
    stats("preparation share of the import's CPU time", prepShare);
    stats("longest write-lock hold of a group, ms (target <= about 250)", holds);
    stats("mapped scan speed / read speed (target >= 0.5)", scanRatio);
    stats("windowed scan speed / read speed", windowRatio);
    stats("mapped scan MB/s", scanMbs);
    stats("windowed scan MB/s", windowMbs);
    stats("read MB/s", readMbs);
    std::printf("load after: %s\n", qPrintable(load()));
    return 0;
}
