// The credit report wizard from the window against bureau-service: the query typed, the consent signed or
// not needed, the report stored in the mail with its document; a report the bureau prepares later waits in
// the sent mail for the next session; a query saved for later; every report billed once.
#include "sessionwindow.h"

#include <QAction>
#include <QDate>
#include <QTest>

#include <gtest/gtest.h>

using namespace qv;

namespace {

class CreditReportTest : public test::SessionWindowTest {
protected:
    // The bureau runs on plain HTTP, so that its admin endpoint tells what it billed.
    int billed() {
        const auto state = QJsonDocument::fromJson(QByteArray::fromStdString(admin("/admin/state"))).object();
        return state.value(QStringLiteral("queries")).toInt(-1);
    }

    // Runs `command` and, once its wizard is open, `steps` on it; a wizard still open afterwards is closed.
    void withWizard(const char* command, const std::function<void(TCHQueryForm&)>& steps) {
        bool ran = false;
        QTimer::singleShot(0, [&] {
            auto* w = window->findChild<TCHQueryForm*>(QStringLiteral("CHQueryForm"));
            ASSERT_NE(w, nullptr) << log().toStdString();
            ran = true;
            steps(*w);
            if (w->isVisible()) w->reject();
        });
        act(command)->trigger();
        EXPECT_TRUE(ran) << "the wizard did not open: " << log().toStdString();
    }

    // The query of the sample person with its amount and, unless for the information part, the period of
    // the subject's consent.
    static void fillQuery(TCHQueryForm& w) {
        TXMLNode* q = w.queryFrame()->Query();
        ASSERT_NE(q, nullptr);
        q->SetPathText(u"VisualPart/NPRegInfo/DocNumber", QStringLiteral("123456"));
        q->SetPathText(u"VisualPart/RequestPurposePart/CreditAmount", QStringLiteral("100000.00"));
        if (q->Name() != QLatin1String("NPCHInfoRecordQuery")) {
            const QDate today = QDate::currentDate();
            q->SetPathText(u"VisualPart/PermissionDateFrom", today.addDays(-1).toString(Qt::ISODate));
            q->SetPathText(u"VisualPart/PermissionDateTo", today.addDays(20).toString(Qt::ISODate));
        }
    }
    static void click(TCHQueryForm& w, const char* button) {
        QTest::mouseClick(w.findChild<QPushButton*>(QLatin1String(button)), Qt::LeftButton);
    }
    // Types the query, goes to the consent and signs it when it must be signed.
    void toSignedConsent(TCHQueryForm& w) {
        fillQuery(w);
        click(w, "NextBtn");
        ASSERT_EQ(w.step(), 1) << log().toStdString() << balloons.join(u'|').toStdString();
        if (w.permissionFrame()->signatureNeeded()) click(w, "SignBtn");
        ASSERT_TRUE(w.permissionFrame()->countsAsSigned()) << balloons.join(u'|').toStdString();
    }

    // The mail rows of a state, as ids.
    QList<qint64> mailRows(RecordState state) {
        return modules->recordTable().idsInView({state}, ContainerType::Mail);
    }
};

const QString kReadyMail = vocabulary::categoryCaption(ContainerType::Mail, RecordState::Ready);

TEST_F(CreditReportTest, ASignedReportArrivesInTheReadyMailWithItsDocument) {
    startBureau({}, true);
    startWindow();
    ASSERT_NO_FATAL_FAILURE(holdSampleRecord());
    const int before = billed();
    bool signHidden = true;
    int stepWithoutSignature = -1;
    withWizard("CHQueryNPAction", [&](TCHQueryForm& w) {
        fillQuery(w);
        click(w, "NextBtn");
        ASSERT_EQ(w.step(), 1) << balloons.join(u'|').toStdString();
        signHidden = w.permissionFrame()->signButton()->isHidden();
        // Without the signature the query does not go.
        click(w, "NextBtn");
        stepWithoutSignature = w.step();
        click(w, "SignBtn");
        EXPECT_TRUE(w.permissionFrame()->ConsentText().contains("Signature Date: "));
        click(w, "NextBtn");
        EXPECT_FALSE(w.isVisible()) << log().toStdString();
    });
    EXPECT_FALSE(signHidden);
    EXPECT_EQ(stepWithoutSignature, 1);
    EXPECT_TRUE(balloons.contains(QStringLiteral("Перед отправкой запроса нужно подписать подтверждение")));
    EXPECT_EQ(billed(), before + 1);
    const QList<qint64> ready = mailRows(RecordState::Ready);
    ASSERT_EQ(ready.size(), 1) << log().toStdString();
    auto& t = modules->recordTable();
    ASSERT_TRUE(t.LocateById(ready.first()));
    EXPECT_EQ(t.schemaRoot(), QStringLiteral("NPCreditHistoryRecord"));
    EXPECT_TRUE(cp1251::decode(t.textDocument()).contains(QStringLiteral("Кредитный отчёт")));
    EXPECT_TRUE(log().contains(QStringLiteral("Запись загружена и помещена в категорию [") + kReadyMail))
        << log().toStdString();
    EXPECT_EQ(window->inputForm()->ActiveTab(), TInputFormFrame::Page::Document);
    EXPECT_TRUE(window->isEnabled());
}

TEST_F(CreditReportTest, TheInformationPartGoesWithoutASignature) {
    startBureau({}, true);
    startWindow();
    ASSERT_NO_FATAL_FAILURE(holdSampleRecord());
    bool signHidden = false;
    withWizard("CHQueryNPInfoAction", [&](TCHQueryForm& w) {
        fillQuery(w);
        click(w, "NextBtn");
        ASSERT_EQ(w.step(), 1) << balloons.join(u'|').toStdString();
        signHidden = w.permissionFrame()->signButton()->isHidden();
        click(w, "NextBtn");
        EXPECT_FALSE(w.isVisible()) << log().toStdString();
    });
    EXPECT_TRUE(signHidden);
    const QList<qint64> ready = mailRows(RecordState::Ready);
    ASSERT_EQ(ready.size(), 1) << log().toStdString();
    ASSERT_TRUE(modules->recordTable().LocateById(ready.first()));
    EXPECT_TRUE(cp1251::decode(modules->recordTable().textDocument())
                    .contains(QStringLiteral("Информационная часть кредитного отчёта")));
}

// The bureau numbered the query but prepares the report later: the query waits in the sent mail under its
// number and the next session fetches the report, without a second (billed) query.
TEST_F(CreditReportTest, AReportNotReadyYetWaitsInTheSentMailAndTheNextSessionFetchesIt) {
    startBureau({QStringLiteral("--report-not-ready"), QStringLiteral("1")}, true);
    startWindow();
    ASSERT_NO_FATAL_FAILURE(holdSampleRecord());
    const int before = billed();
    withWizard("CHQueryNPAction", [&](TCHQueryForm& w) {
        toSignedConsent(w);
        click(w, "NextBtn");
        EXPECT_FALSE(w.isVisible()) << log().toStdString();
    });
    const QList<qint64> sent = mailRows(RecordState::Sent);
    ASSERT_EQ(sent.size(), 1) << log().toStdString();
    auto& t = modules->recordTable();
    ASSERT_TRUE(t.LocateById(sent.first()));
    EXPECT_FALSE(t.serverNumber().isEmpty());
    EXPECT_TRUE(log().contains(QStringLiteral("Кредитный отчёт ещё не сформирован в БКИ")));
    EXPECT_EQ(billed(), before + 1);

    runSession();
    EXPECT_EQ(stateOf(sent.first()), int(RecordState::Ready)) << log().toStdString();
    ASSERT_TRUE(t.LocateById(sent.first()));
    EXPECT_TRUE(cp1251::decode(t.textDocument()).contains(QStringLiteral("Кредитный отчёт")));
    EXPECT_EQ(billed(), before + 1);
}

// The answer of a numbered query is lost on the way: "Далее" again asks under the same key and the bureau
// answers with the query it already has.
TEST_F(CreditReportTest, AnAnswerLostAfterNumberingIsAskedAgainWithoutASecondQuery) {
    startBureau({QStringLiteral("--fault"), QStringLiteral("drop=after,op=GetReport,count=1")}, true);
    startWindow();
    ASSERT_NO_FATAL_FAILURE(holdSampleRecord());
    window->workflow()->setSessionWaiter([](int) {});
    const int before = billed();
    int attempts = 0;
    withWizard("CHQueryNPAction", [&](TCHQueryForm& w) {
        toSignedConsent(w);
        while (w.isVisible() && attempts < 3) {
            ++attempts;
            click(w, "NextBtn");
        }
    });
    EXPECT_EQ(attempts, 2) << "the first answer was lost: " << log().toStdString();
    EXPECT_EQ(mailRows(RecordState::Ready).size(), 1) << log().toStdString();
    EXPECT_EQ(billed(), before + 1);
}

TEST_F(CreditReportTest, AQueryIsSavedAsADraftWithoutItsSignatureAndForSendingWithIt) {
    startBureau({}, true);
    startWindow();
    ASSERT_NO_FATAL_FAILURE(holdSampleRecord());
    const int before = billed();
    withWizard("CHQueryNPAction", [&](TCHQueryForm& w) {
        click(w, "SaveQueryBtn");
        fillQuery(w);
        click(w, "NextBtn");
        ASSERT_EQ(w.step(), 1);
        click(w, "SaveQueryBtn");
        click(w, "SignBtn");
        click(w, "SaveQueryBtn");
    });
    for (const char* asked :
         {"Сохранить запрос можно только на следующем шаге (подписывать разрешение необязательно)",
          "Сохранить запрос без подписанного разрешения?", "Сохранить ЕЩЁ ОДИН запрос по тем же полям?"})
        EXPECT_TRUE(balloons.contains(QString::fromUtf8(asked))) << asked;
    EXPECT_TRUE(balloons.contains(QStringLiteral("Запрос отчёта сохранён в категории [") +
                                  vocabulary::categoryCaption(ContainerType::Mail, RecordState::Draft) +
                                  QStringLiteral("]")));
    const QList<qint64> drafts = mailRows(RecordState::Draft);
    const QList<qint64> out = mailRows(RecordState::Out);
    ASSERT_EQ(drafts.size(), 1) << log().toStdString();
    ASSERT_EQ(out.size(), 1) << log().toStdString();
    auto& t = modules->recordTable();
    ASSERT_TRUE(t.LocateById(drafts.first()));
    EXPECT_FALSE(t.hasTextDocument());
    EXPECT_EQ(t.schemaRoot(), QStringLiteral("NPCHRecordQuery"));
    ASSERT_TRUE(t.LocateById(out.first()));
    EXPECT_TRUE(t.textDocument().contains("Signature Date: "));
    EXPECT_EQ(billed(), before) << "nothing was sent";

    // The query saved for sending goes with the next session and its report comes back.
    runSession();
    EXPECT_EQ(stateOf(out.first()), int(RecordState::Ready)) << log().toStdString();
    EXPECT_EQ(billed(), before + 1);
}

} // namespace
