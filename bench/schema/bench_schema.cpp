// Rows, normalisation and value checks over large records. Reports the cost per field of
//  - RowsNormaliseCheck: building every row of the record fully expanded, then for each field its shown
//    value, the normalisation by its type and the full value check that stores it;
//  - RecordCheck: the whole-record check (walk + facets) used by preparation and the bureau service;
//  - BareVisit: a plain depth-first visit of the same XML nodes (name and text of each), the reference;
//  - RowListRatio: the inspector's flat row list (rows for the record, expand-all, the first screen's
//    values and colours) against the bare row tree expanded and walked, with their time ratio;
//  - RowListMemory: heap bytes per row of the expanded flat list with every row's value cached.
// Compare the per-field times (items_per_second) of one run.
#include "creditrecords.h"
#include "schema/normalise.h"
#include "schema/recordcheck.h"
#include "schema/schemarowlist.h"
#include "schema/schemarows.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <QString>

#include <ctime>

namespace qv {
namespace {

struct Fixture {
    explicit Fixture(int fields)
        : xsd(TXMLNode::FromText(QString::fromUtf8(bench::kCreditXsd))),
          record(bench::MakeCreditRecord(fields)) {
        decl = xsd->Children().FindNamedWithAttr(u"xs:element", u"name", u"Record");
    }
    std::unique_ptr<TXMLNode> xsd;
    std::unique_ptr<TXMLNode> record;
    const TXMLNode* decl;
};

int64_t Visit(const TXMLNode& node) {
    int64_t sum = node.Name().size() + node.GetText().size();
    for (const auto& a : node.Attributes())
        sum += a->Name().size() + a->Value().size();
    for (const auto& c : node.Children())
        if (c->IsElement()) sum += Visit(*c);
    return sum;
}

void RowsNormaliseCheck(benchmark::State& state) {
    const int fields = static_cast<int>(state.range(0));
    Fixture f(fields);
    int64_t refused = 0, checked = 0;
    for (auto _ : state) {
        XMLInspectorContext inspector;
        SchemaRowTree rows(inspector);
        rows.SetData(f.decl, f.record.get());
        rows.ExpandAll();
        rows.ForEach([&](SchemaTreeRow& row) {
            if (row.Expandable()) return;
            auto* e = static_cast<TXSDSchemaEditor*>(row.Editor());
            const QString shown = e->GetDisplayValue();
            const QString typed = NormaliseValue(shown, e->Info().normaliseType);
            try {
                e->SetValue(typed);
                ++checked;
            } catch (const EQrtError&) {
                ++refused;
            }
        });
    }
    if (refused) state.SkipWithError("values were refused");
    state.SetItemsProcessed(checked);
    state.counters["fields"] = static_cast<double>(checked) / static_cast<double>(state.iterations());
}

void RecordCheck(benchmark::State& state) {
    const int fields = static_cast<int>(state.range(0));
    Fixture f(fields);
    const XSDSchema schema(*f.xsd);
    int64_t problems = 0;
    for (auto _ : state)
        problems += CheckRecordFields(schema, f.xsd.get(), *f.record, 2019).size();
    if (problems) state.SkipWithError("the record has problems");
    state.SetItemsProcessed(state.iterations() * fields);
}

void BareVisit(benchmark::State& state) {
    const int fields = static_cast<int>(state.range(0));
    Fixture f(fields);
    for (auto _ : state)
        benchmark::DoNotOptimize(Visit(*f.record));
    state.SetItemsProcessed(state.iterations() * fields);
}

double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Per-field times of both sides (seconds summed over the iterations) and their ratio.
void SetRatioCounters(benchmark::State& state, int fields, double measured, double bare) {
    const double n = static_cast<double>(state.iterations()) * fields;
    state.counters["ns_per_field"] = measured / n * 1e9;
    state.counters["bare_ns_per_field"] = bare / n * 1e9;
    state.counters["ratio"] = measured / bare;
}

// Both sides measured alternately in the same iterations (thread CPU time), so that drifts of the
// shared machine affect them alike: ns_per_field (rows + normalise + check), bare_ns_per_field, ratio.
void Ratio(benchmark::State& state) {
    const int fields = static_cast<int>(state.range(0));
    Fixture f(fields);
    constexpr int kBareRepeats = 1;
    double full = 0, bare = 0;
    int64_t sink = 0;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        for (int i = 0; i < kBareRepeats; ++i)
            sink += Visit(*f.record);
        const double t1 = ThreadSeconds();
        XMLInspectorContext inspector;
        SchemaRowTree rows(inspector);
        rows.SetData(f.decl, f.record.get());
        rows.ExpandAll();
        rows.ForEach([&](SchemaTreeRow& row) {
            if (row.Expandable()) return;
            auto* e = static_cast<TXSDSchemaEditor*>(row.Editor());
            e->SetValue(NormaliseValue(e->GetDisplayValue(), e->Info().normaliseType));
        });
        rows.Clear();
        const double t2 = ThreadSeconds();
        bare += (t1 - t0) / kBareRepeats;
        full += t2 - t1;
    }
    benchmark::DoNotOptimize(sink);
    SetRatioCounters(state, fields, full, bare);
}

// Both sides alternately in the same iterations, as Ratio does; each builds and frees its rows.
void RowListRatio(benchmark::State& state) {
    const int fields = static_cast<int>(state.range(0));
    Fixture f(fields);
    constexpr int kScreen = 40;
    double list = 0, bare = 0;
    int64_t sink = 0;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        {
            XMLInspectorContext inspector;
            SchemaRowTree rows(inspector);
            rows.SetData(f.decl, f.record.get());
            rows.ExpandAll();
            rows.ForEach([&](SchemaTreeRow& row) { sink += row.Level(); });
        }
        const double t1 = ThreadSeconds();
        {
            XMLInspectorContext inspector;
            SchemaRowList rows(inspector);
            rows.SetData(f.decl, f.record.get());
            sink += rows.ExpandAll(0);
            for (int i = 0; i < kScreen && i < rows.Count(); ++i)
                sink += rows.DisplayValue(i).size() + rows.CaptionColor(i);
        }
        const double t2 = ThreadSeconds();
        bare += t1 - t0;
        list += t2 - t1;
    }
    benchmark::DoNotOptimize(sink);
    SetRatioCounters(state, fields, list, bare);
}

void RowListMemory(benchmark::State& state) {
    const int fields = static_cast<int>(state.range(0));
    Fixture f(fields);
    double perRow = 0, rowCount = 0;
    for (auto _ : state) {
        XMLInspectorContext inspector;
        inspector.SchemaOf(*f.xsd); // the schema's own view is not the rows' cost
        const size_t before = mallinfo2().uordblks;
        {
            SchemaRowList rows(inspector);
            rows.SetData(f.decl, f.record.get());
            rows.ExpandAll(0);
            for (int i = 0; i < rows.Count(); ++i)
                benchmark::DoNotOptimize(rows.DisplayValue(i).size() + rows.CaptionColor(i));
            const size_t after = mallinfo2().uordblks;
            rowCount = rows.Count();
            perRow = static_cast<double>(after - before) / rowCount;
        }
    }
    state.counters["rows"] = rowCount;
    state.counters["bytes_per_row"] = perRow;
}

BENCHMARK(RowListRatio)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(RowListMemory)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Ratio)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(RowsNormaliseCheck)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(RecordCheck)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BareVisit)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace qv

BENCHMARK_MAIN();
