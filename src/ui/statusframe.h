#pragma once
// The message panel at the bottom of the main window: the operator's log (one coloured line per
// message) and the hints page (the focused tree node's description, the tree's search text).
#include "common/messages.h"

#include <QDateTime>
#include <QWidget>

class QTabWidget;
class QTextEdit;
class QLabel;

namespace qv {

// The message panel: the operator's log and the hints page.
class TStatusFrame : public QWidget, public IMessageSink {
    Q_OBJECT
public:
    static constexpr int kAutoLimit = 100;
    static QColor kindColour(MessageKind kind);

    explicit TStatusFrame(QWidget* parent = nullptr);

    void AddMessage(const QString& text, MessageKind kind) override;
    // Sets both flags, shows the messages page and restarts the count.
    void SetMode(bool importantOnly, bool automatic);
    void Initialize();
    void ShowHintText(const QString& text);
    void ShowSearchText(const QString& text);
    void ClearHints();
    void ShowMessagesPage();
    void ScrollToEnd();
    void Copy();
    void SelectAll();
    // ClearLogAction.
    void ClearLog();

    bool importantOnly() const { return m_importantOnly; }
    bool automatic() const { return m_automatic; }
    int messageCount() const { return m_count; }
    bool sessionLock() const { return m_sessionLock; }
    void setSessionLock(bool on) { m_sessionLock = on; }
    bool messagesPageActive() const;
    bool hasSelection() const;
    bool treePictureShown() const { return m_picture == Picture::Tree; }
    QTextEdit* log() const { return m_log; }
    QTextEdit* hints() const { return m_hints; }
    // Tests move the clock of the last message.
    void setLastMessageTime(const QDateTime& t) { m_lastMessage = t; }

Q_SIGNALS:
    void selectionChanged(bool hasSelection);
    void focusEntered();
    void focusLeft();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Picture { None, General, Tree };
    void appendLine(const QString& text, MessageKind kind);
    void showHint(const QString& text, bool search);
    void showPicture(Picture p);
    bool panelVisible() const { return isVisible() && height() > 0; }

    QTabWidget* m_tabs;
    QTextEdit* m_log;
    QTextEdit* m_hints;
    QLabel* m_picture_label;
    bool m_importantOnly = false;
    bool m_automatic = false;
    bool m_sessionLock = false;
    int m_count = 0;
    QDateTime m_lastMessage;
    Picture m_picture = Picture::None;
    QWidget* m_balloon = nullptr;
};

} // namespace qv
