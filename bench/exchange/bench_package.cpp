// Exporting 20 000 records into one package against writing the same entries' bytes to plain files (the
// floor any export pays), alternating in one process; prints both and their ratio. Usage:
//   bench_package [records] [rounds]
#include "../benchsupport.h"
#include "common/cp1251.h"
#include "exchange/export.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// One export entry: the display name and the three byte blocks that both sides write.
struct Record {
    QString name;
    QByteArray xml, document, ticket;
};

// All records share the same sample XML, document and ticket, each with the record's ordinal
// appended, so no two entries are byte-identical. The ticket is the document's first 900
// characters.
std::vector<Record> makeRecords(int n) {
    const QByteArray sample = qv::bench::readFile(QStringLiteral(QV_STORE_SAMPLE));
    QString doc;
    for (int line = 0; line < 60; ++line)
        doc += QStringLiteral("Поле %1: [значение поля записи кредитной истории]\r\n").arg(line);
    const QByteArray document = qv::cp1251::encode(doc);
    const QByteArray ticket = qv::cp1251::encode(doc.left(900));
    std::vector<Record> records;
    records.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        const QByteArray tag = QByteArray::number(i);
        records.push_back({QStringLiteral("Петров %1 2019-05-08").arg(i), sample + "<!-- " + tag + " -->",
                           document + tag, ticket + tag});
    }
    return records;
}

// Times only the package calls, from BeginPackage to EndPackage; the module and the timer are set
// up before the clock starts.
double packageSeconds(const std::vector<Record>& records, const QString& file) {
    qv::TExportModule module;
    module.setQuietErrors(false);
    QElapsedTimer t;
    t.start();
    module.BeginPackage(file, int(records.size()));
    for (const Record& r : records)
        module.AddToPackage(r.name, r.xml, r.document, r.ticket);
    module.EndPackage();
    return t.nsecsElapsed() / 1e9;
}

double plainSeconds(const std::vector<Record>& records, const QString& folder) {
    // The folder is created before the clock starts, so only the writes are timed.
    QDir().mkpath(folder);
    QElapsedTimer t;
    t.start();
    int i = 0;
    for (const Record& r : records) {
        const QString base = folder + QStringLiteral("/r") + QString::number(i++);
        // Three files per record. The suffix is appended straight to the base name, so record 0
        // writes r01.xml, r0.chip and r0.chit.
        for (const auto& [suffix, bytes] :
             {std::pair{"1.xml", &r.xml}, std::pair{".chip", &r.document}, std::pair{".chit", &r.ticket}}) {
            QFile f(base + QLatin1String(suffix));
            // A failed open or a short write ends the process, so a timing never comes from a
            // partial run.
            if (!f.open(QIODevice::WriteOnly) || f.write(*bytes) != bytes->size()) std::exit(1);
        }
    }
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const auto records = makeRecords(n);
    qint64 bytes = 0;
    for (const Record& r : records)
        bytes += r.xml.size() + r.document.size() + r.ticket.size();
    std::printf("%d records, %.1f MB of entries\n", n, bytes / 1e6);
    std::vector<double> package, plain, ratio;
    for (int round = 0; round < rounds; ++round) {
        // A fresh temporary folder for each round, removed when the round ends, so no round writes
        // over files from an earlier one.
        QTemporaryDir dir;
        const double p = packageSeconds(records, dir.filePath(QStringLiteral("package.zip")));
        const double f = plainSeconds(records, dir.filePath(QStringLiteral("plain")));
        package.push_back(p);
        plain.push_back(f);
        // A value above 1 means the package took longer than the plain files: 3.0 s against 1.5 s
        // gives 2.00.
        ratio.push_back(p / f);
        std::printf("round %d: package %.2f s (%.1f MB), plain files %.2f s, ratio %.2f\n", round + 1, p,
                    QFileInfo(dir.filePath(QStringLiteral("package.zip"))).size() / 1e6, f, p / f);
    }
    qv::bench::stats("package / plain files", ratio);
    return 0;
}
