/*
 * Checks that an error carries its text in both message() and what(), and that the free
 * quietly(quiet, fallback, fn) returns the fallback for a failure only when quiet, while a cancel
 * escapes in both modes.
 */
#include "common/errors.h"

#include <gtest/gtest.h>

using namespace qv;

TEST(Errors, CarryRussianMessageAndDeriveFromGeneral) {
    try {
        throw EServerBusy(QStringLiteral("Сервер занят"));
    } catch (const EQrtError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Сервер занят"));
        EXPECT_STREQ(e.what(), "Сервер занят");
    }
}

TEST(Errors, QuietlyTurnsFailureIntoResultOnlyWhenQuiet) {
    auto failing = []() -> int { throw EQrtError(QStringLiteral("сбой")); };
    EXPECT_EQ(quietly(true, -1, failing), -1);
    EXPECT_THROW(quietly(false, -1, failing), EQrtError);
    EXPECT_EQ(quietly(true, -1, [] { return 7; }), 7);
}

TEST(Errors, QuietlyLetsTheOperatorsCancelThrough) {
    // A cancelled call must end the long operation, not count as one more failed record.
    auto cancelled = []() -> bool { throw EUserCancel(QStringLiteral("Обмен с БКИ прерван пользователем")); };
    EXPECT_THROW(quietly(true, false, cancelled), EUserCancel);
    EXPECT_THROW(quietly(false, false, cancelled), EUserCancel);
}
