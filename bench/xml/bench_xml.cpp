// Parse and compact-write throughput of the program's XML tree against pugixml and QDomDocument, on the
// same Windows-1251 bytes: (a) a typical record of about 5 KB, (b) about 10 MB of such records.
//
// Memory: the heap is kept (no trimming, no mmap for big blocks) for every contender alike, so that
// page faults of fresh memory do not decide the comparison. Run with repetitions and random
// interleaving and compare runs with the same repetition index, e.g.
//   bench_xml --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//             --benchmark_format=json > out.json && python3 bench/xml/ratios.py out.json
#include "common/cp1251.h"
#include "xml/xmlnode.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pugixml.hpp>

#include <QDomDocument>
#include <QFile>

#include <string>
#include <string_view>
#include <vector>

using namespace qv;

namespace {

// A stored credit-history record: the header line, the record's bookkeeping, a subject with Cyrillic
// names and documents, and a few credit sections with attributes, amounts and escaped text.
QByteArray makeRecord(int seed) {
    TXMLNode rec(QStringLiteral("CreditHistoryRecord"));
    rec.SetAttr(QStringLiteral("schema"), QStringLiteral("QRT_FL"));
    rec.SetAttr(QStringLiteral("version"), QStringLiteral("3.1.2"));
    rec.SetAttr(QStringLiteral("xmlns:xsi"), QStringLiteral("http://www.w3.org/2001/XMLSchema-instance"));
    rec.SetPathText(u"RecordInfo/ID", QString::number(100000 + seed));
    rec.SetPathText(u"RecordInfo/CreateTime", QStringLiteral("2019-05-07T10:20:30"));
    rec.SetPathText(u"RecordInfo/ServerNumber", QString::number(7000000 + seed));
    rec.SetPathText(u"RecordInfo/RecordState", QStringLiteral("ready"));
    rec.SetPathText(u"RecordInfo/OperatorName", QStringLiteral("Петрова Анна Сергеевна"));
    rec.SelectNode(u"RecordInfo/@SubjectInnerId", true, true, QString::number(seed * 31));
    rec.SetPathText(u"VisualPart/NPRegInfo/NPNamesInfo/LastName", QStringLiteral("Иванов"));
    rec.SetPathText(u"VisualPart/NPRegInfo/NPNamesInfo/FirstName", QStringLiteral("Иван"));
    rec.SetPathText(u"VisualPart/NPRegInfo/NPNamesInfo/MiddleName", QStringLiteral("Иванович"));
    rec.SetPathText(u"VisualPart/NPRegInfo/BirthDate", QStringLiteral("1980-01-31"));
    rec.SetPathText(u"VisualPart/NPRegInfo/BirthPlace", QStringLiteral("г. Москва, ул. Тверская & Ко"));
    TXMLNode* visual = rec.SelectNode(u"VisualPart");
    for (int d = 0; d < 2; ++d) {
        TXMLNode* doc = visual->Children().AddChild(QStringLiteral("NPDocInfo"));
        doc->SetAttr(QStringLiteral("DocType"), QStringLiteral("21"));
        doc->SetAttr(QStringLiteral("Country"), QStringLiteral("643"));
        doc->SetPathText(u"Series", QStringLiteral("45 0%1").arg(d));
        doc->SetPathText(u"Number", QString::number(123456 + d));
        doc->SetPathText(u"IssueDate", QStringLiteral("2005-03-1%1").arg(d));
        doc->SetPathText(u"IssuedBy", QStringLiteral("ОВД \"Тверской\" г. Москвы"));
    }
    for (int c = 0; c < 10; ++c) {
        TXMLNode* credit = visual->Children().AddChild(QStringLiteral("CreditInfo"));
        credit->SetAttr(QStringLiteral("Num"), QString::number(c + 1));
        credit->SetAttr(QStringLiteral("Currency"), QStringLiteral("RUB"));
        credit->SetPathText(u"ContractNum", QStringLiteral("КД-%1/%2").arg(seed).arg(c));
        credit->SetPathText(u"ContractDate", QStringLiteral("2018-0%1-15").arg(c + 1));
        credit->SetPathText(u"Amount", QStringLiteral("%1.00").arg(150000 * (c + 1)));
        credit->SetPathText(u"Status", QStringLiteral("Открыт"));
        credit->SetPathText(u"Payments/Last", QStringLiteral("2019-04-30"));
        credit->SetPathText(u"Payments/Overdue", QStringLiteral("0"));
        credit->SetPathText(u"Comment", QStringLiteral("Погашение <по графику> без просрочек"));
    }
    return StoredDocumentBytes(rec);
}

const QByteArray& smallDoc() {
    static const QByteArray bytes = makeRecord(1);
    return bytes;
}

// About 10 MB: many records under one root, each without its own header line.
const QByteArray& bigDoc() {
    static const QByteArray bytes = [] {
        const QByteArray header = cp1251::encode(XmlStoredHeader()) + "\r\n";
        QByteArray out = header + "<Records>\r\n";
        for (int i = 0; out.size() < 10 * 1024 * 1024; ++i)
            out += makeRecord(i).mid(header.size());
        out += "</Records>\r\n";
        return out;
    }();
    return bytes;
}

const QByteArray& docFor(const benchmark::State& state) {
    return state.range(0) == 0 ? smallDoc() : bigDoc();
}

void setLabel(benchmark::State& state) {
    const QByteArray& bytes = docFor(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
    state.SetLabel(state.range(0) == 0 ? "record" : "10MB");
}

void BM_Parse_Ours(benchmark::State& state) {
    const QByteArray& bytes = docFor(state);
    for (auto _ : state) {
        auto doc = TXMLNode::FromBytes(bytes);
        benchmark::DoNotOptimize(doc.get());
    }
    setLabel(state);
}

void BM_Parse_Pugixml(benchmark::State& state) {
    const QByteArray& bytes = docFor(state);
    for (auto _ : state) {
        pugi::xml_document doc;
        // The bytes as they are: pugixml has no Windows-1251 and would otherwise convert to UTF-8.
        const auto result =
            doc.load_buffer(bytes.constData(), static_cast<size_t>(bytes.size()),
                            pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8);
        if (!result) state.SkipWithError(result.description());
        benchmark::DoNotOptimize(doc.first_child());
    }
    setLabel(state);
}

void BM_Parse_QDom(benchmark::State& state) {
    const QByteArray& bytes = docFor(state);
    for (auto _ : state) {
        QDomDocument doc;
        // Qt here has no Windows-1251 codec: the bytes are decoded by ours, inside the timing.
        if (!doc.setContent(cp1251::decode(bytes))) state.SkipWithError("QDomDocument refused the document");
        benchmark::DoNotOptimize(doc.documentElement());
    }
    setLabel(state);
}

// Compact writing to Windows-1251 bytes (what is stored or sent).
void BM_Write_Ours(benchmark::State& state) {
    const auto doc = TXMLNode::FromBytes(docFor(state));
    for (auto _ : state) {
        QByteArray out = cp1251::encode(doc->WriteCompact());
        benchmark::DoNotOptimize(out.data());
    }
    setLabel(state);
}

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

void BM_Write_Pugixml(benchmark::State& state) {
    const QByteArray& bytes = docFor(state);
    pugi::xml_document doc;
    doc.load_buffer(bytes.constData(), static_cast<size_t>(bytes.size()), pugi::parse_default,
                    pugi::encoding_utf8);
    for (auto _ : state) {
        StringWriter w;
        doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
        benchmark::DoNotOptimize(w.out.data());
    }
    setLabel(state);
}

void BM_Write_QDom(benchmark::State& state) {
    QDomDocument doc;
    doc.setContent(cp1251::decode(docFor(state)));
    // The declaration names an encoding Qt cannot write; the header is not part of compact text anyway.
    if (doc.firstChild().isProcessingInstruction()) doc.removeChild(doc.firstChild());
    for (auto _ : state) {
        QByteArray out = cp1251::encode(doc.toString(-1));
        benchmark::DoNotOptimize(out.data());
    }
    setLabel(state);
}

} // namespace

BENCHMARK(BM_Parse_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_Pugixml)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_QDom)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write_Pugixml)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write_QDom)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The heap a parsed big document holds (the bytes themselves excluded), against the document's size.
// Meant for a fresh process: `bench_xml --memory`.
int reportMemory() {
    const QByteArray& bytes = bigDoc();
    auto heapInUse = [] {
        const struct mallinfo2 m = mallinfo2();
        return static_cast<double>(m.uordblks + m.hblkhd);
    };
    const double before = heapInUse();
    auto doc = TXMLNode::FromBytes(bytes);
    const double after = heapInUse();
    long long nodes = 0;
    std::vector<const TXMLNode*> work{doc.get()};
    while (!work.empty()) {
        const TXMLNode* n = work.back();
        work.pop_back();
        ++nodes;
        nodes += n->Attributes().Count();
        for (const auto& c : n->Children())
            work.push_back(c.get());
    }
    std::printf("document %lld bytes, %lld nodes (attributes included); heap of the tree %.1f MB = %.2fx the "
                "document\n",
                static_cast<long long>(bytes.size()), nodes, (after - before) / 1e6,
                (after - before) / bytes.size());
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--memory") return reportMemory();
    // Keep freed memory in the process for every contender alike.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 64 << 20);
    std::fprintf(stderr, "record: %lld bytes, big document: %lld bytes\n",
                 static_cast<long long>(smallDoc().size()), static_cast<long long>(bigDoc().size()));
    // QV_BENCH_XML_DUMP=<file>: keep the sample record for a look or for other tools.
    if (const QString dump = qEnvironmentVariable("QV_BENCH_XML_DUMP"); !dump.isEmpty()) {
        QFile f(dump);
        if (f.open(QIODevice::WriteOnly)) f.write(smallDoc());
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
