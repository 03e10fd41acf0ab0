#pragma once
// The failures of every module: exceptions that carry the operator's (Russian) message.
#include <QByteArray>
#include <QString>
#include <exception>

namespace qv {

class EQrtError : public std::exception {
public:
    explicit EQrtError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

#define QV_DECLARE_ERROR(Name)                                                                               \
    class Name : public EQrtError {                                                                          \
    public:                                                                                                  \
        using EQrtError::EQrtError;                                                                          \
    };

// Raised by the communication facade from the service's result codes.
QV_DECLARE_ERROR(ERollbackRecord)
QV_DECLARE_ERROR(ENoTicket)
QV_DECLARE_ERROR(ETextDocExists)
QV_DECLARE_ERROR(EReplicationTimeout)
QV_DECLARE_ERROR(EAccessDenied)
QV_DECLARE_ERROR(EServerBusy)
QV_DECLARE_ERROR(EConnectionProblem)
// The operator cancelled a long operation.
QV_DECLARE_ERROR(EUserCancel)
// Skip one record of a session step.
QV_DECLARE_ERROR(ESkip)
// A record failed its checks during preparation.
QV_DECLARE_ERROR(ERecordPrepareVerify)
// The general refusal of the user interface.
QV_DECLARE_ERROR(ESomethingWrong)

#undef QV_DECLARE_ERROR

// The operator's text of any failure: the message of ours, or the library's own text.
inline QString errorText(const std::exception& e) {
    if (const auto* q = dynamic_cast<const EQrtError*>(&e)) return q->message();
    return QString::fromUtf8(e.what());
}

// Runs `body` under a module's QuietErrors flag: when quiet, any failure becomes `failValue`;
// otherwise it propagates unchanged. The operator's cancel is no failure of the module: it always
// reaches the long operation that has to end.
template <typename F, typename R> auto quietly(bool quiet, R failValue, F&& body) -> decltype(body()) {
    if (!quiet) return body();
    try {
        return body();
    } catch (const EUserCancel&) {
        throw;
    } catch (const std::exception&) {
        return failValue;
    }
}

} // namespace qv
