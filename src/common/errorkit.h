#pragma once
// The error toolkit every module shares: raising the operator's message, checking a module call, a
// module's quiet mode and the steps whose failure is deliberately ignored. One rule holds throughout:
// the operator's cancel (EUserCancel) is never swallowed, also not in quiet mode, so that it always
// reaches the long operation that has to end.
#include "common/errors.h"

#include <utility>

namespace qv {

[[noreturn]] inline void raise(const QString& message) {
    throw EQrtError(message);
}

// What `must` keeps of a failure's own text.
enum class Cause {
    Dropped, // only the failure text of the caller
    Told,    // the failure's own text, " - ", then the caller's
};

// Runs a module call that reports failure either by returning false or by raising; both raise
// `failure`. The operator's cancel passes through untouched.
template <typename F> void must(F&& call, const QString& failure, Cause cause = Cause::Dropped) {
    bool ok = false;
    try {
        ok = call();
    } catch (const EUserCancel&) {
        throw;
    } catch (const std::exception& e) {
        if (cause == Cause::Told) raise(errorText(e) + QStringLiteral(" - ") + failure);
        ok = false;
    }
    if (!ok) raise(failure);
}

// A step whose failure changes nothing the caller could act on (closing, releasing, a clean-up after
// an earlier failure, a message that may not leave a destructor or a timer's slot): it runs, and any
// failure is dropped. Never for a step the operator can cancel.
template <typename F> void bestEffort(F&& step) noexcept {
    try {
        step();
    } catch (...) { // the step's own failure is of no interest to anyone
    }
}

// The quiet mode of a module (its QuietErrors flag, the opposite of Common/DebugMode): when quiet, a
// failing operation gives its failure value; otherwise it raises. A module derives from this mix-in
// and runs each operation through quietly().
class QuietErrors {
public:
    bool quietErrors() const { return m_quietErrors; }
    void setQuietErrors(bool quiet) { m_quietErrors = quiet; }

protected:
    QuietErrors() = default;
    ~QuietErrors() = default;

    // `body`, under the module's quiet mode (see qv::quietly).
    template <typename R, typename F> R quietly(R failValue, F&& body) {
        return qv::quietly(m_quietErrors, std::move(failValue), std::forward<F>(body));
    }
    // `body` with the quiet mode set to `quiet`; the mode is restored afterwards, also on a failure.
    template <typename F> decltype(auto) withQuietErrors(bool quiet, F&& body) {
        struct Restore {
            QuietErrors& self;
            bool quiet;
            ~Restore() { self.m_quietErrors = quiet; }
        } restore{*this, std::exchange(m_quietErrors, quiet)};
        return body();
    }

private:
    bool m_quietErrors = true;
};

} // namespace qv
