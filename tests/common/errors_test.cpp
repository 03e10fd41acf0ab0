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
