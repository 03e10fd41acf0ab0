/*
 * Tests for the status panel's message log: how messages are counted and dropped, the automatic
 * switch to important-only output, the colours inside each log line, and when a hint replaces the
 * messages page. The two helpers read the panel's QTextEdit one block (one log line) at a time.
 */
#include "ui/statusframe.h"

#include <QTabWidget>
#include <QTextBlock>
#include <QTextEdit>

#include <gtest/gtest.h>

using namespace qv;

namespace {

// Walks the fragments of the block until one covers the offset and returns its foreground colour;
// an offset past the block's end yields an invalid QColor, so a failed comparison reports instead
// of crashing.
QColor colourAt(QTextEdit* log, int blockNumber, int offset) {
    const QTextBlock b = log->document()->findBlockByNumber(blockNumber);
    for (auto it = b.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        const int at = f.position() - b.position();
        if (offset >= at && offset < at + f.length()) return f.charFormat().foreground().color();
    }
    return {};
}

QString line(QTextEdit* log, int blockNumber) {
    return log->document()->findBlockByNumber(blockNumber).text();
}

} // namespace

TEST(StatusFrame, AutomaticModeSwitchesToImportantAfterAHundredLines) {
    TStatusFrame panel;
    // With these flags the panel starts out showing every kind of message, which the check just
    // below confirms.
    panel.SetMode(false, true);
    for (int i = 0; i < 101; ++i)
        panel.AddMessage(QStringLiteral("строка %1").arg(i), i % 2 ? MessageKind::Error : MessageKind::Info);
    EXPECT_EQ(panel.messageCount(), 101);
    EXPECT_FALSE(panel.importantOnly());
    // The switch comes on this message, after 101 have been counted, and only one is added to the
    // count, so the triggering Info line itself is not counted and the appended notice becomes the
    // last block.
    panel.AddMessage(QStringLiteral("лишняя"), MessageKind::Info);
    EXPECT_TRUE(panel.importantOnly());
    const int last = panel.log()->document()->blockCount() - 1;
    EXPECT_TRUE(
        line(panel.log(), last).endsWith(QStringLiteral("включен режим вывода только системных сообщений")));
    EXPECT_EQ(colourAt(panel.log(), last, 10), QColor(32, 144, 0));
    EXPECT_EQ(panel.messageCount(), 102); // the notice counts
    // In important-only mode the Info line is dropped while the Report line is kept, so exactly
    // one block is added.
    panel.AddMessage(QStringLiteral("ещё"), MessageKind::Info);
    panel.AddMessage(QStringLiteral("отчёт"), MessageKind::Report);
    EXPECT_EQ(panel.log()->document()->blockCount() - 1, last + 1);
    EXPECT_TRUE(line(panel.log(), last + 1).endsWith(QStringLiteral("отчёт")));
}

TEST(StatusFrame, ImportantOnlyDropsInfoWithoutCounting) {
    TStatusFrame panel;
    // Starting in important-only mode, an Info message is neither shown nor counted.
    panel.SetMode(true, false);
    panel.AddMessage(QStringLiteral("info"), MessageKind::Info);
    EXPECT_EQ(panel.messageCount(), 0);
    EXPECT_TRUE(panel.log()->toPlainText().isEmpty());
    panel.AddMessage(QStringLiteral("ошибка"), MessageKind::Error);
    EXPECT_EQ(panel.messageCount(), 1);
}

TEST(StatusFrame, LineColoursTimeBracketsAndName) {
    TStatusFrame panel;
    struct Case {
        MessageKind kind;
        QColor colour;
    } cases[] = {{MessageKind::Info, QColor(0, 0, 0)},
                 {MessageKind::Notice, QColor(32, 144, 0)},
                 {MessageKind::Error, QColor(224, 16, 16)},
                 {MessageKind::Report, QColor(16, 32, 192)}};
    int n = 0;
    for (const Case& c : cases) {
        panel.AddMessage(QStringLiteral("[Иванов] Запись сохранена в черновиках"), c.kind);
        const QString l = line(panel.log(), n);
        const int open = l.indexOf(QLatin1Char('['));
        // The bracket must lie past offsets 0 and 7, which are checked against the line's prefix
        // colour.
        ASSERT_GT(open, 8);
        EXPECT_EQ(colourAt(panel.log(), n, 0), QColor(229, 0, 101));
        EXPECT_EQ(colourAt(panel.log(), n, 7), QColor(229, 0, 101));
        EXPECT_EQ(colourAt(panel.log(), n, open), QColor(0, 128, 0));
        EXPECT_EQ(colourAt(panel.log(), n, open + 1), QColor(0, 0, 208));
        // "Иванов" has six letters, so open + 7 is the closing bracket.
        EXPECT_EQ(colourAt(panel.log(), n, open + 7), QColor(0, 128, 0));
        EXPECT_EQ(colourAt(panel.log(), n, l.size() - 1), c.colour);
        ++n;
    }
    // ClearLog leaves its own notice as block 0, so the next message lands in block 1.
    panel.ClearLog();
    EXPECT_TRUE(line(panel.log(), 0).endsWith(QStringLiteral("Список сообщений очищен")));
    panel.AddMessage(QStringLiteral("сбой"), MessageKind::Error);
    EXPECT_EQ(colourAt(panel.log(), 1, 9), QColor(224, 16, 16));
    EXPECT_EQ(colourAt(panel.log(), 1, 0), QColor(229, 0, 101));
}

TEST(StatusFrame, HintKeepsAFreshMessageInView) {
    TStatusFrame panel;
    panel.resize(400, 120);
    panel.show();
    panel.AddMessage(QStringLiteral("сбой"), MessageKind::Error);
    panel.ShowHintText(QStringLiteral("подсказка"));
    EXPECT_TRUE(panel.messagesPageActive());
    // Back-dating the last message by four seconds lets the next hint take over the page; just
    // after a message, the hint leaves the messages page active.
    panel.setLastMessageTime(QDateTime::currentDateTime().addSecs(-4));
    panel.ShowHintText(QStringLiteral("другая подсказка"));
    EXPECT_FALSE(panel.messagesPageActive());
    EXPECT_EQ(panel.hints()->toPlainText(), QStringLiteral("другая подсказка"));
    // A new message brings the log back, unless a session holds the page.
    panel.setSessionLock(true);
    panel.AddMessage(QStringLiteral("x"), MessageKind::Error);
    EXPECT_FALSE(panel.messagesPageActive());
    panel.setSessionLock(false);
    panel.AddMessage(QStringLiteral("y"), MessageKind::Error);
    EXPECT_TRUE(panel.messagesPageActive());
}
