#pragma once
// The message panel of a copy without a window: every line goes to a stream with its time and kind, so
// that journald or a log file keeps it; errors go to the error stream. Texts that must never be written
// (the proxy password) are masked wherever a message carries them.
#include "common/messages.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>

namespace qv {

class ConsoleMessageSink final : public IMessageSink {
public:
    ConsoleMessageSink(std::FILE* out = stdout, std::FILE* err = stderr) : m_out(out), m_err(err) {}
    void AddMessage(const QString& text, MessageKind kind) override;

    static const char* kindName(MessageKind kind);
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    // Empty texts are ignored.
    void setSecrets(const QStringList& secrets);
    // The error lines written since the last reset.
    int errors() const { return m_errors; }
    void resetErrors() { m_errors = 0; }

private:
    std::FILE* m_out;
    std::FILE* m_err;
    std::function<QDateTime()> m_clock;
    QStringList m_secrets;
    int m_errors = 0;
};

} // namespace qv
