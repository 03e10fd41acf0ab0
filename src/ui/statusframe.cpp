/*
 * Builds the message panel as a tab widget with the log on page 0 and the hints on page 1, and
 * decides which page is shown. AddMessage appends a timestamped, coloured line to the log and
 * brings the log forward. In automatic mode it can switch itself to important-only output after
 * too many info messages. The hint methods fill page 1 and switch to it only when no message
 * arrived in the last three seconds. A session lock, set from outside, stops both the operator and
 * these methods from changing pages. One event filter watches the tab bar, the picture label and
 * both text edits.
 */
#include "ui/statusframe.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QTime>
#include <QVBoxLayout>

namespace qv {

// Info gets black, as does any value the switch does not return for.
QColor TStatusFrame::kindColour(MessageKind kind) {
    switch (kind) {
    case MessageKind::Notice:
        return QColor(32, 144, 0);
    case MessageKind::Error:
        return QColor(224, 16, 16);
    case MessageKind::Report:
        return QColor(16, 32, 192);
    case MessageKind::Info:
        break;
    }
    return QColor(0, 0, 0);
}

TStatusFrame::TStatusFrame(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("StatusFrame"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("StatusPages"));
    m_tabs->setTabPosition(QTabWidget::South);
    m_tabs->setDocumentMode(true);
    layout->addWidget(m_tabs);

    m_log = new QTextEdit;
    m_log->setObjectName(QStringLiteral("MessageLog"));
    m_log->setReadOnly(true);
    m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_log->setStyleSheet(QStringLiteral("QTextEdit { background: rgb(232, 240, 232); }"));
    m_tabs->addTab(m_log, QStringLiteral("Сообщения"));

    auto* hintsPage = new QWidget;
    auto* h = new QHBoxLayout(hintsPage);
    h->setContentsMargins(0, 0, 0, 0);
    m_picture_label = new QLabel;
    m_picture_label->setObjectName(QStringLiteral("HintPicture"));
    m_picture_label->setFixedWidth(40);
    m_picture_label->setAlignment(Qt::AlignCenter);
    m_picture_label->installEventFilter(this);
    h->addWidget(m_picture_label);
    m_hints = new QTextEdit;
    m_hints->setObjectName(QStringLiteral("HintText"));
    m_hints->setReadOnly(true);
    m_hints->setStyleSheet(QStringLiteral("QTextEdit { background: rgb(255, 255, 225); }"));
    h->addWidget(m_hints);
    m_tabs->addTab(hintsPage, QStringLiteral("Подсказки"));

    // hasSelection depends on which page is shown, so the signal fires both when either edit's
    // copy availability changes and when the page changes.
    for (QTextEdit* e : {m_log, m_hints}) {
        connect(e, &QTextEdit::copyAvailable, this,
                [this](bool) { Q_EMIT selectionChanged(hasSelection()); });
        e->installEventFilter(this);
    }
    // Page changes by the operator are refused while a session holds the panel.
    m_tabs->tabBar()->installEventFilter(this);
    connect(m_tabs, &QTabWidget::currentChanged, this,
            [this](int) { Q_EMIT selectionChanged(hasSelection()); });
    Initialize();
}

bool TStatusFrame::eventFilter(QObject* watched, QEvent* event) {
    // Under the session lock, presses, wheel turns and keys on the tab bar are swallowed; page
    // switches made in code check the lock separately.
    if (watched == m_tabs->tabBar() && m_sessionLock &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::Wheel ||
         event->type() == QEvent::KeyPress))
        return true;
    if (watched == m_picture_label) {
        // A press needs at least two characters of hint. It replaces any open balloon with a
        // tooltip-style top-level label placed just above the hints, and the release schedules
        // that label's deletion.
        if (event->type() == QEvent::MouseButtonPress && m_hints->toPlainText().size() > 1) {
            delete m_balloon;
            auto* b = new QLabel(m_hints->toPlainText(), nullptr, Qt::ToolTip);
            b->setStyleSheet(QStringLiteral(
                "QLabel { background: rgb(255, 255, 225); border: 1px solid gray; padding: 6px; }"));
            b->adjustSize();
            b->move(m_hints->mapToGlobal(QPoint(20, -b->height())));
            b->show();
            m_balloon = b;
        } else if (event->type() == QEvent::MouseButtonRelease && m_balloon) {
            m_balloon->deleteLater();
            m_balloon = nullptr;
        }
    }
    // Focus in either edit is reported so the owner can track where copy and select-all apply.
    if ((watched == m_log || watched == m_hints)) {
        if (event->type() == QEvent::FocusIn) Q_EMIT focusEntered();
        if (event->type() == QEvent::FocusOut) Q_EMIT focusLeft();
    }
    return QWidget::eventFilter(watched, event);
}

void TStatusFrame::AddMessage(const QString& text, MessageKind kind) {
    // In important-only mode, info messages are dropped before anything is counted.
    if (m_importantOnly && kind == MessageKind::Info) return;
    // m_count counts every added message of every kind. After 101 messages an info message in
    // automatic mode turns on important-only mode and is replaced by a notice, which the recursive
    // call adds because it is not info.
    if (m_automatic && kind == MessageKind::Info && m_count > kAutoLimit) {
        m_importantOnly = true;
        AddMessage(
            QStringLiteral("Количество информационных сообщений превысило 100 - включен режим вывода только "
                           "системных сообщений"),
            MessageKind::Notice);
        return;
    }
    appendLine(text, kind);
    // Brings the log forward unless the panel is hidden or zero-high, the log is already shown, or
    // a session holds the panel.
    if (panelVisible() && !messagesPageActive() && !m_sessionLock) m_tabs->setCurrentIndex(0);
    ScrollToEnd();
    m_lastMessage = QDateTime::currentDateTime();
    ++m_count;
}

void TStatusFrame::appendLine(const QString& text, MessageKind kind) {
    // The first eight characters of the long local time, such as "14:03:27", are coloured apart
    // from the message text.
    const QString time = QLocale::system().toString(QTime::currentTime(), QLocale::LongFormat).left(8);
    const QString line = time + QLatin1Char(' ') + text;
    QTextCursor c(m_log->document());
    c.movePosition(QTextCursor::End);
    // A new block starts only in a non-empty log, so the first line has no blank line above it.
    if (!m_log->document()->isEmpty()) c.insertBlock();
    const int start = c.position();
    QTextCharFormat base;
    base.setForeground(kindColour(kind));
    c.insertText(line, base);
    auto paint = [&](int from, int length, const QColor& colour) {
        QTextCursor r(m_log->document());
        r.setPosition(start + from);
        r.setPosition(start + from + length, QTextCursor::KeepAnchor);
        QTextCharFormat f;
        f.setForeground(colour);
        r.mergeCharFormat(f);
    };
    paint(0, qMin(8, int(line.size())), QColor(229, 0, 101));
    // The first " [" after the time and the next "] " are coloured. For "12:00:00 [comm] sent",
    // open is 8 and close is 14: '[' at 9 and ']' at 14 turn green, and "comm" at 10 to 13 turns
    // blue.
    const int open = line.indexOf(QStringLiteral(" ["), 8);
    if (open >= 0) {
        const int close = line.indexOf(QStringLiteral("] "), open + 2);
        if (close >= 0) {
            paint(open + 1, 1, QColor(0, 128, 0));
            paint(open + 2, close - open - 2, QColor(0, 0, 208));
            paint(close, 1, QColor(0, 128, 0));
        }
    }
}

void TStatusFrame::SetMode(bool importantOnly, bool automatic) {
    m_importantOnly = importantOnly;
    m_automatic = automatic;
    ShowMessagesPage();
    // The count restarts after the page switch, so the automatic limit counts from this call.
    m_count = 0;
}

// Resets the page, log, count, balloon and picture; the mode flags and hint text are left as they
// are.
void TStatusFrame::Initialize() {
    m_tabs->setCurrentIndex(0);
    m_log->clear();
    m_count = 0;
    delete m_balloon;
    m_balloon = nullptr;
    m_picture = Picture::None;
}

void TStatusFrame::showPicture(Picture p) {
    // Picture starts as None, so the first call always sets a pixmap; repeated calls with the same
    // picture do nothing.
    if (m_picture == p) return;
    m_picture = p;
    const auto icon =
        style()->standardIcon(p == Picture::Tree ? QStyle::SP_DirIcon : QStyle::SP_MessageBoxInformation);
    m_picture_label->setPixmap(icon.pixmap(32, 32));
}

void TStatusFrame::showHint(const QString& text, bool search) {
    // Search text is left-aligned at 10 points, a hint is centred at 8 points.
    m_hints->setAlignment(search ? Qt::AlignLeft : Qt::AlignHCenter);
    QFont f = m_hints->font();
    f.setPointSize(search ? 10 : 8);
    m_hints->setFont(f);
    // Empty text keeps the previous hint. Line ends are normalised before comparing, so the same
    // text again does not reset the alignment or scroll position.
    if (!text.isEmpty() &&
        m_hints->toPlainText() != QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"))) {
        m_hints->setPlainText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        QTextCursor all(m_hints->document());
        all.select(QTextCursor::Document);
        QTextBlockFormat bf;
        bf.setAlignment(search ? Qt::AlignLeft : Qt::AlignHCenter);
        // setAlignment alone affects only the current paragraph, so the alignment is merged into
        // every block.
        all.mergeBlockFormat(bf);
        m_hints->verticalScrollBar()->setValue(0);
    }
    // A fresh message stays in view for three seconds.
    if (panelVisible() && messagesPageActive() && !m_sessionLock &&
        (!m_lastMessage.isValid() || m_lastMessage.msecsTo(QDateTime::currentDateTime()) > 3000))
        m_tabs->setCurrentIndex(1);
}

void TStatusFrame::ShowHintText(const QString& text) {
    showHint(text, false);
    showPicture(Picture::General);
}

void TStatusFrame::ShowSearchText(const QString& text) {
    showHint(text, true);
}

// Shows the tree picture and empties the hints without switching pages; treePictureShown reports
// this state.
void TStatusFrame::ClearHints() {
    showPicture(Picture::Tree);
    m_hints->clear();
}

void TStatusFrame::ShowMessagesPage() {
    if (panelVisible() && !m_sessionLock) m_tabs->setCurrentIndex(0);
}

bool TStatusFrame::messagesPageActive() const {
    return m_tabs->currentIndex() == 0;
}

void TStatusFrame::ScrollToEnd() {
    m_log->moveCursor(QTextCursor::End);
    m_log->ensureCursorVisible();
}

// hasSelection, Copy and SelectAll act on whichever page is shown.
bool TStatusFrame::hasSelection() const {
    return (messagesPageActive() ? m_log : m_hints)->textCursor().hasSelection();
}

void TStatusFrame::Copy() {
    (messagesPageActive() ? m_log : m_hints)->copy();
}

void TStatusFrame::SelectAll() {
    (messagesPageActive() ? m_log : m_hints)->selectAll();
}

void TStatusFrame::ClearLog() {
    try {
        // The log is cleared and then gets a line recording it; in important-only mode that info
        // line is dropped and the log stays empty. m_count is not reset.
        m_log->clear();
        AddMessage(QStringLiteral("Список сообщений очищен"), MessageKind::Info);
    } catch (const std::exception& e) {
        AddMessage(QString::fromUtf8(e.what()) + QStringLiteral(" - Не удалось очистить список сообщений"),
                   MessageKind::Error);
    }
}

} // namespace qv
