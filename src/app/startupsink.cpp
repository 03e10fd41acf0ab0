/*
 * Stores messages, and optionally echoes them to standard error, until a target is set; from then
 * on each message goes straight to the target without being stored or echoed.
 */
#include "app/startupsink.h"

#include <cstdio>

namespace qv {

void BufferedMessageSink::AddMessage(const QString& text, MessageKind kind) {
    if (m_target) {
        m_target->AddMessage(text, kind);
        return;
    }
    m_messages.append({text, kind});
    if (m_echo) {
        // A kind value outside 0..3 prints "?" rather than reading past the four names.
        static const char* const kinds[] = {"info", "notice", "error", "report"};
        const int k = static_cast<int>(kind);
        std::fprintf(stderr, "[%s] %s\n", k >= 0 && k < 4 ? kinds[k] : "?", text.toUtf8().constData());
        std::fflush(stderr);
    }
}

void BufferedMessageSink::forwardTo(IMessageSink* target) {
    m_target = target;
    // A null target only stops forwarding: kept messages stay until a real target arrives.
    if (!target) return;
    for (const auto& [text, kind] : std::as_const(m_messages))
        target->AddMessage(text, kind);
    m_messages.clear();
}

} // namespace qv
