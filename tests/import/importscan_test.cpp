#include "common/errors.h"
#include "import/importscan.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>

#include <cstring>
#include <memory>

using namespace qv;

namespace {

const QByteArray kHead = "<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n";

struct Outcome {
    QString message;
    RootScan scan;
};

template <typename F> Outcome outcome(F&& f) {
    try {
        return {QString(), f()};
    } catch (const EQrtError& e) {
        return {e.message(), {}};
    }
}

bool same(const Outcome& a, const Outcome& b) {
    if (a.message != b.message || a.scan.rootName != b.scan.rootName || a.scan.foreign != b.scan.foreign ||
        a.scan.entries.size() != b.scan.entries.size())
        return false;
    for (size_t i = 0; i < a.scan.entries.size(); ++i) {
        const TFilePair &x = a.scan.entries[i], &y = b.scan.entries[i];
        if (x.position != y.position || x.length != y.length || x.name != y.name) return false;
    }
    return true;
}

// Windows over a device; every other way of reading the same bytes (all at once, a mapped file, windows
// over the file) must come to the same entries or the same failure.
RootScan scan(const QByteArray& bytes) {
    QByteArray copy = bytes;
    QBuffer b(&copy);
    b.open(QIODevice::ReadOnly);
    const Outcome windows = outcome([&] { return RootNodeScanner::Scan(b); });
    QTemporaryFile file;
    EXPECT_TRUE(file.open() && file.write(bytes) == bytes.size() && file.flush());
    const struct {
        const char* what;
        Outcome got;
    } others[] = {
        {"all at once", outcome([&] { return RootNodeScanner::Scan(QByteArrayView(bytes)); })},
        {"mapped file", outcome([&] { return RootNodeScanner::Scan(file, ScanRead::Map); })},
        {"file in windows", outcome([&] { return RootNodeScanner::Scan(file, ScanRead::Windows); })},
    };
    for (const auto& other : others)
        EXPECT_TRUE(same(windows, other.got))
            << other.what << " differs: " << other.got.message.toStdString() << " / "
            << windows.message.toStdString() << ", " << other.got.scan.entries.size() << " / "
            << windows.scan.entries.size() << " entries";
    if (!windows.message.isEmpty()) throw EQrtError(windows.message);
    return windows.scan;
}

QString failure(const QByteArray& bytes) {
    try {
        scan(bytes);
    } catch (const EQrtError& e) {
        return e.message();
    }
    return QStringLiteral("<no failure>");
}

} // namespace

TEST(RootNodeScan, BadInputGivesTheOperatorsMessage) {
    struct Case {
        const char* what;
        QByteArray bytes;
        QString message;
    };
    const QString noHeader = QStringLiteral("Не найден заголовок XML: <?xml ...");
    const QList<Case> cases = {
        {"empty file", QByteArray(), noHeader},
        {"no header", "<IQRT_QV><NPRecord></NPRecord></IQRT_QV>", noHeader},
        {"header beyond the first window", QByteArray(9000, ' ') + kHead + "<a></a>", noHeader},
        {"unterminated header", "<?xml version=\"1.0\" <a></a>",
         QStringLiteral("Не завершён заголовок XML: ... ?>")},
        {"missing >", kHead + "<IQRT_QV><NPRecord", QStringLiteral("Не найден знак \">\"")},
        {"missing closing tag", kHead + "<IQRT_QV><NPRecord a=\"1\"><x/></IQRT_QV>",
         QStringLiteral("Не найден закрывающий тэг: NPRecord")},
        {"unterminated comment", kHead + "<IQRT_QV><!-- a comment <NPRecord></NPRecord></IQRT_QV>",
         QStringLiteral("Не завершён комментарий XML: <!-- ... -->")},
        {"header only", kHead, QStringLiteral("В файле импорта нет ни одного элемента XML")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.bytes), c.message) << c.what;
}

TEST(RootNodeScan, WrapperRecordsAndComments) {
    const QByteArray body = kHead + "<!-- made by the ledger -->\r\n<IQRT_QV version=\"2.1\">\r\n"
                                    "  <NPRecord schema=\"IQRT_QV\"><a>1</a></NPRecord>\r\n"
                                    "  <!-- <JPRecord> inside a comment is not a record -->\r\n"
                                    "  <JPRecord/>\r\n"
                                    "  <?ledger batch=\"7\"?>\r\n"
                                    "  <InfoMessage x=\"y\"><b></b></InfoMessage>\r\n</IQRT_QV>\r\n";
    const RootScan s = scan(body);
    EXPECT_EQ(s.rootName, QStringLiteral("IQRT_QV"));
    EXPECT_EQ(s.foreign, ForeignKind::None);
    ASSERT_EQ(s.entries.size(), 3u);
    const QStringList names = {QStringLiteral("NPRecord"), QStringLiteral("JPRecord"),
                               QStringLiteral("InfoMessage")};
    for (size_t i = 0; i < 3; ++i) {
        const auto& e = s.entries[i];
        EXPECT_EQ(e.name, names[qsizetype(i)]);
        const QByteArray piece = body.mid(e.position, e.length);
        EXPECT_TRUE(piece.startsWith("<" + e.name.toLatin1())) << piece.toStdString();
        EXPECT_TRUE(piece.endsWith(">")) << piece.toStdString();
    }
    EXPECT_EQ(body.mid(s.entries[0].position, s.entries[0].length),
              QByteArray("<NPRecord schema=\"IQRT_QV\"><a>1</a></NPRecord>"));
}

// Markup-looking text inside a record's CDATA sections, comments and processing instructions (its own
// end tag, an end tag of the wrapper, a new record's start) is the record's content, not its end.
TEST(RootNodeScan, MarkupInsideARecordsCdataAndCommentsIsContent) {
    struct Case {
        const char* what;
        QByteArray record;
    };
    const QList<Case> cases = {
        {"CDATA holding the end tag", "<NPRecord><a><![CDATA[x</NPRecord>y]]></a></NPRecord>"},
        {"comment holding the end tag", "<NPRecord><a>1</a><!-- </NPRecord> --></NPRecord>"},
        {"processing instruction holding the end tag", "<NPRecord><?note </NPRecord> ?><a/></NPRecord>"},
        {"CDATA holding a comment start", "<NPRecord><![CDATA[<!--]]></NPRecord>"},
        {"comment holding a CDATA start", "<NPRecord><!-- <![CDATA[ --></NPRecord>"},
        {"CDATA holding the wrapper's end and a new record",
         "<NPRecord><![CDATA[</IQRT_QV><JPRecord>]]></NPRecord>"},
        {"CDATA ending with brackets", "<NPRecord><![CDATA[a]]]]></NPRecord>"},
        {"several of each", "<NPRecord><!--</NPRecord>--><![CDATA[</NPRecord>]]><!----><b/></NPRecord>"},
    };
    for (const auto& c : cases) {
        const QByteArray body =
            kHead + "<IQRT_QV>\r\n" + c.record + "\r\n<JPRecord>z</JPRecord>\r\n</IQRT_QV>";
        const RootScan s = scan(body);
        ASSERT_EQ(s.entries.size(), 2u) << c.what;
        EXPECT_EQ(body.mid(s.entries[0].position, s.entries[0].length), c.record) << c.what;
        EXPECT_EQ(s.entries[1].name, QStringLiteral("JPRecord")) << c.what;
    }
    // The same across window boundaries: the CDATA section begins, or ends, anywhere around one.
    for (int pad = 8150; pad < 8230; ++pad) {
        const QByteArray record = "<NPRecord>" + QByteArray(pad, 'x') + "<![CDATA[</NPRecord>]]></NPRecord>";
        const QByteArray body = kHead + "<IQRT_QV>" + record + "<JPRecord/></IQRT_QV>";
        const RootScan s = scan(body);
        ASSERT_EQ(s.entries.size(), 2u) << pad;
        EXPECT_EQ(s.entries[0].length, record.size()) << pad;
    }
    // An unterminated section inside a record leaves the record without its end.
    for (const QByteArray& open : {QByteArray("<![CDATA["), QByteArray("<!--")})
        EXPECT_EQ(failure(kHead + "<IQRT_QV><NPRecord>" + open + "</NPRecord></IQRT_QV>"),
                  QStringLiteral("Не найден закрывающий тэг: NPRecord"))
            << open.constData();
}

TEST(RootNodeScan, ForeignRootsMarkTheFile) {
    const RootScan mp = scan(kHead + "<fch><head>h</head><info>1</info><info>2</info></fch>");
    EXPECT_EQ(mp.rootName, QStringLiteral("fch"));
    EXPECT_EQ(mp.foreign, ForeignKind::MP);
    ASSERT_EQ(mp.entries.size(), 3u);
    EXPECT_EQ(mp.entries[1].name, QStringLiteral("info"));
    EXPECT_EQ(scan(kHead + "<fip><info>1</info></fip>").foreign, ForeignKind::IP);
}

// Records and tags that cross the 8192-byte windows, and a record far longer than a window, are found
// whole; Cyrillic element names are read as Windows-1251.
TEST(RootNodeScan, RecordsAcrossWindowBoundaries) {
    for (int pad = 8150; pad < 8200; ++pad) {
        QByteArray body = kHead + "<IQRT_QV>" + QByteArray(pad, ' ') + "<NPRecord>" + QByteArray(20000, 'x') +
                          "</NPRecord>" + "<\xC7\xE0\xEF\xE8\xF1\xFC>z</\xC7\xE0\xEF\xE8\xF1\xFC></IQRT_QV>";
        const RootScan s = scan(body);
        ASSERT_EQ(s.entries.size(), 2u) << pad;
        EXPECT_EQ(s.entries[0].length, qint64(10 + 20000 + 11)) << pad;
        EXPECT_EQ(s.entries[1].name, QStringLiteral("Запись")) << pad;
        EXPECT_EQ(body.mid(s.entries[1].position, s.entries[1].length),
                  QByteArray("<\xC7\xE0\xEF\xE8\xF1\xFC>z</\xC7\xE0\xEF\xE8\xF1\xFC>"));
    }
}

// A self-closing record whose "/>" falls on a window boundary is still self-closing.
TEST(RootNodeScan, SelfClosingTagAcrossAWindowBoundary) {
    for (int pad = 8100; pad < 8160; ++pad) {
        const QByteArray body =
            kHead + "<IQRT_QV><Empty" + QByteArray(pad, ' ') + "/><NPRecord>x</NPRecord></IQRT_QV>";
        const RootScan s = scan(body);
        ASSERT_EQ(s.entries.size(), 2u) << pad;
        EXPECT_EQ(s.entries[0].name, QStringLiteral("Empty"));
        EXPECT_EQ(s.entries[0].length, qint64(6 + pad + 2)) << pad;
    }
}

namespace {
qint64 statusKb(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').first().toLongLong();
    return -1;
}
} // namespace

// A 64 MB file of 100 000 records is scanned with the memory of its entries only, mapped or in windows:
// the peak resident size grows by far less than the file.
TEST(RootNodeScan, MemoryStaysBoundedOnALargeFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/large.xml");
    const int records = 100000;
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kHead + "<IQRT_QV>\r\n");
        const QByteArray body = "<NPRecord schema=\"IQRT_QV\"><VisualPart>" + QByteArray(600, 'x') +
                                "</VisualPart></NPRecord>\r\n";
        for (int i = 0; i < records; ++i)
            f.write(body);
        f.write("</IQRT_QV>\r\n");
    }
    for (const ScanRead how : {ScanRead::Map, ScanRead::Windows}) {
        SCOPED_TRACE(how == ScanRead::Map ? "mapped" : "in windows");
        QFile in(path);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
            GTEST_SKIP() << "peak resident size cannot be reset";
        clear.close();
        const qint64 before = statusKb("VmRSS:");
        const RootScan s = RootNodeScanner::Scan(in, how);
        const qint64 peak = statusKb("VmHWM:");
        ASSERT_EQ(int(s.entries.size()), records);
        EXPECT_EQ(s.entries.back().position + s.entries.back().length + 2 + 12, in.size());
        // The entries take about 5 MB; the file is 64 MB.
        EXPECT_LT(peak - before, 16 * 1024) << "peak grew by " << (peak - before) << " KB";
    }
}

// Another program cuts the file short while it is mapped: the scan reports the file as changed instead
// of the process ending on the bus error of the pages that are gone. The cut comes from a thread while
// the scan runs through a long record; a try whose cut came too early or too late is repeated.
TEST(RootNodeScan, AFileCutShortDuringTheScanIsReportedChanged) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + QStringLiteral("/cut.xml");
    const QByteArray start = kHead + "<IQRT_QV><NPRecord>";
    const QString changed = QStringLiteral("Файл импорта изменился во время чтения: ") + path;
    QStringList seen;
    bool reported = false;
    for (int attempt = 0; attempt < 8 && !reported; ++attempt) {
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(start);
            // No end tag anywhere: the scan reads to the end of the file.
            ASSERT_TRUE(f.resize(qint64(256) << 20));
        }
        QFile in(path);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        std::unique_ptr<QThread> cutter(QThread::create([&path, attempt] {
            QThread::msleep(2 + 3 * attempt);
            QFile::resize(path, 4096);
        }));
        cutter->start();
        const QString message = outcome([&] { return RootNodeScanner::Scan(in, ScanRead::Map); }).message;
        cutter->wait();
        seen << message;
        reported = message == changed;
        if (!reported) {
            EXPECT_EQ(message, QStringLiteral("Не найден закрывающий тэг: NPRecord")) << attempt;
        }
    }
    EXPECT_TRUE(reported) << seen.join(u'\n').toStdString();
}
