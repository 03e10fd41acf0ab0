// The inspector over large records against the same work on small ones (or against the bare row model),
// both sides measured alternately in one run (thread CPU time), paint forced by rendering into an image:
//   open      read-only SetNode (rows collapsed) + first paint + hint on the top group, 50 000 vs 50 fields
//   scroll    Ctrl+Page Down/Up and wheel steps with paint in the expanded form, 50 000 vs 50 rows
//   type      typing a value and Enter on an integer row (commit, move, handler, paint), 50 000 vs 50 rows
//   edit      SetNode + ExpandAll + first paint per row, 50 000 vs 5 000 fields, and against the bare
//             SchemaRowTree::ExpandAll + walk of the same record
//   toggle    collapse + expand of a 10-field group near the top with paint, 50 000 vs 50 rows
//   memory    bytes added per built row of the expanded 50 000-field record
//   bench_inspector [--runs=R] [--fields=N]
#include "benchsupport.h"
#include "creditrecords.h"
#include "ui/xmlinspector.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QWheelEvent>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <malloc.h>

using namespace qv;

namespace {

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double timed(const std::function<void()>& body) {
    const double t0 = threadSeconds();
    body();
    return threadSeconds() - t0;
}

// One inspector over one generated record, shown offscreen at a realistic size.
struct Form {
    explicit Form(int fields) : record(bench::MakeCreditRecord(fields)) {
        schema = TXMLNode::FromText(QString::fromUtf8(bench::kCreditXsd));
        decl = schema->Children().FindNamedWithAttr(u"xs:element", u"name", u"Record");
        inspector.resize(700, 500);
        inspector.ShowError = [](const QString& m) { std::fprintf(stderr, "refused: %s\n", qPrintable(m)); };
        inspector.OnSelectNode = [this](TXMLInspector&, TXMLPropEditor&) { ++selections; };
        inspector.SetSchema(decl);
        inspector.show();
        image = QImage(inspector.size(), QImage::Format_ARGB32_Premultiplied);
    }
    void paint() {
        QPainter p(&image);
        inspector.render(&p);
    }
    void key(int k, Qt::KeyboardModifiers m = {}) {
        QKeyEvent press(QEvent::KeyPress, k, m);
        QApplication::sendEvent(&inspector, &press);
    }
    void wheel(int delta) {
        QWheelEvent e(QPointF(50, 50), QPointF(50, 50), {}, QPoint(0, delta), Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(inspector.viewport(), &e);
    }
    void reopen(bool readOnly, bool expand) {
        inspector.SetNode(nullptr);
        QCoreApplication::processEvents();
        inspector.SetReadOnly(readOnly);
        inspector.SetNode(record.get());
        if (expand) inspector.ExpandAll(0);
    }
    int rowOf(const QString& caption, int from = 0) const {
        for (int i = from; i < inspector.RowCount(); ++i)
            if (inspector.Row(i)->GetCaption() == caption) return i;
        return -1;
    }

    std::unique_ptr<TXMLNode> schema;
    std::unique_ptr<TXMLNode> record;
    const TXMLNode* decl = nullptr;
    TXMLInspector inspector;
    QImage image;
    int selections = 0;
};

struct Pair {
    std::vector<double> big, small;
    void report(const char* what, double limit, const char* unit = "us", double scale = 1e6) const {
        const double b = bench::median(big), s = bench::median(small);
        std::printf("%-8s big %10.1f %s  small %10.1f %s  ratio %6.2f  (limit %.2f)%s\n", what, b * scale,
                    unit, s * scale, unit, b / s, limit, b / s <= limit ? "" : "  MISSED");
    }
};

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int runs = 9;
    int fields = 50000;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::atoi(argv[i] + 7);
        if (std::strncmp(argv[i], "--fields=", 9) == 0) fields = std::atoi(argv[i] + 9);
    }
    QApplication app(argc, argv);
    Form big(fields), small(50), mid(fields / 10);

    // ---- open read-only + first paint + hint on the top group.
    Pair open;
    for (int r = 0; r < runs; ++r) {
        for (Form* f : {&big, &small}) {
            const double t = timed([&] {
                f->reopen(true, false);
                f->paint();
                const QRect cell = f->inspector.ValueRect(0);
                if (f->inspector.HintAt(cell.center()).isEmpty() && f == &big)
                    std::fprintf(stderr, "no hint\n");
            });
            (f == &big ? open.big : open.small).push_back(t);
        }
    }

    // ---- open for editing, per row, and against the bare row model.
    Pair edit, bare;
    std::vector<double> editPerRowBig, editPerRowMid;
    for (int r = 0; r < runs; ++r) {
        for (Form* f : {&big, &mid}) {
            const double t = timed([&] {
                f->reopen(false, true);
                f->paint();
            });
            (f == &big ? editPerRowBig : editPerRowMid).push_back(t / f->inspector.RowCount());
            if (f == &big) {
                edit.big.push_back(t);
                bare.big.push_back(t);
            }
        }
        const double b = timed([&] {
            XMLInspectorContext context;
            SchemaRowTree rows(context);
            rows.SetData(big.decl, big.record.get());
            rows.ExpandAll();
            qint64 sum = 0;
            rows.ForEach([&](SchemaTreeRow& row) { sum += row.Level(); });
            if (sum < 0) std::fprintf(stderr, "?\n");
        });
        bare.small.push_back(b);
    }

    // ---- scrolling in the expanded form (the forms stay expanded from here on).
    big.reopen(false, true);
    small.reopen(false, true);
    Pair scroll;
    for (int r = 0; r < runs; ++r) {
        for (Form* f : {&big, &small}) {
            constexpr int kSteps = 10;
            const double t = timed([&] {
                for (int i = 0; i < kSteps; ++i) {
                    f->key(Qt::Key_PageDown, Qt::ControlModifier);
                    f->paint();
                }
                for (int i = 0; i < kSteps; ++i) {
                    f->wheel(-120);
                    f->paint();
                }
                for (int i = 0; i < kSteps; ++i) {
                    f->wheel(120);
                    f->paint();
                }
                for (int i = 0; i < kSteps; ++i) {
                    f->key(Qt::Key_PageUp, Qt::ControlModifier);
                    f->paint();
                }
            });
            (f == &big ? scroll.big : scroll.small).push_back(t / (4 * kSteps));
        }
    }

    // ---- typing a value and Enter on an integer row.
    Pair type;
    int value = 10;
    for (int r = 0; r < runs; ++r) {
        for (Form* f : {&big, &small}) {
            const int term = f->rowOf(QStringLiteral("Term"));
            f->inspector.SetCurrent(term);
            f->paint();
            QLineEdit* e = f->inspector.Editors().edit();
            const QString text = QString::number(++value);
            const double t = timed([&] {
                e->selectAll();
                for (QChar c : text) {
                    QKeyEvent k(QEvent::KeyPress, Qt::Key_0 + (c.unicode() - u'0'), {}, QString(c));
                    QApplication::sendEvent(e, &k);
                }
                QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, {});
                QApplication::sendEvent(e, &enter);
                f->paint();
            });
            if (f->inspector.Current() != term + 1) std::fprintf(stderr, "Enter did not move\n");
            (f == &big ? type.big : type.small).push_back(t);
        }
    }

    // ---- collapse + expand of a group near the top.
    Pair toggle;
    for (int r = 0; r < runs; ++r) {
        for (Form* f : {&big, &small}) {
            const int credit = f->rowOf(QStringLiteral("Credit"));
            f->inspector.SetCurrent(credit);
            const double t = timed([&] {
                f->inspector.Toggle();
                f->paint();
                f->inspector.Toggle();
                f->paint();
            });
            (f == &big ? toggle.big : toggle.small).push_back(t);
        }
    }

    std::printf("records: big %d fields (%d rows expanded), small 50 fields (%d rows), mid %d fields\n",
                fields, big.inspector.RowCount(), small.inspector.RowCount(), fields / 10);
    open.report("open", 3.0);
    scroll.report("scroll", 1.5);
    type.report("type", 1.5);
    const double perBig = bench::median(editPerRowBig), perMid = bench::median(editPerRowMid);
    std::printf("%-8s big %10.3f us/row  mid %10.3f us/row  ratio %6.2f  (limit 1.50)%s\n", "edit",
                perBig * 1e6, perMid * 1e6, perBig / perMid, perBig / perMid <= 1.5 ? "" : "  MISSED");
    bare.report("vs bare", 2.5, "ms", 1e3);
    toggle.report("toggle", 3.0);

    // ---- memory per built row.
    big.inspector.SetNode(nullptr);
    QCoreApplication::processEvents();
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    big.inspector.SetNode(big.record.get());
    big.inspector.ExpandAll(0);
    const size_t after = mallinfo2().uordblks;
    std::printf("memory   %.0f bytes per built row (%d rows, aim 400)\n",
                static_cast<double>(after - before) / big.inspector.RowCount(), big.inspector.RowCount());
    return 0;
}
