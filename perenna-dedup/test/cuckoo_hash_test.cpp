/*
 * Exercises a cuckoo hash table that stores slot numbers and reads the keys behind them from a
 * HashData object, here one of two in-memory key sources. The early tests use hand-made keys whose
 * positions can be worked out; the later ones compare a full index with a std::unordered_map.
 * Those run through an index owner that, when an insert fails, builds a new table from its set of
 * live slots. Fixed seeds make the random runs repeatable.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/hash.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace dedup = orvik::exception::DedupEngine;
using FuncPair = std::pair<uint8_t, uint8_t>;

namespace {

// Keys in a flat array, one per slot.
class KeyStore : public HashData {
public:
    KeyStore(uint8_t keySize, uint32_t maxNum)
        : _keySize(keySize), _maxNum(maxNum), _keys(maxNum * size_t{keySize}, '\0')
    {}

    const char* getHashKey(uint32_t slotID) const override { return _keys.data() + slotID * size_t{_keySize}; }
    uint8_t hashKeySize() const override { return _keySize; }
    uint32_t getMaxHashNum() const override { return _maxNum; }

    // The key must be exactly _keySize bytes long: with another length replace() would shift the
    // keys of all later slots.
    void setKey(uint32_t slotID, const std::string& key) { _keys.replace(slotID * size_t{_keySize}, _keySize, key); }
    std::string key(uint32_t slotID) const { return {getHashKey(slotID), _keySize}; }

private:
    const uint8_t _keySize;
    const uint32_t _maxNum;
    std::string _keys;
};

// Any number of slots, all holding the same key.
class SameKeyStore : public HashData {
public:
    // One key serves all slots, so a huge maximum costs no memory: a KeyStore with 0x20000000
    // slots of 32 bytes would need 16 GiB.
    SameKeyStore(uint8_t keySize, uint32_t maxNum) : _key(keySize, 'k'), _maxNum(maxNum) {}

    const char* getHashKey(uint32_t) const override { return _key.data(); }
    uint8_t hashKeySize() const override { return static_cast<uint8_t>(_key.size()); }
    uint32_t getMaxHashNum() const override { return _maxNum; }

private:
    const std::string _key;
    const uint32_t _maxNum;
};

std::string randomKey(std::mt19937_64& rng, uint8_t keySize)
{
    std::string key(keySize, '\0');
    for (char& c : key) {
        c = static_cast<char>(rng());
    }
    return key;
}

// A key whose bytes are all `fill` except the listed ones.
std::string keyWith(uint8_t keySize, std::initializer_list<std::pair<size_t, uint8_t>> bytes, char fill = 0)
{
    std::string key(keySize, fill);
    for (const auto& [offset, value] : bytes) {
        key[offset] = static_cast<char>(value);
    }
    return key;
}

// An index owner reduced to its table: two functions, and on a failed insert a rebuild with the
// next pair of offsets, giving up after the whole cycle.
class TwoFunctionIndex {
public:
    // With no live slots yet, this builds an empty table on (0, 3), moves _pair on to (0, 4) and
    // brings _rebuilds to 0.
    explicit TwoFunctionIndex(std::shared_ptr<KeyStore> store) : _store(std::move(store)) { _rebuild(); }

    void add(uint32_t slotID)
    {
        if (_table->find(_store->getHashKey(slotID)).first >= 0) {
            return;
        }
        // The slot must be live before the insert is tried, since the rebuild after a failure
        // takes its slots from _live alone.
        _live.insert(slotID);
        if (!_table->insert(slotID)) {
            _rebuild();
        }
    }

    void remove(uint32_t slotID)
    {
        ASSERT_TRUE(_table->erase(slotID));
        _live.erase(slotID);
    }

    const CuckooHash& table() const { return *_table; }
    int rebuilds() const { return _rebuilds; }
    FuncPair pair() const { return _pair; }

private:
    void _rebuild()
    {
        const FuncPair start = _pair;
        while (true) {
            // The new table is filled on the side and replaces the old one only once all live
            // slots fit, so _table survives the exception below.
            auto table = std::make_unique<CuckooHash>(_store, std::vector<uint8_t>{_pair.first, _pair.second});
            bool cycle = false;
            for (uint32_t slotID : _live) {
                if (table->find(_store->getHashKey(slotID)).first < 0 && !table->insert(slotID)) {
                    cycle = true;
                    break;
                }
            }
            // The pair advances after a success too, so the next rebuild starts with fresh
            // offsets. Each attempt counts: two failed pairs and a good one add 3 to _rebuilds.
            makeHashFunc(_store->hashKeySize(), _pair);
            ++_rebuilds;
            if (!cycle) {
                _table = std::move(table);
                return;
            }
            if (_pair == start) {
                throw std::runtime_error("whole cycle of pairs failed");
            }
        }
    }

    std::shared_ptr<KeyStore> _store;
    std::set<uint32_t> _live; // in slot order, so of equal keys the lowest slot is indexed
    // The pair for the next build, not the one the present table uses.
    FuncPair _pair{0, 3};
    std::unique_ptr<CuckooHash> _table;
    int _rebuilds = -1; // the first build is not a rebuild
};

} // namespace

// The number after "invalid inputs" is the count of functions, whichever argument is at fault: a
// bad maximum with two offsets gives [2]. A function reads four bytes, so offset + 4 must not
// exceed the key size: 28 + 4 = 32 fits a 32-byte key, 29 + 4 = 33 does not.
TEST(CuckooHashTest, ConstructionRefusesBadInputs)
{
    struct Case {
        const char* name;
        uint8_t keySize;
        uint32_t maxNum;
        std::vector<uint8_t> funcs;
        const char* message; // null when accepted
    };
    const std::vector<Case> cases = {
        {"power of two", 32, 4096, {0, 3}, nullptr},
        {"one function", 10, 16, {6}, nullptr},
        {"four functions", 32, 16, {0, 4, 8, 28}, nullptr},
        {"not a power of two", 32, 3000, {0, 3}, "invalid inputs[2]"},
        {"zero maximum", 32, 0, {0, 3}, "invalid inputs[2]"},
        {"maximum above 2^29", 32, 0x40000000, {0, 3}, "invalid inputs[2]"},
        {"no function", 32, 16, {}, "invalid inputs[0]"},
        {"three functions", 32, 16, {0, 3, 6}, "invalid inputs[3]"},
        {"five functions", 32, 16, {0, 3, 6, 9, 12}, "invalid inputs[5]"},
        {"first offset past the key", 32, 16, {29, 3}, "invalid hash function[0][32]"},
        {"second offset past the key", 10, 16, {0, 7}, "invalid hash function[1][10]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = std::make_shared<SameKeyStore>(c.keySize, c.maxNum);
        if (c.message == nullptr) {
            CuckooHash table(data, c.funcs);
            EXPECT_EQ(table.size().first, 0u);
            EXPECT_EQ(table.size().second.size(), c.funcs.size());
        } else {
            expectError<orvik::exception::InvalidArgument>([&] { CuckooHash(data, c.funcs); }, c.message);
        }
    }
    expectError<orvik::exception::InvalidArgument>([] { CuckooHash(nullptr, {0, 3}); }, "Invalid unset object");
}

TEST(CuckooHashTest, LargestMaximumIsAccepted)
{
    // 2^30 entries: the table is 4 GiB of untouched zero pages.
    const auto data = std::make_shared<SameKeyStore>(32, 0x20000000);
    CuckooHash table(data, {0, 3});
    EXPECT_EQ(table.find(data->getHashKey(0)).first, -1);
    // This is the last slot number below 2^29. All slots share one key here, so looking up the key
    // of slot 0 must return the slot that was inserted.
    ASSERT_TRUE(table.insert(0x1FFFFFFF));
    EXPECT_EQ(table.find(data->getHashKey(0)).second, 0x1FFFFFFFu);
}

TEST(CuckooHashTest, InsertFindEraseFollowKeysNotSlots)
{
    auto store = std::make_shared<KeyStore>(32, 16);
    std::mt19937_64 rng(7);
    for (uint32_t slot = 0; slot < 4; ++slot) {
        store->setKey(slot, randomKey(rng, 32));
    }
    store->setKey(4, store->key(1)); // same key, another slot
    CuckooHash table(store, {0, 3});

    // A miss is (-1, 0), and 0 is also a valid slot, so callers must test the position and not the
    // slot.
    EXPECT_EQ(table.find(store->getHashKey(0)), std::make_pair(-1, 0u));
    for (uint32_t slot = 0; slot < 4; ++slot) {
        ASSERT_TRUE(table.insert(slot));
    }
    for (uint32_t slot = 0; slot < 4; ++slot) {
        const auto [pos, found] = table.find(store->getHashKey(slot));
        EXPECT_GE(pos, 0);
        EXPECT_EQ(found, slot);
    }

    // A repeated key throws, whereas a lack of room returns false. Slot 4 is new but carries the
    // key of slot 1; slot 2 is itself already indexed.
    expectError<dedup::DedupException>([&] { table.insert(4); }, "hash key conflict");
    expectError<dedup::DedupException>([&] { table.insert(2); }, "hash key conflict");
    expectError<orvik::exception::InvalidArgument>([&] { table.insert(0x20000000); },
                                                   "slotID[20000000] is unable to add");

    // Slot 4 holds the key of slot 1 but is not the slot indexed for it.
    EXPECT_FALSE(table.erase(4));
    EXPECT_EQ(table.find(store->getHashKey(1)).second, 1u);
    EXPECT_TRUE(table.erase(1));
    EXPECT_EQ(table.find(store->getHashKey(1)).first, -1);
    EXPECT_FALSE(table.erase(1));
    EXPECT_EQ(table.size().first, 3u);

    // The key of slot 1 may now be indexed through slot 4, and replaced back by slot 1.
    ASSERT_TRUE(table.insert(4));
    const auto [pos, found] = table.find(store->getHashKey(1));
    EXPECT_EQ(found, 4u);
    // The entry keeps its position and only its slot number changes, which is right only because
    // slots 4 and 1 hold the same key.
    table.replace(static_cast<uint32_t>(pos), 1);
    EXPECT_EQ(table.find(store->getHashKey(1)), std::make_pair(pos, 1u));
}

TEST(CuckooHashTest, ReplaceNeedsAnOccupiedEntry)
{
    auto store = std::make_shared<KeyStore>(10, 4);
    store->setKey(0, keyWith(10, {{0, 5}}));
    CuckooHash table(store, {0});
    ASSERT_TRUE(table.insert(0));
    // A maximum of 4 gives 8 entries, 0 to 7. The key's first byte puts it at position 5, so 4 is
    // empty and 8 is the first position past the end.
    expectError<orvik::exception::InvalidArgument>([&] { table.replace(4, 1); }, "No entry at pos[4]");
    expectError<orvik::exception::InvalidArgument>([&] { table.replace(8, 1); }, "No entry at pos[8]");
    // replace() does not compare keys: slot 3, with its all-zero key, takes over the entry and the
    // count stays 1.
    table.replace(5, 3);
    EXPECT_EQ(table.size().first, 1u);
    EXPECT_EQ(table.find(store->getHashKey(0)).first, -1); // slot 3 holds another key
}

TEST(CuckooHashTest, SingleFunctionWalkPutsTheOccupantBack)
{
    // 8 entries: the position is the low 3 bits of byte 0.
    auto store = std::make_shared<KeyStore>(10, 4);
    store->setKey(0, keyWith(10, {{0, 0x02}, {1, 0xAA}}));
    store->setKey(1, keyWith(10, {{0, 0x0A}, {1, 0xBB}})); // same position
    CuckooHash table(store, {0});
    ASSERT_TRUE(table.insert(0));
    const auto before = table.find(store->getHashKey(0));

    // 0x0A is 10, whose low 3 bits give 2, the position slot 0 holds. One function offers no
    // second position, so the insert must fail and undo any move it made.
    EXPECT_FALSE(table.insert(1));
    EXPECT_EQ(table.find(store->getHashKey(0)), before);
    EXPECT_EQ(table.find(store->getHashKey(1)).first, -1);
    EXPECT_EQ(table.size(), std::make_pair(1u, std::vector<uint32_t>{1}));
}

TEST(CuckooHashTest, FailedInsertKeepsEveryStoredKeyAndRebuildRecovers)
{
    // 8 entries. Three keys share both positions under offsets (0, 3) but differ at byte 4.
    auto store = std::make_shared<KeyStore>(10, 4);
    store->setKey(0, keyWith(10, {{0, 1}, {3, 2}, {4, 0}}));
    store->setKey(1, keyWith(10, {{0, 1}, {3, 2}, {4, 1}}));
    store->setKey(2, keyWith(10, {{0, 1}, {3, 2}, {4, 2}}));

    CuckooHash table(store, {0, 3});
    ASSERT_TRUE(table.insert(0));
    ASSERT_TRUE(table.insert(1));
    // Byte 0 puts all three keys at position 1 and byte 3 at position 2, so two keys fill both
    // places and no order of moves admits a third.
    EXPECT_FALSE(table.insert(2));
    EXPECT_EQ(table.find(store->getHashKey(0)).second, 0u);
    EXPECT_EQ(table.find(store->getHashKey(1)).second, 1u);
    EXPECT_EQ(table.find(store->getHashKey(2)).first, -1);
    EXPECT_EQ(table.size().first, 2u);

    // The third add fails on (0, 3) and the rebuild takes (0, 4), where byte 4 gives positions 0,
    // 1 and 2, so all keys fit at the first attempt.
    TwoFunctionIndex index(store);
    for (uint32_t slot = 0; slot < 3; ++slot) {
        index.add(slot);
    }
    EXPECT_EQ(index.rebuilds(), 1);
    EXPECT_EQ(index.pair(), FuncPair(0, 5)); // (0, 4) built the table and the pair moved on
    for (uint32_t slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(index.table().find(store->getHashKey(slot)).second, slot);
    }
}

namespace {

// Fills every slot of a fresh store with random keys (every `dupEvery`-th a copy of the one before)
// and checks the index against a map: of equal keys the first slot is indexed.
struct FilledIndex {
    // dupEvery must be at least 2, as slot 0 has no slot before it to copy. With 9, slots 8, 17,
    // 26 and so on repeat the key before.
    FilledIndex(uint8_t keySize, uint32_t maxNum, uint32_t dupEvery, std::mt19937_64& rng)
        : store(std::make_shared<KeyStore>(keySize, maxNum))
    {
        for (uint32_t slot = 0; slot < maxNum; ++slot) {
            store->setKey(slot, slot % dupEvery == dupEvery - 1 ? store->key(slot - 1) : randomKey(rng, keySize));
        }
        index = std::make_unique<TwoFunctionIndex>(store);
        for (uint32_t slot = 0; slot < maxNum; ++slot) {
            index->add(slot);
            // try_emplace leaves an existing key alone, as add() does, so both sides keep the
            // first slot of a repeated key.
            model.try_emplace(store->key(slot), slot);
        }
    }

    void verify() const
    {
        ASSERT_EQ(index->table().size().first, model.size());
        for (const auto& [key, slot] : model) {
            ASSERT_EQ(index->table().find(key.data()).second, slot);
        }
    }

    std::shared_ptr<KeyStore> store;
    std::unique_ptr<TwoFunctionIndex> index;
    std::unordered_map<std::string, uint32_t> model;
};

} // namespace

TEST(CuckooHashTest, FullLoadMatchesAMapAcrossRebuilds)
{
    // As many live slots as the maximum (half of the entries, the load every index runs at): two
    // functions then fail now and then, and the owner's rebuild must carry every key over.
    std::mt19937_64 rng(2024);
    int rebuilds = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        const FilledIndex filled(10, 64, 9, rng);
        filled.verify();
        rebuilds += filled.index->rebuilds();
    }
    // Without this the test could pass although no table ever needed a rebuild.
    EXPECT_GT(rebuilds, 0);
}

TEST(CuckooHashTest, FullLoadMatchesAMapUnderRandomOperations)
{
    std::mt19937_64 rng(2025);
    FilledIndex filled(32, 1U << 14, 97, rng);
    filled.verify();

    // Random erase and re-add of slots, and lookups of absent keys.
    std::vector<std::pair<std::string, uint32_t>> entries(filled.model.begin(), filled.model.end());
    for (int round = 0; round < 20000; ++round) {
        // The entries are a copy of the model, so an erased key can be drawn again and added back,
        // and `key` stays valid while the model drops its own copy.
        const auto& [key, slot] = entries[rng() % entries.size()];
        if (filled.model.contains(key)) {
            filled.index->remove(slot);
            filled.model.erase(key);
        } else {
            filled.index->add(slot);
            filled.model.emplace(key, slot);
        }
        const std::string absent = randomKey(rng, 32);
        ASSERT_EQ(filled.index->table().find(absent.data()).first, -1);
    }
    filled.verify();
    const auto [total, perFunc] = filled.index->table().size();
    EXPECT_EQ(perFunc[0] + perFunc[1], total);
    EXPECT_GT(perFunc[1], 0u);
}

// The second offset rises until its four bytes would pass the key end; then the first rises by one
// and the second restarts three above it. For 32 bytes (0, 28) leads to (1, 4), and after (25, 28)
// the pair (26, 29) has no room, so it wraps to (0, 3).
TEST(CuckooHashTest, MakeHashFuncCyclesThroughEveryPair)
{
    struct Step {
        uint8_t keySize;
        FuncPair from;
        FuncPair to;
    };
    for (const Step& s : std::vector<Step>{{32, {25, 28}, {0, 3}},
                                           {32, {0, 28}, {1, 4}},
                                           {32, {0, 3}, {0, 4}},
                                           {10, {3, 6}, {0, 3}},
                                           {10, {0, 6}, {1, 4}}}) {
        FuncPair pair = s.from;
        makeHashFunc(s.keySize, pair);
        EXPECT_EQ(pair, s.to) << unsigned{s.keySize} << " from " << unsigned{s.from.first} << ","
                              << unsigned{s.from.second};
    }

    const auto cycle = [](uint8_t keySize) {
        std::vector<FuncPair> pairs;
        FuncPair pair{0, 3};
        do {
            pairs.push_back(pair);
            EXPECT_GE(pair.second - pair.first, 3);
            EXPECT_LE(pair.second + 4, keySize);
            makeHashFunc(keySize, pair);
        } while (pair != FuncPair(0, 3) && pairs.size() < 1000);
        return pairs;
    };
    // First offsets 0 to 25 leave 26, 25, down to 1 choices for the second: 26 * 27 / 2 = 351.
    EXPECT_EQ(cycle(32).size(), 351u);
    EXPECT_EQ(cycle(10),
              (std::vector<FuncPair>{{0, 3}, {0, 4}, {0, 5}, {0, 6}, {1, 4}, {1, 5}, {1, 6}, {2, 5}, {2, 6}, {3, 6}}));
}
