// The workflow controller's host when no window runs: nobody answers, and a stop request stays a stop.
#include "workflow/headlesshost.h"

#include "app/appmodules.h"
#include "import/importmodule.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace Qt::StringLiterals;

namespace {

struct Recording : IMessageSink {
    QList<std::pair<QString, MessageKind>> lines;
    void AddMessage(const QString& text, MessageKind kind) override { lines.append({text, kind}); }
};

// The modules are made, never started: the host only reaches the import module.
class HeadlessHostTest : public ::testing::Test {
protected:
    Recording panel;
    AppModules modules{StartupOptions{}, panel};
    HeadlessHost host{modules, panel};
};

} // namespace

TEST_F(HeadlessHostTest, QuestionsAreWrittenDownAndAnsweredWithoutAnybody) {
    struct Case {
        BalloonKind kind;
        BalloonButtons buttons;
        BalloonResult answer;
        MessageKind line;
    };
    const Case cases[] = {
        {BalloonKind::Question, BalloonButtons::YesNo, BalloonResult::No, MessageKind::Notice},
        {BalloonKind::Warning, BalloonButtons::YesNo, BalloonResult::No, MessageKind::Notice},
        {BalloonKind::Information, BalloonButtons::OkCancel, BalloonResult::Cancel, MessageKind::Notice},
        {BalloonKind::Information, BalloonButtons::Ok, BalloonResult::Ok, MessageKind::Notice},
        {BalloonKind::Error, BalloonButtons::Ok, BalloonResult::Ok, MessageKind::Error},
    };
    for (const Case& c : cases) {
        panel.lines.clear();
        EXPECT_EQ(host.Ask(u"Подписать выбранный документ?"_s, c.kind, c.buttons), c.answer);
        ASSERT_EQ(panel.lines.size(), 1);
        EXPECT_EQ(panel.lines[0].first, u"Подписать выбранный документ?"_s);
        EXPECT_EQ(panel.lines[0].second, c.line);
    }
}

TEST_F(HeadlessHostTest, AStopRequestOutlivesTheCancelResetsOfLaterWork) {
    ISessionFrame& frame = host.SessionFrame();
    EXPECT_FALSE(host.Progress().Cancelled());
    EXPECT_FALSE(frame.Closing());
    frame.BeginSessionFrame(true, true);
    EXPECT_TRUE(host.SessionRunning());

    host.requestStop();
    // A batch or a session that begins after the signal clears its cancel first: the stop must survive.
    host.ResetCancel();
    frame.BeginSessionFrame(true, true);
    EXPECT_TRUE(host.Progress().Cancelled());
    EXPECT_TRUE(frame.Closing()) << "the session's waits end early";
    EXPECT_TRUE(modules.importer().stopRequested()) << "an import ends before its next record";
    frame.EndSessionFrame(u"Сеанс связи прерван"_s);
    EXPECT_FALSE(host.SessionRunning());
}
