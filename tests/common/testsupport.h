/*
 * Test helpers: a sink that keeps every message in arrival order, whole-file read and write that
 * fail silently, and a guard for one environment variable.
 */
#pragma once
// Small helpers shared by the application tests.
#include "common/messages.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <utility>

namespace qv::test {

class CapturingSink final : public IMessageSink {
public:
    void AddMessage(const QString& text, MessageKind kind) override { messages.append({text, kind}); }
    QStringList texts() const {
        QStringList out;
        for (const auto& m : messages)
            out << m.first;
        return out;
    }
    QList<std::pair<QString, MessageKind>> messages;
};

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    // A file that cannot be opened reads as empty, the same as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // A failed open writes nothing and reports nothing.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // Whether the variable existed is recorded first, so the destructor unsets it rather than
    // restoring an empty value.
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)) {
        if (m_had) m_old = qgetenv(name);
        qputenv(name, value);
    }
    ~ScopedEnv() {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name string must outlive the guard.
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

} // namespace qv::test
