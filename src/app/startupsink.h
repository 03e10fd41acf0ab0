#pragma once
// Messages that arrive before the message panel exists: kept for it and echoed to standard error.
#include "common/messages.h"

#include <QList>
#include <QString>

#include <utility>

namespace qv {

class BufferedMessageSink final : public IMessageSink {
public:
    explicit BufferedMessageSink(bool echo = true) : m_echo(echo) {}
    void AddMessage(const QString& text, MessageKind kind) override;

    const QList<std::pair<QString, MessageKind>>& messages() const { return m_messages; }
    // Hands every kept message to the panel once it exists; later messages go straight to it.
    void forwardTo(IMessageSink* target);

private:
    bool m_echo;
    IMessageSink* m_target = nullptr;
    QList<std::pair<QString, MessageKind>> m_messages;
};

} // namespace qv
