/*
 * Gives the logic tests a shared fixture and small helpers. SetUp builds everything inside one
 * temporary folder: a schema repository loaded with iqrt.xsd and ch_query.xsd, a record table and
 * an XML module that both read their schemas from it, two signers set up from the test PKI's
 * client certificate, and a TBLogic wired to those signers, a capturing message sink, fixed
 * operator details and a fixed clock. Tests add rows with addRow, which leaves the table's cursor
 * on the new row, and then run logic calls against table, xml and exporter. bureauDocument and
 * statuses build and analyse signed text documents, and failureOf turns a thrown error into its
 * message so outcomes can be compared as strings.
 */
#pragma once
// A record table, the schema store with the bureau's schemas, the signers on a test PKI and the
// workflow logic, all in a temporary folder.
#include "common/cp1251.h"
#include "common/messages.h"
#include "common/progress.h"
#include "exchange/export.h"
#include "logic/workflowlogic.h"
#include "schema/schemarepository.h"
#include "sign/certstore.h"
#include "sign/cryptoapisigner.h"
#include "sign/gostsign.h"
#include "sign/signermodule.h"
#include "sign/textdocmodule.h"
#include "store/recordtable.h"
#include "store/xmlrecordmodule.h"
#include "testpki.h"
#include "xml/xmlnode.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>

namespace qv::test {

// The tests write their literals in UTF-8, while samples, schemas and stored text documents are
// CP1251 bytes, so every byte-level comparison goes through this conversion.
inline QByteArray cp(const char* utf8) {
    return cp1251::encode(QString::fromUtf8(utf8));
}

// A failed open records a non-fatal test failure that names the path and still returns, which
// gives empty bytes rather than aborting the test.
inline QByteArray readFile(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}
// Joins the file name onto the folder given by the QV_SCHEMA_DIR build macro.
inline QByteArray schemaBytes(const char* file) {
    return readFile(QStringLiteral(QV_SCHEMA_DIR "/") + QString::fromLatin1(file));
}
// Joins the file name onto the folder given by the QV_STORE_TEST_DATA build macro.
inline QByteArray sampleBytes(const char* file) {
    return readFile(QStringLiteral(QV_STORE_TEST_DATA "/") + QString::fromLatin1(file));
}

// Keeps every message the logic reports, in order and with its kind, so tests can compare both the
// exact text and whether it was info or error.
struct CapturingSink : IMessageSink {
    QList<std::pair<QString, MessageKind>> messages;
    void AddMessage(const QString& text, MessageKind kind) override { messages.append({text, kind}); }
};

// Records every call; cancels once `cancelAfterSteps` steps were reported.
struct RecordingProgress : IProgress {
    QStringList events;
    int steps = 0;
    // -1 turns cancelling off.
    int cancelAfterSteps = -1;
    void Begin(const QString& title, int total) override {
        events << QStringLiteral("begin %1 %2").arg(title).arg(total);
    }
    void Step(int done, const QString&) override {
        ++steps;
        events << QStringLiteral("step %1").arg(done);
    }
    // Becomes true once the step count reaches cancelAfterSteps. For example, with 1 it is false
    // before any step and true after the first step was reported.
    bool Cancelled() const override { return cancelAfterSteps >= 0 && steps >= cancelAfterSteps; }
    void End() override { events << QStringLiteral("end"); }
};

// Returns the message of an EQrtError or standard exception thrown by body, so tests can compare
// failures as text. The fixed text <no failure> marks a body that returned normally. Exceptions of
// other types pass through to the test.
inline QString failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const EQrtError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no failure>");
}

class LogicFixture : public ::testing::Test {
protected:
    // Both schemas are added before the table and the XML module are pointed at the store. The
    // table is connected and loaded before any test appends rows.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The schema store and the table share the temporary folder, so each test starts from
        // empty storage that goes away with dir.
        schemas.Configure(dir.path(), QStringLiteral("IQRT_QV"));
        ASSERT_TRUE(schemas.Connect());
        ASSERT_TRUE(schemas.OpenTable());
        QString error;
        ASSERT_TRUE(schemas.AddSchema(schemaBytes("iqrt.xsd"), error)) << error.toStdString();
        ASSERT_TRUE(schemas.AddSchema(schemaBytes("ch_query.xsd"), error)) << error.toStdString();
        table.setSchemaSource(&schemas);
        table.Configure(dir.path(), false);
        ASSERT_TRUE(table.Connect());
        ASSERT_TRUE(table.Load());
        xml.setSchemaSource(&schemas);

        // The client certificate's serial, its issuer in OID form and its subject in X.500 form go
        // into cert. The issuer and serial also go into both signers, so both select the same
        // client certificate.
        auto clientCert = pki().cert(QStringLiteral("client"));
        cert.serial = sign::serialBytes(clientCert.get());
        cert.issuer = sign::renderName(X509_get_issuer_name(clientCert.get()), sign::NameForm::Oid);
        cert.subject = sign::renderName(X509_get_subject_name(clientCert.get()), sign::NameForm::X500);
        cert.storeName = QStringLiteral("My");
        crypto.Configure(false, QStringLiteral("TRUST"), cert.issuer, cert.serial, QStringLiteral("My"),
                         false);
        facade.Configure(false, QStringLiteral("TRUST"), cert.issuer, cert.serial, QStringLiteral("My"),
                         false);

        logic.setMessageSink(&sink);
        logic.setSigners(&facade, &crypto);
        logic.setClientCertificate(cert);
        OperatorInfo op;
        op.operatorName = QStringLiteral("Петрова А.С.");
        op.organizationName = QStringLiteral("АО «Банк Пример»");
        logic.setOperatorInfo(op);
        // A fixed clock at noon on 2019-05-10 makes the date checks (ages, issue dates, consent
        // periods) repeatable; tests move it with setToday.
        setToday(QDate(2019, 5, 10));
        exporter.setQuietErrors(false);
    }

    void setToday(const QDate& d) {
        // The lambda captures d by value, so the clock keeps returning noon of that day after the
        // argument is gone.
        logic.setClock([d] { return QDateTime(d, QTime(12, 0)); });
    }

    // Appends a row holding the record; the table's cursor stays on it.
    qint64 addRow(const QByteArray& bytes, RecordTemplate tmpl, const QByteArray& textDocument = {},
                  ContainerType container = ContainerType::Records) {
        // The root name and its version and schema attributes become the row's metadata, so the
        // bytes must parse. Every row starts as a draft.
        auto doc = TXMLNode::FromBytes(bytes);
        EXPECT_TRUE(table.AppendRecord(RecordState::Draft, tmpl, false, container, doc->GetAttr(u"version"),
                                       doc->GetAttr(u"schema"), doc->Name()));
        EXPECT_TRUE(table.SaveXml(*doc));
        // An empty textDocument means the row gets no text document at all, not an empty one.
        if (!textDocument.isEmpty()) {
            EXPECT_TRUE(table.SetTextDocument(textDocument));
        }
        // The cursor is still on the appended row, so its id is the new record's id.
        return table.currentId();
    }

    // The bureau's signed document of a record, as the bureau service makes it.
    static QByteArray bureauDocument(const QByteArray& body) {
        // Signs body with the bureau key from the test PKI, using the digest sign::digestForKey
        // picks for that key. Signature lines carry the current time and the bureau certificate's
        // subject, issuer and serial, and the whole block is written under the bureau signer id.
        auto key = pki().key(QStringLiteral("bureau"));
        auto bcert = pki().cert(QStringLiteral("bureau"));
        const QByteArray extra = sign::composeSignatureLines(
            QDateTime::currentDateTime(),
            sign::renderName(X509_get_subject_name(bcert.get()), sign::NameForm::X500),
            sign::renderName(X509_get_issuer_name(bcert.get()), sign::NameForm::X500),
            sign::serialBytes(bcert.get()));
        const EVP_MD* md = sign::digestForKey(key.get());
        return sign::writeSignedBlock(sign::kBureauSignerId, body, extra, [&](QByteArrayView text) {
            return sign::signCryptoApi(key.get(), md, text);
        });
    }

    std::pair<int, int> statuses(const QByteArray& document) {
        // A failed load or analysis is only a non-fatal failure; the bureau and client statuses
        // are still read and returned in that order.
        EXPECT_TRUE(analysis.LoadDocument(document));
        EXPECT_TRUE(analysis.Analyse());
        return {analysis.BureauStatus(), analysis.ClientStatus()};
    }

    // Declared first, so it is destroyed last, after every module that keeps files in the folder.
    QTemporaryDir dir;
    TSchemaRepository schemas;
    TDataModule1 table;
    TXmlRecordModule xml;
    TExportModule exporter;
    TSignerModule facade;
    TCryptoApiSigner crypto;
    // Built from crypto and facade, which works because both are declared, and so constructed,
    // before analysis.
    TTextDocModule analysis{crypto, facade};
    TBLogic logic;
    CapturingSink sink;
    RecordingProgress progress;
    CertSettings cert;
};

} // namespace qv::test

// Lets gtest print QString values as readable text in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << s.toStdString();
}
