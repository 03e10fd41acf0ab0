// The sorted key-to-object list.
#include "xml/fastlist.h"
#include "xml_test_print.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace Qt::StringLiterals;

namespace {

// Reads the keys in index order through Get, so one comparison checks both contents and order; the
// loop stays inside 0..Count-1, where Get does not throw.
QStringList keys(const TFastList<void>& list) {
    QStringList out;
    for (int i = 0; i < list.Count(); ++i)
        out << list.Get(i);
    return out;
}

// Returns the message of the EQrtError that f throws, or "<no failure>" when nothing is thrown, so
// a missing throw shows up as a failed string comparison; any other exception type escapes and
// fails the test.
QString failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const EQrtError& e) {
        return e.message();
    }
    return u"<no failure>"_s;
}

// Each instance raises the shared counter when made and lowers it when destroyed, so the counter
// tells how many objects a list has not yet freed; the counter must outlive every instance.
struct Tracked {
    explicit Tracked(int& alive) : alive(alive) { ++alive; }
    ~Tracked() { --alive; }
    int& alive;
};

} // namespace

// The arguments are sorted, duplicate policy and ownership of objects. Order follows Windows-1251
// byte values and is case-sensitive: "B" comes before "a", and "№" sorts before "А" although its
// Unicode code point is far higher.
TEST(FastList, SortedListKeepsWindows1251ByteOrder) {
    TFastList<void> list(true, DuplicatesMode::Ignore, false);
    for (const char16_t* k : {u"b", u"a", u"B", u"А", u"ё", u"я", u"№", u"Ё", u"Я"})
        list.Add(QString::fromUtf16(k));
    // Bytes: B 42, a 61, b 62, Ё A8, ё B8, № B9, А C0, Я DF, я FF.
    EXPECT_EQ(keys(list),
              (QStringList{u"B"_s, u"a"_s, u"b"_s, u"Ё"_s, u"ё"_s, u"№"_s, u"А"_s, u"Я"_s, u"я"_s}));
}

// Add returns the key's index. With Ignore a repeated key is not added and the index of the
// existing entry comes back: "x" starts at 0, "a" pushes it to 1, so the second "x" returns 1.
TEST(FastList, DuplicatesPolicies) {
    TFastList<void> ignore(true, DuplicatesMode::Ignore, false);
    EXPECT_EQ(ignore.Add(u"x"_s), 0);
    EXPECT_EQ(ignore.Add(u"a"_s), 0);
    EXPECT_EQ(ignore.Add(u"x"_s), 1);
    EXPECT_EQ(ignore.Count(), 2);

    TFastList<void> error(true, DuplicatesMode::Error, false);
    error.Add(u"x"_s);
    // Under Error the duplicate throws and the list keeps its single entry.
    EXPECT_EQ(failure([&] { error.Add(u"x"_s); }), u"String list does not allow duplicates"_s);
    EXPECT_EQ(error.Count(), 1);

    TFastList<void> accept(true, DuplicatesMode::Accept, false);
    for (int i = 0; i < 3; ++i)
        accept.Add(u"x"_s);
    accept.Add(u"a"_s);
    EXPECT_EQ(keys(accept), (QStringList{u"a"_s, u"x"_s, u"x"_s, u"x"_s}));
    int index = -1;
    // Find reports the first of equal keys, and when the key is absent it sets index to the
    // insertion point: "b" falls between "a" at 0 and the first "x", giving 1; "z" goes after all
    // four entries, giving 4.
    EXPECT_TRUE(accept.Find(u"x", index));
    EXPECT_EQ(index, 1); // the first of equal keys
    EXPECT_FALSE(accept.Find(u"b", index));
    EXPECT_EQ(index, 1); // where it would go
    EXPECT_FALSE(accept.Find(u"z", index));
    EXPECT_EQ(index, 4);

    // An unsorted list accepts anything and appends.
    TFastList<void> plain;
    // The default list is unsorted, so Add keeps every duplicate whatever the policy.
    plain.Add(u"x"_s);
    plain.Add(u"x"_s);
    plain.Add(u"a"_s);
    EXPECT_EQ(keys(plain), (QStringList{u"x"_s, u"x"_s, u"a"_s}));
}

TEST(FastList, NumericKeys) {
    TFastList<void> list(true, DuplicatesMode::Ignore, false);
    // With numeric keys, keys are compared by integer value. " 9" reads as 9, so under Ignore it
    // is a duplicate and the stored key stays "9". A key that is not an integer throws and is not
    // added.
    list.SetNumericKeys(true);
    for (const char16_t* k : {u"10", u"9", u"100", u" 9"})
        list.Add(QString::fromUtf16(k));
    EXPECT_EQ(keys(list), (QStringList{u"9"_s, u"10"_s, u"100"_s}));
    EXPECT_EQ(failure([&] { list.Add(u"x1"_s); }), u"'x1' is not a valid integer value"_s);
    EXPECT_EQ(list.Count(), 3);
    // Back to text order.
    list.SetNumericKeys(false);
    // Turning numeric keys off re-sorts by text, where "10" < "100" < "9".
    EXPECT_EQ(keys(list), (QStringList{u"10"_s, u"100"_s, u"9"_s}));
}

TEST(FastList, IndexOf) {
    TFastList<void> plain;
    for (const char16_t* k : {u"Иван", u"ёж", u"Abc"})
        plain.Add(QString::fromUtf16(k));
    // On an unsorted list IndexOf ignores case, Cyrillic letters and ё included, while on a sorted
    // list it matches exactly.
    EXPECT_EQ(plain.IndexOf(u"иВАН"), 0);
    EXPECT_EQ(plain.IndexOf(u"ЁЖ"), 1);
    EXPECT_EQ(plain.IndexOf(u"aBC"), 2);
    EXPECT_EQ(plain.IndexOf(u"zz"), -1);

    TFastList<void> sorted(true, DuplicatesMode::Ignore, false);
    sorted.Add(u"Abc"_s);
    EXPECT_EQ(sorted.IndexOf(u"Abc"), 0);
    EXPECT_EQ(sorted.IndexOf(u"abc"), -1);
}

TEST(FastList, IndexAndSortedErrors) {
    TFastList<void> list(true, DuplicatesMode::Ignore, false);
    list.Add(u"b"_s);
    list.Add(u"d"_s);
    // Out-of-range messages carry the offending index; Exchange(0, 2) reports 2, the one outside
    // 0..1.
    EXPECT_EQ(failure([&] { list.Insert(0, u"a"_s); }), u"Operation not allowed on sorted list"_s);
    EXPECT_EQ(failure([&] { list.Get(2); }), u"List index out of bounds (2)"_s);
    EXPECT_EQ(failure([&] { list.GetObject(-1); }), u"List index out of bounds (-1)"_s);
    EXPECT_EQ(failure([&] { list.Delete(5); }), u"List index out of bounds (5)"_s);
    EXPECT_EQ(failure([&] { list.Exchange(0, 2); }), u"List index out of bounds (2)"_s);
    EXPECT_EQ(failure([&] { list.Put(2, u"x"_s); }), u"List index out of bounds (2)"_s);

    // Put re-sorts a sorted list.
    list.Put(0, u"z"_s);
    // Put replaced "b" at index 0 with "z", which then moved after "d".
    EXPECT_EQ(keys(list), (QStringList{u"d"_s, u"z"_s}));

    TFastList<void> plain;
    // Insert on an unsorted list accepts any index up to Count, so 2 appends to a two-entry list,
    // while 4 on three entries fails.
    plain.Insert(0, u"b"_s);
    plain.Insert(0, u"a"_s);
    plain.Insert(2, u"c"_s);
    EXPECT_EQ(failure([&] { plain.Insert(4, u"x"_s); }), u"List index out of bounds (4)"_s);
    plain.Exchange(0, 2);
    EXPECT_EQ(keys(plain), (QStringList{u"c"_s, u"b"_s, u"a"_s}));
    plain.Delete(1);
    EXPECT_EQ(keys(plain), (QStringList{u"c"_s, u"a"_s}));
    // Sorting on request and by switching to sorted.
    plain.Add(u"b"_s);
    // Switching to sorted sorts the entries already present: c, a, b becomes a, b, c.
    plain.SetSorted(true);
    EXPECT_EQ(keys(plain), (QStringList{u"a"_s, u"b"_s, u"c"_s}));
}

TEST(FastList, OwnedObjectsAreFreed) {
    int alive = 0;
    {
        // An owning list deletes its objects when they are replaced, when they are deleted or when
        // the list is destroyed; Extract hands the object back without deleting it.
        TFastList<Tracked> list(true, DuplicatesMode::Ignore, true);
        list.AddObject(u"a"_s, new Tracked(alive));
        list.AddObject(u"b"_s, new Tracked(alive));
        list.AddObject(u"c"_s, new Tracked(alive));
        EXPECT_EQ(alive, 3);
        // An existing key takes the new object; the old one goes.
        Tracked* replacement = new Tracked(alive);
        // Four objects were made and the replaced one was deleted, leaving 3.
        EXPECT_EQ(list.AddObject(u"b"_s, replacement), 1);
        EXPECT_EQ(list.GetObject(1), replacement);
        EXPECT_EQ(alive, 3);
        // The stored pointer must not be deleted here, or the entry would point at freed memory.
        list.AddObject(u"b"_s, replacement); // the same object again changes nothing
        EXPECT_EQ(alive, 3);
        list.Delete(0);
        EXPECT_EQ(alive, 2);
        Tracked* extracted = list.Extract(0);
        EXPECT_EQ(alive, 2);
        delete extracted;
        EXPECT_EQ(alive, 1);
    }
    // Leaving the scope destroyed the list and with it the last owned object.
    EXPECT_EQ(alive, 0);

    Tracked kept(alive);
    // Without ownership Clear only forgets the pointer; kept lives on the stack and must not be
    // deleted.
    TFastList<Tracked> notOwning(true, DuplicatesMode::Ignore, false);
    notOwning.AddObject(u"k"_s, &kept);
    notOwning.Clear();
    EXPECT_EQ(alive, 1);
}

TEST(FastList, CapacityGrowsInTheLibrarySteps) {
    // Each new capacity is recorded while 100 keys are added. The steps grow by 4 up to 12, then
    // by 16 up to 76, then by a quarter of the current size rounded down: 76 + 19 = 95, and 95 +
    // 23 = 118.
    TFastList<void> list;
    std::vector<int> capacities;
    for (int i = 0; i < 100; ++i) {
        list.Add(QString::number(i));
        if (capacities.empty() || capacities.back() != list.Capacity()) capacities.push_back(list.Capacity());
    }
    EXPECT_EQ(capacities, (std::vector<int>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
}
