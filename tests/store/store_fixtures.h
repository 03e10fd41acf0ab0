/*
 * Helpers shared by the store tests. They read schema and sample files from folders fixed at build
 * time, parse text into nodes, collect sink messages, and turn a thrown failure into its message
 * text so tests can compare it.
 */
#pragma once
#include "common/errors.h"
#include "common/messages.h"
#include "xml/xmlnode.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace qv::test {

struct CapturingSink : IMessageSink {
    QStringList texts;
    // Keeps only the text of each message, in arrival order; the message kind is dropped.
    void AddMessage(const QString& text, MessageKind) override { texts << text; }
};

inline QByteArray readFile(const QString& path) {
    QFile f(path);
    // A file that cannot be opened is recorded as a test failure, and the test carries on rather
    // than stopping.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

inline QByteArray schemaBytes(const char* file) {
    return readFile(QStringLiteral(QV_SCHEMA_DIR "/") + QString::fromLatin1(file));
}

inline QByteArray sampleBytes(const char* file) {
    return readFile(QStringLiteral(QV_STORE_TEST_DATA "/") + QString::fromLatin1(file));
}

inline std::unique_ptr<TXMLNode> parse(const QString& text) {
    return TXMLNode::FromText(text);
}

// The message of the failure `body` raises, or "<no failure>".
inline QString failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const EQrtError& e) {
        // EQrtError is caught first so that its own message text is returned. Any other
        // std::exception gives its what() text read as UTF-8.
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no failure>");
}

} // namespace qv::test

// googletest uses this overload to print QString values in failed expectations.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << s.toStdString();
}
