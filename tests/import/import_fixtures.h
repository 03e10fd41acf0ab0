/*
 * Builds import files and a whole import setup for the tests. Files are assembled from a sample
 * natural-person record with a Windows-1251 header and an IQRT_QV wrapper. ImportRig wires the
 * schema repository, record table, XML module, workflow logic, exporter and import module onto one
 * data folder, with a fixed operator and clock. Tests write files with writeAll, import them
 * through rig.importer, read the results with rows() straight from qrtdb, and inspect what was
 * reported through CapturingSink.
 */
#pragma once
// A record table with the bureau's schemas (and a small schema for the foreign records), the record
// XML module, the workflow logic without signers and the import module, all in a temporary folder.
#include "common/cp1251.h"
#include "common/messages.h"
#include "exchange/export.h"
#include "import/importmodule.h"
#include "logic/workflowlogic.h"
#include "schema/schemarepository.h"
#include "store/recordtable.h"
#include "store/xmlrecordmodule.h"
#include "xml/xmlnode.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>

namespace qv::test {

inline QByteArray cp(const QString& s) {
    return cp1251::encode(s);
}

// Returns an empty array when the file cannot be opened, which looks the same as an empty file.
inline QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}
// In this void helper a failed ASSERT only returns from the helper itself. The calling test goes
// on, with the failure recorded.
inline void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

inline const QByteArray& headerBytes() {
    // The declaration ends in CRLF, and the static is built once on first call.
    static const QByteArray h = "<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n";
    return h;
}

// The sample natural-person record without its header and attachment list, with its own inner id.
inline QByteArray npRecord(const QString& innerId, bool keepAttachments = false) {
    QByteArray b = readAll(QStringLiteral(QV_STORE_TEST_DATA "/np_record.xml"));
    // Drops everything before the NPRecord start tag, which removes the XML header.
    b = b.mid(b.indexOf("<NPRecord"));
    b.replace("RecordInnerId=\"R-1001\"", "RecordInnerId=\"" + innerId.toLatin1() + "\"");
    if (!keepAttachments) {
        // The cut runs from the list's start tag through its end tag. The sizeof minus 1 is the
        // end tag's length without the terminating NUL.
        const qsizetype from = b.indexOf("<RecordAttachments>");
        const qsizetype to =
            b.indexOf("</RecordAttachments>") + qsizetype(sizeof("</RecordAttachments>") - 1);
        b.remove(from, to - from);
    }
    // Trailing CR and LF are trimmed so that wrapped alone decides the line breaks between
    // records.
    while (b.endsWith('\n') || b.endsWith('\r'))
        b.chop(1);
    return b;
}

inline QByteArray wrapped(const QList<QByteArray>& records) {
    // Each record is followed by CRLF. An empty list gives a wrapper with no records.
    QByteArray out = headerBytes() + "<IQRT_QV version=\"2.1\">\r\n";
    for (const auto& r : records)
        out += r + "\r\n";
    return out + "</IQRT_QV>\r\n";
}

// A schema whose only element is the foreign wrapper record.
inline QByteArray foreignSchema(const char* root) {
    // The schema's single root element holds VisualPart and RecordInfo, in that order, each of
    // anyType.
    return QByteArray("<?xml version=\"1.0\" encoding=\"Windows-1251\"?>\r\n"
                      "<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" version=\"3.4\">\r\n"
                      " <xsd:element name=\"") +
           root +
           "\"><xsd:complexType><xsd:sequence>"
           "<xsd:element name=\"VisualPart\" type=\"xsd:anyType\"/>"
           "<xsd:element name=\"RecordInfo\" type=\"xsd:anyType\"/>"
           "</xsd:sequence></xsd:complexType></xsd:element>\r\n</xsd:schema>\r\n";
}

// Keeps every message in arrival order. has needs an exact text and kind, hasPrefix matches the
// start of the text, and dump gives one "kind text" line per message for failure output.
struct CapturingSink : IMessageSink {
    QList<std::pair<QString, MessageKind>> messages;
    void AddMessage(const QString& text, MessageKind kind) override { messages.append({text, kind}); }
    bool has(const QString& text, MessageKind kind) const {
        for (const auto& m : messages)
            if (m.first == text && m.second == kind) return true;
        return false;
    }
    bool hasPrefix(const QString& text, MessageKind kind) const {
        for (const auto& m : messages)
            if (m.first.startsWith(text) && m.second == kind) return true;
        return false;
    }
    QString dump() const {
        QString s;
        for (const auto& m : messages)
            s += QString::number(int(m.second)) + u' ' + m.first + u'\n';
        return s;
    }
};

// The fields follow the column order of the SELECT in rows().
struct RowInfo {
    qint64 id;
    QString state, error, root, innerId;
    QByteArray xml, text;
};

// Everything the import needs, on one data folder (several instances may share it).
struct ImportRig {
    // Uses EXPECT rather than ASSERT because gtest's ASSERT needs a void function. With addSchemas
    // false, the repository keeps only what the data folder already holds.
    explicit ImportRig(const QString& dataFolder, const QString& importFolder, bool addSchemas = true) {
        schemas.Configure(dataFolder, QStringLiteral("IQRT_QV"));
        EXPECT_TRUE(schemas.Connect());
        EXPECT_TRUE(schemas.OpenTable());
        if (addSchemas) {
            QString error;
            EXPECT_TRUE(schemas.AddSchema(readAll(QStringLiteral(QV_SCHEMA_DIR "/iqrt.xsd")), error))
                << error.toStdString();
            EXPECT_TRUE(schemas.AddSchema(readAll(QStringLiteral(QV_SCHEMA_DIR "/ch_query.xsd")), error))
                << error.toStdString();
            EXPECT_TRUE(schemas.AddSchema(foreignSchema("ForeignMP"), error)) << error.toStdString();
            EXPECT_TRUE(schemas.AddSchema(foreignSchema("ForeignIP"), error)) << error.toStdString();
        }
        table.setSchemaSource(&schemas);
        table.Configure(dataFolder, false);
        EXPECT_TRUE(table.Connect());
        EXPECT_TRUE(table.Load());
        xml.setSchemaSource(&schemas);
        TXmlRecordModule::OperatorData op;
        op.operatorName = QStringLiteral("Иванова И.И.");
        op.organizationName = QStringLiteral("АО «Банк»");
        xml.setOperatorInfo(op);
        logic.setMessageSink(&sink);
        // Logic and importer share one fixed clock, so the record times the tests compare are
        // predictable.
        logic.setClock([] { return QDateTime(QDate(2019, 5, 10), QTime(12, 0)); });
        importer.setClock([] { return QDateTime(QDate(2019, 5, 10), QTime(12, 0)); });
        // The ready folder is "ready" beside the import folder.
        importer.Configure(importFolder, importFolder + QStringLiteral("/../ready"), true, true, false);
    }

    QList<RowInfo> rows() {
        QList<RowInfo> out;
        // Reads qrtdb directly through the table's own connection, ordered by ID, so rows come
        // back in insertion order.
        QSqlQuery q(table.database());
        EXPECT_TRUE(
            q.exec(QStringLiteral("SELECT ID, RECORD_STATE, RECORD_ERROR, SCHEMA_ROOT, "
                                  "RECORD_INTERNAL_NUMBER, XML_DATA, TEXT_DOCUMENT FROM qrtdb ORDER BY ID")));
        while (q.next())
            out.append({q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(),
                        q.value(3).toString(), q.value(4).toString(), q.value(5).toByteArray(),
                        q.value(6).toByteArray()});
        return out;
    }

    TSchemaRepository schemas;
    TDataModule1 table;
    TXmlRecordModule xml;
    TBLogic logic;
    TExportModule exporter;
    CapturingSink sink;
    // Members are built in declaration order, so every object passed here exists before the
    // importer is constructed.
    TImportModule importer{table, xml, logic, &exporter, &sink};
};

} // namespace qv::test

// Lets gtest print QString values as text in its failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << s.toStdString();
}
