// The export files byte for byte, the ZIP package read back, the records-state file across runs and
// file names made of hostile record data.
#include "exchange/export.h"

#include "common/cp1251.h"
#include "zipreader.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <string>

using namespace qv;
using test::readZip;

namespace {

// Turns a UTF-8 literal into the Windows-1251 bytes the export writes, so expected files can be
// built from readable Cyrillic text in the source.
QByteArray cp(const char* utf8) {
    return cp1251::encode(QString::fromUtf8(utf8));
}

// Creates or truncates the file and writes the bytes. ASSERT_TRUE inside a void helper returns
// only from this helper, so a failed open does not stop the calling test.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Uses EXPECT because the function returns a value. On a failed open the path is reported and an
// empty array comes back, which then fails the caller's comparison.
QByteArray readAll(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

// The exit code of "unzip -t"; 0 when unzip is not installed (the libzip read-back still checks).
int unzipTest(const QString& zipPath) {
    // An empty result means unzip is not on the PATH, and the check counts as a pass.
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    if (unzip.isEmpty()) return 0;
    QProcess p;
    p.start(unzip, {QStringLiteral("-t"), zipPath});
    // Waits up to 20 seconds. When the exit code is not 0, unzip's own output is printed with the
    // failure.
    EXPECT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().toStdString();
    return p.exitCode();
}

// Each test gets a fresh module and a fresh temporary folder, which is removed when the
// QTemporaryDir is destroyed.
class ExportTest : public ::testing::Test {
protected:
    // Failures throw EQrtError by default here; tests that want false results switch quiet mode on
    // themselves.
    void SetUp() override { module.setQuietErrors(false); }
    // Joins a Latin-1 name onto the temporary folder.
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    QTemporaryDir dir;
    TExportModule module;
    // A stored record that starts with its own XML declaration and uses CR LF line ends; record2
    // is a second stored record with an empty root element.
    const QByteArray record1 = QByteArrayLiteral(
        "<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<NPRecord>\r\n  <A>1</A>\r\n</NPRecord>");
    const QByteArray record2 =
        QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<JPRecord/>");
};

// Single writes keep the given bytes unchanged, including CR LF and the control byte 0x01, with no
// conversion or added header.
TEST_F(ExportTest, SingleFilesAreTheBytesGiven) {
    const QByteArray doc = cp("Документ\r\nстрока\x01");
    ASSERT_TRUE(module.WriteRecordXml(record1, path("r.xml")));
    ASSERT_TRUE(module.WriteText(doc, path("r.chip")));
    EXPECT_EQ(readAll(path("r.xml")), record1);
    EXPECT_EQ(readAll(path("r.chip")), doc);
    // Overwrites an existing file.
    ASSERT_TRUE(module.WriteText("x", path("r.chip")));
    EXPECT_EQ(readAll(path("r.chip")), QByteArray("x"));
}

// As the expected bytes show, the group header has no space before "?>" and uses the given root
// name. Each stored record loses its own declaration but keeps the CR LF after it, so record1
// contributes "\r\n<NPRecord>...". A bare fragment such as "<Bare/>" is appended as it is, with no
// separator.
TEST_F(ExportTest, XmlGroupOfStoredAndBareRecords) {
    ASSERT_TRUE(module.BeginXmlGroup(path("g.xml"), QStringLiteral("IQRT_QV")));
    // busy() stays true from a successful begin until the group ends.
    EXPECT_TRUE(module.busy());
    ASSERT_TRUE(module.AddXmlToGroup(record1));
    ASSERT_TRUE(module.AddXmlToGroup(record2));
    ASSERT_TRUE(module.AddXmlToGroup(QByteArrayLiteral("<Bare/>")));
    ASSERT_TRUE(module.EndXmlGroup());
    EXPECT_FALSE(module.busy());
    EXPECT_EQ(readAll(path("g.xml")),
              QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"Windows-1251\"?>\r\n<IQRT_QV>\r\n"
                                "\r\n<NPRecord>\r\n  <A>1</A>\r\n</NPRecord>"
                                "\r\n<JPRecord/>"
                                "<Bare/>"
                                "\r\n</IQRT_QV>\r\n"));
}

// A record whose declaration never closes is rejected with an exception. The file then keeps only
// the header and the records added before it, with no closing root tag, and the module is left
// idle.
TEST_F(ExportTest, XmlGroupFailuresCloseTheFileWithoutItsEnd) {
    ASSERT_TRUE(module.BeginXmlGroup(path("g.xml"), QStringLiteral("CH_QUERY")));
    ASSERT_TRUE(module.AddXmlToGroup(QByteArrayLiteral("<A/>")));
    try {
        module.AddXmlToGroup(QByteArrayLiteral("<?xml version=\"1.0\" <B/>"));
        FAIL() << "no failure";
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Ошибка в XML коде записи"));
    }
    EXPECT_FALSE(module.busy());
    EXPECT_EQ(readAll(path("g.xml")),
              QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"Windows-1251\"?>\r\n<CH_QUERY>\r\n<A/>"));
    // The file is closed now: adding and ending both say so.
    for (auto op :
         {+[](TExportModule& m) { m.AddXmlToGroup("<C/>"); }, +[](TExportModule& m) { m.EndXmlGroup(); },
          +[](TExportModule& m) { m.EndTextGroup(); }}) {
        // The operations are captureless lambdas turned into plain function pointers by unary
        // plus, so one braced list can hold them. Each must throw the closed-stream message,
        // EndTextGroup included, even though the group was an XML group.
        try {
            op(module);
            ADD_FAILURE() << "no failure";
        } catch (const EQrtError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Поток для записи файла закрыт"));
        }
    }
    // With quiet errors on, the same closed-stream failure becomes a false result.
    module.setQuietErrors(true);
    EXPECT_FALSE(module.EndXmlGroup());
}

// The folder does not exist, so no file can be created. In quiet mode every begin returns false
// and leaves nothing open. Adding to the never-opened package and writing a single text there fail
// the same way.
TEST_F(ExportTest, BeginFailuresLeaveTheModuleIdle) {
    module.setQuietErrors(true);
    const QString missing = path("missing/folder/file");
    EXPECT_FALSE(module.BeginXmlGroup(missing, QStringLiteral("IQRT_QV")));
    EXPECT_FALSE(module.busy());
    EXPECT_FALSE(module.BeginTextGroup(missing));
    EXPECT_FALSE(module.busy());
    EXPECT_FALSE(module.BeginPackage(missing, 1));
    EXPECT_FALSE(module.busy());
    EXPECT_FALSE(module.packageOpen());
    EXPECT_FALSE(module.AddToPackage(QStringLiteral("x"), "x", QByteArray(), QByteArray()));
    EXPECT_FALSE(module.WriteText("x", missing));
    module.setQuietErrors(false);
    // With quiet errors off again, the same failure in WriteRecordXml throws.
    EXPECT_THROW(module.WriteRecordXml("x", missing), EQrtError);
}

// The expected layout is a title and a blank line, then for each record three CR LFs, "Запись: "
// with the name, a blank line, the document, CR LF, a rule of 79 '=' and CR LF. An empty document
// still gets its heading and its rule.
TEST_F(ExportTest, TextListLayout) {
    const QByteArray doc = cp("ТЕКСТ\r\nДОКУМЕНТА");
    ASSERT_TRUE(module.BeginTextGroup(path("t.chip")));
    ASSERT_TRUE(module.AddTextToGroup(doc, QStringLiteral("Иванов Иван")));
    ASSERT_TRUE(module.AddTextToGroup(QByteArray(), QStringLiteral("Пустой")));
    ASSERT_TRUE(module.EndTextGroup());
    const QByteArray line(79, '=');
    EXPECT_EQ(readAll(path("t.chip")), cp("Перечень Текстовых Документов:\r\n\r\n") + "\r\n\r\n\r\n" +
                                           cp("Запись: Иванов Иван") + "\r\n\r\n" + doc + "\r\n" + line +
                                           "\r\n" + "\r\n\r\n\r\n" + cp("Запись: Пустой") + "\r\n\r\n" +
                                           "\r\n" + line + "\r\n");
}

// Each CSV line is code;first line;name;tail followed by CR LF. In the "full" case the 19 header
// bytes end at index 18, so the code is the three bytes from index 19, "KD1". The tail from index
// 303 has ';' and each of CR and LF turned into a space, so "хвост;с\r\nпереносом" becomes "хвост
// с  переносом".
TEST_F(ExportTest, CsvLinesFromFixedPositions) {
    // Positions 0..18 are a header; the first line runs to the CR at 40; the tail starts at 303.
    QByteArray doc = QByteArray("HEADER-PART-0123456") + QByteArray("KD1 first line text;") + "\r\n";
    // 19 header bytes plus 20 bytes of line text put the CR at index 39; the cases below depend on
    // that offset.
    ASSERT_EQ(doc.indexOf('\r'), 39);
    // Dots pad the document so that the tail begins exactly at index 303.
    doc += QByteArray(303 - doc.size(), '.');
    doc += cp("хвост;с\r\nпереносом");
    // In "no CR" and "early CR", "ABC" still comes from index 19 even though the first line is
    // empty. "tiny" is too short even for the code, so only the name remains.
    struct Case {
        const char* name;
        QByteArray document;
        QByteArray line;
    } cases[] = {
        {"full", doc, cp("KD1;KD1 first line text") + cp(";Петров;") + cp("хвост с  переносом") + "\r\n"},
        // Shorter than the tail position: no tail.
        {"no tail", doc.left(45), cp("KD1;KD1 first line text;Петров;") + "\r\n"},
        // No CR at all, or one before position 20: the first line is empty.
        {"no CR", QByteArray("0123456789012345678ABCDEFG"), cp("ABC;;Петров;") + "\r\n"},
        {"early CR", QByteArray("01234\r\n890123456789ABCDEF"), cp("ABC;;Петров;") + "\r\n"},
        {"tiny", QByteArray("abc"), cp(";;Петров;") + "\r\n"},
    };
    // Each case begins a fresh group on the same path, so after the title the file holds only that
    // case's line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(module.BeginTextGroup(path("l.csv")));
        ASSERT_TRUE(module.AddCsvToGroup(c.document, QStringLiteral("Петров")));
        ASSERT_TRUE(module.EndTextGroup());
        EXPECT_EQ(readAll(path("l.csv")), cp("Перечень Текстовых Документов:\r\n\r\n") + c.line);
    }
}

// Two names are equal and one differs only in case; the names actually used come back through the
// optional last argument. Each record gives "<name>1.xml", plus ".chip" and ".chit" entries when
// those documents are not empty. That makes 3 + 1 + 2 = 6 entries.
TEST_F(ExportTest, PackageEntriesReadBackAndPassUnzipTest) {
    const QString zipPath = path("p.zip");
    ASSERT_TRUE(module.BeginPackage(zipPath, 3));
    QString used1, used2, used3;
    ASSERT_TRUE(
        module.AddToPackage(QStringLiteral("Иванов 2019-05-08"), record1, cp("док"), cp("квит"), &used1));
    ASSERT_TRUE(module.AddToPackage(QStringLiteral("Иванов 2019-05-08"), record2, QByteArray(), QByteArray(),
                                    &used2));
    ASSERT_TRUE(
        module.AddToPackage(QStringLiteral("ИВАНОВ 2019-05-08"), record2, cp("д2"), QByteArray(), &used3));
    // Until the end nothing is under the package's name: a process that dies here leaves no half package.
    EXPECT_FALSE(QFileInfo::exists(zipPath));
    ASSERT_TRUE(module.EndPackage());
    EXPECT_FALSE(module.busy());
    // No ".part" file is left beside the finished package.
    EXPECT_FALSE(QFileInfo::exists(zipPath + QStringLiteral(".part")));
    auto entries = readZip(zipPath);

    EXPECT_EQ(used1, QStringLiteral("Иванов 2019-05-08"));
    // The repeated name "Иванов 2019-05-08" is kept apart from the first by a " - " suffix.
    EXPECT_TRUE(used2.startsWith(used1 + QStringLiteral(" - "))) << used2.toStdString();
    // Names that differ in case only would overwrite each other when unpacked.
    EXPECT_NE(used3.toLower(), used1.toLower());
    EXPECT_NE(used3.toLower(), used2.toLower());
    // The count is checked before the lookups below, so a missing or extra entry shows up as a
    // wrong size.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[(used1 + QStringLiteral("1.xml")).toStdString()], record1);
    EXPECT_EQ(entries[(used1 + QStringLiteral(".chip")).toStdString()], cp("док"));
    EXPECT_EQ(entries[(used1 + QStringLiteral(".chit")).toStdString()], cp("квит"));
    EXPECT_EQ(entries[(used2 + QStringLiteral("1.xml")).toStdString()], record2);
    EXPECT_EQ(entries[(used3 + QStringLiteral(".chip")).toStdString()], cp("д2"));

    // unzip -t tests the archive independently of the libzip reader used above.
    EXPECT_EQ(unzipTest(zipPath), 0);
}

// 5000 lines built from only 37 distinct values compress very well. The package must be under a
// tenth of the raw size, and the single entry is named "big1.xml".
TEST_F(ExportTest, PackageCompressesAtTheHighestLevel) {
    ASSERT_TRUE(module.BeginPackage(path("big.zip"), 1));
    QByteArray text;
    for (int i = 0; i < 5000; ++i)
        text += "<Field>value " + QByteArray::number(i % 37) + "</Field>\r\n";
    ASSERT_TRUE(module.AddToPackage(QStringLiteral("big"), text, QByteArray(), QByteArray()));
    ASSERT_TRUE(module.EndPackage());
    EXPECT_LT(QFileInfo(path("big.zip")).size(), text.size() / 10);
    EXPECT_EQ(readZip(path("big.zip"))["big1.xml"], text);
}

// A name made of ".." and '/' must not let an entry reach outside the folder it is unpacked into.
TEST_F(ExportTest, PackageEntryNamesHaveNoFolders) {
    ASSERT_TRUE(module.BeginPackage(path("h.zip"), 1));
    QString used;
    ASSERT_TRUE(
        module.AddToPackage(QStringLiteral("../../etc/passwd"), "x", QByteArray(), QByteArray(), &used));
    ASSERT_TRUE(module.EndPackage());
    // No entry name may contain a folder separator or "..", whatever name was asked for.
    for (const auto& [name, bytes] : readZip(path("h.zip"))) {
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_EQ(name.find(".."), std::string::npos) << name;
    }
}

// A cancelled or failed package leaves nothing under its name, and an older file of that name as it was.
TEST_F(ExportTest, CancelEndsThePackageAndLeavesNoHalfPackage) {
    // This older file must be byte for byte the same after the cancelled export.
    writeFile(path("c.zip"), "an older export");
    ASSERT_TRUE(module.BeginPackage(path("c.zip"), 2));
    ASSERT_TRUE(module.AddToPackage(QStringLiteral("one"), record1, QByteArray(), QByteArray()));
    // Cancel takes effect at the next add, which throws EUserCancel, closes the package and
    // removes the partial file.
    module.RequestCancel();
    EXPECT_THROW(module.AddToPackage(QStringLiteral("two"), record2, QByteArray(), QByteArray()),
                 EUserCancel);
    EXPECT_FALSE(module.busy());
    EXPECT_FALSE(module.packageOpen());
    EXPECT_EQ(readAll(path("c.zip")), QByteArray("an older export"));
    EXPECT_FALSE(QFileInfo::exists(path("c.zip.part")));
    // After a cancel, ending the package throws because no package is open.
    try {
        module.EndPackage();
        FAIL();
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Не загружен модуль упаковки файлов"));
    }
    // A new begin clears the cancel flag.
    ASSERT_TRUE(module.BeginPackage(path("d.zip"), 1));
    // The cancel flag set above does not block this package, since the begin cleared it.
    EXPECT_TRUE(module.AddToPackage(QStringLiteral("three"), record1, QByteArray(), QByteArray()));
    EXPECT_TRUE(module.EndPackage());
}

// A cancelled text group throws with the user message. The next begin clears the flag, as
// cancelRequested() shows, and setApplicationEnding then stops the XML group in the same way.
TEST_F(ExportTest, CancelAndEndingStopAGroup) {
    ASSERT_TRUE(module.BeginTextGroup(path("t.chip")));
    module.RequestCancel();
    try {
        module.AddTextToGroup("d", QStringLiteral("n"));
        FAIL();
    } catch (const EUserCancel& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Экспорт прерван пользователем"));
    }
    ASSERT_TRUE(module.BeginXmlGroup(path("g.xml"), QStringLiteral("IQRT_QV")));
    EXPECT_FALSE(module.cancelRequested());
    module.setApplicationEnding(true);
    EXPECT_THROW(module.AddXmlToGroup("<A/>"), EUserCancel);
}

// Quiet mode turns a failure into a false result, but the operator's cancel still ends the export:
// each way of adding, cancelled by Escape or by the program closing, raises EUserCancel.
TEST_F(ExportTest, QuietModeLetsTheCancelThrough) {
    module.setQuietErrors(true);
    EXPECT_FALSE(module.EndXmlGroup()) << "an ordinary failure stays quiet";
    // Pairs each begin with its add as std::function, so one loop can drive all four ways.
    struct Way {
        const char* name;
        std::function<bool()> begin, add;
    };
    const Way ways[] = {
        {"XML group", [&] { return module.BeginXmlGroup(path("q.xml"), QStringLiteral("IQRT_QV")); },
         [&] { return module.AddXmlToGroup("<A/>"); }},
        {"text group", [&] { return module.BeginTextGroup(path("q.chip")); },
         [&] { return module.AddTextToGroup("d", QStringLiteral("n")); }},
        {"CSV group", [&] { return module.BeginTextGroup(path("q.csv")); },
         [&] { return module.AddCsvToGroup("d", QStringLiteral("n")); }},
        {"package", [&] { return module.BeginPackage(path("q.zip"), 1); },
         [&] { return module.AddToPackage(QStringLiteral("one"), record1, QByteArray(), QByteArray()); }},
    };
    // The program-closing flag is reset by hand after each add so that it does not reach the next
    // way. The Escape flag needs no reset, because each begin clears it.
    for (const bool closing : {false, true}) {
        for (const Way& way : ways) {
            SCOPED_TRACE(testing::Message() << way.name << (closing ? ", program closing" : ", Escape"));
            ASSERT_TRUE(way.begin());
            if (closing)
                module.setApplicationEnding(true);
            else
                module.RequestCancel();
            EXPECT_THROW(way.add(), EUserCancel);
            module.setApplicationEnding(false);
            EXPECT_FALSE(module.busy());
        }
    }
}

// Any number of trailing separators is dropped. The literal "C:\\export\\\\\\" ends in three
// backslashes, and all three go. A forward slash is dropped the same way.
TEST_F(ExportTest, ConfigureDropsTrailingBackslashes) {
    module.Configure(QStringLiteral("C:\\export\\\\\\"), path("s.xml"), true);
    EXPECT_EQ(module.exportFolder(), QStringLiteral("C:\\export"));
    module.Configure(QStringLiteral("/data/export/"), QString(), false);
    EXPECT_EQ(module.exportFolder(), QStringLiteral("/data/export"));
}

// ---- Records-state file.

class RecordsStateTest : public ExportTest {
protected:
    // Every test in this group reads and writes records_state.xml in the temporary folder.
    void SetUp() override {
        ExportTest::SetUp();
        module.Configure(dir.path(), path("records_state.xml"), true);
    }
    // Wraps ReportRecordState with UTF-8 arguments. The fifth value never appears in any expected
    // file.
    void report(const char* server, const char* inner, RecordState state, bool deleted = false,
                const char* subject = "", const char* code = "") {
        ASSERT_TRUE(module.ReportRecordState(QString::fromUtf8(server), QString::fromUtf8(inner),
                                             QString::fromUtf8(subject), QString::fromUtf8(code),
                                             QStringLiteral("не пишется"), state, deleted));
    }
    // Reads the whole state file as it is on disk.
    QByteArray file() { return readAll(path("records_state.xml")); }
};

TEST_F(RecordsStateTest, TwoRunsWithTheAttributeOrderRule) {
    // First run: one record by inner id only, one by server number, a ready record (ignored) and one
    // with no ids (ignored).
    ASSERT_TRUE(module.OpenRecordsState());
    // Only non-empty attributes are written, in the order RecordInnerId or ServerNumber,
    // RecordState, then SubjectInnerId or ServerResponseCode. The Ready, Out and id-less reports
    // produce no element at all.
    report("", "R-1", RecordState::Draft, false, "S-9");
    report("1001", "", RecordState::Fault, false, "", "120");
    report("1002", "R-2", RecordState::Ready);
    report("1003", "R-3", RecordState::Out);
    report("", "", RecordState::Draft);
    ASSERT_TRUE(module.SaveRecordsState());
    // Saving also closes the document, so further reports need a new open.
    EXPECT_FALSE(module.recordsStateOpen());
    EXPECT_EQ(file(),
              QByteArrayLiteral(
                  "<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n"
                  "<RecordsState>\r\n"
                  "  <Record RecordInnerId=\"R-1\" RecordState=\"draft\" SubjectInnerId=\"S-9\"/>\r\n"
                  "  <Record ServerNumber=\"1001\" RecordState=\"fault\" ServerResponseCode=\"120\"/>\r\n"
                  "</RecordsState>\r\n"));

    // Second run (a new module, as after a restart): R-1 gains its server number and turns fault;
    // 1001 is deleted, then reported again without the flag in a third run.
    TExportModule second;
    second.setQuietErrors(false);
    second.Configure(dir.path(), path("records_state.xml"), true);
    ASSERT_TRUE(second.OpenRecordsState());
    // R-1 is found by its inner id and keeps its place and its first attributes. The new
    // ServerNumber and then OldRecordState="draft", its previous state, are appended after them.
    ASSERT_TRUE(second.ReportRecordState(QStringLiteral("2001"), QStringLiteral("R-1"), QString(), QString(),
                                         QString(), RecordState::Fault, false));
    // A deleted report adds RecordDeleted="true" last. The state stays fault, so OldRecordState is
    // "fault" too.
    ASSERT_TRUE(second.ReportRecordState(QStringLiteral("1001"), QString(), QString(), QString(), QString(),
                                         RecordState::Fault, true));
    ASSERT_TRUE(second.SaveRecordsState());
    EXPECT_EQ(file(), QByteArrayLiteral(
                          "<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n"
                          "<RecordsState>\r\n"
                          "  <Record RecordInnerId=\"R-1\" RecordState=\"fault\" SubjectInnerId=\"S-9\" "
                          "ServerNumber=\"2001\" "
                          "OldRecordState=\"draft\"/>\r\n"
                          "  <Record ServerNumber=\"1001\" RecordState=\"fault\" ServerResponseCode=\"120\" "
                          "OldRecordState=\"fault\" RecordDeleted=\"true\"/>\r\n"
                          "</RecordsState>\r\n"));

    // A third open on the same module rereads the saved file. The non-deleted draft report removes
    // RecordDeleted, sets the new state, and records the previous state as fault.
    ASSERT_TRUE(second.OpenRecordsState());
    ASSERT_TRUE(second.ReportRecordState(QStringLiteral("1001"), QString(), QString(), QString(), QString(),
                                         RecordState::Draft, false));
    ASSERT_TRUE(second.SaveRecordsState());
    EXPECT_TRUE(
        file().contains("<Record ServerNumber=\"1001\" RecordState=\"draft\" ServerResponseCode=\"120\" "
                        "OldRecordState=\"fault\"/>"));
}

TEST_F(RecordsStateTest, DamagedFileIsReplacedAndSaveWithoutOpenTouchesNothing) {
    {
        QFile f(path("records_state.xml"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<RecordsState><Record");
    }
    ASSERT_TRUE(module.SaveRecordsState()); // nothing open: nothing written
    EXPECT_EQ(file(), QByteArray("<RecordsState><Record"));
    // The damaged file does not stop the open, and the save replaces it with a new document that
    // holds only record 5.
    ASSERT_TRUE(module.OpenRecordsState());
    report("5", "", RecordState::Draft);
    ASSERT_TRUE(module.SaveRecordsState());
    EXPECT_EQ(file(), QByteArrayLiteral(
                          "<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<RecordsState>\r\n"
                          "  <Record ServerNumber=\"5\" RecordState=\"draft\"/>\r\n</RecordsState>\r\n"));
    // A report without an open document changes nothing and succeeds.
    report("6", "", RecordState::Draft);
    EXPECT_FALSE(file().contains("\"6\""));
}

// ---- File names made of record data.

TEST(ExportFileNames, HostileSubjectNamesStayInTheFolder) {
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Each of these names is run through all three name helpers, and a file is then written with
    // the result.
    const QString names[] = {
        QStringLiteral("../../etc/passwd"),
        QStringLiteral("..\\..\\boot.ini"),
        QStringLiteral(".."),
        QStringLiteral("..."),
        QStringLiteral("/"),
        QStringLiteral("a/../../b"),
        QStringLiteral("C:\\Windows\\x"),
        QStringLiteral("ООО \"Ромашка\" <и> [Ко]|*?"),
        QStringLiteral("line\r\nbreak\ttab\x01"),
        QString(),
        // Longer than a file name may be (255 bytes), also with the suffixes added to make it unique.
        QString(300, QChar(u'Ж')),
        QStringLiteral("ООО ") + QString(200, QChar(0x1F600)) /* outside the BMP: never cut in half */,
    };
    for (const QString& n : names) {
        SCOPED_TRACE(n.toStdString());
        // SafeFileName must return a non-empty name with no separators, reserved characters, CR,
        // LF, tab or "..". It must also fit in 200 UTF-8 bytes.
        const QString safe = TExportModule::SafeFileName(n);
        EXPECT_FALSE(safe.isEmpty());
        for (QChar c : {u'/', u'\\', u':', u'"', u'<', u'>', u'|', u'*', u'?', u'\r', u'\n', u'\t'})
            EXPECT_FALSE(safe.contains(c));
        EXPECT_FALSE(safe.contains(QStringLiteral("..")));
        EXPECT_LE(safe.toUtf8().size(), 200);
        // A surrogate pair cut in half would not survive the round trip through UTF-8, so equality
        // shows that no pair was split.
        EXPECT_EQ(QString::fromUtf8(safe.toUtf8()), safe) << "a character was cut in half";
        const QString file = TExportModule::FileInFolder(folder, n, QStringLiteral(".xml"));
        // Both FileInFolder and UniqueBaseInFolder must put the result directly inside the folder,
        // never above it or in a subfolder.
        EXPECT_EQ(QFileInfo(file).absolutePath(), QFileInfo(folder).absoluteFilePath());
        const QString base = TExportModule::UniqueBaseInFolder(folder, n);
        EXPECT_EQ(QFileInfo(base).absolutePath(), QFileInfo(folder).absoluteFilePath());
        // Writing there really creates the file inside the folder.
        TExportModule m;
        ASSERT_TRUE(m.WriteText("x", base + QStringLiteral(".chip")));
        EXPECT_TRUE(QFileInfo::exists(base + QStringLiteral(".chip")));
    }
    // Worked example: ':' becomes '-' and '/' is removed, so "Иванов: 2019/05" becomes "Иванов-
    // 201905".
    EXPECT_EQ(TExportModule::SafeFileName(QStringLiteral("Иванов: 2019/05")),
              QStringLiteral("Иванов- 201905"));
    // Nothing was written outside the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("out")});
}

// With nothing in the folder, the base is the plain name. Once a file with that base exists, even
// one with only a ".chit" extension, the next call returns the name with a " - " suffix.
TEST(ExportFileNames, FolderExportBaseNamesAreUnique) {
    QTemporaryDir dir;
    const QString first = TExportModule::UniqueBaseInFolder(dir.path(), QStringLiteral("Сидоров"));
    EXPECT_EQ(first, dir.filePath(QStringLiteral("Сидоров")));
    QFile f(first + QStringLiteral(".chit"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const QString second = TExportModule::UniqueBaseInFolder(dir.path(), QStringLiteral("Сидоров"));
    EXPECT_TRUE(second.startsWith(first + QStringLiteral(" - "))) << second.toStdString();
}

} // namespace
