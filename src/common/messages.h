#pragma once
// The one reporting channel to the operator. The message panel implements it; tests capture it.
#include <QString>

namespace qv {

enum class MessageKind { Info = 0, Notice = 1, Error = 2, Report = 3 };

class IMessageSink {
public:
    virtual ~IMessageSink() = default;
    virtual void AddMessage(const QString& text, MessageKind kind) = 0;
};

// A sink that drops everything, for modules used before the panel exists.
class NullMessageSink final : public IMessageSink {
public:
    void AddMessage(const QString&, MessageKind) override {}
};

} // namespace qv
