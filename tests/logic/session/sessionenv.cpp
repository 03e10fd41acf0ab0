/*
 * Test helpers that run a full session over one data folder. A message sink and a window frame
 * record what the session reports, and file helpers load and adjust the sample record. A world
 * object wires the schema, record table, signing, export and communication modules together.
 * `open` must run before rows are added or a session is used: it connects the tables, configures
 * the signers and the service, and creates the first session. `newSession` then replaces that
 * session with new options while the modules stay.
 */
#include "sessionenv.h"

#include "sign/certstore.h"
#include "xml/xmlnode.h"

#include <QDir>
#include <QFile>
#include <QTime>

#include <cstdio>

namespace qv::test {

// Messages are kept in arrival order; with `echo` set, each one is also printed to stderr with a
// millisecond timestamp and its kind as an integer.
void RecordingSink::AddMessage(const QString& text, MessageKind kind) {
    messages.append({text, kind});
    if (echo)
        std::fprintf(stderr, "%s %d %s\n",
                     QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")).toUtf8().constData(),
                     int(kind), text.toUtf8().constData());
}

QStringList RecordingSink::texts() const {
    QStringList out;
    for (const auto& m : messages)
        out << m.first;
    return out;
}

// Counts messages whose text contains `part`, once per message however often it occurs in it.
int RecordingSink::count(const QString& part) const {
    int n = 0;
    for (const auto& m : messages)
        n += m.first.contains(part) ? 1 : 0;
    return n;
}

// Both the text and the kind must match exactly; the first match ends the scan.
bool RecordingSink::has(const QString& text, MessageKind kind) const {
    for (const auto& m : messages)
        if (m.first == text && m.second == kind) return true;
    return false;
}

void RecordingFrame::BeginSessionFrame(bool enlarge, bool progress) {
    // Flags become digits, e.g. enlarge true and progress false give "begin:10".
    events << QStringLiteral("begin:%1%2").arg(int(enlarge)).arg(int(progress));
}

// A missing or unreadable file yields an empty array, so callers see failure only as empty
// content.
QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// The patterns are matched as cp1251 bytes; if a pattern is absent from the sample, that
// replacement changes nothing.
QByteArray npRecord(const QString& surname) {
    QByteArray bytes = readFile(QStringLiteral(QV_STORE_TEST_DATA "/np_record.xml"));
    bytes.replace(cp1251::encode(QStringLiteral("<SurName>Иванов</SurName>")),
                  cp1251::encode(QStringLiteral("<SurName>") + surname + QStringLiteral("</SurName>")));
    // Each record its own: no shared credit slot (the session keeps only the newest record of a slot).
    bytes.replace("<SlotId>SLOT-0001</SlotId>", "<SlotId></SlotId>");
    return bytes;
}

SessionWorld::SessionWorld(const QString& f, const QString& u, const QString& pkiFiles) : folder(f), url(u) {
    // Only the presence of the variable matters, not its value.
    sink.echo = qEnvironmentVariableIsSet("QV_SESSION_ECHO");
    QDir().mkpath(folder);
    const QByteArray der = readFile(pkiFiles + QStringLiteral("/client.cer"));
    auto c = sign::certificateFromDer(der);
    // If client.cer is missing or does not parse, `cert` keeps its defaults and the signers are
    // later configured with those.
    if (c) {
        cert.serial = sign::serialBytes(c.get());
        cert.issuer = sign::renderName(X509_get_issuer_name(c.get()), sign::NameForm::Oid);
        cert.subject = sign::renderName(X509_get_subject_name(c.get()), sign::NameForm::X500);
        cert.storeName = QStringLiteral("My");
    }
}

SessionWorld::~SessionWorld() = default;

QString SessionWorld::open(bool seedSchemas) {
    schemas.Configure(folder, QStringLiteral("IQRT_QV"));
    // Returns a short name of the failing step; an empty string means success.
    if (!schemas.Connect() || !schemas.OpenTable()) return QStringLiteral("schema table");
    if (seedSchemas) {
        for (const char* file : {"iqrt.xsd", "ch_query.xsd"}) {
            QString error;
            const QByteArray xsd = readFile(QStringLiteral(QV_SCHEMA_DIR "/") + QString::fromLatin1(file));
            // The first schema that fails to add stops `open` with the repository's error text.
            if (!schemas.AddSchema(xsd, error)) return error;
        }
    }
    // The record table and the XML module are given the schema repository, which was connected
    // above.
    table.setSchemaSource(&schemas);
    table.Configure(folder, false);
    if (!table.Connect() || !table.Load()) return QStringLiteral("record table");
    xml.setSchemaSource(&schemas);
    crypto.Configure(false, QStringLiteral("TRUST"), cert.issuer, cert.serial, QStringLiteral("My"), false);
    facade.Configure(false, QStringLiteral("TRUST"), cert.issuer, cert.serial, QStringLiteral("My"), false);
    logic.setSigners(&facade, &crypto);
    logic.setClientCertificate(cert);
    logic.setMessageSink(&sink);
    exporter.Configure(folder + QStringLiteral("/export"),
                       folder + QStringLiteral("/export/records_state.xml"), true);
    QDir().mkpath(folder + QStringLiteral("/export"));
    comm.setQuietErrors(false);
    comm.SetTimeouts(3000, 15000);
    comm.Configure(url, false, QString(), 0, QString(), QString(),
                   QStringLiteral("MY\\Иванов Иван Иванович"));
    // A first session without auto mode exists as soon as `open` succeeds.
    newSession(false);
    return {};
}

SessionModules SessionWorld::modules() {
    SessionModules m;
    m.table = &table;
    m.xml = &xml;
    m.comm = &comm;
    m.exporter = &exporter;
    m.schemas = &schemas;
    m.analysis = &analysis;
    m.logic = &logic;
    return m;
}

void SessionWorld::newSession(bool autoMode, IProgress* otherProgress) {
    // The previous session is destroyed here; the world's own progress is used unless another is
    // given.
    session = std::make_unique<Session>(modules(), sink, otherProgress ? *otherProgress : progress, frame);
    SessionOptions o;
    o.autoMode = autoMode;
    session->setOptions(o);
    // The waiter records the requested delays instead of sleeping, so tests run without real waits
    // and can check them.
    session->setWaiter([this](int ms) { waits << ms; });
}

qint64 SessionWorld::addRow(const QByteArray& bytes, RecordTemplate tmpl, ContainerType container) {
    auto doc = TXMLNode::FromBytes(bytes);
    const TXMLNode* info = doc->Children().FindChild(u"RecordInfo");
    // A missing RecordInfo or an unrecognised state text makes the row a Draft.
    const auto state = vocabulary::recordStateFromText(info ? info->GetAttr(u"RecordState") : QString())
                           .value_or(RecordState::Draft);
    if (!table.AppendRecord(state, tmpl, false, container, doc->GetAttr(u"version"), doc->GetAttr(u"schema"),
                            doc->Name()))
        return -1;
    if (!table.SaveXml(*doc)) return -1;
    return table.currentId();
}

qint64 SessionWorld::addPreparedRecord(const QString& surname) {
    // The sample's attachment points at a file of this folder.
    const QString attachment =
        folder + QStringLiteral("/scan-") + QString::number(table.currentId() + 1) + QStringLiteral(".pdf");
    QFile file(attachment);
    // A failed open or write is not reported; the record still points at this path.
    if (file.open(QIODevice::WriteOnly)) file.write("%PDF-1.4 scan of " + surname.toUtf8());
    file.close();
    QByteArray bytes = npRecord(surname);
    bytes.replace("/home/operator/scan.pdf", attachment.toUtf8());
    const qint64 id = addRow(bytes, RecordTemplate::Natural);
    try {
        // Prepares the row under the cursor, which `addRow` left on the new row.
        logic.PrepareRecord(xml, table, true, nullptr);
    } catch (const ERecordPrepareVerify&) {
        // On a verification failure the table's text document is printed when echo is on, then the
        // exception propagates.
        if (sink.echo)
            std::fprintf(stderr, "%s\n", cp1251::decode(table.textDocument()).toUtf8().constData());
        throw;
    }
    return id;
}

int SessionWorld::stateOf(qint64 id) {
    // Returns -1 when no row has this id.
    if (!table.LocateById(id)) return -1;
    return table.stateIndex();
}

} // namespace qv::test
