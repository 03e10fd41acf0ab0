#include "workflow/consolesink.h"

#include <QRegularExpression>

namespace qv {

const char* ConsoleMessageSink::kindName(MessageKind kind) {
    switch (kind) {
    case MessageKind::Info:
        return "info";
    case MessageKind::Notice:
        return "notice";
    case MessageKind::Error:
        return "error";
    case MessageKind::Report:
        return "report";
    }
    return "?";
}

void ConsoleMessageSink::setSecrets(const QStringList& secrets) {
    m_secrets.clear();
    for (const QString& s : secrets)
        if (!s.isEmpty()) m_secrets << s;
}

void ConsoleMessageSink::AddMessage(const QString& text, MessageKind kind) {
    QString shown = text;
    for (const QString& secret : std::as_const(m_secrets))
        shown.replace(secret, QStringLiteral("***"));
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    const QByteArray head =
        now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8() + ' ' + kindName(kind);
    std::FILE* stream = kind == MessageKind::Error ? m_err : m_out;
    if (kind == MessageKind::Error) ++m_errors;
    // A multi-line note becomes one log line per line, each with its own head, so that no line of it
    // reaches the journal without its time and kind.
    static const QRegularExpression eol(QStringLiteral("\r\n|\r|\n"));
    for (const QString& line : shown.split(eol)) {
        const QByteArray bytes = head + (line.isEmpty() ? QByteArray() : ' ' + line.toUtf8()) + '\n';
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    }
    std::fflush(stream);
}

} // namespace qv
