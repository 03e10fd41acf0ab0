// Database markers across generations of the bureau's database: what the bureau sealed itself is
// accepted by a database made anew or renamed under the same bureau key; a restored copy that is behind
// a marker still answers "not in step"; markers the bureau did not seal are refused.
#include "servicefixture.h"

#include "bureau/bureau.h"
#include "bureau/schemacatalog.h"
#include "sign/gostengine.h"
#include "xml/xmlnode.h"

#include <QDir>
#include <QFile>

using namespace qv;
using namespace qv::bureau;

namespace {

QByteArray demoRecordBytes() {
    SchemaCatalog schemas;
    schemas.load(QStringLiteral(QV_TEST_SOURCE_DIR "/data/schemas"));
    return StoredDocumentBytes(*demoRecord(*schemas.latest(S("IQRT_QV")), true));
}

struct Held {
    QString number, marker;
};

// Sends a record and asks its state: the number and the marker of that answer.
Held sendOne(SoapTestClient& c) {
    static const QByteArray xml = demoRecordBytes();
    const Answer sent = c.call(S("SendRecord"), {{S("RecordXml"), b64(xml)}});
    EXPECT_EQ(sent.serverResult, 0);
    const QString number = sent.text(S("ServerNumber"));
    return {number, c.call(S("GetDocumentState"), {{S("ServerNumber"), number}}).text(S("Marker"))};
}

const QStringList kDatabaseFiles = {S("bureau.sqlite"), S("bureau.sqlite-wal"), S("bureau.sqlite-shm")};

void copyDatabase(const QString& from, const QString& to) {
    QDir().mkpath(to);
    for (const QString& f : kDatabaseFiles) {
        QFile::remove(to + u'/' + f);
        if (QFile::exists(from + u'/' + f)) {
            ASSERT_TRUE(QFile::copy(from + u'/' + f, to + u'/' + f)) << f.toStdString();
        }
    }
}

// "<database>:<generation>:<lineage>-<seal>" with one part changed.
QString withGeneration(const QString& marker, long long generation) {
    QStringList parts = marker.split(u':');
    parts[1] = QString::number(generation);
    return parts.join(u':');
}
QString withSealSpoilt(QString marker) {
    const qsizetype last = marker.size() - 1;
    marker[last] = marker[last] == u'0' ? u'1' : u'0';
    return marker;
}

} // namespace

TEST(Markers, TheBureauAcceptsWhatItSealedForAnyGenerationOfItsDatabase) {
    sign::ensureGostEngine();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString a = root.path() + S("/a");
    const QStringList plain{S("--plain-http")};

    // The first database: an early marker, a snapshot, then a later marker.
    Held early, late;
    {
        ServiceProcess s(a, plain);
        SoapTestClient c(s.base());
        early = sendOne(c);
    }
    ASSERT_EQ(early.marker.count(u':'), 2) << early.marker.toStdString();
    copyDatabase(a, root.path() + S("/snapshot"));
    {
        ServiceProcess s(a, plain);
        SoapTestClient c(s.base());
        sendOne(c);
        late = sendOne(c);
    }
    ASSERT_GT(late.marker.section(u':', 1, 1).toLongLong(), early.marker.section(u':', 1, 1).toLongLong());

    // A marker of another bureau: its own key.
    QString foreignBureau;
    {
        ServiceProcess s(root.path() + S("/other-bureau"), plain);
        SoapTestClient c(s.base());
        foreignBureau = sendOne(c).marker;
    }

    // The same bureau key over a database made anew under another name.
    {
        ServiceProcess s(root.path() + S("/b"),
                         plain + QStringList{S("--database"), S("QV-DB2"), S("--bureau-cert"),
                                             a + S("/pki/bureau.pem"), S("--bureau-key"),
                                             a + S("/pki/bureau.key")});
        SoapTestClient c(s.base());
        const Held here = sendOne(c);
        ASSERT_TRUE(here.marker.startsWith(S("QV-DB2:"))) << here.marker.toStdString();
        const struct {
            const char* what;
            QString marker;
            int result;
        } cases[] = {
            {"this database's own", here.marker, 0},
            {"sealed for the earlier database, behind it", early.marker, 0},
            {"sealed for the earlier database, ahead of this one", late.marker, 0},
            {"the earlier seal over another generation", withGeneration(late.marker, 1), 5},
            {"a spoilt seal", withSealSpoilt(early.marker), 5},
            {"unsealed, of the earlier database", S("QV-DB1:1"), 5},
            {"sealed by another bureau", foreignBureau, 5},
        };
        for (const auto& k : cases) {
            const Answer st =
                c.call(S("GetDocumentState"), {{S("Marker"), k.marker}, {S("ServerNumber"), here.number}});
            EXPECT_EQ(st.serverResult, k.result) << k.what << ": " << k.marker.toStdString();
            // An accepted marker comes back renewed; a refused one unchanged.
            EXPECT_EQ(st.text(S("Marker")).startsWith(S("QV-DB2:")), k.result == 0) << k.what;
            if (k.result != 0) {
                EXPECT_EQ(st.text(S("Marker")), k.marker) << k.what;
            }
        }
        // A record imported with the earlier database's marker goes out as a first send would.
        const Answer sent =
            c.call(S("SendRecord"), {{S("Marker"), late.marker}, {S("RecordXml"), b64(demoRecordBytes())}});
        EXPECT_EQ(sent.serverResult, 0);
        EXPECT_FALSE(sent.text(S("ServerNumber")).isEmpty());
        EXPECT_TRUE(sent.text(S("Marker")).startsWith(S("QV-DB2:")));
    }

    // The first database restored from its snapshot: a copy of it that is behind the later marker.
    copyDatabase(root.path() + S("/snapshot"), a);
    {
        ServiceProcess s(a, plain);
        SoapTestClient c(s.base());
        const Answer behind =
            c.call(S("GetDocumentState"), {{S("Marker"), late.marker}, {S("ServerNumber"), early.number}});
        EXPECT_EQ(behind.serverResult, 5) << "a copy of the database not in step with the marker";
        const Answer inStep =
            c.call(S("GetDocumentState"), {{S("Marker"), early.marker}, {S("ServerNumber"), early.number}});
        EXPECT_EQ(inStep.serverResult, 0);
    }
}
