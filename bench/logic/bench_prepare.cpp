// Preparing N valid drafts (load, normalise, check, save in one transaction with the text document)
// against the bare load and save of the same rows. The two runs alternate, round by round, in one
// process, and the ratio of each round is printed with its minimum, median and maximum.
//
//   bench_prepare [records=10000] [rounds=3] [folder=/dev/shm or the temporary folder]
//
// The table lives in the given folder; on tmpfs the per-row commit costs no disk flush, so the ratio
// shows the work of the program rather than the disk's.
#include "../benchsupport.h"
#include "common/cp1251.h"
#include "logic/workflowlogic.h"
#include "schema/schemarepository.h"
#include "store/recordtable.h"
#include "store/xmlrecordmodule.h"
#include "xml/xmlnode.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace qv;
using qv::bench::median;
using qv::bench::readFile;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int records = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const QString base = argc > 3 ? QString::fromLocal8Bit(argv[3])
                                  : (QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm")
                                                                               : QDir::tempPath());
    QTemporaryDir dir(base + QStringLiteral("/bench_prepare-XXXXXX"));
    if (!dir.isValid()) return 1;

    TSchemaRepository schemas;
    schemas.Configure(dir.path(), QStringLiteral("IQRT_QV"));
    QString error;
    if (!schemas.Connect() || !schemas.OpenTable() ||
        !schemas.AddSchema(readFile(QStringLiteral(QV_SCHEMA_DIR "/iqrt.xsd")), error)) {
        std::fprintf(stderr, "schema store: %s\n", qPrintable(error));
        return 1;
    }
    TDataModule1 table(nullptr, &schemas);
    table.Configure(dir.path(), false);
    if (!table.Connect() || !table.Load()) return 1;
    TXmlRecordModule xml(&schemas);

    // A valid draft without attachments: the digest belongs to the signature component, not to the check.
    QByteArray sample = readFile(QStringLiteral(QV_STORE_SAMPLE));
    const qsizetype from = sample.indexOf("<RecordAttachments>");
    const qsizetype to = sample.indexOf("</RecordAttachments>");
    if (from > 0 && to > from) sample.remove(from, to + int(sizeof("</RecordAttachments>")) - 1 - from);
    auto doc = TXMLNode::FromBytes(sample);
    std::vector<qint64> ids;
    ids.reserve(size_t(records));
    for (int i = 0; i < records; ++i) {
        doc->SelectNode(u"RecordInfo/@RecordInnerId", true, false, QStringLiteral("R-%1").arg(i));
        table.AppendRecord(RecordState::Draft, RecordTemplate::Natural, false, ContainerType::Records,
                           QStringLiteral("2.1"), QStringLiteral("IQRT_QV"), QStringLiteral("NPRecord"));
        table.SaveXml(*doc);
        ids.push_back(table.currentId());
    }

    TBLogic logic;
    auto resetToDraft = [&] {
        QSqlQuery q(table.database());
        // replace() gives text; the cast keeps the Windows-1251 bytes a blob.
        q.exec(QStringLiteral("UPDATE qrtdb SET RECORD_STATE = 'draft', XML_DATA = CAST(REPLACE(XML_DATA, "
                              "'RecordState=\"out\"', 'RecordState=\"draft\"') AS BLOB)"));
    };
    auto bare = [&] {
        for (qint64 id : ids) {
            table.LocateById(id);
            xml.LoadRecordXml(table.xmlData(), table.schemaRoot(), table.schemaVersion(), table.schemaName());
            table.SaveXml(*xml.Document());
        }
    };
    int failures = 0;
    auto prepare = [&] {
        for (qint64 id : ids) {
            table.LocateById(id);
            try {
                logic.PrepareRecord(xml, table, true, nullptr);
            } catch (const std::exception& e) {
                if (++failures == 1)
                    std::fprintf(stderr, "prepare failed: %s\n%s\n", e.what(),
                                 logic.PrepareErrors().toUtf8().constData());
            }
        }
    };

    std::printf("records %d, rounds %d, folder %s\n", records, rounds, qPrintable(base));
    std::vector<double> ratios, bareMs, prepMs;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        bare();
        const double b = double(t.nsecsElapsed()) / 1e6;
        t.restart();
        prepare();
        const double p = double(t.nsecsElapsed()) / 1e6;
        resetToDraft();
        bareMs.push_back(b);
        prepMs.push_back(p);
        ratios.push_back(p / b);
        std::printf(
            "round %d: load+save %.0f ms (%.1f us/record), prepare %.0f ms (%.1f us/record), ratio %.2f\n",
            r + 1, b, b * 1000 / records, p, p * 1000 / records, p / b);
        std::fflush(stdout);
    }
    std::printf("ratio prepare / load+save: min %.2f median %.2f max %.2f (target <= 3)\n",
                *std::min_element(ratios.begin(), ratios.end()), median(ratios),
                *std::max_element(ratios.begin(), ratios.end()));
    if (failures) std::printf("FAILED preparations: %d\n", failures);
    return failures ? 1 : 0;
}
