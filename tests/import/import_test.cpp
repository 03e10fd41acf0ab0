#include "import_fixtures.h"
#include "store/journals.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QThread>

#include <sys/file.h>

#include <atomic>
#include <iostream>
#include <memory>

using namespace qv;
using namespace qv::test;

namespace {

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QDir(dir.path()).mkpath(QStringLiteral("data"));
        QDir(dir.path()).mkpath(QStringLiteral("auto_import"));
        rig = std::make_unique<ImportRig>(dataFolder(), importFolder());
    }
    QString dataFolder() const { return dir.path() + QStringLiteral("/data"); }
    QString importFolder() const { return dir.path() + QStringLiteral("/auto_import"); }
    QString inImport(const QString& name) const { return importFolder() + u'/' + name; }

    QTemporaryDir dir;
    std::unique_ptr<ImportRig> rig;
};

QByteArray withVerify(QByteArray record, const char* state) {
    record.replace("RecordState=\"draft\"", QByteArray("RecordState=\"") + state + "\" RecordVerify=\"1\"");
    return record;
}

// A record the preparation refuses: its birth date is not a date.
QByteArray badForPreparation(const QString& innerId) {
    QByteArray r = npRecord(innerId);
    r.replace("<BornDate>1980-05-17</BornDate>", "<BornDate>17.05.1980 or so</BornDate>");
    return r;
}

} // namespace

TEST_F(ImportTest, ThreeRecordsInAWrapperArePreparedAndReported) {
    const QString path = inImport(QStringLiteral("three.xml"));
    writeAll(path, wrapped({npRecord(QStringLiteral("A-1")), npRecord(QStringLiteral("A-2")),
                            npRecord(QStringLiteral("A-3"))}));
    ASSERT_TRUE(rig->importer.ImportFile(path, false)) << rig->sink.dump().toStdString();
    const auto rows = rig->rows();
    ASSERT_EQ(rows.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].innerId, QStringLiteral("A-%1").arg(i + 1));
        EXPECT_EQ(rows[i].state, QStringLiteral("out")) << rig->sink.dump().toStdString();
        EXPECT_EQ(rows[i].root, QStringLiteral("NPRecord"));
        auto doc = TXMLNode::FromBytes(rows[i].xml);
        EXPECT_EQ(doc->SelectNode(u"RecordInfo/OperatorName")->GetText(), QStringLiteral("Иванова И.И."));
        EXPECT_EQ(doc->SelectNode(u"RecordInfo/CreateTime")->GetText().left(10),
                  QStringLiteral("2019-05-10"));
    }
    EXPECT_TRUE(rig->sink.has(QStringLiteral("Всего из файла ") + path +
                                  QStringLiteral(" импортировано записей: 3 (шт.)"),
                              MessageKind::Report));
    EXPECT_TRUE(rig->sink.hasPrefix(QStringLiteral("["), MessageKind::Info));
    EXPECT_TRUE(rig->sink.messages.first().first.endsWith(
        QStringLiteral("Запись импортирована и подготовлена к отправке, помещена в [Исходящие]")));
    // The operator's file stays where it was, and leaves no journal behind.
    EXPECT_TRUE(QFileInfo::exists(path));
    QSqlQuery q(rig->table.database());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM import_journal")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
}

TEST_F(ImportTest, ForeignFileGivesOneWrappedRecordPerInfo) {
    const QString path = inImport(QStringLiteral("foreign.xml"));
    writeAll(path, headerBytes() +
                       "<fch><head>not a record</head><info><n>1</n></info><info><n>2</n></info></fch>");
    rig->importer.ImportFile(path, false);
    const auto rows = rig->rows();
    ASSERT_EQ(rows.size(), 2) << rig->sink.dump().toStdString();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rows[i].root, QStringLiteral("ForeignMP"));
        auto doc = TXMLNode::FromBytes(rows[i].xml);
        EXPECT_EQ(doc->GetAttr(u"schema"), QStringLiteral("ForeignMP"));
        EXPECT_EQ(doc->GetAttr(u"version"), QStringLiteral("3.4"));
        EXPECT_EQ(doc->SelectNode(u"VisualPart/info/n")->GetText(), QString::number(i + 1));
        EXPECT_EQ(doc->SelectNode(u"RecordInfo/OperationType")->GetText(), QStringLiteral("append"));
        EXPECT_NE(doc->SelectNode(u"RecordInfo/OperatorOrganizationFeedback"), nullptr);
        EXPECT_EQ(doc->SelectNode(u"VisualPart/head"), nullptr);
    }
}

TEST_F(ImportTest, VerifiedRecordKeepsItsStateAndIsNotPrepared) {
    const QString path = inImport(QStringLiteral("verified.xml"));
    writeAll(path, wrapped({withVerify(npRecord(QStringLiteral("V-1")), "signed")}));
    ASSERT_TRUE(rig->importer.ImportFile(path, false)) << rig->sink.dump().toStdString();
    const auto rows = rig->rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].state, QStringLiteral("signed"));
    EXPECT_TRUE(rows[0].text.isEmpty());
    auto doc = TXMLNode::FromBytes(rows[0].xml);
    EXPECT_TRUE(doc->SelectNode(u"RecordInfo")->GetAttr(u"RecordVerify").isEmpty());
    // Its bookkeeping stays as it came.
    EXPECT_EQ(doc->SelectNode(u"RecordInfo/CreateTime")->GetText(), QStringLiteral("2019-05-07T14:03:00"));
    EXPECT_TRUE(
        rig->sink.messages.first().first.contains(QStringLiteral("Запись импортирована и помещена в [")));
    EXPECT_TRUE(rig->sink.has(QStringLiteral("Всего из файла ") + path +
                                  QStringLiteral(" импортировано записей: 1 (шт.)"),
                              MessageKind::Info));
}

TEST_F(ImportTest, FailedPreparationLandsInTheErrorToFaultState) {
    for (bool toFault : {true, false}) {
        SCOPED_TRACE(toFault);
        const QString path = inImport(QStringLiteral("bad%1.xml").arg(toFault));
        writeAll(path, wrapped({badForPreparation(QStringLiteral("F-%1").arg(toFault))}));
        rig->importer.Configure(importFolder(), QString(), toFault, false, false);
        ASSERT_TRUE(rig->importer.ImportFile(path, false));
        const auto row = rig->rows().last();
        EXPECT_EQ(row.state, toFault ? QStringLiteral("fault") : QStringLiteral("draft"));
        EXPECT_EQ(row.error, QStringLiteral("3"));
        EXPECT_FALSE(row.text.isEmpty()); // the failure text document
        ASSERT_FALSE(rig->sink.messages.isEmpty());
        EXPECT_EQ(rig->sink.messages.first().second, MessageKind::Error);
        EXPECT_TRUE(rig->sink.messages.first().first.endsWith(
            QStringLiteral(" - Не удалось подготовить к отправке, перемещена в [") +
            vocabulary::categoryCaption(ContainerType::Records,
                                        toFault ? RecordState::Fault : RecordState::Draft) +
            u']'))
            << rig->sink.dump().toStdString();
        rig->sink.messages.clear();
    }
}

TEST_F(ImportTest, BrokenFilesStopAtTheirFirstBadRecord) {
    struct Case {
        const char* what;
        QByteArray bytes;
        int imported;
        QString message; // the failure's own text; the suffix names the file and stage
        int stage;
    };
    const QList<Case> cases = {
        {"missing closing tag",
         headerBytes() + "<IQRT_QV>" + npRecord(QStringLiteral("C-1")) + "<NPRecord a=\"1\"><x/>", 0,
         QStringLiteral("Не найден закрывающий тэг: NPRecord"), 0},
        {"no header", npRecord(QStringLiteral("C-2")), 0,
         QStringLiteral("Не найден заголовок XML: <?xml ..."), 0},
        {"empty file", QByteArray(), 0, QStringLiteral("Не найден заголовок XML: <?xml ..."), 0},
        {"bad XML inside the second record",
         wrapped({npRecord(QStringLiteral("C-3")),
                  "<NPRecord schema=\"IQRT_QV\" version=\"2.1\"><VisualPart><a></NPRecord>"}),
         1, QString(), 1},
        {"bytes that are not Windows-1251 text",
         wrapped({npRecord(QStringLiteral("C-4")), npRecord(QStringLiteral("C-5")).replace("C-5", "\x98")}),
         1, QStringLiteral("Запись содержит байт, который не является текстом Windows-1251"), 0},
    };
    int before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig->sink.messages.clear();
        const QString path = inImport(QStringLiteral("broken.xml"));
        writeAll(path, c.bytes);
        EXPECT_FALSE(rig->importer.ImportFile(path, false));
        const int now = int(rig->rows().size());
        EXPECT_EQ(now - before, c.imported);
        before = now;
        const QString suffix = QStringLiteral(" - Не удалось импортировать запись из файла ") + path +
                               QStringLiteral(", код ошибки импорта: ") + QString::number(c.stage);
        bool found = false;
        for (const auto& m : rig->sink.messages)
            if (m.second == MessageKind::Error && m.first.startsWith(c.message) && m.first.endsWith(suffix))
                found = true;
        EXPECT_TRUE(found) << rig->sink.dump().toStdString();
    }
}

// Hostile but well-formed records: markup-looking text (the record's own end tag, the wrapper's end, a new
// record's start) inside a CDATA section or a comment is the record's content.
// The watched folder imports such a file whole instead of moving it into the fault folder.
TEST_F(ImportTest, MarkupInsideCdataAndCommentsOfARecordIsImported) {
    struct Case {
        const char* what;
        QByteArray inside; // placed inside the record's VisualPart
    };
    const QList<Case> cases = {
        {"CDATA holding the record's end tag", "<!-- x --><![CDATA[</NPRecord>]]>"},
        {"comment holding the record's end tag", "<!-- </NPRecord> -->"},
        {"comment holding the wrapper's end and a record", "<!-- </IQRT_QV><JPRecord> -->"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig->sink.messages.clear();
        const int before = int(rig->rows().size());
        QByteArray first = npRecord(QStringLiteral("H-1"));
        first.replace("<VisualPart>", "<VisualPart>" + c.inside);
        const QString path = inImport(QStringLiteral("hostile.xml"));
        writeAll(path, wrapped({first, npRecord(QStringLiteral("H-2"))}));
        EXPECT_TRUE(rig->importer.ImportFolder(QString(), true)); // the first look lets the file settle
        EXPECT_TRUE(rig->importer.ImportFolder(QString(), true));
        EXPECT_FALSE(QFileInfo::exists(path));
        EXPECT_FALSE(QFileInfo::exists(rig->importer.faultFolder() + QStringLiteral("/hostile.xml")));
        const auto rows = rig->rows();
        ASSERT_EQ(rows.size(), before + 2) << rig->sink.dump().toStdString();
        EXPECT_EQ(rows[before].innerId, QStringLiteral("H-1"));
        EXPECT_EQ(rows[before + 1].innerId, QStringLiteral("H-2"));
        EXPECT_TRUE(rig->sink.has(QStringLiteral("Всего из файла ") + path +
                                      QStringLiteral(" импортировано записей: 2 (шт.)"),
                                  MessageKind::Report))
            << rig->sink.dump().toStdString();
    }
}

// A record whose row cannot be completed (here: its journal entry cannot be written) leaves no row,
// also when it would have been the first row of the table.
TEST_F(ImportTest, ARecordThatCannotBeAddedLeavesNoRow) {
    for (const bool emptyTable : {true, false}) {
        SCOPED_TRACE(emptyTable ? "empty table" : "table with a record");
        const QString folder = dir.path() + (emptyTable ? QStringLiteral("/empty") : QStringLiteral("/one"));
        ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/import")));
        rig = std::make_unique<ImportRig>(folder, folder + QStringLiteral("/import"));
        if (!emptyTable) {
            const QString first = folder + QStringLiteral("/import/first.xml");
            writeAll(first, wrapped({npRecord(QStringLiteral("F-1"))}));
            ASSERT_TRUE(rig->importer.ImportFile(first, false)) << rig->sink.dump().toStdString();
        }
        const auto before = rig->rows().size();
        {
            QSqlQuery q(rig->table.database());
            ASSERT_TRUE(q.exec(QStringLiteral("DROP TABLE IF EXISTS import_journal")));
            ASSERT_TRUE(
                q.exec(QStringLiteral("CREATE VIEW import_journal AS SELECT '' AS FILE_KEY, 0 AS ORDINAL, "
                                      "0 AS RECORD_ID WHERE 0")));
        }
        rig->sink.messages.clear();
        const QString path = folder + QStringLiteral("/import/second.xml");
        writeAll(path, wrapped({npRecord(QStringLiteral("F-2"))}));
        EXPECT_FALSE(rig->importer.ImportFile(path, false));
        EXPECT_TRUE(rig->sink.hasPrefix(QStringLiteral("Не удалось добавить импортированную запись: "),
                                        MessageKind::Error))
            << rig->sink.dump().toStdString();
        const auto rows = rig->rows();
        EXPECT_EQ(rows.size(), before);
        for (const RowInfo& r : rows)
            EXPECT_FALSE(r.xml.isEmpty()) << "an empty row of id " << r.id;
    }
}

TEST_F(ImportTest, EscapeInTheMiddleOfAFileStopsIt) {
    const QString path = inImport(QStringLiteral("many.xml"));
    writeAll(path, wrapped({npRecord(QStringLiteral("E-1")), npRecord(QStringLiteral("E-2")),
                            npRecord(QStringLiteral("E-3"))}));
    int pumps = 0;
    ImportHost host;
    host.processEvents = [&] {
        if (++pumps == 2) rig->importer.RequestStop();
    };
    rig->importer.setHost(host);
    EXPECT_FALSE(rig->importer.ImportFile(path, false));
    EXPECT_EQ(rig->rows().size(), 1);
    EXPECT_TRUE(rig->sink.has(QStringLiteral("Импорт прерван пользователем"), MessageKind::Notice))
        << rig->sink.dump().toStdString();
    EXPECT_FALSE(rig->importer.busy());
}

TEST_F(ImportTest, AttachmentsBesideTheFileJoinTheRecord) {
    const QString path = inImport(QStringLiteral("договор 7 [копия].xml"));
    writeAll(path, wrapped({npRecord(QStringLiteral("T-1"), true)}));
    writeAll(inImport(QStringLiteral("договор 7 [копия].паспорт.attachment")), "scan");
    writeAll(inImport(QStringLiteral("договор 7 [копия]1.photo.attachment")), "photo");
    writeAll(inImport(QStringLiteral("договор 7 [копия].attachment")), "no name part");
    writeAll(inImport(QStringLiteral("другой.passport.attachment")), "other record");
    rig->importer.ImportFile(path, false);
    ASSERT_EQ(rig->rows().size(), 1) << rig->sink.dump().toStdString();
    auto doc = TXMLNode::FromBytes(rig->rows()[0].xml);
    QStringList names;
    const TXMLNode* list = doc->SelectNode(u"RecordInfo/RecordAttachments");
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < list->ChildCount(); ++i) {
        const QString name = list->Child(i)->SelectNode(u"name")->GetText();
        names << name;
        if (name == u"паспорт") {
            EXPECT_EQ(list->Child(i)->SelectNode(u"fileName")->GetText(),
                      inImport(QStringLiteral("договор 7 [копия].паспорт.attachment")));
        }
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("photo"), QStringLiteral("Скан договора"),
                                  QStringLiteral("паспорт")}));
}

TEST_F(ImportTest, AgentRecordsAreTakenWhenTheMarkerFileIsThere) {
    for (const char* inner : {"G-1", "G-2"}) {
        QByteArray r = headerBytes() + npRecord(QString::fromLatin1(inner));
        r.replace("RecordState=\"draft\"", "RecordState=\"agent\"");
        auto doc = TXMLNode::FromBytes(r);
        ASSERT_TRUE(rig->table.AppendRecord(RecordState::Agent, RecordTemplate::Natural, true,
                                            ContainerType::Records, QString(), QString(), QString()));
        ASSERT_TRUE(rig->table.SaveXml(*doc));
    }
    // Without the marker the folder run leaves them alone.
    EXPECT_FALSE(rig->importer.ImportFolder(QString(), true));
    EXPECT_EQ(rig->rows()[0].state, QStringLiteral("agent"));
    writeAll(inImport(TImportModule::markerFileName()), "");
    EXPECT_FALSE(rig->importer.ImportFolder(QString(), true)); // no xml files
    const auto rows = rig->rows();
    ASSERT_EQ(rows.size(), 2);
    for (const auto& r : rows) {
        EXPECT_EQ(r.state, QStringLiteral("out")) << rig->sink.dump().toStdString();
        EXPECT_EQ(r.root, QStringLiteral("NPRecord"));
    }
    EXPECT_FALSE(QFileInfo::exists(inImport(TImportModule::markerFileName())));
    EXPECT_TRUE(rig->sink.has(QStringLiteral("Всего импортировано записей: 2 (шт.)"), MessageKind::Report));
}

// The watched folder: files taken once they stop changing, imported ones copied to the ready folder
// and deleted, a failing one moved into the fault folder once and not taken again.
TEST_F(ImportTest, WatchedFolderEndToEnd) {
    const QString ready = dir.path() + QStringLiteral("/ready");
    rig->importer.Configure(importFolder(), ready, true, true, true);
    rig->importer.setTimerInterval(50);
    int busyTicks = 0;
    bool busy = true;
    ImportHost host;
    host.busy = [&] {
        if (busy) ++busyTicks;
        return busy;
    };
    rig->importer.setHost(host);
    writeAll(inImport(QStringLiteral("первый файл.xml")),
             wrapped({npRecord(QStringLiteral("W-1")), npRecord(QStringLiteral("W-2"))}));
    writeAll(inImport(QStringLiteral("broken.xml")),
             wrapped({npRecord(QStringLiteral("W-3"))}) + "<NPRecord>");
    writeAll(inImport(QStringLiteral("notes.txt")), "not a record file");

    auto waitFor = [&](const std::function<bool()>& done) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        return done();
    };
    // While the window is busy nothing is imported.
    ASSERT_TRUE(waitFor([&] { return busyTicks >= 3; }));
    EXPECT_TRUE(rig->rows().isEmpty());
    busy = false;
    ASSERT_TRUE(waitFor([&] {
        return !QFileInfo::exists(inImport(QStringLiteral("первый файл.xml"))) &&
               !QFileInfo::exists(inImport(QStringLiteral("broken.xml")));
    })) << rig->sink.dump().toStdString();
    EXPECT_EQ(rig->rows().size(), 2);
    EXPECT_TRUE(QFileInfo::exists(ready + QStringLiteral("/первый файл.xml")));
    EXPECT_TRUE(QFileInfo::exists(rig->importer.faultFolder() + QStringLiteral("/broken.xml")));
    EXPECT_TRUE(QFileInfo::exists(inImport(QStringLiteral("notes.txt"))));
    EXPECT_TRUE(
        rig->sink.hasPrefix(QStringLiteral("Файл импорта с ошибкой перемещён в папку "), MessageKind::Error));

    // A new file dropped later is noticed by the watcher; the fault folder is not searched again.
    const int messagesBefore = int(rig->sink.messages.size());
    writeAll(inImport(QStringLiteral("later.xml")), wrapped({npRecord(QStringLiteral("W-4"))}));
    ASSERT_TRUE(waitFor([&] { return !QFileInfo::exists(inImport(QStringLiteral("later.xml"))); }));
    EXPECT_EQ(rig->rows().size(), 3);
    int faultMessages = 0;
    for (qsizetype i = messagesBefore; i < rig->sink.messages.size(); ++i)
        if (rig->sink.messages[i].first.startsWith(QStringLiteral("Файл импорта с ошибкой"))) ++faultMessages;
    EXPECT_EQ(faultMessages, 0);
    rig->importer.Stop();
    EXPECT_FALSE(rig->importer.timerActive());
}

// A file whose size still changes is not taken; a file replaced while it is imported is left for the
// next run, and the records read belong to the file as it was opened.
TEST_F(ImportTest, GrowingAndReplacedFilesWait) {
    const QString path = inImport(QStringLiteral("growing.xml"));
    writeAll(path, wrapped({npRecord(QStringLiteral("S-1"))}));
    EXPECT_TRUE(rig->importer.ImportFolder(QString(), true)); // first look: not yet settled
    EXPECT_TRUE(rig->rows().isEmpty());
    writeAll(path, wrapped({npRecord(QStringLiteral("S-1")), npRecord(QStringLiteral("S-2"))}));
    EXPECT_TRUE(rig->importer.ImportFolder(QString(), true)); // changed since: still waits
    EXPECT_TRUE(rig->rows().isEmpty());

    // Replaced by a rename in the middle of the import.
    const QString other = dir.path() + QStringLiteral("/next.xml");
    writeAll(other, wrapped({npRecord(QStringLiteral("S-3"))}));
    ImportHost host;
    bool replaced = false;
    host.processEvents = [&] {
        if (!replaced)
            replaced = QFile::rename(other, path) || (QFile::remove(path) && QFile::rename(other, path));
    };
    rig->importer.setHost(host);
    EXPECT_TRUE(rig->importer.ImportFolder(QString(), true));
    ASSERT_TRUE(replaced);
    rig->importer.setHost({});
    auto rows = rig->rows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1].innerId, QStringLiteral("S-2"));
    ASSERT_TRUE(QFileInfo::exists(path)); // the new file is still there
    rig->importer.setHost({});
    rig->importer.ImportFolder(QString(), true);
    rig->importer.ImportFolder(QString(), true);
    rows = rig->rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[2].innerId, QStringLiteral("S-3"));
    EXPECT_FALSE(QFileInfo::exists(path));
}

// A file its writer still holds locked is neither imported nor moved aside; it goes once released.
TEST_F(ImportTest, LockedFileWaitsForItsWriter) {
    const QString path = inImport(QStringLiteral("locked.xml"));
    writeAll(path, wrapped({npRecord(QStringLiteral("L-1"))}));
    QFile writer(path);
    ASSERT_TRUE(writer.open(QIODevice::ReadOnly));
    ASSERT_EQ(::flock(writer.handle(), LOCK_EX), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(rig->importer.ImportFolder(QString(), true));
    EXPECT_TRUE(rig->rows().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(rig->importer.faultFolder() + QStringLiteral("/locked.xml")));
    writer.close();
    rig->importer.ImportFolder(QString(), true);
    EXPECT_EQ(rig->rows().size(), 1);
    EXPECT_FALSE(QFileInfo::exists(path));
}

namespace {
int countOf(const CapturingSink& sink, const QString& text) {
    int n = 0;
    for (const auto& m : sink.messages)
        if (m.first == text) ++n;
    return n;
}
} // namespace

// While a file of the watched folder waits (its size still changes, or its writer holds it locked), the
// folder says "Импорт записей..." once, not at every tick; the next file to come is announced again.
TEST_F(ImportTest, WaitingFilesAreAnnouncedOnce) {
    const QString announce = QStringLiteral("Импорт записей...");
    const QString path = inImport(QStringLiteral("waiting.xml"));
    struct Case {
        const char* what;
        std::function<void(int)> beforeTick; // keeps the file waiting
    };
    std::unique_ptr<QFile> writer;
    const QList<Case> cases = {
        {"growing",
         [&](int tick) {
             QList<QByteArray> records;
             for (int i = 0; i <= tick; ++i)
                 records << npRecord(QStringLiteral("A-%1").arg(i));
             writeAll(path, wrapped(records));
         }},
        {"locked",
         [&](int tick) {
             if (tick > 0) return;
             writeAll(path, wrapped({npRecord(QStringLiteral("A-0"))}));
             writer = std::make_unique<QFile>(path);
             ASSERT_TRUE(writer->open(QIODevice::ReadOnly));
             ASSERT_EQ(::flock(writer->handle(), LOCK_EX), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig->sink.messages.clear();
        for (int tick = 0; tick < 4; ++tick) {
            c.beforeTick(tick);
            EXPECT_TRUE(rig->importer.ImportFolder(QString(), true));
        }
        EXPECT_EQ(countOf(rig->sink, announce), 1) << rig->sink.dump().toStdString();
        EXPECT_TRUE(QFileInfo::exists(path));
        writer.reset();
        for (int tick = 0; tick < 3 && QFileInfo::exists(path); ++tick)
            rig->importer.ImportFolder(QString(), true);
        EXPECT_FALSE(QFileInfo::exists(path)) << rig->sink.dump().toStdString();
        EXPECT_EQ(countOf(rig->sink, announce), 1) << rig->sink.dump().toStdString();
    }
    // A file that comes after the folder was emptied is announced again.
    EXPECT_FALSE(rig->importer.ImportFolder(QString(), true));
    writeAll(path, wrapped({npRecord(QStringLiteral("B-1"))}));
    rig->importer.ImportFolder(QString(), true);
    rig->importer.ImportFolder(QString(), true);
    EXPECT_EQ(countOf(rig->sink, announce), 2) << rig->sink.dump().toStdString();
}

// An import folder that does not exist when watching starts is made; one that cannot be made yet (a
// plain file stands in its way) is polled for until it can, and watching begins then.
TEST_F(ImportTest, AMissingImportFolderIsMadeOrWaitedFor) {
    auto waitFor = [&](const std::function<bool()>& done) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        return done();
    };
    struct Case {
        const char* what;
        bool blocked;
    };
    for (const Case c : {Case{"missing", false}, Case{"blocked for a while", true}}) {
        SCOPED_TRACE(c.what);
        const QString parent = dir.path() + QStringLiteral("/later-") + QString::number(int(c.blocked));
        const QString folder = parent + QStringLiteral("/import");
        if (c.blocked) writeAll(parent, "a file where the folder's parent should be");
        rig->importer.setTimerInterval(50);
        rig->importer.Configure(folder, dir.path() + QStringLiteral("/ready"), true, true, true);
        if (c.blocked) {
            EXPECT_FALSE(rig->importer.watching());
            // The timer keeps looking while the folder cannot be watched.
            for (int i = 0; i < 5; ++i) {
                ASSERT_TRUE(waitFor([&] { return rig->importer.timerActive(); }));
                QThread::msleep(60);
                QCoreApplication::processEvents();
            }
            ASSERT_TRUE(QFile::remove(parent));
            ASSERT_TRUE(waitFor([&] { return rig->importer.watching(); }));
        }
        EXPECT_TRUE(QFileInfo(folder).isDir());
        EXPECT_TRUE(rig->importer.watching());
        // Once the folder was found empty only its watcher restarts the timer.
        ASSERT_TRUE(waitFor([&] { return !rig->importer.timerActive(); }));
        const int before = int(rig->rows().size());
        writeAll(folder + QStringLiteral("/new.xml"), wrapped({npRecord(QStringLiteral("F-1"))}));
        ASSERT_TRUE(waitFor([&] { return !QFileInfo::exists(folder + QStringLiteral("/new.xml")); }))
            << rig->sink.dump().toStdString();
        EXPECT_EQ(rig->rows().size(), before + 1);
        rig->importer.Stop();
    }
}

// An imported file that cannot be copied to the ready folder stays in the import folder and the message
// says why; its records are not imported again while it waits, and it goes once the copy succeeds.
TEST_F(ImportTest, AFailedCopyToTheReadyFolderKeepsTheFile) {
    const QString ready = dir.path() + QStringLiteral("/ready");
    const QString path = inImport(QStringLiteral("copy.xml"));
    // A folder of the file's name in the ready folder: the copy cannot replace it.
    ASSERT_TRUE(QDir().mkpath(ready + QStringLiteral("/copy.xml/inside")));
    writeAll(path, wrapped({npRecord(QStringLiteral("K-1")), npRecord(QStringLiteral("K-2"))}));
    for (int tick = 0; tick < 5; ++tick)
        EXPECT_TRUE(rig->importer.ImportFolder(QString(), true));
    EXPECT_EQ(rig->rows().size(), 2);
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(rig->importer.faultFolder() + QStringLiteral("/copy.xml")));
    int told = 0;
    for (const auto& m : rig->sink.messages)
        if (m.second == MessageKind::Error &&
            m.first.startsWith(QStringLiteral("Файл импорта не скопирован в папку ")) &&
            m.first.contains(QStringLiteral("не удалось заменить")) && m.first.endsWith(path))
            ++told;
    EXPECT_EQ(told, 1) << rig->sink.dump().toStdString();
    EXPECT_EQ(countOf(rig->sink, QStringLiteral("Импорт записей...")), 1);
    ASSERT_TRUE(QDir(ready + QStringLiteral("/copy.xml")).removeRecursively());
    rig->importer.ImportFolder(QString(), true);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(readAll(ready + QStringLiteral("/copy.xml")),
              wrapped({npRecord(QStringLiteral("K-1")), npRecord(QStringLiteral("K-2"))}));
    EXPECT_EQ(rig->rows().size(), 2);
}

// Import children are killed at random points of one file several times; the run after them imports
// every record exactly once and removes the file.
TEST_F(ImportTest, CrashInTheMiddleOfAFileNeverImportsTwice) {
    const int n = 200;
    QList<QByteArray> records;
    for (int i = 0; i < n; ++i)
        records << npRecord(QStringLiteral("K-%1").arg(i));
    const QString path = inImport(QStringLiteral("crash.xml"));
    writeAll(path, wrapped(records));
    rig.reset(); // the children open the table themselves

    auto committed = [&] {
        int count = 0;
        {
            auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("crash-check"));
            db.setDatabaseName(dataFolder() + u'/' + TDataModule1::tableFileName());
            if (db.open()) {
                QSqlQuery q(db);
                if (q.exec(QStringLiteral("SELECT COUNT(*) FROM qrtdb")) && q.next())
                    count = q.value(0).toInt();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("crash-check"));
        return count;
    };
    // Runs a child; with a target, kills it a few milliseconds after it reported that many records of
    // this run, at whatever point of its next group it then is. The groups are a few records each, of
    // a size that differs from run to run.
    auto runChild = [&](int killAfterRecords) {
        QProcess child;
        child.start(
            QStringLiteral(QV_IMPORT_CHILD),
            {dataFolder(), importFolder(), QString::number(QRandomGenerator::global()->bounded(2, 20))});
        EXPECT_TRUE(child.waitForStarted());
        if (killAfterRecords < 0) {
            EXPECT_TRUE(child.waitForFinished(60000));
            return child.exitCode();
        }
        int reported = 0;
        while (child.state() != QProcess::NotRunning) {
            child.waitForReadyRead(50);
            while (child.canReadLine()) {
                child.readLine();
                ++reported;
            }
            if (reported >= killAfterRecords) {
                QThread::usleep(QRandomGenerator::global()->bounded(0u, 4000u));
                child.kill();
                child.waitForFinished();
                return -1;
            }
        }
        return child.exitCode();
    };
    int kills = 0;
    QList<int> progress;
    for (int round = 0; round < 6 && QFileInfo::exists(path); ++round) {
        if (runChild(int(QRandomGenerator::global()->bounded(3, 20))) < 0) ++kills;
        progress << committed();
    }
    // The kills fell in the middle of the file: some records were in, not all.
    EXPECT_EQ(kills, 6);
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_GT(progress.first(), 0);
    EXPECT_LT(progress.last(), n);
    EXPECT_EQ(runChild(-1), 0);
    EXPECT_FALSE(QFileInfo::exists(path));

    ImportRig check(dataFolder(), importFolder(), false);
    QMap<QString, int> seen;
    int shells = 0;
    for (const auto& r : check.rows()) {
        if (r.xml.isEmpty()) {
            ++shells; // a row appended in the instant before its record was committed
            continue;
        }
        ++seen[r.innerId];
    }
    EXPECT_EQ(seen.size(), n);
    for (auto it = seen.cbegin(); it != seen.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
    // Only the very first record goes into an empty table outside the journal's transaction.
    EXPECT_LE(shells, 1);
    std::cout << "kills: " << kills << ", rows after each: "
              << QStringList([&] {
                     QStringList l;
                     for (int p : progress)
                         l << QString::number(p);
                     return l;
                 }())
                     .join(u' ')
                     .toStdString()
              << ", empty rows left by a kill: " << shells << std::endl;
}

// The operator's own folder: its files stay, and importing the folder again imports them again. The journal
// keeps no entry of a file that is gone or changed, so it does not grow with every file ever imported.
TEST_F(ImportTest, AnOperatorsFolderImportsAgainAndTheJournalForgetsDeadFiles) {
    const QString chosen = dir.path() + QStringLiteral("/chosen");
    ASSERT_TRUE(QDir().mkpath(chosen));
    const QString kept = chosen + QStringLiteral("/пакет|1.xml");
    writeAll(kept, wrapped({npRecord(QStringLiteral("O-1")), npRecord(QStringLiteral("O-2"))}));
    ImportJournal journal(rig->table);
    journal.add(dir.path() + QStringLiteral("/gone.xml|10|1|2.3"), 0, 1);
    journal.add(kept + QStringLiteral("|1|1|1.1"), 0, 1); // the file as it was before a change

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(rig->importer.ImportOperatorFolder(chosen)) << rig->sink.dump().toStdString();
        EXPECT_EQ(rig->rows().size(), 2 * run);
        EXPECT_TRUE(QFileInfo::exists(kept));
        EXPECT_TRUE(journal.keys().isEmpty()) << journal.keys().join(u'\n').toStdString();
    }
}

// A group of records holds the table's write lock only briefly: another copy of the program, trying to
// write all along with SQLite's own waiting, gets in between the groups and never waits much longer
// than their time, not until the whole file is in.
TEST_F(ImportTest, GroupsLetAnotherWriterInBetweenThem) {
    QList<QByteArray> records;
    for (int i = 0; i < 150; ++i)
        records << npRecord(QStringLiteral("G-%1").arg(i));
    const QString path = inImport(QStringLiteral("groups.xml"));
    writeAll(path, wrapped(records));
    const int budgetMs = 60;
    rig->importer.setGroupBudgetMs(budgetMs);

    std::atomic<bool> done{false}, probing{false};
    qint64 longestWaitMs = 0;
    int entries = 0;
    const QString table = dataFolder() + u'/' + TDataModule1::tableFileName();
    std::unique_ptr<QThread> other(QThread::create([&] {
        {
            auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other-writer"));
            db.setDatabaseName(table);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
            if (!db.open()) return;
            QSqlQuery q(db);
            probing = true;
            while (!done) {
                QElapsedTimer t;
                t.start();
                if (q.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
                    longestWaitMs = std::max(longestWaitMs, t.elapsed());
                    q.exec(QStringLiteral("ROLLBACK"));
                    ++entries;
                }
                QThread::msleep(5);
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("other-writer"));
    }));
    other->start();
    while (!probing && other->isRunning())
        QThread::msleep(1);
    const bool ok = rig->importer.ImportFile(path, false);
    done = true;
    other->wait();
    ASSERT_TRUE(ok) << rig->sink.dump().toStdString();
    EXPECT_EQ(rig->rows().size(), records.size());
    EXPECT_GT(rig->importer.lastFileGroups(), 2);
    EXPECT_LT(rig->importer.lastFileGroups(), records.size() / 3);
    EXPECT_LE(rig->importer.lastFileLongestHoldMs(), 250.0);
    EXPECT_GT(entries, rig->importer.lastFileGroups() / 2);
    EXPECT_LE(longestWaitMs, 250);
    std::cout << "groups: " << rig->importer.lastFileGroups()
              << ", longest hold: " << rig->importer.lastFileLongestHoldMs() << " ms, other writer got in "
              << entries << " times, waited at most " << longestWaitMs << " ms" << std::endl;
}

// Escape in the middle of a group: the group's records are committed whole, each with its journal
// entry, nothing of the next record is in, and nothing was said of a record before its group was in.
// The next run of the watched folder takes the rest, each record once.
TEST_F(ImportTest, EscapeStopsAtAGroupBoundaryWithNothingHalfDone) {
    const int n = 12, stopBefore = 6;
    QList<QByteArray> records;
    for (int i = 0; i < n; ++i)
        records << npRecord(QStringLiteral("S-%1").arg(i));
    const QString path = inImport(QStringLiteral("stop.xml"));
    writeAll(path, wrapped(records));
    rig->importer.setGroupBudgetMs(60000); // one group, however slow the machine
    auto committedRows = [&] {
        int count = -1;
        {
            auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("stop-check"));
            db.setDatabaseName(dataFolder() + u'/' + TDataModule1::tableFileName());
            QSqlQuery q(db);
            if (db.open() && q.exec(QStringLiteral("SELECT COUNT(*) FROM qrtdb")) && q.next())
                count = q.value(0).toInt();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("stop-check"));
        return count;
    };
    auto told = [&] {
        int count = 0;
        for (const auto& m : rig->sink.messages)
            count += m.first.startsWith(u'[') ? 1 : 0;
        return count;
    };
    int pumps = 0, seenBeforeStop = -1, toldBeforeStop = -1;
    ImportHost host;
    host.processEvents = [&] {
        if (++pumps != stopBefore) return;
        seenBeforeStop = committedRows();
        toldBeforeStop = told();
        rig->importer.RequestStop();
    };
    rig->importer.setHost(host);
    rig->importer.ImportFolder(QString(), true); // notes the file
    rig->importer.ImportFolder(QString(), true);
    EXPECT_EQ(seenBeforeStop, 0);
    EXPECT_EQ(toldBeforeStop, 0);
    EXPECT_TRUE(rig->sink.has(QStringLiteral("Импорт прерван пользователем"), MessageKind::Notice))
        << rig->sink.dump().toStdString();
    EXPECT_EQ(told(), stopBefore - 1);
    const auto rows = rig->rows();
    ASSERT_EQ(rows.size(), stopBefore - 1);
    for (const RowInfo& r : rows) {
        EXPECT_EQ(r.state, QStringLiteral("out")) << r.innerId.toStdString();
        EXPECT_FALSE(r.xml.isEmpty()) << r.innerId.toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(path));
    const QStringList keys = ImportJournal(rig->table).keys();
    ASSERT_EQ(keys.size(), 1);
    EXPECT_EQ(ImportJournal(rig->table).ordinals(keys.first()).size(), stopBefore - 1);

    rig->importer.setHost(ImportHost{});
    rig->importer.ImportFolder(QString(), true);
    rig->importer.ImportFolder(QString(), true);
    EXPECT_FALSE(QFileInfo::exists(path)) << rig->sink.dump().toStdString();
    QMap<QString, int> seen;
    for (const RowInfo& r : rig->rows())
        ++seen[r.innerId];
    EXPECT_EQ(seen.size(), n);
    for (auto it = seen.cbegin(); it != seen.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
}

// A file of several groups shows how far it got after each of them; the last text clears it.
TEST_F(ImportTest, ALongFileShowsItsProgress) {
    const int n = 8;
    QList<QByteArray> records;
    for (int i = 0; i < n; ++i)
        records << npRecord(QStringLiteral("P-%1").arg(i));
    const QString path = inImport(QStringLiteral("long.xml"));
    writeAll(path, wrapped(records));
    rig->importer.setGroupBudgetMs(0); // a group per record
    QStringList texts;
    ImportHost host;
    host.setStatusText = [&](const QString& t) { texts << t; };
    rig->importer.setHost(host);
    ASSERT_TRUE(rig->importer.ImportFile(path, false)) << rig->sink.dump().toStdString();
    QStringList expected = {QStringLiteral("   (Escape) - отмена. Импорт записей...")};
    for (int i = 1; i < n; ++i)
        expected << QStringLiteral("   (Escape) - отмена. Импорт записей: %1 из %2").arg(i).arg(n);
    expected << QString();
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(rig->importer.lastFileGroups(), n);
}
