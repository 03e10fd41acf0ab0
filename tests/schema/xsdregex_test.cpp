/*
 * Drives the XSD pattern matcher through a table of pattern and value pairs, then checks three
 * more things. A pattern that cannot be compiled raises an error naming it on every call,
 * including calls after the first failure. The same pattern text yields one shared compiled
 * expression. Several threads asking for one pattern get the same object and consistent answers.
 * XsdPatternMatches, TranslateXsdPattern and CompiledXsdPattern are judged only by their results,
 * and the translated expression is printed on a failed row so a mismatch can be placed in
 * translation or in matching.
 */
#include "schema/xsdregex.h"

#include "common/errors.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qv {
namespace {

// One row of the table: the XSD pattern and the candidate value, both UTF-8 so Cyrillic rows work,
// and whether the whole value must match.
struct MatchCase {
    const char* pattern;
    const char* value;
    bool matches;
};

class XsdPatternMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(XsdPatternMatch, WholeValue) {
    const MatchCase& c = GetParam();
    // The message streamed on failure shows the pattern, the value and the translated expression
    // side by side.
    EXPECT_EQ(XsdPatternMatches(QString::fromUtf8(c.pattern), QString::fromUtf8(c.value)), c.matches)
        << c.pattern << " vs " << c.value << " -> "
        << TranslateXsdPattern(QString::fromUtf8(c.pattern)).toStdString();
}

// Each row becomes its own test instance; for example "[0-9]{3}" against "1234" must fail because
// the match has to cover the whole value, not just its first three characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, XsdPatternMatch,
    ::testing::Values(
        // Anchored: a match inside the value is not enough, and a trailing line feed is not forgiven.
        MatchCase{"[0-9]{3}", "123", true}, MatchCase{"[0-9]{3}", "12a4", false},
        MatchCase{"[0-9]{3}", "1234", false}, MatchCase{"abc", "abc\n", false}, MatchCase{"a|b", "ab", false},
        MatchCase{"a|b", "b", true},
        // Name-character escapes.
        MatchCase{"\\i\\c*", "_a1-b.c", true}, MatchCase{"\\i\\c*", "1a", false}, MatchCase{"\\I", "1", true},
        MatchCase{"\\I", "a", false}, MatchCase{"\\C+", "%$", true}, MatchCase{"\\C", "-", false},
        MatchCase{"\\i", "Ж", true},
        // Escapes inside classes, positive and negated, alone and mixed.
        MatchCase{"[\\i]+", "ab", true}, MatchCase{"[\\d\\I]+", "5%", true},
        MatchCase{"[\\d\\I]", "a", false}, MatchCase{"[^\\c]", "%", true}, MatchCase{"[^\\c]", "a", false},
        MatchCase{"[^\\d\\I]", "a", true}, MatchCase{"[^\\d\\I]", "5", false},
        // Class subtraction, nested.
        MatchCase{"[a-z-[aeiou]]+", "bcd", true}, MatchCase{"[a-z-[aeiou]]+", "bad", false},
        MatchCase{"[\\i-[:]]\\c*", "a:b", true}, MatchCase{"[\\i-[:]]\\c*", ":a", false},
        MatchCase{"[a-z-[b-y-[m]]]+", "amz", true}, MatchCase{"[a-z-[b-y-[m]]]+", "ab", false},
        // "." excludes CR and LF; \w and \d follow Unicode.
        MatchCase{".", "a", true}, MatchCase{".", "\r", false}, MatchCase{"\\w+", "Иван", true},
        MatchCase{"[А-Я]{2}", "ЖЗ", true}, MatchCase{"[А-Я]{2}", "жз", false},
        // Patterns of the bureau's templates.
        MatchCase{"-?\\d{1,3}( \\d{3})*(,\\d{2})?", "1 234 567,50", true},
        MatchCase{"-?\\d{1,3}( \\d{3})*(,\\d{2})?", "1234567,50", false},
        MatchCase{"\\{?[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}?",
                  "{0123ABCD-0000-1111-2222-333344445555}", true},
        MatchCase{"\\+?[0-9 ()\\-]{5,20}", "+7 (495) 123-45-67", true}, MatchCase{"\\p{Lu}+", "ABC", true},
        MatchCase{"\\p{Lu}+", "AbC", false}));

TEST(XsdPattern, UncompilablePatternNamesItselfAndNeverMatches) {
    // The four patterns cannot be compiled: an open class, an open group, a quantifier whose
    // minimum exceeds its maximum, and text after a subtracted class.
    for (const char* p : {"[0-9", "(ab", "a{2,1}", "[a-z-[b]x]"}) {
        const QString pattern = QString::fromUtf8(p);
        for (int attempt = 0; attempt < 2; ++attempt) { // the cached failure must fail again
            try {
                XsdPatternMatches(pattern, QStringLiteral("a"));
                ADD_FAILURE() << "no failure for " << p;
            } catch (const EQrtError& e) {
                // Only the presence of the pattern text in the message is checked, not the rest of
                // its wording.
                EXPECT_TRUE(e.message().contains(pattern)) << e.message().toStdString();
            }
        }
    }
}

TEST(XsdPattern, CompiledOnceAndReused) {
    // Both calls return references, so equal addresses show that the second call handed back the
    // object from the first instead of compiling again.
    const QRegularExpression& a = CompiledXsdPattern(QStringLiteral("[0-9]{5}"));
    const QRegularExpression& b = CompiledXsdPattern(QStringLiteral("[0-9]{5}"));
    EXPECT_EQ(&a, &b);
    EXPECT_TRUE(a.isValid());
}

TEST(XsdPattern, SharedBetweenThreads) {
    const QString pattern = QStringLiteral("\\d{3}-[A-Я]+");
    // One slot per thread; each thread writes only its own index, and the joins below come before
    // the slots are read.
    std::vector<const QRegularExpression*> seen(4, nullptr);
    std::vector<int> matched(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            seen[t] = &CompiledXsdPattern(pattern);
            // Each pass checks one value that fits and one that does not ("12-ЖУК" has two digits,
            // not three), so every thread must count exactly 2000 matches out of 4000 checks.
            for (int i = 0; i < 2000; ++i) {
                matched[t] += XsdPatternMatches(pattern, QStringLiteral("123-ЖУК")) ? 1 : 0;
                matched[t] += XsdPatternMatches(pattern, QStringLiteral("12-ЖУК")) ? 1 : 0;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (size_t t = 0; t < seen.size(); ++t) {
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(matched[t], 2000);
    }
}

} // namespace
} // namespace qv
