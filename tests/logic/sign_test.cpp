// The lender's signature under bureau-signed documents: the session step, the sign action's per-record
// rules and the acknowledgement of reports.
#include "logic_fixtures.h"

#include "sign/signedtext.h"

using namespace qv;
using namespace qv::test;

namespace {

// Test double for ISignOperator that records every Note and Ask text in order and replays scripted
// answers, so a test can check exactly what the operator was told or asked.
struct ScriptedOperator : ISignOperator {
    QStringList notes;
    QStringList questions;
    // Returned by every Ask; tests flip it between calls to script a refusal followed by an
    // agreement.
    bool answer = true;
    bool proceed = true;
    // Counts how often the confirmation before the first signature was reached: once per selection
    // that signs, zero when the first record is refused outright.
    int beforeFirst = 0;
    void Note(const QString& text) override { notes << text; }
    bool Ask(const QString& question) override {
        questions << question;
        return answer;
    }
    // Both flags are ignored; only the call count and the scripted `proceed` answer matter to
    // these tests.
    bool BeforeFirstSignature(bool, bool) override {
        ++beforeFirst;
        return proceed;
    }
};

// Each test starts from one bureau-signed document over a fixed body, adds records with
// addInRecord, then drives SignRecord, SignBureauDocuments or SignSelection and inspects the
// table, the sink and the operator.
class SignTest : public LogicFixture {
protected:
    void SetUp() override {
        LogicFixture::SetUp();
        // The body holds the surname that tampered() swaps, so a tampered copy keeps its layout
        // but no longer matches the signature made over the original.
        body = cp("КРЕДИТНАЯ ИСТОРИЯ\r\nФамилия: [Иванов]\r\n");
        bureauDoc = bureauDocument(body);
    }

    // A record in a state with a document, as the session leaves it.
    qint64 addInRecord(const QByteArray& document, RecordState state = RecordState::In,
                       const char* server = "1001") {
        // The sample record starts as a draft with a nil server number; two text replacements turn
        // it into a record in the requested state with the given number.
        QByteArray r = sampleBytes("np_record.xml");
        // vocabulary::text gives the attribute spelling of the state; for Signed it is "signed",
        // which the first test reads back from the record XML.
        r.replace("RecordState=\"draft\"", "RecordState=\"" + vocabulary::text(state).toLatin1() + "\"");
        // The server number is what the refusal messages print after "в\н:", e.g. "1002" for the
        // tampered record in the session test.
        r.replace("<ServerNumber xsi:nil=\"true\"></ServerNumber>",
                  QByteArray("<ServerNumber>") + server + "</ServerNumber>");
        // The returned id is what LocateById and SignSelection take to address this row later.
        return addRow(r, RecordTemplate::Natural, document);
    }
    // Adds a client signature built from the fixture certificate and the current time on top of
    // the bureau one, giving a document that already carries the lender's signature; the EXPECT
    // flags a failed Sign without aborting the test.
    QByteArray counterSigned(QByteArray doc) {
        EXPECT_TRUE(crypto.Sign(doc, sign::composeSignatureLines(QDateTime::currentDateTime(), cert.subject,
                                                                 cert.issuer, cert.serial)));
        return doc;
    }
    // Replaces the surname after signing, at byte level in the encoded text (hence cp on both
    // sides), so the bureau signature no longer verifies.
    static QByteArray tampered(QByteArray doc) {
        doc.replace(cp("Иванов"), cp("Петров"));
        return doc;
    }

    QByteArray body;
    QByteArray bureauDoc;
    ScriptedOperator op;
};

// Signing an In record moves it to Signed, wraps the bureau document inside the client's signed
// envelope instead of replacing it, and updates the state attribute in the record XML as well as
// the state column.
TEST_F(SignTest, SignRecordCounterSignsAndBothSignaturesVerify) {
    addInRecord(bureauDoc);
    logic.SignRecord(xml, table, false, false, cert, &exporter);
    EXPECT_EQ(table.stateIndex(), int(RecordState::Signed));
    const QByteArray doc = table.textDocument();
    // The client's begin marker comes first, so the client signature is the outer layer around the
    // untouched bureau document.
    EXPECT_TRUE(
        doc.startsWith(sign::SignatureMarkers(sign::signerIdBytes(sign::kClientSignerId)).beginSigned))
        << doc.left(60).constData();
    EXPECT_TRUE(doc.contains(bureauDoc));
    // (1, 1) is the pair statuses returns for this document, which the test name reads as both
    // signatures verifying.
    EXPECT_EQ(statuses(doc), std::make_pair(1, 1));
    EXPECT_EQ(TXMLNode::FromBytes(table.xmlData())->GetPathText(u"RecordInfo/@RecordState"),
              QStringLiteral("signed"));
}

// A record with no text document is refused with the "no text document" error, which failureOf
// captures, and its state stays In.
TEST_F(SignTest, SignRecordRefusesAnEmptyDocument) {
    addInRecord(QByteArray());
    EXPECT_EQ(failureOf([&] { logic.SignRecord(xml, table, false, false, cert, nullptr); }),
              QStringLiteral("У этой записи отсутствует текстовый документ"));
    EXPECT_EQ(table.stateIndex(), int(RecordState::In));
}

// Four records: a valid one, a tampered one, one already counter-signed and one in Sent; only the
// three In records are candidates, so the Sent one is neither signed nor counted, giving done 1
// and failed 2.
TEST_F(SignTest, SessionStepSignsOnlyValidBureauDocumentsWithoutLenderSignature) {
    const qint64 good = addInRecord(bureauDoc, RecordState::In, "1001");
    const qint64 bad = addInRecord(tampered(bureauDoc), RecordState::In, "1002");
    const qint64 twice = addInRecord(counterSigned(bureauDoc), RecordState::In, "1003");
    const qint64 sent = addInRecord(bureauDoc, RecordState::Sent, "1004");

    const auto c =
        logic.SignBureauDocuments(ContainerType::Records, &exporter, analysis, xml, table, progress);
    EXPECT_EQ(c.done, 1);
    EXPECT_EQ(c.failed, 2);
    // The begin event carries the candidate count, 3, which confirms the Sent record was left out
    // before the loop.
    EXPECT_EQ(progress.events.first(),
              QStringLiteral("begin Подписание документов категории [Подписанные БКИ] 3"));
    const QString prefix = QStringLiteral("[Иванов И. П.] ");
    // One message per candidate, in the order the records were added; each starts with the
    // record's short name in brackets.
    ASSERT_EQ(sink.messages.size(), 3);
    EXPECT_EQ(sink.messages[0],
              std::make_pair(prefix + QStringLiteral("Документ подписан нашей цифровой подписью и "
                                                     "перемещён в [Подписанные нами]"),
                             MessageKind::Info));
    // In the session step each refusal is an Error naming the server number and ending with the
    // common "could not sign" suffix.
    EXPECT_EQ(sink.messages[1],
              std::make_pair(prefix + QStringLiteral("Не удалось проверить подпись БКИ для этого документа, "
                                                     "в\\н: 1002 - Не удалось подписать документ"),
                             MessageKind::Error));
    EXPECT_EQ(sink.messages[2],
              std::make_pair(prefix + QStringLiteral("У документа уже есть подпись клиента, в\\н: 1003 - "
                                                     "Не удалось подписать документ"),
                             MessageKind::Error));
    // Each row is located again by id: the signed one moved to Signed, the two refused ones kept
    // In and the Sent one was never touched.
    for (auto [id, state] : {std::pair{good, RecordState::Signed}, std::pair{bad, RecordState::In},
                             std::pair{twice, RecordState::In}, std::pair{sent, RecordState::Sent}}) {
        ASSERT_TRUE(table.LocateById(id));
        EXPECT_EQ(table.stateIndex(), int(state)) << id;
    }
}

// With BureauCheckDisabled in the analysis settings the session step signs nothing and counts the
// otherwise valid record as failed; a null exporter is passed here.
TEST_F(SignTest, SessionStepSignsNothingWhenTheBureauCheckIsOff) {
    addInRecord(bureauDoc);
    analysis.BureauCheckDisabled = true;
    const auto c = logic.SignBureauDocuments(ContainerType::Records, nullptr, analysis, xml, table, progress);
    EXPECT_EQ(c.done, 0);
    EXPECT_EQ(c.failed, 1);
    EXPECT_EQ(table.stateIndex(), int(RecordState::In));
}

// A selection confirms once before the first signature, signs what it can and reports each refusal
// to the sink; unlike the session step, the already-signed record is only a Notice and neither
// refusal carries the failure suffix.
TEST_F(SignTest, MultipleSelectionReportsRefusalsAndSignsTheRest) {
    const qint64 good = addInRecord(bureauDoc, RecordState::In, "1001");
    const qint64 bad = addInRecord(tampered(bureauDoc), RecordState::In, "1002");
    const qint64 twice = addInRecord(counterSigned(bureauDoc), RecordState::In, "1003");
    const auto c = logic.SignSelection({good, bad, twice}, &exporter, analysis, xml, table, op, progress);
    EXPECT_EQ(c.done, 1);
    EXPECT_EQ(op.beforeFirst, 1);
    const QString prefix = QStringLiteral("[Иванов И. П.] ");
    ASSERT_EQ(sink.messages.size(), 3);
    EXPECT_EQ(sink.messages[0].second, MessageKind::Info);
    EXPECT_EQ(sink.messages[1],
              std::make_pair(
                  prefix + QStringLiteral("Не удалось проверить подпись БКИ для этого документа, в\\н: 1002"),
                  MessageKind::Error));
    EXPECT_EQ(sink.messages[2],
              std::make_pair(prefix + QStringLiteral("У документа уже есть подпись клиента, в\\н: 1003"),
                             MessageKind::Notice));
    // The already counter-signed record stays In when it is part of a multiple selection; no
    // question is asked for it.
    table.LocateById(twice);
    EXPECT_EQ(table.stateIndex(), int(RecordState::In));
}

// A single record that already has the client signature triggers one question: "no" leaves it In,
// and "yes" moves it to Signed without adding a second signature, so its bytes stay equal to the
// counter-signed input.
TEST_F(SignTest, SingleAlreadyCounterSignedMovesOnlyWhenTheOperatorAgrees) {
    const QByteArray doubly = counterSigned(bureauDoc);
    const qint64 id = addInRecord(doubly);
    op.answer = false;
    logic.SignSelection({id}, nullptr, analysis, xml, table, op, progress);
    ASSERT_EQ(op.questions.size(), 1);
    EXPECT_EQ(
        op.questions[0],
        QStringLiteral("У этого документа уже есть подпись клиента, Отправить его в [Подписанные нами]?"));
    EXPECT_EQ(table.stateIndex(), int(RecordState::In));

    op.answer = true;
    logic.SignSelection({id}, nullptr, analysis, xml, table, op, progress);
    EXPECT_EQ(table.stateIndex(), int(RecordState::Signed));
    EXPECT_EQ(table.textDocument(), doubly); // never signed twice
}

// A single record whose bureau signature fails gets a note and stays In; after
// setDisableServerSignCheck(true) on the logic object (not the analysis flag) the same record is
// signed.
TEST_F(SignTest, SingleWithBadBureauSignatureIsRefusedUnlessTheCheckIsDisabled) {
    const qint64 id = addInRecord(tampered(bureauDoc));
    logic.SignSelection({id}, nullptr, analysis, xml, table, op, progress);
    EXPECT_EQ(op.notes, QStringList{QStringLiteral("Для этого документа не удалось проверить подпись БКИ")});
    EXPECT_EQ(table.stateIndex(), int(RecordState::In));

    logic.setDisableServerSignCheck(true);
    logic.SignSelection({id}, nullptr, analysis, xml, table, op, progress);
    EXPECT_EQ(table.stateIndex(), int(RecordState::Signed));
}

// For each state other than In, a single selection is refused with one note built from a fixed
// introduction, the category caption for that state and a per-state reason, before the
// confirmation step and without changing the state.
TEST_F(SignTest, IneligibleFirstRecordIsExplained) {
    struct Case {
        RecordState state;
        const char* reason;
    } cases[] = {
        {RecordState::Sent, "Такие записи ещё не имеют подписи БКИ."},
        {RecordState::Signed, "Такие записи уже имеют нашу подпись."},
        {RecordState::Fault, "Такие записи нельзя подписывать."},
    };
    for (const Case& c : cases) {
        // A fresh operator per case keeps notes and counters from earlier cases out of the
        // comparison.
        ScriptedOperator o;
        const qint64 id = addInRecord(bureauDoc, c.state);
        logic.SignSelection({id}, nullptr, analysis, xml, table, o, progress);
        ASSERT_EQ(o.notes.size(), 1);
        EXPECT_EQ(o.notes[0],
                  QStringLiteral(
                      "Только записи из категории [Подписанные БКИ] можно подписать нашей подписью.\r\n\r\n"
                      "Выбранная запись из категории [") +
                      vocabulary::categoryCaption(ContainerType::Records, c.state) +
                      QStringLiteral("].\r\n") + QString::fromUtf8(c.reason));
        EXPECT_EQ(o.beforeFirst, 0);
        EXPECT_EQ(table.stateIndex(), int(c.state));
    }
}

// A report in the Mail container is acknowledged by signing: the client signature is added
// (statuses is (1, 1)) but the state stays Ready, and the message lacks the "moved to" part.
TEST_F(SignTest, AcknowledgementOfAReportKeepsItsState) {
    const QByteArray report =
        cp("<NPCreditHistoryRecord schema=\"IQRT_QV\" version=\"2.1\"><VisualPart/>"
           "<RecordInfo RecordState=\"ready\"><ServerNumber>77</ServerNumber></RecordInfo>"
           "</NPCreditHistoryRecord>");
    const qint64 id = addRow(report, RecordTemplate::NaturalCH, bureauDoc, ContainerType::Mail);
    const auto c = logic.SignSelection({id}, nullptr, analysis, xml, table, op, progress);
    EXPECT_EQ(c.done, 1);
    EXPECT_EQ(table.stateIndex(), int(RecordState::Ready));
    EXPECT_EQ(statuses(table.textDocument()), std::make_pair(1, 1));
    ASSERT_FALSE(sink.messages.isEmpty());
    EXPECT_TRUE(
        sink.messages.last().first.endsWith(QStringLiteral("] Документ подписан нашей цифровой подписью")));

    // Signed once: a second acknowledgement is refused with a note.
    ScriptedOperator again;
    // The second acknowledgement meets a document that already has the client signature, so it is
    // refused with a note and not signed again.
    logic.SignSelection({id}, nullptr, analysis, xml, table, again, progress);
    EXPECT_EQ(again.notes, QStringList{QStringLiteral("У этого документа уже есть подпись клиента.")});
}

} // namespace
