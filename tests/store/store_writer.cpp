// Writes records into the table of a data folder, as another copy of the program would.
//   store_writer <folder> append <tag> <count>  appends <count> records named <tag>-<n>
//   store_writer <folder> churn <tag>            appends and rewrites records until killed
//   store_writer <folder> batch <tag>            the same, rewriting several records per batch; inside
//                                                a batch some row updates are dropped (named "<tag>-<id>-R")
//   store_writer <folder> hold <tag>             appends a record named <tag> with its contents in one
//                                                row update, prints "H <id>" and waits uncommitted
// After every committed write it prints "C <id> <version>" on standard output.
#include "store/recordtable.h"
#include "xml/xmlnode.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QThread>

#include <cstdio>

using namespace qv;

namespace {

std::unique_ptr<TXMLNode> record(const QString& surName, const QString& padding) {
    return TXMLNode::FromText(
        QStringLiteral("<NPRecord schema=\"IQRT_QV\" version=\"2.1\"><VisualPart><NPRegInfo>"
                       "<NPNamesInfo><SurName>%1</SurName></NPNamesInfo></NPRegInfo>"
                       "<Comment>%2</Comment></VisualPart><RecordInfo RecordState=\"out\">"
                       "<SlotId>%1</SlotId></RecordInfo></NPRecord>")
            .arg(surName, padding));
}

void committed(qint64 id, int version) {
    std::printf("C %lld %d\n", static_cast<long long>(id), version);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) return 2;
    TDataModule1 db;
    db.Configure(args[1], false);
    db.setQuietErrors(false);
    try {
        db.Connect();
        db.Load();
        const QString tag = args[3];
        const QString padding(4000, u'Ж');
        // Appends a row, stores the record named `name` in it and reports it committed.
        auto append = [&](const auto& name) {
            db.AppendRecord(RecordState::Draft, RecordTemplate::Natural, true, ContainerType::Records,
                            QStringLiteral("2.1"), QStringLiteral("IQRT_QV"), QStringLiteral("NPRecord"));
            db.setQuietErrors(false);
            db.SaveXml(*record(name(db.currentId()), padding));
            committed(db.currentId(), 0);
            return db.currentId();
        };
        auto fresh = [&](qint64 id) { return QStringLiteral("%1-%2-0").arg(tag).arg(id); };
        if (args[2] == u"append") {
            const int count = args.value(4).toInt();
            for (int i = 0; i < count; ++i)
                append([&](qint64) { return QStringLiteral("%1-%2").arg(tag).arg(i); });
            return 0;
        }
        if (args[2] == u"hold") {
            db.BeginAppend({RecordState::Draft, RecordTemplate::Natural, ContainerType::Records,
                            QStringLiteral("2.1"), QStringLiteral("IQRT_QV"), QStringLiteral("NPRecord")});
            db.setQuietErrors(false);
            db.SaveXml(*record(tag, padding));
            std::printf("H %lld\n", static_cast<long long>(db.currentId()));
            std::fflush(stdout);
            for (;;)
                QThread::sleep(1);
        }
        QList<QPair<qint64, int>> mine;
        if (args[2] == u"batch") {
            for (;;) {
                mine.push_back({append(fresh), 0});
                db.BeginBatch();
                QList<QPair<qint64, int>> done;
                for (int k = QRandomGenerator::global()->bounded(1, 6); k > 0; --k) {
                    auto& [id, version] =
                        mine[QRandomGenerator::global()->bounded(static_cast<int>(mine.size()))];
                    db.LocateById(id);
                    db.setQuietErrors(false);
                    db.BeginRowUpdate();
                    if (QRandomGenerator::global()->bounded(3) == 0) {
                        db.SaveXml(*record(QStringLiteral("%1-%2-R").arg(tag).arg(id), padding));
                        db.RollbackRowUpdate();
                        continue;
                    }
                    db.SetSent(version % 2 == 0);
                    db.SaveXml(
                        *record(QStringLiteral("%1-%2-%3").arg(tag).arg(id).arg(version + 1), padding));
                    db.CommitRowUpdate();
                    ++version;
                    done.push_back({id, version});
                }
                db.CommitBatch();
                for (const auto& [id, version] : done)
                    committed(id, version);
            }
        }
        for (;;) {
            mine.push_back({append(fresh), 0});
            auto& [id, version] = mine[QRandomGenerator::global()->bounded(static_cast<int>(mine.size()))];
            db.LocateById(id);
            db.setQuietErrors(false);
            db.SaveXml(*record(QStringLiteral("%1-%2-%3").arg(tag).arg(id).arg(version + 1), padding));
            ++version;
            committed(id, version);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
