/*
 * Implements a credit-bureau service on a SQLite database. Bureau::call serialises requests under
 * a mutex and one transaction. A per-call Handler checks integer inputs and the client's marker,
 * then dispatches by operation name to methods that store records, check and sign them after a
 * delay, take the lender's signed copy and issue a ticket, answer slot and report queries, and
 * hand out messages until acknowledged. Changes bump a generation counter in the meta table that
 * the returned marker carries, sealed with an HMAC when the bureau has a key. Records, queries and
 * idempotency keys belong to the caller that sent them.
 */
#include "bureau/bureau.h"

#include "bureau/keys.h"
#include "bureau/operations.h"
#include "bureau/recordcheck.h"
#include "bureau/schemacatalog.h"
#include "bureau/sqlitedb.h"
#include "common/cp1251.h"
#include "common/errors.h"
#include "schema/normalise.h"
#include "sign/certstore.h"
#include "sign/gostsign.h"
#include "sign/signedtext.h"
#include "xml/xmlnode.h"

#include <openssl/evp.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <variant>

namespace qv::bureau {

// ---------------------------------------------------------------- rights

namespace {

// Ties each right's wire name to its flag in Rights through a pointer to member, so parsing,
// printing and "all" share one table.
struct RightName {
    const char* name;
    bool Rights::*flag;
};
constexpr RightName kRightNames[] = {
    {"Append", &Rights::append},
    {"Change", &Rights::change},
    {"Sign", &Rights::sign},
    {"CertManagement", &Rights::certManagement},
    {"ReportQueries", &Rights::reportQueries},
    {"BureauAdmin", &Rights::bureauAdmin},
    {"BureauSupervisor", &Rights::bureauSupervisor},
    {"FullCHQueries", &Rights::fullCHQueries},
};

} // namespace

// Returns all flags false for "none", registered only for an empty text or "registered", and every
// flag for "all". Otherwise it reads a comma list matched case-insensitively: "Sign, append" sets
// registered, sign and append. An unknown word throws invalid_argument naming it.
Rights parseRights(const QString& list) {
    Rights r;
    const QString t = list.trimmed();
    if (t.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) return r;
    r.registered = true;
    if (t.isEmpty() || t.compare(QLatin1String("registered"), Qt::CaseInsensitive) == 0) return r;
    if (t.compare(QLatin1String("all"), Qt::CaseInsensitive) == 0) {
        for (const auto& n : kRightNames)
            r.*(n.flag) = true;
        return r;
    }
    // Empty pieces, as in "Sign,,Append", are skipped. A piece of only spaces is kept, trims to
    // nothing, matches no name and throws.
    for (const QString& word : t.split(u',', Qt::SkipEmptyParts)) {
        bool found = false;
        for (const auto& n : kRightNames) {
            if (word.trimmed().compare(QLatin1String(n.name), Qt::CaseInsensitive) == 0) {
                r.*(n.flag) = true;
                found = true;
            }
        }
        if (!found) throw std::invalid_argument("unknown right \"" + word.trimmed().toStdString() + "\"");
    }
    return r;
}

// Inverse of parseRights for its canonical forms. A registered caller with no flags prints
// "registered"; otherwise the set names are joined by commas in table order, so parsing the text
// gives the same flags back. Flags set while registered is false are not printed at all.
QString rightsText(const Rights& rights) {
    if (!rights.registered) return QStringLiteral("none");
    QStringList words;
    for (const auto& n : kRightNames) {
        if (rights.*(n.flag)) words << QLatin1String(n.name);
    }
    return words.isEmpty() ? QStringLiteral("registered") : words.join(u',');
}

// ---------------------------------------------------------------- helpers

namespace {

QString b64(const QByteArray& bytes) {
    return encodeBase64(bytes);
}

// GOST R 34.11-2012 (256 bits) of the bytes, through the engine.
QByteArray streebog256(const QByteArray& bytes) {
    // The digest is looked up by name on each call. A missing digest and a failed EVP_Digest both
    // throw the same error.
    const EVP_MD* md = sign::digestByName("md_gost12_256");
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!md || EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), out, &n, md, nullptr) != 1) {
        throw EQrtError(QStringLiteral("Не удалось вычислить хэш ГОСТ Р 34.11-2012"));
    }
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(n));
}
QString flag(bool b) {
    return b ? QStringLiteral("1") : QStringLiteral("0");
}

QByteArray storedBytes(const TXMLNode& node) {
    return StoredDocumentBytes(node);
}

// Collapses whitespace runs and uppercases, so " ivanov  petr " and "IVANOV PETR" give the same
// key.
QString upperKey(const QString& s) {
    return s.simplified().toUpper();
}
// Keeps digit characters only, so "7701-234 567" becomes "7701234567" and a value with no digits
// becomes empty.
QString digitsOnly(const QString& s) {
    QString out;
    for (QChar c : s) {
        if (c.isDigit()) out += c;
    }
    return out;
}

// Every statement uses IF NOT EXISTS, so running the script on each start leaves an existing
// database untouched. meta holds the counters and the lineage; query_items maps a slot query's
// numbered entries to record numbers; message_acks records which caller acknowledged which
// message; request_keys maps (caller, RequestId) to the first answer's number.
const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS records(
    number TEXT PRIMARY KEY, received TEXT, process_after INTEGER, caller TEXT, test INTEGER,
    root TEXT, subject TEXT, inn TEXT, snils TEXT, doc TEXT, namekey TEXT, ogrn TEXT,
    xml BLOB, state INTEGER, response_code INTEGER, response_text TEXT,
    document BLOB, signed_document BLOB, ticket BLOB, signed_copy INTEGER);
CREATE INDEX IF NOT EXISTS records_subject ON records(subject, state);
CREATE TABLE IF NOT EXISTS queries(
    number TEXT PRIMARY KEY, kind TEXT, received TEXT, caller TEXT, xml BLOB, consent BLOB,
    polls INTEGER, ready INTEGER, answer_xml BLOB, answer_doc BLOB);
CREATE TABLE IF NOT EXISTS query_items(query TEXT, item TEXT, record TEXT, PRIMARY KEY(query, item));
CREATE TABLE IF NOT EXISTS messages(
    seq INTEGER PRIMARY KEY AUTOINCREMENT, regnum TEXT UNIQUE, xml BLOB, document BLOB, delivered INTEGER,
    addressee TEXT);
CREATE TABLE IF NOT EXISTS message_acks(caller TEXT NOT NULL, seq INTEGER NOT NULL, received TEXT,
    PRIMARY KEY(caller, seq));
CREATE TABLE IF NOT EXISTS attachments(id TEXT PRIMARY KEY, data BLOB, received TEXT);
CREATE TABLE IF NOT EXISTS request_keys(
    caller TEXT NOT NULL, request_id TEXT NOT NULL, operation TEXT NOT NULL, digest BLOB, number TEXT NOT NULL,
    received TEXT, PRIMARY KEY(caller, request_id));
)SQL";

// The longest idempotency key the service takes (the client's limit too).
constexpr qsizetype kMaxRequestId = 64;

// Subject keys of a record or a query: what the bureau matches reports and slots by.
struct SubjectKeys {
    QString subject; // "NP" or "JP"; empty when the root is neither
    QString inn, snils, doc, namekey, ogrn;
};

// NPRegInfo is looked at before JPRegInfo, so a VisualPart holding both yields NP keys. The
// document number comes from IdentityDoc/DocNumber, or from DocNumber directly under NPRegInfo
// when that is empty. The name key is set only when surname, first name and birth date are all
// present, e.g. "PETROV|PETR|1980-05-12". Without VisualPart every key stays empty.
SubjectKeys subjectKeys(const TXMLNode& root) {
    SubjectKeys k;
    const QString name = root.Name();
    const TXMLNode* vp = root.Children().FindChild(u"VisualPart");
    if (!vp) return k;
    if (const TXMLNode* np = vp->Children().FindChild(u"NPRegInfo")) {
        k.subject = QStringLiteral("NP");
        k.inn = digitsOnly(np->GetPathText(u"INN"));
        k.snils = digitsOnly(np->GetPathText(u"InsuranceNum"));
        QString doc = np->GetPathText(u"IdentityDoc/DocNumber");
        if (doc.isEmpty()) doc = np->GetPathText(u"DocNumber");
        k.doc = upperKey(doc);
        const QString sur = upperKey(np->GetPathText(u"NPNamesInfo/SurName"));
        const QString first = upperKey(np->GetPathText(u"NPNamesInfo/Name"));
        const QString born = np->GetPathText(u"BornDate").trimmed();
        if (!sur.isEmpty() && !first.isEmpty() && !born.isEmpty())
            k.namekey = sur + u'|' + first + u'|' + born;
    } else if (const TXMLNode* jp = vp->Children().FindChild(u"JPRegInfo")) {
        k.subject = QStringLiteral("JP");
        k.inn = digitsOnly(jp->GetPathText(u"INN"));
        k.ogrn = digitsOnly(jp->GetPathText(u"OGRN"));
    }
    Q_UNUSED(name);
    return k;
}

} // namespace

// ---------------------------------------------------------------- implementation

struct Bureau::Impl {
    // Loaded once in the constructor from schemaDir and only read by each Handler afterwards.
    SchemaCatalog schemas;
    QByteArray sealKey;                   // the bureau's own key for its markers
    std::unique_ptr<TXMLNode> valueLists; // one child per list the records' dictionary fields name
};

// Creates the data folder and the database, applies the schema, and adds the addressee column to
// an older messages table. It then seeds the counters, gives a new database its lineage, loads the
// schemas and the optional value lists, and takes the seal key when keys are given.
Bureau::Bureau(BureauConfig config, std::shared_ptr<BureauKeys> keys, std::shared_ptr<ClientRegistry> clients)
    : m_config(std::move(config)), m_keys(std::move(keys)), m_clients(std::move(clients)),
      m_impl(std::make_unique<Impl>()) {
    QDir().mkpath(m_config.dataDir);
    m_db = std::make_unique<SqliteDb>(m_config.dataDir + QStringLiteral("/bureau.sqlite"));
    m_db->exec(kSchema);
    // A database made before messages had an addressee: every message in it is for every lender.
    if (Statement s(*m_db, "SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'addressee'");
        s.step() && s.integer(0) == 0)
        m_db->exec("ALTER TABLE messages ADD COLUMN addressee TEXT");
    // OR IGNORE keeps existing counters, so a restart never resets record, query or message
    // numbering.
    m_db->exec("INSERT OR IGNORE INTO meta VALUES('generation', 0), ('record_seq', 0), ('query_seq', 0), "
               "('message_seq', 0)");
    // A database is made once: a restored or copied one keeps its lineage, a new one gets its own.
    {
        Statement s(*m_db, "INSERT OR IGNORE INTO meta VALUES('lineage', ?)");
        // The random 32-bit value is what lineage() later prints as eight hex digits. Because of
        // OR IGNORE, only the first start of a database ever writes it.
        s.bind(1, static_cast<long long>(QRandomGenerator::system()->generate())).run();
    }
    m_impl->schemas.load(m_config.schemaDir);
    if (const QString lists = m_config.schemaDir + QStringLiteral("/valuelists.xml"); QFile::exists(lists))
        m_impl->valueLists = TXMLNode::FromFile(lists);
    // Without keys, sealKey stays empty. marker() then omits lineage and seal, and checkMarker
    // compares only the database name and generation.
    if (m_keys) m_impl->sealKey = m_keys->secret("database marker seal");
}

// Defined here, where Impl is a complete type, as the unique_ptr member needs.
Bureau::~Bureau() = default;

// The per-call worker: holds the lock's scope and the helpers every operation shares.
struct Handler {
    // References only: a Handler lives for one public call while m_mutex is held and must not be
    // kept beyond it.
    Bureau& b;
    const Caller& caller;
    SqliteDb& db;
    const SchemaCatalog& schemas;

    // A key absent from meta reads as 0.
    long long meta(const char* key) {
        Statement s(db, "SELECT value FROM meta WHERE key = ?");
        s.bind(1, QString::fromLatin1(key));
        return s.step() ? s.integer(0) : 0;
    }
    // Increments in place and reads the new value back: record_seq 41 becomes 42 and 42 is
    // returned. A key absent from meta is not inserted and reads 0.
    long long bump(const char* key) {
        Statement s(db, "UPDATE meta SET value = value + 1 WHERE key = ?");
        s.bind(1, QString::fromLatin1(key)).run();
        return meta(key);
    }
    // Formats the stored value as eight lowercase hex digits, zero-padded, so 255 gives
    // "000000ff", the form checkMarker's pattern accepts.
    QString lineage() { return QStringLiteral("%1").arg(quint32(meta("lineage")), 8, 16, QLatin1Char('0')); }
    // The seal of "<database>:<generation>:<lineage>": without the bureau's key nobody can make one.
    QString seal(const QString& sealed) {
        // HMAC-SHA256 under the bureau key, hex-encoded and cut to its first 16 characters, the
        // length checkMarker's pattern expects.
        return QString::fromLatin1(
            QMessageAuthenticationCode::hash(sealed.toUtf8(), b.m_impl->sealKey, QCryptographicHash::Sha256)
                .toHex()
                .left(16));
    }
    // Database name "db" at generation 17 gives "db:17" unsealed. With a key it becomes
    // "db:17:<lineage>-<seal>", where the seal covers "db:17:<lineage>".
    QString marker() {
        const QString m = b.m_config.databaseName + u':' + QString::number(meta("generation"));
        if (b.m_impl->sealKey.isEmpty()) return m;
        const QString sealed = m + u':' + lineage();
        return sealed + u'-' + seal(sealed);
    }
    // Bumps the generation, so the next marker differs from every marker issued before this
    // change.
    void changed() { bump("generation"); }
    QString nowText() { return b.now().toString(Qt::ISODate); }

    // 0 accepted, 5 not in step with this database or not this bureau's, 90 not a marker.
    int checkMarker(const QString& m) {
        // A blank marker is accepted, so a client that holds no marker yet is never held back.
        if (m.trimmed().isEmpty()) return kOk;
        // A name without colons, one to eighteen generation digits, then optionally ":" with eight
        // hex digits, "-" and sixteen hex digits.
        static const QRegularExpression form(
            QStringLiteral("^([^:]+):(\\d{1,18})(?::([0-9a-f]{8})-([0-9a-f]{16}))?$"));
        const auto match = form.match(m.trimmed());
        if (!match.hasMatch()) return kInternalError;
        const long long generation = match.captured(2).toLongLong();
        // The seal is judged only when this bureau has a key. With no key, the name and generation
        // checks below apply and the seal part is ignored.
        if (match.hasCaptured(3) && !b.m_impl->sealKey.isEmpty()) {
            const QString sealed = match.captured(1) + u':' + match.captured(2) + u':' + match.captured(3);
            // A seal that does not match was not made with this bureau's key over this name,
            // generation and lineage.
            if (match.captured(4) != seal(sealed)) return kReplicationTimeout;
            // Issued by this bureau to another generation of its database (made anew, or under another
            // name): the record's state is this database's to tell, and the answer renews the marker.
            if (match.captured(3) != lineage()) return kOk;
            // This database, or a copy of it: a copy behind the marker is not in step yet.
            return generation > meta("generation") ? kReplicationTimeout : kOk;
        }
        // An unsealed marker must name this database and must not be ahead of it. Generation 20
        // against a database at 17 means a copy that has not caught up.
        if (match.captured(1) != b.m_config.databaseName) return kReplicationTimeout;
        if (generation > meta("generation")) return kReplicationTimeout;
        return kOk;
    }

    // Wraps the body in the bureau's signature block, dated with the bureau's clock.
    QByteArray sign(const QByteArray& body) { return b.m_keys->signBlock(body, b.now()); }

    // ---- documents

    QByteArray renderRecord(TXMLNode& root, const QString& heading,
                            const QList<QPair<QString, QString>>& head) {
        // Builds CRLF text: the heading, one "key: value" line per head pair, a blank line, then
        // VisualPart's field lines as the schema named by the root's schema and version attributes
        // describes them. The result is CP1251 bytes, the form that sign() is given.
        QString text = heading + QStringLiteral("\r\n");
        for (const auto& [k, v] : head)
            text += k + QStringLiteral(": ") + v + QStringLiteral("\r\n");
        text += QStringLiteral("\r\n");
        const SchemaEntry* schema = schemas.find(root.GetAttr(u"schema"), root.GetAttr(u"version"));
        if (TXMLNode* vp = root.Children().FindChild(u"VisualPart")) text += renderFieldLines(*vp, schema);
        return cp1251::encode(text);
    }

    // ---- records

    struct RecordRow {
        QString number;
        int state = 0;
        int responseCode = 0;
        QString responseText;
        bool signedCopy = false;
        QByteArray document, ticket, xml;
        long long processAfter = 0;
        QString owner; // the thumbprint of the certificate that sent it
    };

    std::optional<RecordRow> loadRecord(const QString& number) {
        Statement s(db,
                    "SELECT number, state, response_code, response_text, signed_copy, document, ticket, xml, "
                    "process_after, caller FROM records WHERE number = ?");
        s.bind(1, number);
        // nullopt for an unknown number; ownRecord turns it into the unknown-number refusal.
        if (!s.step()) return std::nullopt;
        RecordRow r;
        r.number = s.text(0);
        r.state = static_cast<int>(s.integer(1));
        r.responseCode = static_cast<int>(s.integer(2));
        r.responseText = s.text(3);
        r.signedCopy = s.integer(4) != 0;
        r.document = s.blob(5);
        r.ticket = s.blob(6);
        r.xml = s.blob(7);
        r.processAfter = s.integer(8);
        r.owner = s.text(9);
        return r;
    }

    // A received record is checked once its processing delay has passed.
    void processIfDue(RecordRow& r) {
        // Acts only on a record still received and only once the clock reaches processAfter. Any
        // other state passes through unchanged, so every read can call this and the check runs at
        // most once per record.
        if (r.state != kReceived || b.now().toMSecsSinceEpoch() < r.processAfter) return;
        const CheckOutcome check = checkRecord(r.xml, schemas);
        // A failed check stores its code and text as the record's response. The refused state is
        // never checked again.
        if (!check.ok) {
            Statement u(
                db, "UPDATE records SET state = ?, response_code = ?, response_text = ? WHERE number = ?");
            u.bind(1, static_cast<int>(kRefused))
                .bind(2, check.code)
                .bind(3, check.text)
                .bind(4, r.number)
                .run();
            r.state = kRefused;
            r.responseCode = check.code;
            r.responseText = check.text;
        } else {
            // A passed check renders and signs the text document and stores the subject keys that
            // heldRecords later matches queries against.
            const auto root = TXMLNode::FromBytes(r.xml);
            const QByteArray body =
                renderRecord(*root, QStringLiteral("Текстовый документ записи кредитной истории"),
                             {{QStringLiteral("Бюро кредитных историй"), b.m_config.bureauName},
                              {QStringLiteral("Входящий номер"), r.number},
                              {QStringLiteral("Шаблон записи"), root->Name() + QStringLiteral(" (") +
                                                                    root->GetAttr(u"schema") + u' ' +
                                                                    root->GetAttr(u"version") + u')'}});
            // The row in memory is updated too, so the calling operation sees the new document
            // without reloading.
            r.document = sign(body);
            const SubjectKeys k = subjectKeys(*root);
            Statement u(db,
                        "UPDATE records SET state = ?, response_code = 0, response_text = '', document = ?, "
                        "root = ?, subject = ?, inn = ?, snils = ?, doc = ?, namekey = ?, ogrn = ? "
                        "WHERE number = ?");
            u.bind(1, static_cast<int>(kChecked))
                .bind(2, r.document)
                .bind(3, root->Name())
                .bind(4, k.subject);
            u.bind(5, k.inn)
                .bind(6, k.snils)
                .bind(7, k.doc)
                .bind(8, k.namekey)
                .bind(9, k.ogrn)
                .bind(10, r.number);
            u.run();
            r.state = kChecked;
            r.responseCode = 0;
            r.responseText.clear();
        }
        // One generation bump, whichever way the check went.
        changed();
    }

    // "<year>-<sequence padded to six digits>": the 42nd record gives "2024-000042" in 2024. The
    // sequence is one counter that never restarts with the year.
    QString newRecordNumber() {
        return QStringLiteral("%1-%2")
            .arg(b.now().date().year())
            .arg(bump("record_seq"), 6, 10, QLatin1Char('0'));
    }

    // Stored in state 0 with an empty response and no signed copy. test marks the records of
    // unregistered callers, which heldRecords never returns.
    QString insertRecord(const QByteArray& xml, bool test, long long processAfter) {
        const QString number = newRecordNumber();
        Statement s(db, "INSERT INTO records(number, received, process_after, caller, test, xml, state, "
                        "response_code, response_text, signed_copy) VALUES(?, ?, ?, ?, ?, ?, 0, 0, '', 0)");
        s.bind(1, number).bind(2, nowText()).bind(3, processAfter).bind(4, caller.id).bind(5, test ? 1 : 0);
        s.bind(6, xml).run();
        changed();
        return number;
    }

    // ---- the lender's signature

    struct Verdict {
        bool ok = false;
        int code = 0;
        QString text;
        sign::X509Ptr signer;
        // Filled even when a later check fails, so consentCovers can read the signed text of a
        // verified consent.
        QByteArray body; // what the block signs, without its extra data
    };

    // The outermost block must be the lender's ("BKI Client") over exactly `expectedBody` (when given),
    // signed by a registered certificate that is valid now.
    Verdict verifyClientBlock(const QByteArray& doc, const QByteArray* expectedBody) {
        Verdict v;
        // Only the first block counts, and it must start at offset 0. A document whose first block
        // is not the client's, or starts later, is refused with 201.
        const auto blocks = sign::readSignatureBlocks(doc);
        if (blocks.isEmpty() || blocks.front().beginSignedLine.begin != 0 ||
            blocks.front().signerId.compare(sign::kClientSignerId, Qt::CaseInsensitive) != 0) {
            v.code = 201;
            v.text = QStringLiteral("Документ не подписан подписью клиента (BKI Client)");
            return v;
        }
        const auto& info = blocks.front();
        // The body ends where the separator CR LF before the begin-extra-data line starts.
        const int bodyEnd = info.beginExtraLine.begin - 2;
        // A block too short for the separator gives an empty body rather than a negative length.
        v.body = bodyEnd >= info.signedText.begin
                     ? doc.mid(info.signedText.begin, bodyEnd - info.signedText.begin)
                     : QByteArray();
        // With expectedBody, the lender must have signed exactly the text document the bureau
        // issued, byte for byte.
        if (expectedBody) {
            if (v.body != *expectedBody) {
                v.code = 202;
                v.text = QStringLiteral(
                    "Текстовый документ, подписанный БКИ, изменён или не совпадает с выданным");
                return v;
            }
        }
        const auto declared =
            sign::readDeclaredCertificate(doc.mid(info.extraData.begin, info.extraData.length()));
        // The certificate comes from the bureau's registry by the issuer and serial the block
        // declares, not from the document, so only a registered certificate can pass.
        sign::X509Ptr cert = declared.found
                                 ? b.m_clients->findByIssuerSerial(declared.issuer, declared.serial)
                                 : sign::X509Ptr();
        if (!cert) {
            v.code = 203;
            v.text = QStringLiteral("Сертификат подписи клиента не зарегистрирован в БКИ");
            return v;
        }
        // Both bounds are checked against the system clock: notBefore still ahead or notAfter
        // already past gives 204.
        if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0 ||
            X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0) {
            v.code = 204;
            v.text = QStringLiteral("Срок действия сертификата подписи клиента истёк или не наступил");
            return v;
        }
        EVP_PKEY* key = X509_get0_pubkey(cert.get());
        const QByteArray signedText = doc.mid(info.signedText.begin, info.signedText.length());
        const QByteArray signature =
            sign::decodeSignatureValue(doc.mid(info.signatureValue.begin, info.signatureValue.length()));
        int rc = -1;
        // A verification call that throws counts as an invalid signature (205), like one that
        // returns a failure.
        try {
            rc = sign::verifyCryptoApi(key, sign::digestForKey(key), signedText, signature);
        } catch (const EQrtError&) {
            rc = -1;
        }
        if (rc != 1) {
            v.code = 205;
            v.text = QStringLiteral("Подпись клиента под документом недействительна");
            return v;
        }
        v.ok = true;
        v.signer = std::move(cert);
        return v;
    }

    // ---- idempotency keys: (caller, RequestId) -> the number the first call was given

    QString requestId(const SoapRequest& rq) {
        // Empty means the client sent no key, and no idempotency applies. More than 64 characters
        // after trimming is a client fault.
        const QString id = rq.text(QStringLiteral("RequestId")).trimmed();
        if (id.size() > kMaxRequestId)
            throw SoapFault(true,
                            QStringLiteral("RequestId is longer than %1 characters").arg(kMaxRequestId));
        return id;
    }
    // Each part is preceded by its length as the raw bytes of a qint64, so the parts ("ab", "c")
    // and ("a", "bc") hash differently.
    static QByteArray requestDigest(std::initializer_list<QByteArray> parts) {
        QCryptographicHash h(QCryptographicHash::Sha256);
        for (const QByteArray& p : parts) {
            const qint64 n = p.size();
            h.addData(QByteArrayView(reinterpret_cast<const char*>(&n), qsizetype(sizeof n)));
            h.addData(p);
        }
        return h.result();
    }
    // The number a key was first answered with, or empty for a key not seen from this caller. A key
    // that comes back with another operation or other content is the client's mistake: a SOAP fault,
    // never the first answer's number for a different record.
    QString knownRequest(const QString& id, const QString& operation, const QByteArray& digest) {
        if (id.isEmpty()) return {};
        Statement s(db,
                    "SELECT operation, digest, number FROM request_keys WHERE caller = ? AND request_id = ?");
        s.bind(1, caller.id).bind(2, id);
        if (!s.step()) return {};
        // A repeat must match both the operation name and the content digest stored with the key.
        if (s.text(0) != operation || s.blob(1) != digest)
            throw SoapFault(true,
                            QStringLiteral("RequestId %1 was already used for another request").arg(id));
        return s.text(2);
    }
    void rememberRequest(const QString& id, const QString& operation, const QByteArray& digest,
                         const QString& number) {
        // Runs in the same transaction as the insert it records, so a send that rolls back leaves
        // no key behind.
        if (id.isEmpty()) return;
        Statement s(db, "INSERT INTO request_keys(caller, request_id, operation, digest, number, received) "
                        "VALUES(?, ?, ?, ?, ?, ?)");
        s.bind(1, caller.id)
            .bind(2, id)
            .bind(3, operation)
            .bind(4, digest)
            .bind(5, number)
            .bind(6, nowText())
            .run();
    }

    // ---- operations

    OpResult refuse(const QString& op, int code, const QString& markerIn) {
        // Answers the given code with every declared output present: the marker as passed, integer
        // and boolean outputs "0", the rest empty.
        return {code, Bureau::emptyOutputs(op, markerIn)};
    }

    // Records, slot queries and report queries belong to the certificate that sent them; every other
    // caller is refused, whatever its rights, so that lenders never see each other's data.
    bool owns(const QString& owner) const { return !caller.id.isEmpty() && owner == caller.id; }

    // The caller's record by the number in the request: result 2 for an unknown number, 1 for a number
    // of another lender's record.
    std::variant<RecordRow, OpResult> ownRecord(const SoapRequest& rq) {
        // The number is trimmed, so " 2024-000042 " finds record 2024-000042.
        auto row = loadRecord(rq.text(QStringLiteral("ServerNumber")).trimmed());
        if (!row) return refuse(rq.operation, kUnknownNumber, rq.text(QStringLiteral("Marker")));
        if (!owns(row->owner)) return refuse(rq.operation, kAccessDenied, rq.text(QStringLiteral("Marker")));
        return std::move(*row);
    }

    OpResult sendRecord(const SoapRequest& rq) {
        const QByteArray xml =
            decodeBase64Param(rq.text(QStringLiteral("RecordXml")), QStringLiteral("RecordXml"));
        if (!caller.rights.registered) {
            // An unregistered certificate works in test mode: its records never become the bureau's data.
        } else if (!caller.rights.append && !caller.rights.change) {
            // A registered caller needs append or change to send. The unregistered branch above
            // falls through to the test-mode insert.
            return refuse(rq.operation, kAccessDenied, rq.text(QStringLiteral("Marker")));
        }
        const QString key = requestId(rq);
        // The digest covers the decoded record XML only, so the same key with a different record
        // is a fault rather than a repeat.
        const QByteArray digest = key.isEmpty() ? QByteArray() : requestDigest({xml});
        if (const QString known = knownRequest(key, rq.operation, digest); !known.isEmpty()) {
            // The same send again (its answer was lost): the same record, no second one.
            return {kOk, {{QStringLiteral("Marker"), marker()}, {QStringLiteral("ServerNumber"), known}}};
        }
        // processAfter is in epoch milliseconds: received at T with a delay of 60000, the first
        // read at or after T+60000 checks the record.
        const long long due = b.now().toMSecsSinceEpoch() + b.m_config.processingDelayMs;
        const QString number = insertRecord(xml, !caller.rights.registered, due);
        rememberRequest(key, rq.operation, digest, number);
        // With no delay the record is checked in this same call, so the client may fetch its text
        // document at once.
        if (b.m_config.processingDelayMs <= 0) {
            auto row = loadRecord(number);
            processIfDue(*row);
        }
        return {kOk, {{QStringLiteral("Marker"), marker()}, {QStringLiteral("ServerNumber"), number}}};
    }

    OpResult documentState(const SoapRequest& rq) {
        auto found = ownRecord(rq);
        if (auto* refused = std::get_if<OpResult>(&found)) return *refused;
        auto* row = std::get_if<RecordRow>(&found);
        // Reading the state runs any due check, so a client's polling is what moves a record past
        // its delay.
        processIfDue(*row);
        return {kOk,
                {{QStringLiteral("Marker"), marker()},
                 {QStringLiteral("State"), QString::number(row->state)},
                 {QStringLiteral("ResponseCode"), QString::number(row->responseCode)},
                 {QStringLiteral("ResponseText"), row->responseText},
                 {QStringLiteral("SignedCopyReceived"), flag(row->signedCopy)},
                 {QStringLiteral("Reserved"), QStringLiteral("0")}}};
    }

    OpResult textDocument(const SoapRequest& rq) {
        auto found = ownRecord(rq);
        if (auto* refused = std::get_if<OpResult>(&found)) return *refused;
        auto* row = std::get_if<RecordRow>(&found);
        processIfDue(*row);
        // Refusal carries the current marker, since processIfDue may have just changed the
        // generation.
        if (row->state < kChecked || row->document.isEmpty()) {
            return refuse(rq.operation, kDocumentNotReady, marker());
        }
        return {kOk,
                {{QStringLiteral("Marker"), marker()}, {QStringLiteral("Document"), b64(row->document)}}};
    }

    OpResult sendSigned(const SoapRequest& rq) {
        // The document is decoded before the ownership and rights checks, so a malformed parameter
        // fails first.
        const QByteArray doc =
            decodeBase64Param(rq.text(QStringLiteral("Document")), QStringLiteral("Document"));
        auto found = ownRecord(rq);
        if (auto* refused = std::get_if<OpResult>(&found)) return *refused;
        auto* row = std::get_if<RecordRow>(&found);
        // An unregistered (test) caller may send a signed copy; a registered one needs the sign
        // right.
        if (caller.rights.registered && !caller.rights.sign) {
            return refuse(rq.operation, kAccessDenied, rq.text(QStringLiteral("Marker")));
        }
        processIfDue(*row);
        // A record already stored, or already holding a signed copy, takes no second one.
        if (row->state == kStored || row->signedCopy)
            return refuse(rq.operation, kSignedDocumentHeld, marker());
        if (row->state < kChecked) return refuse(rq.operation, kDocumentNotReady, marker());

        // The lender must have signed the very text document this bureau issued for the record.
        const Verdict v = verifyClientBlock(doc, &row->document);
        if (!v.ok) {
            // A bad signature is kept in the record with its reason, and the call still answers
            // OK. The client learns of the failure through GetDocumentState.
            Statement u(
                db, "UPDATE records SET state = ?, response_code = ?, response_text = ?, signed_document = ? "
                    "WHERE number = ?");
            u.bind(1, static_cast<int>(kSignedRefused))
                .bind(2, v.code)
                .bind(3, v.text)
                .bind(4, doc)
                .bind(5, row->number);
            u.run();
        } else {
            // The digest covers the whole signed document as received. It goes into the ticket
            // text as uppercase hex.
            const QByteArray digest = streebog256(doc).toHex().toUpper();
            const QString body =
                QStringLiteral("Квитанция о приёме записи на хранение\r\n") +
                QStringLiteral("Бюро кредитных историй: ") + b.m_config.bureauName + QStringLiteral("\r\n") +
                QStringLiteral("Входящий номер: ") + row->number + QStringLiteral("\r\n") +
                QStringLiteral("Дата приёма на хранение: ") +
                b.now().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")) + QStringLiteral("\r\n") +
                QStringLiteral("Контрольная сумма документа (ГОСТ Р 34.11-2012, 256 бит): ") +
                QString::fromLatin1(digest) + QStringLiteral("\r\n");
            // The ticket is the bureau's signature over the CP1251 receipt text and is what
            // GetTicket returns later.
            const QByteArray ticket = sign(cp1251::encode(body));
            Statement u(
                db,
                "UPDATE records SET state = ?, response_code = 0, response_text = '', signed_document = ?, "
                "ticket = ?, signed_copy = 1 WHERE number = ?");
            u.bind(1, static_cast<int>(kStored)).bind(2, doc).bind(3, ticket).bind(4, row->number).run();
        }
        // Bumped in both branches, since either one changes the record.
        changed();
        return {kOk, {{QStringLiteral("Marker"), marker()}}};
    }

    OpResult ticket(const SoapRequest& rq) {
        auto found = ownRecord(rq);
        if (auto* refused = std::get_if<OpResult>(&found)) return *refused;
        auto* row = std::get_if<RecordRow>(&found);
        processIfDue(*row);
        // Only a stored record with a ticket has one; every other state answers ticket-not-ready
        // with the current marker.
        if (row->state != kStored || row->ticket.isEmpty())
            return refuse(rq.operation, kTicketNotReady, marker());
        return {kOk, {{QStringLiteral("Marker"), marker()}, {QStringLiteral("Ticket"), b64(row->ticket)}}};
    }

    OpResult serviceVersion(const SoapRequest&) {
        // No rights check and no marker: any caller may ask for versions.
        return {kOk,
                {{QStringLiteral("ProgramVersion"), b.m_config.expectedProgramVersion},
                 {QStringLiteral("ComponentVersion"), b.m_config.expectedComponentVersion},
                 {QStringLiteral("ServiceVersion"), b.m_config.serviceVersion}}};
    }

    OpResult testCertificate(const SoapRequest&) {
        const Rights& r = caller.rights;
        // Answers for any caller, registered or not, so a client can learn which rights its
        // certificate carries.
        return {kOk,
                {{QStringLiteral("CertificateText"), caller.certificateText},
                 {QStringLiteral("Registered"), flag(r.registered)},
                 {QStringLiteral("Append"), flag(r.append)},
                 {QStringLiteral("Change"), flag(r.change)},
                 {QStringLiteral("Sign"), flag(r.sign)},
                 {QStringLiteral("CertManagement"), flag(r.certManagement)},
                 {QStringLiteral("ReportQueries"), flag(r.reportQueries)},
                 {QStringLiteral("BureauAdmin"), flag(r.bureauAdmin)},
                 {QStringLiteral("BureauSupervisor"), flag(r.bureauSupervisor)},
                 {QStringLiteral("FullCHQueries"), flag(r.fullCHQueries)}}};
    }

    OpResult configuration(const SoapRequest& rq) {
        if (!caller.rights.registered)
            return refuse(rq.operation, kAccessDenied, rq.text(QStringLiteral("Marker")));
        QByteArray xml;
        // A configuration.xml in the data folder replaces the generated one. If it exists but
        // cannot be opened, the call answers internal error rather than falling back.
        QFile own(b.m_config.dataDir + QStringLiteral("/configuration.xml"));
        if (own.exists()) {
            if (!own.open(QIODevice::ReadOnly)) return refuse(rq.operation, kInternalError, marker());
            xml = own.readAll();
        } else {
            xml = defaultConfiguration();
        }
        return {kOk, {{QStringLiteral("Marker"), marker()}, {QStringLiteral("ConfigurationXml"), b64(xml)}}};
    }

    std::unique_ptr<TXMLNode> skeleton(const QString& schemaName, const QString& rootName) {
        // Always the latest version of the named schema. A missing schema or root element throws.
        const SchemaEntry* s = schemas.latest(schemaName);
        const TXMLNode* decl = s ? s->topElement(rootName) : nullptr;
        if (!decl)
            throw EQrtError(QStringLiteral("Нет шаблона ") + rootName + QStringLiteral(" в схемах БКИ"));
        auto root = decl->BuildFromSchemaElement(true, false, true);
        root->SetAttr(QStringLiteral("schema"), s->name);
        root->SetAttr(QStringLiteral("version"), s->version);
        // The schema, version and XML Schema instance namespace are stamped on the root, as
        // renderRecord and later readers look them up there.
        root->SetAttr(QStringLiteral("xmlns:xsi"),
                      QStringLiteral("http://www.w3.org/2001/XMLSchema-instance"));
        return root;
    }

    // A root without RecordInfo is left as it is.
    static void setRecordState(TXMLNode& root, const QString& state) {
        if (TXMLNode* ri = root.Children().FindChild(u"RecordInfo"))
            ri->SetAttr(QStringLiteral("RecordState"), state);
    }

    // Lists one Form per loaded schema with its name and version, sets round-the-clock working
    // hours, and marks the record draft.
    QByteArray defaultConfiguration() {
        auto root = skeleton(QStringLiteral("IQRT_QV"), QStringLiteral("QrtCfgRecord"));
        root->SetPathText(u"VisualPart/BureauName", b.m_config.bureauName);
        root->SetPathText(u"VisualPart/ServiceURL", b.m_config.serviceUrl);
        root->SetPathText(u"VisualPart/WorkFrom", QStringLiteral("00:00:00"));
        root->SetPathText(u"VisualPart/WorkTo", QStringLiteral("23:59:59"));
        if (TXMLNode* vp = root->Children().FindChild(u"VisualPart")) {
            for (const auto& e : schemas.entries()) {
                TXMLNode* form = vp->Children().AddChild(QStringLiteral("Form"));
                form->Children().AddChild(QStringLiteral("FormSchema"))->SetText(e->name);
                form->Children().AddChild(QStringLiteral("FormVersion"))->SetText(e->version);
            }
        }
        setRecordState(*root, QStringLiteral("draft"));
        return storedBytes(*root);
    }

    OpResult certificateList(const SoapRequest& rq) {
        // Refusals of this operation carry an empty marker, as it takes none.
        if (!caller.rights.registered) return refuse(rq.operation, kAccessDenied, QString());
        // The other lists are the values of the templates' dictionary fields, named by the field's id.
        if (const QString name = rq.text(QStringLiteral("ListName")).trimmed();
            !name.isEmpty() && name != u"FreeCertDict") {
            // Named lists are children of valuelists.xml. With no such file loaded, every named
            // list answers as unknown.
            const TXMLNode* list =
                b.m_impl->valueLists ? b.m_impl->valueLists->Children().FindChild(name) : nullptr;
            if (!list) return refuse(rq.operation, kUnknownNumber, QString());
            return {kOk, {{QStringLiteral("ListXml"), b64(storedBytes(*list))}}};
        }
        // The default list has one Item per registered certificate: thumbprint as ItemId, name as
        // ItemName.
        TXMLNode root(QStringLiteral("FreeCertDict"));
        for (const auto& [thumb, name] : b.m_clients->list()) {
            TXMLNode* item = root.Children().AddChild(QStringLiteral("Item"));
            item->Children().AddChild(QStringLiteral("ItemId"))->SetText(thumb);
            item->Children().AddChild(QStringLiteral("ItemName"))->SetText(name);
        }
        return {kOk, {{QStringLiteral("ListXml"), b64(storedBytes(root))}}};
    }

    OpResult schemaList(const SoapRequest&) {
        TXMLNode root(QStringLiteral("SchemaList"));
        for (const auto& e : schemas.entries()) {
            TXMLNode* s = root.Children().AddChild(QStringLiteral("Schema"));
            s->SetAttr(QStringLiteral("name"), e->name);
            s->SetAttr(QStringLiteral("version"), e->version);
        }
        return {kOk, {{QStringLiteral("ListXml"), b64(storedBytes(root))}}};
    }

    OpResult schema(const SoapRequest& rq) {
        // Name and version must both match exactly after trimming; an unknown pair answers as
        // unknown.
        const SchemaEntry* e = schemas.find(rq.text(QStringLiteral("Name")).trimmed(),
                                            rq.text(QStringLiteral("Version")).trimmed());
        if (!e) return refuse(rq.operation, kUnknownNumber, QString());
        return {kOk, {{QStringLiteral("SchemaText"), b64(e->text)}}};
    }

    // A message is handed out until the caller acknowledges it (it has stored it), so a lost answer or a
    // client that dies before its commit loses nothing. `After` walks past the messages of this walk the
    // client could not store; they come again in its next walk. Messages marked delivered were handed
    // out before acknowledgements existed and count as acknowledged.
    OpResult correspondence(const SoapRequest& rq) {
        QString regnum;
        QByteArray xml, doc;
        // An unregistered caller gets the marker and empty message fields: no acknowledgements are
        // taken and nothing is handed out.
        if (caller.rights.registered) {
            long long after = 0;
            // After must name a message this caller may see. Its seq becomes the lower bound, so
            // the next message after it is handed out.
            if (const QString n = rq.text(QStringLiteral("After")).trimmed(); !n.isEmpty()) {
                Statement s(
                    db, "SELECT seq FROM messages WHERE regnum = ? AND (addressee IS NULL OR addressee = ?)");
                s.bind(1, n).bind(2, caller.id);
                if (!s.step()) return refuse(rq.operation, kUnknownNumber, rq.text(QStringLiteral("Marker")));
                after = s.integer(0);
            }
            // Numbers not known, or acknowledged before, change nothing.
            static const QRegularExpression space(QStringLiteral("\\s+"));
            // Acknowledged is a whitespace-separated list of registration numbers; each new
            // acknowledgement bumps the generation.
            for (const QString& n :
                 rq.text(QStringLiteral("Acknowledged")).split(space, Qt::SkipEmptyParts)) {
                Statement s(
                    db,
                    "SELECT seq FROM messages m WHERE regnum = ? AND (addressee IS NULL OR addressee = ?2) "
                    "AND NOT EXISTS (SELECT 1 FROM message_acks a WHERE a.caller = ?2 AND a.seq = m.seq)");
                s.bind(1, n).bind(2, caller.id);
                if (!s.step()) continue;
                Statement a(db, "INSERT INTO message_acks(caller, seq, received) VALUES(?, ?, ?)");
                a.bind(1, caller.id).bind(2, s.integer(0)).bind(3, nowText()).run();
                changed();
            }
            // One message per call: the lowest seq above After that is for everyone or for this
            // caller, not marked delivered and not acknowledged by this caller. If messages 3, 5
            // and 8 are pending and After names 5, message 8 comes back.
            Statement s(db,
                        "SELECT seq, regnum, xml, document FROM messages m WHERE delivered = 0 AND seq > ? "
                        "AND (addressee IS NULL OR addressee = ?2) "
                        "AND NOT EXISTS (SELECT 1 FROM message_acks a WHERE a.caller = ?2 AND a.seq = m.seq) "
                        "ORDER BY seq LIMIT 1");
            s.bind(1, after).bind(2, caller.id);
            if (s.step()) {
                regnum = s.text(1);
                xml = s.blob(2);
                doc = s.blob(3);
            }
        }
        return {kOk,
                {{QStringLiteral("Marker"), marker()},
                 {QStringLiteral("RegistrationNumber"), regnum},
                 {QStringLiteral("MessageXml"), b64(xml)},
                 {QStringLiteral("MessageDocument"), b64(doc)}}};
    }

    QString queueMessage(const QString& topic, const QString& text, const QString& importance,
                         const QString& addressee) {
        // Builds an InfoMessage from IQRT_QV with topic, text and importance ("normal" when
        // empty). It is numbered "M<year>-<six-digit sequence>" and marked ready, then stored with
        // a signed text rendering. The message is for everyone when addressee is empty (NULL) and
        // for that caller id otherwise.
        auto root = skeleton(QStringLiteral("IQRT_QV"), QStringLiteral("InfoMessage"));
        root->SetPathText(u"VisualPart/MessageTopic", topic);
        root->SetPathText(u"VisualPart/MessageText", text);
        root->SetPathText(u"VisualPart/Importance",
                          importance.isEmpty() ? QStringLiteral("normal") : importance);
        if (TXMLNode* vp = root->Children().FindChild(u"VisualPart")) {
            // An empty ValidTill is removed rather than stored as an empty element.
            if (TXMLNode* till = vp->Children().FindChild(u"ValidTill"); till && till->GetText().isEmpty()) {
                vp->Children().Remove(till);
            }
        }
        const QString regnum = QStringLiteral("M%1-%2")
                                   .arg(b.now().date().year())
                                   .arg(bump("message_seq"), 6, 10, QLatin1Char('0'));
        root->SetPathText(u"RecordInfo/ServerNumber", regnum);
        root->SetPathText(u"RecordInfo/CreateTime", b.now().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")));
        setRecordState(*root, QStringLiteral("ready"));
        const QByteArray xml = storedBytes(*root);
        const QByteArray doc =
            sign(renderRecord(*root, QStringLiteral("Информационное сообщение БКИ"),
                              {{QStringLiteral("Бюро кредитных историй"), b.m_config.bureauName},
                               {QStringLiteral("Регистрационный номер"), regnum}}));
        Statement s(
            db, "INSERT INTO messages(regnum, xml, document, delivered, addressee) VALUES(?, ?, ?, 0, ?)");
        s.bind(1, regnum).bind(2, xml).bind(3, doc);
        if (addressee.isEmpty())
            s.bindNull(4);
        else
            s.bind(4, addressee);
        s.run();
        changed();
        return regnum;
    }

    // ---- queries: slots and reports

    struct HeldRecord {
        QString number;
        QByteArray xml;
    };

    // The held records about a subject; only those of `owner` when one is given.
    QList<HeldRecord> heldRecords(const SubjectKeys& k, const QString* owner = nullptr) {
        // Matches records in state 4 that are not test records and share the subject type, where
        // any one non-empty key is equal. A query with only SNILS digits finds records with that
        // SNILS even when their INN differs. Results come oldest first by rowid.
        QList<HeldRecord> out;
        // A query that is neither NP nor JP finds nothing.
        if (k.subject.isEmpty()) return out;
        Statement s(db,
                    "SELECT number, xml FROM records WHERE subject = ? AND state = 4 AND test = 0 AND ("
                    "(inn <> '' AND inn = ?) OR (snils <> '' AND snils = ?) OR (doc <> '' AND doc = ?) OR "
                    "(namekey <> '' AND namekey = ?) OR (ogrn <> '' AND ogrn = ?)) AND (? OR caller = ?) "
                    "ORDER BY rowid");
        s.bind(1, k.subject)
            .bind(2, k.inn)
            .bind(3, k.snils)
            .bind(4, k.doc)
            .bind(5, k.namekey)
            .bind(6, k.ogrn);
        // Parameter 7 is 1 when no owner is given, which makes the caller test always true; with
        // an owner it is 0 and the caller must equal it.
        s.bind(7, owner ? 0 : 1).bind(8, owner ? *owner : QString());
        while (s.step())
            out.append({s.text(0), s.blob(1)});
        return out;
    }

    // "Q<year>-<six digits>", from one counter shared by slot and report queries.
    QString newQueryNumber() {
        return QStringLiteral("Q%1-%2")
            .arg(b.now().date().year())
            .arg(bump("query_seq"), 6, 10, QLatin1Char('0'));
    }

    static QByteArray notFoundXml() { return QByteArrayLiteral("<NotFound/>"); }

    OpResult recordRequest(const SoapRequest& rq) {
        const QByteArray xml =
            decodeBase64Param(rq.text(QStringLiteral("RequestXml")), QStringLiteral("RequestXml"));
        // RequestText2 is decoded only so that a malformed value fails as any parameter would; its
        // content is not used.
        decodeBase64Param(rq.text(QStringLiteral("RequestText2")), QStringLiteral("RequestText2"));
        if (!caller.rights.registered || !caller.rights.change) {
            return refuse(rq.operation, kAccessDenied, rq.text(QStringLiteral("Marker")));
        }
        std::unique_ptr<TXMLNode> query;
        try {
            query = TXMLNode::FromBytes(xml);
        } catch (const EQrtError&) {
            return refuse(rq.operation, kInternalError, marker());
        }
        // With a contract number, only held records whose XML contains ">contract<" in CP1251 are
        // kept, that is, some element whose whole text equals it.
        const QString contract = query->GetPathText(u"VisualPart/ContractNumber").trimmed();
        const QString number = newQueryNumber();
        QList<HeldRecord> found;
        // A slot is the lender's own record to correct; the bureau's supervisors may take any.
        const QString* owner = caller.rights.bureauSupervisor ? nullptr : &caller.id;
        for (const auto& h : heldRecords(subjectKeys(*query), owner)) {
            if (contract.isEmpty() ||
                h.xml.contains(cp1251::encode(QStringLiteral(">") + contract + QStringLiteral("<")))) {
                found.append(h);
            }
        }
        QByteArray answer = notFoundXml();
        if (!found.isEmpty()) {
            auto result = skeleton(QStringLiteral("CH_QUERY"), QStringLiteral("QueryResult"));
            TXMLNode* vp = result->Children().FindChild(u"VisualPart");
            // Items are numbered 1, 2, … in heldRecords order. query_items lets GetRecordByQuery
            // find the record by (query, item).
            int item = 0;
            for (const auto& h : found) {
                const QString id = QString::number(++item);
                Statement s(db, "INSERT INTO query_items(query, item, record) VALUES(?, ?, ?)");
                s.bind(1, number).bind(2, id).bind(3, h.number).run();
                const auto rec = TXMLNode::FromBytes(h.xml);
                TXMLNode* entry = vp->Children().AddChild(QStringLiteral("Entry"));
                entry->Children().AddChild(QStringLiteral("Note"))->SetText(slotNote(*rec, h.number));
                entry->Children().AddChild(QStringLiteral("LoadRecord"))->SetText(QStringLiteral("false"));
                entry->Children().AddChild(QStringLiteral("Id"))->SetText(id);
            }
            result->SetPathText(u"RecordInfo/ServerNumber", number);
            answer = storedBytes(*result);
        }
        // A slot query is answered at once, so it is stored ready with its answer, and
        // "<NotFound/>" when nothing matched.
        Statement s(
            db, "INSERT INTO queries(number, kind, received, caller, xml, consent, polls, ready, answer_xml, "
                "answer_doc) VALUES(?, 'slot', ?, ?, ?, '', 0, 1, ?, '')");
        s.bind(1, number).bind(2, nowText()).bind(3, caller.id).bind(4, xml).bind(5, answer).run();
        changed();
        return {kOk,
                {{QStringLiteral("Marker"), marker()},
                 {QStringLiteral("ServerNumber"), number},
                 {QStringLiteral("AnswerXml"), b64(answer)},
                 {QStringLiteral("AnswerText2"), QString()}}};
    }

    // Names the subject by surname and first name, or by the legal entity's full name, followed by
    // the first credit's contract number and date.
    static QString slotNote(const TXMLNode& rec, const QString& number) {
        QString who = rec.GetPathText(u"VisualPart/NPRegInfo/NPNamesInfo/SurName");
        if (!who.isEmpty()) {
            who += u' ' + rec.GetPathText(u"VisualPart/NPRegInfo/NPNamesInfo/Name");
        } else {
            who = rec.GetPathText(u"VisualPart/JPRegInfo/JPNamesInfo/FullName");
        }
        const QString contract = rec.GetPathText(u"VisualPart/Credits/Credit/ContractNumber");
        const QString date = rec.GetPathText(u"VisualPart/Credits/Credit/ContractDate");
        return QStringLiteral("в/н %1, %2, договор %3 от %4").arg(number, who.simplified(), contract, date);
    }

    OpResult recordByQuery(const SoapRequest& rq) {
        if (!caller.rights.registered || !caller.rights.change) {
            return refuse(rq.operation, kAccessDenied, rq.text(QStringLiteral("Marker")));
        }
        const QString queryNumber = rq.text(QStringLiteral("QueryServerNumber")).trimmed();
        Statement q(db, "SELECT caller FROM queries WHERE number = ? AND kind = 'slot'");
        q.bind(1, queryNumber);
        // Only slot queries count; a report query's number answers as unknown here.
        if (!q.step()) return refuse(rq.operation, kUnknownNumber, marker());
        if (!owns(q.text(0))) return refuse(rq.operation, kAccessDenied, rq.text(QStringLiteral("Marker")));
        Statement s(db, "SELECT r.xml, r.number FROM query_items i JOIN records r ON r.number = i.record "
                        "WHERE i.query = ? AND i.item = ?");
        s.bind(1, queryNumber).bind(2, rq.text(QStringLiteral("ItemId")).trimmed());
        if (!s.step()) return refuse(rq.operation, kUnknownNumber, marker());
        // The held record comes back as a draft carrying its own number in RecordInfo/SlotId, so
        // the lender can send a correction of it.
        auto rec = TXMLNode::FromBytes(s.blob(0));
        setRecordState(*rec, QStringLiteral("draft"));
        rec->SetPathText(u"RecordInfo/SlotId", s.text(1));
        return {
            kOk,
            {{QStringLiteral("Marker"), marker()}, {QStringLiteral("RecordXml"), b64(storedBytes(*rec))}}};
    }

    // The consent must be signed by the caller's own certificate (over plain HTTP, where no certificate
    // names the caller, by a registered one) and name the query's subject: every identifying value of the
    // query as the consent's field list shows it, "[value]". A consent signed for another subject or by
    // another lender does not open a report.
    bool consentCovers(const QByteArray& consent, const TXMLNode& query) {
        const Verdict v = verifyClientBlock(consent, nullptr);
        if (!v.ok) return false;
        if (caller.id != QLatin1String(kPlainCaller) &&
            certificateThumbprint(v.signer.get()).compare(caller.id, Qt::CaseInsensitive) != 0)
            return false;
        const TXMLNode* vp = query.Children().FindChild(u"VisualPart");
        if (!vp) return false;
        QStringList values;
        if (const TXMLNode* np = vp->Children().FindChild(u"NPRegInfo")) {
            for (const char16_t* path :
                 {u"NPNamesInfo/SurName", u"INN", u"InsuranceNum", u"IdentityDoc/DocNumber", u"DocNumber"})
                values << np->GetPathText(QStringView(path));
        }
        if (const TXMLNode* jp = vp->Children().FindChild(u"JPRegInfo")) {
            for (const char16_t* path : {u"INN", u"OGRN"})
                values << jp->GetPathText(QStringView(path));
        }
        // Empty paths are dropped. A query with no identifying value at all is never covered.
        values.removeAll(QString());
        if (values.isEmpty()) return false;
        // The consent body is CP1251 text, decoded before the "[value]" search.
        const QString text = cp1251::decode(v.body);
        return std::all_of(values.begin(), values.end(),
                           [&](const QString& value) { return text.contains(u'[' + value + u']'); });
    }

    // Polled. A call without ServerNumber creates the query, or finds it again by RequestId, and
    // every call, that one included, counts one poll. Once polls exceed reportNotReadyPolls the
    // report is built and kept. With the setting 2, polls 1 and 2 answer not ready and the third
    // returns the report.
    OpResult report(const SoapRequest& rq) {
        const QByteArray xml =
            decodeBase64Param(rq.text(QStringLiteral("QueryXml")), QStringLiteral("QueryXml"));
        const QByteArray consent =
            decodeBase64Param(rq.text(QStringLiteral("QueryDocument")), QStringLiteral("QueryDocument"));
        const QString markerIn = rq.text(QStringLiteral("Marker"));
        if (!caller.rights.registered || !caller.rights.reportQueries)
            return refuse(rq.operation, kAccessDenied, markerIn);
        QString number = rq.text(QStringLiteral("ServerNumber")).trimmed();
        // A RequestId is used only when no ServerNumber is given; polling by number needs no key.
        const QString key = number.isEmpty() ? requestId(rq) : QString();
        const QByteArray digest = key.isEmpty() ? QByteArray() : requestDigest({xml, consent});
        if (!key.isEmpty()) number = knownRequest(key, rq.operation, digest);
        if (number.isEmpty()) {
            std::unique_ptr<TXMLNode> query;
            try {
                query = TXMLNode::FromBytes(xml);
            } catch (const EQrtError&) {
                return refuse(rq.operation, kInternalError, marker());
            }
            // NPCHInfoRecordQuery asks only for the information part and needs no consent.
            const bool infoOnly = query->Name() == QLatin1String("NPCHInfoRecordQuery");
            if (!infoOnly && !consentCovers(consent, *query))
                return refuse(rq.operation, kAccessDenied, markerIn);
            const bool full =
                query->GetPathText(u"VisualPart/FullQueryReport").trimmed() == QLatin1String("true");
            // A full report needs the fullCHQueries right on top of reportQueries.
            if (full && !caller.rights.fullCHQueries) return refuse(rq.operation, kAccessDenied, markerIn);
            number = newQueryNumber();
            Statement s(db, "INSERT INTO queries(number, kind, received, caller, xml, consent, polls, ready, "
                            "answer_xml, answer_doc) VALUES(?, 'report', ?, ?, ?, ?, 0, 0, '', '')");
            s.bind(1, number).bind(2, nowText()).bind(3, caller.id).bind(4, xml).bind(5, consent).run();
            rememberRequest(key, rq.operation, digest, number);
            changed();
        }
        Statement q(db,
                    "SELECT xml, polls, ready, answer_xml, answer_doc, caller FROM queries WHERE number = ? "
                    "AND kind = 'report'");
        q.bind(1, number);
        if (!q.step()) return refuse(rq.operation, kUnknownNumber, markerIn);
        // Polling another lender's query number is refused like any other access to its data.
        if (!owns(q.text(5))) return refuse(rq.operation, kAccessDenied, markerIn);
        const QByteArray queryXml = q.blob(0);
        const long long polls = q.integer(1) + 1;
        bool ready = q.integer(2) != 0;
        QByteArray reportXml = q.blob(3), reportDoc = q.blob(4);
        // The poll counter is written on every call, ready or not.
        Statement p(db, "UPDATE queries SET polls = ? WHERE number = ?");
        p.bind(1, polls).bind(2, number).run();
        if (!ready && polls > b.m_config.reportNotReadyPolls) {
            buildReport(number, queryXml, reportXml, reportDoc);
            Statement u(db, "UPDATE queries SET ready = 1, answer_xml = ?, answer_doc = ? WHERE number = ?");
            u.bind(1, reportXml).bind(2, reportDoc).bind(3, number).run();
            changed();
            ready = true;
        }
        // A report not yet ready answers the not-ready code with the query number, so the client
        // can poll by it.
        if (!ready) {
            return {kDocumentNotReady,
                    {{QStringLiteral("Marker"), marker()},
                     {QStringLiteral("ServerNumber"), number},
                     {QStringLiteral("ReportXml"), QString()},
                     {QStringLiteral("ReportDocument"), QString()}}};
        }
        return {kOk,
                {{QStringLiteral("Marker"), marker()},
                 {QStringLiteral("ServerNumber"), number},
                 {QStringLiteral("ReportXml"), b64(reportXml)},
                 {QStringLiteral("ReportDocument"), b64(reportDoc)}}};
    }

    // Matches every lender's stored records about the subject, not only the caller's. It copies
    // the registration block of the newest one and every Credit element unless the query is
    // info-only. It adds one Query entry naming the organisation from the query, or the caller id
    // when the query names none.
    void buildReport(const QString& number, const QByteArray& queryXml, QByteArray& reportXml,
                     QByteArray& reportDoc) {
        const auto query = TXMLNode::FromBytes(queryXml);
        const bool infoOnly = query->Name() == QLatin1String("NPCHInfoRecordQuery");
        const SubjectKeys keys = subjectKeys(*query);
        const QList<HeldRecord> held = heldRecords(keys);
        const QString when = b.now().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
        // Nothing held: the XML answer is "<NotFound/>" and the document is a signed text saying
        // no data was found.
        if (held.isEmpty()) {
            reportXml = notFoundXml();
            reportDoc = sign(cp1251::encode(
                QStringLiteral("Кредитный отчёт\r\nБюро кредитных историй: ") + b.m_config.bureauName +
                QStringLiteral("\r\nНомер запроса: ") + number + QStringLiteral("\r\nДата: ") + when +
                QStringLiteral("\r\n\r\nСведения о субъекте кредитной истории по запросу не найдены.\r\n")));
            return;
        }
        const QString rootName = keys.subject == QLatin1String("JP")
                                     ? QStringLiteral("JPCreditHistoryRecord")
                                     : QStringLiteral("NPCreditHistoryRecord");
        const QString regInfo =
            keys.subject == QLatin1String("JP") ? QStringLiteral("JPRegInfo") : QStringLiteral("NPRegInfo");
        auto rep = skeleton(QStringLiteral("IQRT_QV"), rootName);
        TXMLNode* vp = rep->Children().FindChild(u"VisualPart");
        // The skeleton's VisualPart is emptied, so only copied data appears in the report.
        vp->Children().Clear();
        const auto newest = TXMLNode::FromBytes(held.back().xml);
        if (const TXMLNode* ri = newest->Children().FindChild(u"VisualPart")->Children().FindChild(regInfo)) {
            vp->Children().Append(ri->Clone());
        }
        if (!infoOnly) {
            TXMLNode* credits = vp->Children().AddChild(QStringLiteral("Credits"));
            for (const auto& h : held) {
                const auto rec = TXMLNode::FromBytes(h.xml);
                const TXMLNode* c = rec->SelectNode(u"VisualPart/Credits");
                if (!c) continue;
                for (const auto& credit : c->Children()) {
                    if (credit->IsElement() && credit->Name() == QLatin1String("Credit"))
                        credits->Children().Append(credit->Clone());
                }
            }
        }
        TXMLNode* queries = vp->Children().AddChild(QStringLiteral("Queries"));
        TXMLNode* q = queries->Children().AddChild(QStringLiteral("Query"));
        q->Children()
            .AddChild(QStringLiteral("QueryDate"))
            ->SetText(b.now().toString(QStringLiteral("yyyy-MM-dd")));
        QString user = query->GetPathText(u"RecordInfo/OperatorOrganizationName");
        if (user.isEmpty()) user = caller.id;
        q->Children().AddChild(QStringLiteral("QueryUser"))->SetText(user);
        rep->SetPathText(u"RecordInfo/ServerNumber", number);
        rep->SetPathText(u"RecordInfo/CreateTime", b.now().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")));
        setRecordState(*rep, QStringLiteral("ready"));
        reportXml = storedBytes(*rep);
        reportDoc = sign(renderRecord(*rep,
                                      infoOnly ? QStringLiteral("Информационная часть кредитного отчёта")
                                               : QStringLiteral("Кредитный отчёт"),
                                      {{QStringLiteral("Бюро кредитных историй"), b.m_config.bureauName},
                                       {QStringLiteral("Номер запроса"), number},
                                       {QStringLiteral("Дата"), when}}));
    }

    OpResult attachment(const SoapRequest& rq) {
        // Stored by id; sending the same id again replaces the data. No rights are checked here.
        const QString id = rq.text(QStringLiteral("AttachmentId")).trimmed();
        const QByteArray data = decodeBase64Param(rq.text(QStringLiteral("Data")), QStringLiteral("Data"));
        if (id.isEmpty()) throw SoapFault(true, QStringLiteral("AttachmentId is required"));
        Statement s(db, "INSERT OR REPLACE INTO attachments(id, data, received) VALUES(?, ?, ?)");
        s.bind(1, id).bind(2, data).bind(3, nowText()).run();
        changed();
        return {kOk, {}};
    }

    OpResult dispatch(const SoapRequest& rq) {
        const QString& op = rq.operation;
        const OperationDef* def = findOperation(op);
        if (!def) throw SoapFault(true, QStringLiteral("Unknown operation %1").arg(op));
        for (const auto& p : def->inputs) {
            // Integer inputs are parsed up front only so that malformed numbers fail before any
            // work is done.
            if (p.kind == ParamKind::Int)
                parseIntParam(rq.text(QLatin1String(p.name)), QLatin1String(p.name));
        }
        const bool takesMarker = std::any_of(def->inputs.begin(), def->inputs.end(), [](const ParamDef& p) {
            return qstrcmp(p.name, "Marker") == 0;
        });
        // Only operations that declare a Marker input are checked. A marker that fails answers
        // with the operation's empty outputs and the marker as sent.
        if (takesMarker) {
            const QString m = rq.text(QStringLiteral("Marker"));
            if (const int rc = checkMarker(m); rc != kOk) return refuse(op, rc, m);
        }
        if (op == u"SendRecord") return sendRecord(rq);
        if (op == u"GetDocumentState") return documentState(rq);
        if (op == u"GetTextDocument") return textDocument(rq);
        if (op == u"SendSignedDocument") return sendSigned(rq);
        if (op == u"GetServiceVersion") return serviceVersion(rq);
        if (op == u"TestClientCertificate") return testCertificate(rq);
        if (op == u"GetTicket") return ticket(rq);
        if (op == u"GetConfiguration") return configuration(rq);
        if (op == u"GetCertificateList") return certificateList(rq);
        if (op == u"GetRecordByQuery") return recordByQuery(rq);
        if (op == u"GetCorrespondence") return correspondence(rq);
        if (op == u"SendRecordRequest") return recordRequest(rq);
        if (op == u"GetSchemaList") return schemaList(rq);
        if (op == u"GetSchema") return schema(rq);
        if (op == u"GetReport") return report(rq);
        if (op == u"SendAttachment") return attachment(rq);
        // A listed operation with no handler here is a fault with false as its first argument,
        // unlike the unknown-operation fault.
        throw SoapFault(false, QStringLiteral("Operation %1 is not implemented").arg(op));
    }
};

// The mutex serialises every public call, so counters and the generation never interleave. The
// transaction commits only after dispatch returns; a SoapFault propagates without the commit.
OpResult Bureau::call(const SoapRequest& request, const Caller& caller) {
    std::lock_guard lock(m_mutex);
    Handler h{*this, caller, *m_db, m_impl->schemas};
    SqliteDb::Transaction tx(*m_db);
    OpResult r;
    try {
        r = h.dispatch(request);
    } catch (const SoapFault&) {
        throw;
    } catch (const std::exception&) {
        // A failure inside an operation leaves no half-made change behind (the transaction rolls back).
        return {kInternalError, emptyOutputs(request.operation, request.text(QStringLiteral("Marker")))};
    }
    tx.commit();
    return r;
}

// An unknown operation yields no outputs at all.
SoapOutputs Bureau::emptyOutputs(const QString& operation, const QString& marker) {
    SoapOutputs out;
    const OperationDef* def = findOperation(operation);
    if (!def) return out;
    for (const auto& p : def->outputs) {
        const QString name = QLatin1String(p.name);
        QString value;
        if (name == QLatin1String("Marker"))
            value = marker;
        else if (p.kind == ParamKind::Int || p.kind == ParamKind::Bool)
            value = QStringLiteral("0");
        out.append({name, value});
    }
    return out;
}

QString Bureau::currentMarker() {
    std::lock_guard lock(m_mutex);
    // A default Caller suffices: marker() reads only meta and the bureau's own key.
    Caller nobody;
    Handler h{*this, nobody, *m_db, m_impl->schemas};
    return h.marker();
}

QString Bureau::queueMessage(const QString& topic, const QString& text, const QString& importance,
                             const QString& addressee) {
    std::lock_guard lock(m_mutex);
    Caller nobody;
    Handler h{*this, nobody, *m_db, m_impl->schemas};
    SqliteDb::Transaction tx(*m_db);
    // The addressee is trimmed and uppercased before storing. correspondence compares it with the
    // caller id as that id is.
    const QString regnum = h.queueMessage(topic, text, importance, addressee.trimmed().toUpper());
    tx.commit();
    return regnum;
}

// Puts a record straight into the held state for an owner, uppercased, or "admin" when blank. It
// is inserted with no delay and checked at once. A failed check throws with the check's text
// before the commit.
QString Bureau::storeHeldRecord(const QByteArray& recordXml, const QString& owner) {
    std::lock_guard lock(m_mutex);
    Caller admin;
    admin.id = owner.trimmed().isEmpty() ? QStringLiteral("admin") : owner.trimmed().toUpper();
    Handler h{*this, admin, *m_db, m_impl->schemas};
    SqliteDb::Transaction tx(*m_db);
    const QString number = h.insertRecord(recordXml, false, 0);
    auto row = h.loadRecord(number);
    h.processIfDue(*row);
    if (row->state != kChecked) throw EQrtError(row->responseText);
    // State 4 with signed_copy set, without a signed document or ticket, so heldRecords finds the
    // record at once.
    Statement u(*m_db, "UPDATE records SET state = 4, signed_copy = 1 WHERE number = ?");
    u.bind(1, number).run();
    tx.commit();
    return number;
}

void Bureau::seedDemoData() {
    // Runs only while the records table is empty, so a restart never duplicates the samples. The
    // two messages have no addressee and reach every registered lender.
    if (counts().records > 0) return;
    const SchemaEntry* iqrt = m_impl->schemas.latest(QStringLiteral("IQRT_QV"));
    if (!iqrt) throw EQrtError(QStringLiteral("Нет схемы IQRT_QV"));
    storeHeldRecord(StoredDocumentBytes(*demoRecord(*iqrt, true)));
    storeHeldRecord(StoredDocumentBytes(*demoRecord(*iqrt, false)));
    queueMessage(QStringLiteral("Добро пожаловать"),
                 QStringLiteral("Сервис БКИ работает в демонстрационном режиме."), QStringLiteral("normal"));
    queueMessage(QStringLiteral("Плановые работы"),
                 QStringLiteral("В субботу с 02:00 до 04:00 сервис будет недоступен."),
                 QStringLiteral("high"));
}

// Builds an NP or JP record from the schema and fills fixed sample values. It drops the Phones
// lists and normalises each field through WalkRecord, as the existing comment below describes.
std::unique_ptr<TXMLNode> demoRecord(const SchemaEntry& iqrt, bool natural) {
    const TXMLNode* decl = iqrt.topElement(natural ? QStringLiteral("NPRecord") : QStringLiteral("JPRecord"));
    if (!decl) throw EQrtError(QStringLiteral("Нет шаблона записи в схеме ") + iqrt.name);
    auto root = decl->BuildFromSchemaElement(true, false, true);
    root->SetAttr(QStringLiteral("schema"), iqrt.name);
    root->SetAttr(QStringLiteral("version"), iqrt.version);
    auto fill = [&root](const QList<QPair<const char16_t*, const char*>>& values) {
        for (const auto& [path, value] : values)
            root->SetPathText(QStringView(path), QString::fromUtf8(value));
    };
    if (natural) {
        fill({{u"VisualPart/NPRegInfo/NPNamesInfo/SurName", "ПЕТРОВ"},
              {u"VisualPart/NPRegInfo/NPNamesInfo/Name", "ПЁТР"},
              {u"VisualPart/NPRegInfo/NPNamesInfo/Patronimic", "ПЕТРОВИЧ"},
              {u"VisualPart/NPRegInfo/BornDate", "1980-05-12"},
              {u"VisualPart/NPRegInfo/BornPlace", "Г. МОСКВА"},
              {u"VisualPart/NPRegInfo/InsuranceNum", "11223344595"},
              {u"VisualPart/NPRegInfo/INN", "770112345678"},
              {u"VisualPart/NPRegInfo/IdentityDoc/DocSeries", "4500"},
              {u"VisualPart/NPRegInfo/IdentityDoc/DocNumber", "123456"},
              {u"VisualPart/NPRegInfo/IdentityDoc/DocIssueDate", "2000-06-01"},
              {u"VisualPart/NPRegInfo/Address/Region", "МОСКВА"},
              {u"VisualPart/Credits/Credit/ContractNumber", "КД2024001"},
              {u"VisualPart/Credits/Credit/ContractDate", "2024-03-15"},
              {u"VisualPart/Credits/Credit/CreditAmount", "500 000,00"},
              {u"RecordInfo/OperatorOrganizationName", "ООО ДЕМО КРЕДИТОР"}});
    } else {
        fill({{u"VisualPart/JPRegInfo/JPNamesInfo/FullName",
               "ОБЩЕСТВО С ОГРАНИЧЕННОЙ ОТВЕТСТВЕННОСТЬЮ \"РОМАШКА\""},
              {u"VisualPart/JPRegInfo/INN", "7701234567"},
              {u"VisualPart/JPRegInfo/OGRN", "1027700123456"},
              {u"VisualPart/JPRegInfo/RegDate", "2002-07-01"},
              {u"VisualPart/JPRegInfo/Address/Region", "МОСКВА"},
              {u"VisualPart/Credits/Credit/ContractNumber", "КЛ2023017"},
              {u"VisualPart/Credits/Credit/ContractDate", "2023-11-01"},
              {u"VisualPart/Credits/Credit/CreditAmount", "10 000 000,00"}});
    }
    // As the client prepares a record: optional phone lists left out, values normalised, empty fields nil.
    if (TXMLNode* vp = root->Children().FindChild(u"VisualPart")) {
        for (TXMLNode* reg :
             {vp->Children().FindChild(u"NPRegInfo"), vp->Children().FindChild(u"JPRegInfo")}) {
            if (reg) reg->Children().RemoveByName(u"Phones");
        }
        WalkRecord(iqrt.xsd.get(), decl, *vp, NormaliseField, true);
    }
    return root;
}

// Each count takes its own statement under the lock.
Bureau::Counts Bureau::counts() {
    std::lock_guard lock(m_mutex);
    Counts c;
    auto one = [&](const char* sql) {
        Statement s(*m_db, sql);
        return s.step() ? s.integer(0) : 0;
    };
    c.records = one("SELECT count(*) FROM records");
    c.stored = one("SELECT count(*) FROM records WHERE state = 4");
    c.queries = one("SELECT count(*) FROM queries");
    c.messages = one("SELECT count(*) FROM messages");
    // Counts messages acknowledged by no caller at all; one acknowledgement takes a message out of
    // this count.
    c.undelivered = one("SELECT count(*) FROM messages m WHERE delivered = 0 AND NOT EXISTS "
                        "(SELECT 1 FROM message_acks a WHERE a.seq = m.seq)");
    c.attachments = one("SELECT count(*) FROM attachments");
    return c;
}

QByteArray Bureau::attachment(const QString& id) {
    std::lock_guard lock(m_mutex);
    Statement s(*m_db, "SELECT data FROM attachments WHERE id = ?");
    s.bind(1, id);
    // An unknown id gives an empty array, the same as an attachment stored with no data.
    return s.step() ? s.blob(0) : QByteArray();
}

} // namespace qv::bureau
