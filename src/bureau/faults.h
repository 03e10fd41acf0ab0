#pragma once
// Injected faults: rules that make the next calls (of one operation or of any) answer a chosen server
// result code, drop the connection, wait, or answer an HTTP error. Rules come from the command line and
// from the admin endpoint; all methods are thread-safe.
#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>

namespace qv::bureau {

enum class FaultKind { Result, Drop, Delay, Http };

struct FaultRule {
    FaultKind kind = FaultKind::Result;
    int value = 0;      // result code, milliseconds or HTTP status; for Drop 1 when the operation runs first
    QString operation;  // empty: every operation
    int remaining = -1; // calls still to be hit; -1: until cleared
};

// What one call must suffer. At most one of result/drop/dropAfter/http is set; a delay may come with any of
// them.
struct FaultAction {
    int delayMs = 0;
    int serverResult = -1;  // -1: none
    bool drop = false;      // before the operation runs
    bool dropAfter = false; // the operation runs (and its change stays), the answer is lost
    int httpStatus = 0;     // 0: none
    bool any() const { return delayMs > 0 || serverResult >= 0 || drop || dropAfter || httpStatus > 0; }
};

// Parses "result=6", "drop", "drop=after", "delay=250", "http=503", each optionally followed by
// ",op=<Operation>" and
// ",count=<N>" (a comma or "&" separates the items). Throws std::invalid_argument with an English text.
FaultRule parseFaultRule(const QString& ruleText);
QString describeFaultRule(const FaultRule& rule);

class FaultInjector {
public:
    void add(const FaultRule& rule);
    void clear();
    QList<FaultRule> rules() const;

    // Takes what applies to one call of `operation` (empty when the request named none): every matching
    // delay rule adds its delay, the first matching other rule decides the outcome; each rule that
    // applied counts one call off.
    FaultAction take(const QString& operation);

private:
    mutable std::mutex m_mutex;
    QList<FaultRule> m_rules;
};

} // namespace qv::bureau
