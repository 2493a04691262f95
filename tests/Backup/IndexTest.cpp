#include "Backup/Index.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Backup;

namespace {

// Names that matter to the buffer and the index: the empty name, bytes 0 and 0xFF, lengths on
// either side of one, two and three length bytes, names that share their first bytes.
std::vector<std::string> awkwardNames() {
    return {"",
            std::string(1, '\0'),
            std::string("a\0b", 3),
            "\xFF\xFE",
            "e1",
            "e10",
            "E1",
            std::string(127, 'x'),
            std::string(128, 'x'),
            std::string(16383, 'y'),
            std::string(16384, 'y'),
            std::string(1 << 21, 'z')};
}

// Enough names to cross many batches and to make the index grow.
std::vector<std::string> manyNames(std::size_t count, const std::string& prefix) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i * 7919 % 100003));
    return names;
}

}  // namespace

TEST(RecordArena, RecordsReadBackAsWritten) {
    RecordArena arena;
    const std::vector<std::string> names = awkwardNames();
    std::vector<std::size_t> offsets;
    for (const std::string& n : names) {
        offsets.push_back(arena.size());
        arena.appendString(n);
        arena.appendByte(0xA5);
        arena.appendLength(n.size() * 3);
    }
    arena.shrinkToFit();
    EXPECT_EQ(arena.capacityBytes(), arena.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(offset, offsets[i]);
        EXPECT_EQ(arena.stringAt(offset), names[i]) << i;
        EXPECT_EQ(arena.byteAt(offset), 0xA5);
        EXPECT_EQ(arena.lengthAt(offset), names[i].size() * 3);
    }
    EXPECT_EQ(offset, arena.size());

    // Moved whole: the records go along, the arena moved from is empty.
    const std::size_t size = arena.size();
    RecordArena moved = std::move(arena);
    EXPECT_EQ(moved.size(), size);
    EXPECT_EQ(arena.size(), 0u);
    EXPECT_EQ(arena.capacityBytes(), 0u);
    offset = offsets[4];
    EXPECT_EQ(moved.stringAt(offset), names[4]);
    moved.clear();
    EXPECT_EQ(moved.size(), 0u);
}

TEST(KeyIndex, ALaterRecordWithTheSameKeyTakesThePlaceOfTheEarlier) {
    RecordArena arena;
    const auto add = [&](const std::string& key) {
        const std::size_t offset = arena.size();
        arena.appendString(key);
        return offset;
    };
    KeyIndex index;  // no reserve: the index grows as keys come
    const std::vector<std::string> names = manyNames(5000, "k");
    std::vector<std::size_t> first;
    for (const std::string& n : names) first.push_back(add(n));
    for (const std::size_t offset : first) EXPECT_EQ(index.insert(arena, offset), KeyIndex::npos);
    EXPECT_EQ(index.size(), names.size());

    const std::size_t again = add(names[42]);
    EXPECT_EQ(index.insert(arena, again), first[42]);
    EXPECT_EQ(index.size(), names.size());
    EXPECT_EQ(index.find(arena, names[42]), again);
    EXPECT_EQ(index.find(arena, names[43]), first[43]);
    EXPECT_EQ(index.find(arena, "absent"), KeyIndex::npos);
    EXPECT_EQ(KeyIndex().find(arena, names[0]), KeyIndex::npos);

    // Batches give what single calls give, present and absent keys mixed.
    std::vector<std::string_view> keys;
    for (std::size_t i = 0; i < 100; ++i) keys.push_back(i % 3 == 0 ? std::string_view("absent") : std::string_view(names[i]));
    std::vector<std::size_t> found(keys.size());
    index.findEach(arena, keys, found.data());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(found[i], index.find(arena, keys[i])) << i;
}

TEST(NameSet, AnswersLikeASetOfStrings) {
    std::vector<std::string> names = awkwardNames();
    for (const std::string& n : manyNames(3000, "etag-")) names.push_back(n);
    names.push_back("e1");  // added twice: held once
    names.push_back("");
    const std::set<std::string> reference(names.begin(), names.end());

    NameSet set;
    for (const std::string& n : names) set.add(n);
    set.seal();
    EXPECT_EQ(set.size(), reference.size());
    for (const std::string& n : reference) EXPECT_TRUE(set.contains(n)) << n.size();
    for (const std::string& n : {std::string("e2"), std::string("E10"), std::string(129, 'x'), std::string("etag-")})
        EXPECT_FALSE(set.contains(n));

    std::vector<std::string_view> asked;
    std::vector<std::string> absent = manyNames(200, "absent-");
    for (std::size_t i = 0; i < 200; ++i) asked.push_back(i % 2 == 0 ? std::string_view(names[i]) : std::string_view(absent[i]));
    std::unique_ptr<bool[]> found(new bool[asked.size()]);
    set.containsEach(asked, found.get());
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(found[i], i % 2 == 0) << i;
}

TEST(NameSet, UnmarkedNamesAreEveryNameThatNoMarkReached) {
    std::vector<std::string> names = awkwardNames();
    for (const std::string& n : manyNames(1000, "r")) names.push_back(n);
    names.push_back("e1");
    NameSet set;
    for (const std::string& n : names) set.add(n);
    set.seal();

    std::set<std::string> expected(names.begin(), names.end());
    EXPECT_TRUE(set.mark("e1"));
    EXPECT_FALSE(set.mark("not there"));
    expected.erase("e1");
    std::vector<std::string_view> batch;
    for (std::size_t i = 0; i < names.size(); i += 3) {
        batch.push_back(names[i]);
        expected.erase(names[i]);
    }
    batch.push_back("not there either");
    set.markEach(batch);
    set.markEach(batch);  // marking again changes nothing

    std::vector<std::string> unmarked;
    set.forEachUnmarked([&](std::string_view n) { unmarked.emplace_back(n); });
    EXPECT_EQ(unmarked.size(), expected.size()) << "each name once";
    EXPECT_EQ(std::set<std::string>(unmarked.begin(), unmarked.end()), expected);
}

TEST(NameSet, AnEmptySet) {
    NameSet set;
    set.seal();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.contains(""));
    EXPECT_FALSE(set.mark("a"));
    int calls = 0;
    set.forEachUnmarked([&](std::string_view) { ++calls; });
    EXPECT_EQ(calls, 0);
}
