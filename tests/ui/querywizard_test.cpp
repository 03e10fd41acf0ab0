// The query wizards over the bureau's query schema, shown without their modal loop and driven by object
// names: the step machinery, the start failures and the schema cache, and the credit report wizard's
// consent, signature, saving and request key.
#include "schema/schemarepository.h"
#include "ui/querywizard.h"
#include "ui/xmlinspector.h"
#include "uifixtures.h"
#include "xml/xmlnode.h"

#include <QCheckBox>
#include <QDate>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

using namespace qv;

namespace {

// Fixture that gives each test a temporary repository with the bureau schemas added, and the
// latest CH_QUERY version for every wizard start. It also gives the hooks that record every
// balloon text in notes and answer every yes/no question with answer.
class QueryWizardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT_NO_FATAL_FAILURE is needed because a fatal assertion inside the helper only
        // returns from the helper; without it SetUp would go on with a repository that failed to
        // open.
        ASSERT_NO_FATAL_FAILURE(test::openEmptyRepository(repo, dir));
        test::addBureauSchemas(repo);
        version = repo.LatestVersion(QStringLiteral("CH_QUERY"));
        // Every wizard start takes this version, so an empty one would make each test fail for an
        // unrelated reason.
        ASSERT_FALSE(version.isEmpty());
    }
    // The wizard's dialog runs without its modal loop; its notes are collected and questions answered.
    void prepare(TQueryForm& w) {
        // With errors not quiet, a refusal is shown through balloon, so it lands in notes and the
        // tests can check its text.
        w.setQuietErrors(false);
        // The dialog is only shown, never run modally, so control comes straight back and the test
        // can click its buttons and read isVisible.
        w.runModal = [](QDialog& d) { d.show(); };
        w.balloon = [this](const QString& text, BalloonKind, BalloonButtons buttons, QWidget*) {
            notes << text;
            // Yes/no questions get whatever answer holds at that moment, Yes by default; every
            // other balloon is acknowledged with Ok.
            return buttons == BalloonButtons::YesNo ? answer : BalloonResult::Ok;
        };
    }
    // The ASSERT only ends this helper; the caller goes on, so a missing button surfaces as a
    // failed message naming it and then as the caller's own failed expectations.
    static void click(QWidget& w, const char* button) {
        auto* b = w.findChild<QPushButton*>(QLatin1String(button));
        ASSERT_NE(b, nullptr) << button;
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // There is no null check here; the text tells whether Prev currently cancels the wizard or
    // steps back.
    static QString prevText(QWidget& w) {
        return w.findChild<QPushButton*>(QStringLiteral("PrevBtn"))->text();
    }

    // A credit report wizard with the query of a person and the consent period around today.
    std::unique_ptr<TCHQueryForm> creditWizard(const QString& templateName, bool fullAllowed = true) {
        auto w = std::make_unique<TCHQueryForm>(repo, nullptr);
        prepare(*w);
        // The consent text is built from the query's VisualPart node. An empty credit amount
        // raises, which is how the first step's Next gets refused until fill is called. Otherwise
        // the text ends with the document number, e.g. "...\r\n123456".
        w->composeConsent = [](TXMLNode& vp, const TXMLNode&, const TXMLNode*) {
            if (vp.GetPathText(u"RequestPurposePart/CreditAmount").isEmpty())
                qv::raise(QStringLiteral("Не указана предполагаемая сумма займа"));
            return QStringLiteral("Поля запроса:\r\n") + vp.GetPathText(u"NPRegInfo/DocNumber");
        };
        // Every call is counted, failed ones included: in the consent test one failing attempt
        // plus one F11 signature give signatures == 2.
        w->permissionFrame()->sign = [this](const QString& text) {
            ++signatures;
            if (signFails) qv::raise(QStringLiteral("Ключ подписи недоступен"));
            // The signed bytes are "signed:" plus the UTF-8 consent text, which is what
            // ConsentText is later compared with.
            return QByteArray("signed:") + text.toUtf8();
        };
        // fullAllowed decides whether FullReportCheck is shown (see the information-part test).
        w->StartCreditReportWizard(QStringLiteral("CH_QUERY"), version, fullAllowed, templateName);
        w->RunWizard();
        return w;
    }
    // Both values live under VisualPart, where composeConsent reads them; the credit amount
    // unlocks the consent, and the document number is what the request key test changes.
    static void fill(TCHQueryForm& w, const QString& docNumber = QStringLiteral("123456")) {
        TXMLNode* q = w.queryFrame()->Query();
        q->SetPathText(u"VisualPart/NPRegInfo/DocNumber", docNumber);
        q->SetPathText(u"VisualPart/RequestPurposePart/CreditAmount", QStringLiteral("1000.00"));
    }

    QTemporaryDir dir;
    TSchemaRepository repo;
    QString version;
    QStringList notes;
    // The answer that any yes/no balloon returns; tests set No to decline a question.
    BalloonResult answer = BalloonResult::Yes;
    int signatures = 0;
    // When set, the sign hook raises instead of signing.
    bool signFails = false;
};

TEST_F(QueryWizardTest, StepsGoForwardByNextAndCtrlEnterAndBackOrClosedByEscape) {
    TSlotQueryForm w(repo, false);
    prepare(w);
    int sent = 0;
    // The hook is called on each step forward, by button or by key, and its result decides whether
    // the step is taken.
    w.sendQuery = [&](TSlotQueryForm&) {
        ++sent;
        return true;
    };
    ASSERT_TRUE(w.StartSlotWizard(QStringLiteral("CH_QUERY"), version, QStringLiteral("NPRecordQuery")));
    ASSERT_TRUE(w.RunWizard());
    // On step 0 Prev reads as Cancel, on step 1 as Back; Escape follows the same meaning.
    EXPECT_EQ(prevText(w), QStringLiteral("Отмена (ESC)"));
    click(w, "NextBtn");
    EXPECT_EQ(w.step(), 1);
    EXPECT_EQ(prevText(w), QStringLiteral("Назад (ESC)"));
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_EQ(w.step(), 0);
    EXPECT_EQ(prevText(w), QStringLiteral("Отмена (ESC)"));
    EXPECT_TRUE(w.isVisible());
    // Ctrl+Enter inside the query is the wizard's, not the form's "add an element".
    QTest::keyClick(w.queryFrame()->inspector(), Qt::Key_Return, Qt::ControlModifier);
    // Lets any event queued by the key press run before the step is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(w.step(), 1);
    // Two forward moves, one by NextBtn and one by Ctrl+Enter, each called sendQuery once.
    EXPECT_EQ(sent, 2);
    QTest::keyClick(&w, Qt::Key_Escape);
    // First Escape goes back to step 0, the second closes the dialog.
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());
    // A refused query keeps the first step.
    w.sendQuery = [](TSlotQueryForm&) { return false; };
    // The closed wizard can be run again with the new hook.
    ASSERT_TRUE(w.RunWizard());
    click(w, "NextBtn");
    EXPECT_EQ(w.step(), 0);
}

TEST_F(QueryWizardTest, AMissingTemplateFailsAndTheSameSchemaIsReadOnce) {
    TSlotQueryForm w(repo, true);
    prepare(w);
    try {
        // A template name the schema lacks throws instead of returning false, with the message
        // checked below.
        w.StartSlotWizard(QStringLiteral("CH_QUERY"), version, QStringLiteral("NoSuchQuery"));
        ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
        EXPECT_EQ(errorText(e), QStringLiteral("Отсутствует шаблон для полей ввода (схема XML)"));
    }
    // The failed start leaves the form usable for a later start.
    ASSERT_TRUE(w.StartSlotWizard(QStringLiteral("CH_QUERY"), version, QStringLiteral("NPRecordQuery")));
    ASSERT_TRUE(w.StartSlotWizard(QStringLiteral("CH_QUERY"), version, QStringLiteral("JPRecordQuery")));
    // Two starts on the same schema and version read the schema only once; the query still
    // switches to the second template's root.
    EXPECT_EQ(w.queryFrame()->schemaReads(), 1);
    EXPECT_EQ(w.queryFrame()->Query()->Name(), QStringLiteral("JPRecordQuery"));
}

TEST_F(QueryWizardTest, TheConsentMustBeSignedAndAFailedSignatureIsShown) {
    auto w = creditWizard(QStringLiteral("NPCHRecordQuery"));
    // What the consent lacks keeps the first step and is told.
    click(*w, "NextBtn");
    EXPECT_EQ(w->step(), 0);
    EXPECT_TRUE(notes.contains(QStringLiteral("Не указана предполагаемая сумма займа")));
    fill(*w);
    click(*w, "NextBtn");
    ASSERT_EQ(w->step(), 1);
    // Entering the consent step stamps ActualClientDate with today's ISO date, e.g. 2024-05-31
    // style yyyy-MM-dd.
    EXPECT_EQ(w->queryFrame()->Query()->GetPathText(u"VisualPart/ActualClientDate"),
              QDate::currentDate().toString(Qt::ISODate));
    int sent = 0;
    w->sendQuery = [&](TCHQueryForm&) {
        ++sent;
        return true;
    };
    signFails = true;
    click(*w, "SignBtn");
    // A failed signature is shown as a fixed heading, a blank line and the raised text.
    EXPECT_TRUE(
        notes.contains(QStringLiteral("Не удалось подписать подтверждение\r\n\r\nКлюч подписи недоступен")))
        << notes.join(u'|').toStdString();
    EXPECT_FALSE(w->permissionFrame()->countsAsSigned());
    // Next without a signature is refused with a note, and sendQuery is not called.
    click(*w, "NextBtn");
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(notes.contains(QStringLiteral("Перед отправкой запроса нужно подписать подтверждение")));

    signFails = false;
    // F11 in the consent document signs just as SignBtn does.
    QTest::keyClick(w->permissionFrame()->document(), Qt::Key_F11);
    EXPECT_TRUE(w->permissionFrame()->countsAsSigned());
    EXPECT_EQ(w->permissionFrame()->ConsentText(), QByteArray("signed:Поля запроса:\r\n123456"));
    // Signing again only reports that the document is already signed: signatures stays 2 (one
    // failure, one success).
    click(*w, "SignBtn");
    EXPECT_TRUE(notes.contains(QStringLiteral("Документ уже подписан")));
    EXPECT_EQ(signatures, 2);
    // A signed consent lets Next send the query once and close the wizard.
    click(*w, "NextBtn");
    EXPECT_EQ(sent, 1);
    EXPECT_FALSE(w->isVisible());
}

TEST_F(QueryWizardTest, TheInformationPartNeedsNoSignatureAndHidesTheFullHistoryWithoutTheRight) {
    // Without the full-history right the check box is hidden.
    auto w = creditWizard(QStringLiteral("NPCHInfoRecordQuery"), false);
    EXPECT_TRUE(w->findChild<QCheckBox*>(QStringLiteral("FullReportCheck"))->isHidden());
    fill(*w);
    click(*w, "NextBtn");
    ASSERT_EQ(w->step(), 1);
    // The information template has no sign button and counts as signed from the start, so it is
    // sent with no sign call at all.
    EXPECT_TRUE(w->permissionFrame()->signButton()->isHidden());
    EXPECT_TRUE(w->permissionFrame()->countsAsSigned());
    bool sent = false;
    w->sendQuery = [&](TCHQueryForm&) { return sent = true; };
    click(*w, "NextBtn");
    EXPECT_TRUE(sent);
    EXPECT_EQ(signatures, 0);
}

// The full history is billed apart: a flag taken back after a visit of the consent step must not stay set.
TEST_F(QueryWizardTest, TheFullHistoryFlagFollowsTheCheckBoxEachTime) {
    auto w = creditWizard(QStringLiteral("NPCHRecordQuery"));
    auto* full = w->findChild<QCheckBox*>(QStringLiteral("FullReportCheck"));
    ASSERT_FALSE(full->isHidden());
    fill(*w);
    const auto flag = [&] { return w->queryFrame()->Query()->GetPathText(u"VisualPart/FullQueryReport"); };
    full->setChecked(true);
    click(*w, "NextBtn");
    // The flag is written from the check box on each Next, not only when it is first checked.
    EXPECT_EQ(flag(), QStringLiteral("true"));
    click(*w, "PrevBtn");
    full->setChecked(false);
    click(*w, "NextBtn");
    EXPECT_EQ(flag(), QStringLiteral("false"));
}

TEST_F(QueryWizardTest, SavingAsksForASecondCopyAndForAMissingSignature) {
    auto w = creditWizard(QStringLiteral("NPCHRecordQuery"));
    QList<RecordState> saved;
    w->saveQuery = [&](TCHQueryForm&, RecordState state) {
        saved << state;
        return true;
    };
    // On the first step the save is ignored and saveQuery is never called.
    click(*w, "SaveQueryBtn");
    EXPECT_TRUE(saved.isEmpty()) << "nothing is saved on the first step";
    fill(*w);
    click(*w, "NextBtn");
    answer = BalloonResult::No;
    // Saving an unsigned consent asks first; No saves nothing.
    click(*w, "SaveQueryBtn");
    EXPECT_TRUE(saved.isEmpty()) << "the unsigned copy was declined";
    answer = BalloonResult::Yes;
    // Yes saves the unsigned query as a Draft.
    click(*w, "SaveQueryBtn");
    click(*w, "SignBtn");
    notes.clear();
    // After signing, the save is stored as Out; since a copy with the same fields was already
    // saved, the only question is whether to save one more.
    click(*w, "SaveQueryBtn");
    EXPECT_EQ(saved, (QList<RecordState>{RecordState::Draft, RecordState::Out}));
    EXPECT_EQ(notes, QStringList{QStringLiteral("Сохранить ЕЩЁ ОДИН запрос по тем же полям?")});
}

// The bureau knows a query by its key: kept while the query and consent stay, new once either changes.
TEST_F(QueryWizardTest, TheRequestKeyFollowsTheQueryAndItsConsent) {
    auto w = creditWizard(QStringLiteral("NPCHRecordQuery"));
    fill(*w);
    click(*w, "NextBtn");
    click(*w, "SignBtn");
    const QString first = w->requestKey();
    EXPECT_FALSE(first.isEmpty());
    // Reading the key twice gives the same value, so it is not regenerated per call.
    EXPECT_EQ(w->requestKey(), first);
    click(*w, "PrevBtn");
    fill(*w, QStringLiteral("654321"));
    click(*w, "NextBtn");
    click(*w, "SignBtn");
    // A changed document number, with its consent signed again, yields a new key.
    EXPECT_NE(w->requestKey(), first);
}

} // namespace
