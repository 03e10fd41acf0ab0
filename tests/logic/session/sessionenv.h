#pragma once
// The modules of a session over one data folder and one bureau service URL, with recording window
// side, message sink and progress. Shared by the tests and the crash test's child program.
#include "comm/commmodule.h"
#include "common/cp1251.h"
#include "common/messages.h"
#include "common/progress.h"
#include "exchange/export.h"
#include "logic/session.h"
#include "logic/workflowlogic.h"
#include "schema/schemarepository.h"
#include "sign/cryptoapisigner.h"
#include "sign/signermodule.h"
#include "sign/textdocmodule.h"
#include "store/recordtable.h"
#include "store/xmlrecordmodule.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

namespace qv::test {

struct RecordingSink : IMessageSink {
    QList<std::pair<QString, MessageKind>> messages;
    bool echo = false;
    void AddMessage(const QString& text, MessageKind kind) override;
    QStringList texts() const;
    int count(const QString& part) const;
    bool has(const QString& text, MessageKind kind) const;
    void clear() { messages.clear(); }
};

// Cancels when `cancelWhen` says so (it sees the number of steps so far).
struct RecordingProgress : IProgress {
    QStringList titles;
    int steps = 0;
    std::function<bool()> cancelWhen;
    void Begin(const QString& title, int) override { titles << title; }
    void Step(int, const QString&) override { ++steps; }
    bool Cancelled() const override { return cancelWhen && cancelWhen(); }
    void End() override {}
};

struct RecordingFrame : ISessionFrame {
    QStringList events;
    QStringList notes;
    ClientCertRights rights;
    QString proxyAnswer;
    int passwordQuestions = 0;
    QStringList valueLists;
    std::shared_ptr<TXMLDictionary> lastList;
    qint64 opened = -1;
    void BeginSessionFrame(bool enlarge, bool progress) override;
    void EndSessionFrame(const QString& text) override { events << QStringLiteral("end:") + text; }
    void EnsureClientCertificate() override { events << QStringLiteral("certificate"); }
    std::optional<QString> AskPassword(const QString&, const QString&, const QString&) override {
        ++passwordQuestions;
        return proxyAnswer;
    }
    void RightsChecked(const QString&, const ClientCertRights& r) override {
        rights = r;
        events << QStringLiteral("rights");
    }
    void RefreshCategory(ContainerType, RecordState) override {}
    void RefreshAll() override { events << QStringLiteral("refresh"); }
    void OperatorNote(const QString& text) override { notes << text; }
    void ValueListLoaded(const QString& name, std::shared_ptr<TXMLDictionary> d) override {
        valueLists << name;
        lastList = std::move(d);
    }
    void OpenRecordForEditing(qint64 id) override { opened = id; }
    void ProcessEvents() override {}
    bool Closing() const override { return false; }
};

class SessionWorld {
public:
    // `pkiFiles`: the folder with client.cer (for the lender's signature settings).
    SessionWorld(const QString& folder, const QString& url, const QString& pkiFiles);
    ~SessionWorld();
    // Opens the tables (schemas from the project's data/schemas when `seedSchemas`).
    QString open(bool seedSchemas);
    // `progress`: another progress than the world's own (the benchmark times the steps).
    void newSession(bool autoMode, IProgress* progress = nullptr);
    // The world's modules as a session takes them.
    SessionModules modules();

    // Appends a row; the cursor stays on it.
    qint64 addRow(const QByteArray& xml, RecordTemplate tmpl,
                  ContainerType container = ContainerType::Records);
    // A draft made from np_record.xml with the given surname and prepared to out.
    qint64 addPreparedRecord(const QString& surname);
    // Row states by id (-1 for a missing row).
    int stateOf(qint64 id);

    QString folder;
    QString url;
    TSchemaRepository schemas;
    TDataModule1 table;
    TXmlRecordModule xml;
    TExportModule exporter;
    TCommModule comm;
    TSignerModule facade;
    TCryptoApiSigner crypto;
    TTextDocModule analysis{crypto, facade};
    TBLogic logic;
    CertSettings cert;
    RecordingSink sink;
    RecordingProgress progress;
    RecordingFrame frame;
    QList<int> waits;
    std::unique_ptr<Session> session;
};

QByteArray readFile(const QString& path);
QByteArray npRecord(const QString& surname);

} // namespace qv::test
