// The one set of error rules every module follows: `must` turns a false result or a failure into the
// caller's message, a module's quiet mode turns failures into results, and the operator's cancel gets
// through both unchanged.
#include "common/errorkit.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace qv;

namespace {

// The five ways a step can end: true, false, a module error, a library exception, or the
// operator's cancel.
enum class Outcome { Success, False, Failure, LibraryFailure, Cancel };

// Raises the ending chosen by the outcome; the trailing return is reached only for a value outside
// the enum.
bool act(Outcome o) {
    switch (o) {
    case Outcome::Success:
        return true;
    case Outcome::False:
        return false;
    case Outcome::Failure:
        throw EQrtError(QStringLiteral("сбой"));
    case Outcome::LibraryFailure:
        throw std::runtime_error("io");
    case Outcome::Cancel:
        throw EUserCancel(QStringLiteral("прервано"));
    }
    return false;
}

// What leaves `body`: "ok", "cancel: <text>" or "failure: <text>".
QString outcomeOf(const std::function<void()>& body) {
    // The cancel handler comes first, so a cancel is named as one whatever class it derives from.
    try {
        body();
    } catch (const EUserCancel& e) {
        return QStringLiteral("cancel: ") + e.message();
    } catch (const std::exception& e) {
        return QStringLiteral("failure: ") + errorText(e);
    }
    return QStringLiteral("ok");
}

struct MustCase {
    Outcome call;
    Cause cause;
    const char* expected;
};

TEST(ErrorKit, MustRaisesTheCallersMessageAndLetsTheCancelThrough) {
    // A false result, or a failure with a dropped cause, yields only the caller's message; a told
    // cause puts the failure's own text before it with " - "; a cancel passes unchanged with
    // either cause.
    const MustCase cases[] = {
        {Outcome::Success, Cause::Dropped, "ok"},
        {Outcome::False, Cause::Dropped, "failure: не удалось"},
        {Outcome::False, Cause::Told, "failure: не удалось"},
        {Outcome::Failure, Cause::Dropped, "failure: не удалось"},
        {Outcome::Failure, Cause::Told, "failure: сбой - не удалось"},
        {Outcome::LibraryFailure, Cause::Told, "failure: io - не удалось"},
        {Outcome::Cancel, Cause::Dropped, "cancel: прервано"},
        {Outcome::Cancel, Cause::Told, "cancel: прервано"},
    };
    for (const MustCase& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(
            outcomeOf([&] { must([&] { return act(c.call); }, QStringLiteral("не удалось"), c.cause); }),
            QString::fromUtf8(c.expected));
    }
}

// A minimal QuietErrors user whose run maps true to 1, false to 0 and a failure in quiet mode to
// -1.
class Module : public QuietErrors {
public:
    int run(Outcome o) {
        return quietly(-1, [&] { return act(o) ? 1 : 0; });
    }
    // An inner step that must raise whatever the module's mode is.
    int runLoud(Outcome o) {
        // Forces loud mode just for the inner run; the later test checks that the previous mode
        // comes back even after run throws.
        return withQuietErrors(false, [&] { return run(o); });
    }
};

struct QuietCase {
    bool quiet;
    Outcome call;
    const char* expected;
};

TEST(ErrorKit, QuietModeGivesTheFailureValueButNeverSwallowsTheCancel) {
    // Quiet mode changes only failures: false still gives 0, and a cancel escapes in both modes.
    const QuietCase cases[] = {
        {true, Outcome::Success, "1"},
        {false, Outcome::Success, "1"},
        {true, Outcome::False, "0"},
        {true, Outcome::Failure, "-1"},
        {true, Outcome::LibraryFailure, "-1"},
        {false, Outcome::Failure, "failure: сбой"},
        {false, Outcome::LibraryFailure, "failure: io"},
        {true, Outcome::Cancel, "cancel: прервано"},
        {false, Outcome::Cancel, "cancel: прервано"},
    };
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(c.expected);
        Module m;
        m.setQuietErrors(c.quiet);
        EXPECT_EQ(m.quietErrors(), c.quiet);
        QString result;
        const QString left = outcomeOf([&] { result = QString::number(m.run(c.call)); });
        // When run returned, its number is compared; otherwise the text of what escaped.
        EXPECT_EQ(left == QStringLiteral("ok") ? result : left, QString::fromUtf8(c.expected));
    }
}

TEST(ErrorKit, AModuleIsQuietUntilToldOtherwiseAndAStepsModeIsRestored) {
    Module m;
    // A new module starts quiet.
    EXPECT_TRUE(m.quietErrors());
    EXPECT_EQ(outcomeOf([&] { m.runLoud(Outcome::Failure); }), QStringLiteral("failure: сбой"));
    EXPECT_TRUE(m.quietErrors()) << "restored after the failure";
    m.setQuietErrors(false);
    EXPECT_EQ(m.runLoud(Outcome::Success), 1);
    EXPECT_FALSE(m.quietErrors());
}

TEST(ErrorKit, BestEffortRunsTheStepAndDropsAnyFailure) {
    int ran = 0;
    for (const Outcome o : {Outcome::Success, Outcome::Failure, Outcome::LibraryFailure}) {
        EXPECT_EQ(outcomeOf([&] {
                      bestEffort([&] {
                          ++ran;
                          act(o);
                      });
                  }),
                  QStringLiteral("ok"));
    }
    bestEffort([&] {
        ++ran;
        throw 42; // not even an exception class
    });
    // Three outcomes plus the thrown int make four runs, none of which let anything escape.
    EXPECT_EQ(ran, 4);
}

} // namespace
