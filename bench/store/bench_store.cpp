// The record table at a million rows: opening, counting the eleven categories, stepping through a
// category at its start and at its far end, and SaveXml against a raw insert of the same bytes.
//   bench_store [--rows=N] [--keep=<folder>] [benchmark options]
#include "store/recordtable.h"
#include "xml/xmlnode.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace qv;

namespace {

// A tree category: the container and record state pair that CountInView and FetchInView select by.
struct Category {
    ContainerType container;
    RecordState state;
};

// The eleven categories of the two trees.
const Category kCategories[] = {
    {ContainerType::Records, RecordState::Draft},  {ContainerType::Records, RecordState::Out},
    {ContainerType::Records, RecordState::Sent},   {ContainerType::Records, RecordState::In},
    {ContainerType::Records, RecordState::Signed}, {ContainerType::Records, RecordState::Ready},
    {ContainerType::Records, RecordState::Fault},  {ContainerType::Mail, RecordState::Draft},
    {ContainerType::Mail, RecordState::Out},       {ContainerType::Mail, RecordState::Sent},
    {ContainerType::Mail, RecordState::Ready},
};

// Table folder, set by main before generate and openShared run.
QString g_folder;
// The open table shared by every benchmark except BM_OpenTable. It is closed at the end of main.
std::unique_ptr<TDataModule1> g_db;
// Rows in Records/ready, counted once by openShared. It sets the depths for the last-row steps and
// the last-50 fetch.
qint64 g_readyCount = 0;
// Sample record bytes read by main and parsed into g_sample, used by SaveXml and
// StoredDocumentBytes.
QByteArray g_sampleBytes;
std::unique_ptr<TXMLNode> g_sample;

// Fills the table with rows records through plain SQL on the module's own connection, all in one
// transaction with syncs turned off.
void generate(int rows) {
    TDataModule1 db;
    db.Configure(g_folder, false);
    db.setQuietErrors(false);
    db.Connect();
    db.Load();
    QElapsedTimer t;
    t.start();
    QSqlDatabase c = db.database();
    QSqlQuery q(c);
    q.exec(QStringLiteral("PRAGMA synchronous=OFF"));
    q.exec(QStringLiteral("BEGIN"));
    q.prepare(
        QStringLiteral("INSERT INTO qrtdb (SUBJECT_NAME, SUBJECT_FULLNAME, SUBJECT_TYPE, RECORD_STATE, "
                       "PAYCONTRACT_DATE, RECORD_SLOT_ID, CONTAINER_TYPE) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    const QString surnames[] = {QStringLiteral("Иванов"),   QStringLiteral("Петров"),
                                QStringLiteral("Сидоров"),  QStringLiteral("Смирнов"),
                                QStringLiteral("Кузнецов"), QStringLiteral("Попов")};
    auto* rnd = QRandomGenerator::global();
    for (int i = 0; i < rows; ++i) {
        // Almost every record ends up ready; the other ten categories share the rest.
        const int roll = rnd->bounded(1000);
        // roll runs 0..999. Below 950 the record is ready; otherwise roll % 11 picks a category,
        // e.g. 960 gives 960 % 11 = 3, Records/In. roll % 11 can be 5, so ready also takes a share
        // of the rest.
        const Category& cat = roll < 950 ? kCategories[5] : kCategories[roll % 11];
        // Each name is one of six surnames plus a number under 100 000. SUBJECT_NAME is cut to 80
        // characters.
        const QString name = surnames[rnd->bounded(6)] + QStringLiteral(" %1").arg(rnd->bounded(100000));
        q.bindValue(0, name.left(80));
        q.bindValue(1, name + QStringLiteral(" Иван Петрович"));
        // Mail rows get the InfoMessage template, record rows Natural.
        q.bindValue(2, vocabulary::text(cat.container == ContainerType::Mail ? RecordTemplate::InfoMessage
                                                                             : RecordTemplate::Natural));
        q.bindValue(3, vocabulary::text(cat.state));
        // Dates fall in 2019 with days 1 to 28, so every month gives a valid date. Months and days
        // are zero-padded to two digits.
        q.bindValue(4, QStringLiteral("2019-%1-%2T10:00:00")
                           .arg(1 + rnd->bounded(12), 2, 10, QLatin1Char('0'))
                           .arg(1 + rnd->bounded(28), 2, 10, QLatin1Char('0')));
        q.bindValue(5, QStringLiteral("SLOT-%1").arg(rnd->bounded(200000)));
        q.bindValue(6, vocabulary::text(cat.container));
        // A failed insert ends the process before COMMIT runs.
        if (!q.exec()) {
            std::fprintf(stderr, "insert failed\n");
            std::exit(1);
        }
    }
    q.exec(QStringLiteral("COMMIT"));
    // ANALYZE after the commit gathers SQLite's statistics over the finished table for the queries
    // that follow.
    q.exec(QStringLiteral("ANALYZE"));
    std::fprintf(stderr, "generated %d rows in %.1f s\n", rows, t.elapsed() / 1000.0);
}

void openShared() {
    g_db = std::make_unique<TDataModule1>();
    g_db->Configure(g_folder, false);
    g_db->setQuietErrors(false);
    g_db->Connect();
    g_db->Load();
    g_readyCount = g_db->CountInView({RecordState::Ready}, ContainerType::Records, false);
}

// Each pass opens a fresh module on the same folder. Load runs only if Connect succeeds.
void BM_OpenTable(benchmark::State& state) {
    for (auto _ : state) {
        TDataModule1 db;
        db.Configure(g_folder, false);
        benchmark::DoNotOptimize(db.Connect() && db.Load());
    }
}

void BM_CountAllElevenCategories(benchmark::State& state) {
    qint64 total = 0;
    for (auto _ : state) {
        total = 0;
        for (const Category& c : kCategories)
            total += g_db->CountInView({c.state}, c.container, false);
        benchmark::DoNotOptimize(total);
    }
    // Reports the last pass's sum, the number of rows across all eleven categories.
    state.counters["rows"] = static_cast<double>(total);
}

// One step of the ready category from the row at `depth` (0 = the first listed row).
void stepAt(benchmark::State& state, int sortMode, bool deep) {
    // SetSortMode is repeated until sortMode() reports the wanted mode. For modes other than 0,
    // direction is then toggled to true if it is false.
    while (g_db->sortMode() != sortMode)
        g_db->SetSortMode(sortMode);
    if (sortMode != 0 && !g_db->direction()) g_db->ToggleDirection();
    // Deep starts two rows from the end, so the step lands on the last row: with 950 000 ready
    // rows, depth is 949 998 and the step fetches 949 999. Shallow starts at 10 and steps to 11.
    const int depth = deep ? static_cast<int>(g_readyCount) - 2 : 10;
    FetchedRecord r;
    // The row at depth is fetched once, untimed. Its id is then passed as the previous row to
    // every timed fetch of depth + 1.
    if (!g_db->FetchInView(depth, 0, ContainerType::Records, RecordState::Ready, r)) {
        state.SkipWithError("no row at that depth");
        return;
    }
    const qint64 from = r.id;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            g_db->FetchInView(depth + 1, from, ContainerType::Records, RecordState::Ready, r));
    }
    state.counters["depth"] = depth;
}

void BM_StepByCreation_Row10(benchmark::State& s) {
    stepAt(s, 0, false);
}
void BM_StepByCreation_LastRow(benchmark::State& s) {
    stepAt(s, 0, true);
}
void BM_StepByName_Row10(benchmark::State& s) {
    stepAt(s, 1, false);
}
void BM_StepByName_LastRow(benchmark::State& s) {
    stepAt(s, 1, true);
}
void BM_StepByDate_Row10(benchmark::State& s) {
    stepAt(s, 2, false);
}
void BM_StepByDate_LastRow(benchmark::State& s) {
    stepAt(s, 2, true);
}

// The first and the last 50 rows of the ready category, read as the category tree reads them.
void fetch50(benchmark::State& state, bool last) {
    // Both fetches use creation order, mode 0.
    while (g_db->sortMode() != 0)
        g_db->SetSortMode(0);
    // With 950 000 ready rows, the last fetch reads positions 949 950 to 949 999; the first reads
    // 0 to 49.
    const int start = last ? static_cast<int>(g_readyCount) - 50 : 0;
    for (auto _ : state) {
        FetchedRecord r;
        qint64 prev = 0;
        // Each fetch passes the id of the row before it, or 0 for the first.
        for (int pos = start; pos < start + 50; ++pos) {
            g_db->FetchInView(pos, prev, ContainerType::Records, RecordState::Ready, r);
            prev = r.id;
        }
        benchmark::DoNotOptimize(prev);
    }
}
void BM_FetchFirst50(benchmark::State& s) {
    fetch50(s, false);
}
void BM_FetchLast50(benchmark::State& s) {
    fetch50(s, true);
}

// SaveXml of a real record into the current row, and a plain insert of the bytes SaveXml stores, each
// one committed transaction; `durable` false turns off the syncs to show the processor's share.
void saveXml(benchmark::State& state, bool durable) {
    // FULL syncs on every commit and OFF skips the syncs. The mode holds for the whole benchmark
    // and is put back to FULL at the end.
    QSqlQuery(g_db->database())
        .exec(durable ? QStringLiteral("PRAGMA synchronous=FULL") : QStringLiteral("PRAGMA synchronous=OFF"));
    // A new draft record is appended first, so SaveXml has a current row to write into on every
    // pass.
    g_db->AppendRecord(RecordState::Draft, RecordTemplate::Natural, true, ContainerType::Records,
                       QStringLiteral("2.1"), QStringLiteral("IQRT_QV"), QStringLiteral("NPRecord"));
    g_db->setQuietErrors(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(g_db->SaveXml(*g_sample));
    state.SetBytesProcessed(state.iterations() * g_sampleBytes.size());
    QSqlQuery(g_db->database()).exec(QStringLiteral("PRAGMA synchronous=FULL"));
}

void rawInsert(benchmark::State& state, bool durable) {
    QSqlDatabase c = g_db->database();
    QSqlQuery(c).exec(durable ? QStringLiteral("PRAGMA synchronous=FULL")
                              : QStringLiteral("PRAGMA synchronous=OFF"));
    // The bytes are prepared once, outside the loop, so only the insert and commit are timed.
    const QByteArray bytes = StoredDocumentBytes(*g_sample);
    QSqlQuery q(c);
    q.prepare(QStringLiteral("INSERT INTO qrtdb (XML_DATA) VALUES (?)"));
    for (auto _ : state) {
        // Each pass is its own BEGIN IMMEDIATE … COMMIT and adds a new row, so the table grows
        // with the iteration count.
        QSqlQuery(c).exec(QStringLiteral("BEGIN IMMEDIATE"));
        q.bindValue(0, bytes);
        q.exec();
        QSqlQuery(c).exec(QStringLiteral("COMMIT"));
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
    QSqlQuery(c).exec(QStringLiteral("PRAGMA synchronous=FULL"));
}
void BM_SaveXml_Durable(benchmark::State& s) {
    saveXml(s, true);
}
void BM_RawInsert_Durable(benchmark::State& s) {
    rawInsert(s, true);
}
void BM_SaveXml_NoSync(benchmark::State& s) {
    saveXml(s, false);
}
void BM_RawInsert_NoSync(benchmark::State& s) {
    rawInsert(s, false);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rows = 1000000;
    QString keep;
    std::vector<char*> rest;
    // argv[0] and any unknown option pass to rest for benchmark::Initialize; --rows= and --keep=
    // are taken out.
    for (int i = 0; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a.startsWith("--rows="))
            rows = a.mid(7).toInt();
        else if (a.startsWith("--keep="))
            keep = QString::fromLocal8Bit(a.mid(7));
        else
            rest.push_back(argv[i]);
    }
    QTemporaryDir tmp;
    g_folder = keep.isEmpty() ? tmp.path() : keep;
    // Rows are generated only when the table file is missing, so a kept folder keeps its rows
    // whatever --rows says.
    if (!QFile::exists(g_folder + QStringLiteral("/qrtdb.adt"))) generate(rows);
    // The sample record is read and parsed once, and every SaveXml and raw insert pass reuses it.
    QFile sample(QStringLiteral(QV_STORE_SAMPLE));
    sample.open(QIODevice::ReadOnly);
    g_sampleBytes = sample.readAll();
    g_sample = TXMLNode::FromBytes(g_sampleBytes);
    openShared();
    std::fprintf(stderr, "ready category: %lld rows\n", static_cast<long long>(g_readyCount));

    // Benchmarks run in registration order, so the saves come last, after every read.
    benchmark::RegisterBenchmark("BM_OpenTable", BM_OpenTable)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_CountAllElevenCategories", BM_CountAllElevenCategories)
        ->Unit(benchmark::kMillisecond);
    using Fn = void (*)(benchmark::State&);
    const std::pair<const char*, Fn> steps[] = {{"BM_StepByCreation_Row10", BM_StepByCreation_Row10},
                                                {"BM_StepByCreation_LastRow", BM_StepByCreation_LastRow},
                                                {"BM_StepByName_Row10", BM_StepByName_Row10},
                                                {"BM_StepByName_LastRow", BM_StepByName_LastRow},
                                                {"BM_StepByDate_Row10", BM_StepByDate_Row10},
                                                {"BM_StepByDate_LastRow", BM_StepByDate_LastRow}};
    for (const auto& [name, fn] : steps)
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_FetchFirst50", BM_FetchFirst50)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_FetchLast50", BM_FetchLast50)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_SaveXml_Durable", BM_SaveXml_Durable)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_RawInsert_Durable", BM_RawInsert_Durable)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_SaveXml_NoSync", BM_SaveXml_NoSync)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_RawInsert_NoSync", BM_RawInsert_NoSync)->Unit(benchmark::kMicrosecond);

    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The shared table closes here while the temporary folder still exists. As a global it would
    // otherwise outlive tmp and app.
    g_db.reset();
    return 0;
}
