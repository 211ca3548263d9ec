/*
 * Tests two least-recently-used caches, one limited by entry count and one by summed usage, and
 * the trie that maps paths to list iterators. Evicted entries reach a callback that appends them
 * to a vector, so the tests can compare both what left and in which order. Lookups matter to the
 * results, since a hit moves an entry to the newest end. Several cases pin down the state after a
 * failed insertion, where an eviction made beforehand is not undone.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "orvik/cache"
#include "orvik/exception/exception"
#include "support/thrown.h"

namespace {

using orvik::Path;
using Cache = orvik::PathLRUCache<std::string>;
using Quota = orvik::LRUCacheQuota<Path, std::string>;
using Paths = std::vector<std::string>;

// Records what leaves the cache as "path=value".
class PathCacheFixture : public ::testing::Test {
protected:
    // The callback captures this and writes to the fixture's own vector, so the cache must not
    // outlive or be moved away from the fixture.
    explicit PathCacheFixture(size_t capacity = 3)
        : cache(
              Path(), [this](const Path& path, std::string& value) { dropped.push_back(path.str() + "=" + value); },
              capacity)
    {}

    std::string valueOf(const std::string& path)
    {
        // This is a real lookup: a hit renews the entry, so even a check in a test changes which
        // entry is evicted next.
        const std::string* value = cache.get(path);
        return value ? *value : "<miss>";
    }

    // Declared before the cache so that it is constructed first and destroyed last, and the
    // callback has a live vector throughout.
    Paths dropped;
    Cache cache;
};

TEST_F(PathCacheFixture, LeastRecentlyUsedLeavesFirstAndAHitRenewsAnEntry)
{
    cache.set("a/b", "1");
    cache.set("a/c", "2");
    cache.set("d", "3");
    EXPECT_EQ(valueOf("a/b"), "1"); // now the newest
    EXPECT_EQ(valueOf("a"), "<miss>") << "an ancestor of entries is no entry and changes no order";
    // The order is now a/c, d, a/b, so the fourth entry pushes out a/c.
    cache.set("e", "4");
    EXPECT_EQ(dropped, Paths{"a/c=2"});
    EXPECT_EQ(valueOf("a/c"), "<miss>");
    EXPECT_EQ(valueOf("a/b"), "1");
    // The hit on a/b left d as the oldest, ahead of e and a/b, so d makes room here.
    EXPECT_EQ(*cache.set("a/c/deeper", "5"), "5");
    EXPECT_EQ(dropped, (Paths{"a/c=2", "d=3"}));
    EXPECT_EQ(valueOf("a//b"), "1") << "paths compare by their components";

    // The lookup spelled a//b renewed a/b once more. Clearing reports the oldest first, hence e,
    // a/c/deeper, a/b.
    cache.clear();
    EXPECT_EQ(dropped, (Paths{"a/c=2", "d=3", "e=4", "a/c/deeper=5", "a/b=1"}));
    EXPECT_EQ(valueOf("a/b"), "<miss>");
    EXPECT_EQ(*cache.set("a/b", "6"), "6") << "clear leaves no stale node behind";
}

TEST_F(PathCacheFixture, AFailedSetKeepsTheCacheConsistent)
{
    cache.set("a", "1");
    cache.set("b", "2");
    // Two of three places are taken, so this refused set evicts nothing and the old value stays.
    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>([&] { cache.set("b", "x"); }),
              "bug: setting data in non empty node[b]");
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(valueOf("b"), "2");

    // A trailing slash gives an empty last element. One path runs below the existing entry a, the
    // other below a name that has no entry, and neither may change the size.
    for (const char* trailing : {"a/", "c/"}) {
        EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>([&] { cache.get(trailing); }),
                  std::string("invalid empty path [") + trailing + "]");
        EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>([&] { cache.set(trailing, "x"); }),
                  std::string("invalid empty path [") + trailing + "]");
    }
    EXPECT_EQ(cache.size(), 2u);

    // Full: the eviction made before the failure stands.
    cache.set("c", "3");
    // The cache holds a, b and c with a oldest. Room is made by dropping a before the conflict on
    // c is found, which leaves two entries.
    EXPECT_THROW(cache.set("c", "x"), orvik::exception::InvalidArgument);
    EXPECT_EQ(dropped, Paths{"a=1"});
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(valueOf("b"), "2");
    EXPECT_EQ(valueOf("c"), "3");
}

class SingleEntryCache : public PathCacheFixture {
protected:
    SingleEntryCache() : PathCacheFixture(1) {}
};

TEST_F(SingleEntryCache, EverySetEvictsTheOnlyEntryEvenOnItsOwnPath)
{
    cache.set("x/y", "1");
    // With a capacity of one, the old x/y is evicted before the insertion, so its path is free
    // again and no conflict arises.
    EXPECT_EQ(*cache.set("x/y", "2"), "2");
    cache.set("z", "3");
    EXPECT_EQ(dropped, (Paths{"x/y=1", "x/y=2"}));
    EXPECT_EQ(valueOf("x/y"), "<miss>");
    EXPECT_EQ(valueOf("z"), "3");
}

TEST(PathCacheTest, AnEmptyCacheIsRefused)
{
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([] { Cache(Path(), {}, 0); }), "Invalid empty cache");
}

TEST(TrieTest, ErasingPrunesOnlyTheBranchLeftWithoutChildrenOrData)
{
    orvik::Trie<int> trie{Path()};
    // The trie is handed iterators into this list, which stay valid as long as their elements are
    // not erased.
    std::list<orvik::TrieNode<int>::Entry> entries(2);
    const auto deep = trie.insert("a/b/c", entries.begin());
    const auto sibling = trie.insert("a/d", std::next(entries.begin()));
    EXPECT_EQ(deep->getFullPath(), Path("a/b/c"));
    // The node for a/b exists only as a step towards c and carries no data, unlike a missing path,
    // for which find returns null.
    EXPECT_TRUE(trie.find("a/b")->empty());
    EXPECT_EQ(trie.find("x"), nullptr);
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([&] { trie.find("a")->getIterator(); }),
              "get invaild iterator in node [a]");

    trie.erase(deep);
    EXPECT_EQ(trie.find("a/b"), nullptr) << "b led only to c";
    ASSERT_NE(trie.find("a"), nullptr) << "a still leads to d";
    EXPECT_EQ(trie.find("a/d"), sibling);
    trie.erase(sibling);
    EXPECT_EQ(trie.find("a"), nullptr);
    EXPECT_EQ(trie.insert("a", entries.begin())->getFullPath(), Path("a"));

    // A root built with a path of its own puts that path in front of the full path of its
    // children.
    const auto root = std::make_shared<orvik::TrieNode<int>>(Path("base"));
    const auto child = std::make_shared<orvik::TrieNode<int>>(Path("k"));
    root->setChildren(child);
    EXPECT_EQ(child->getParent(), root);
    EXPECT_EQ(child->getFullPath(), Path("base/k"));
    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>(
                  [&] { root->setChildren(std::make_shared<orvik::TrieNode<int>>(Path("k"))); }),
              "key conflict[k]");
}

// Usage figures, least recently used first, as "key:usage".
Paths contents(Quota& cache)
{
    Paths found;
    for (const auto& [key, value, usage] : cache) {
        found.push_back(key.str() + ":" + std::to_string(usage));
    }
    return found;
}

TEST(LRUCacheQuotaTest, EvictsUntilTheNewEntryFitsAndAdmitsAnOversizedOneAlone)
{
    Paths dropped;
    Quota cache([&](const Path& key, std::string&, uint64_t) { dropped.push_back(key.str()); }, 100);
    cache.set("a", "A", 60);
    // 60 + 50 = 110 exceeds the quota of 100, so a leaves and b stays alone with 50.
    cache.set("b", "B", 50);
    EXPECT_EQ(contents(cache), Paths{"b:50"});
    EXPECT_EQ(dropped, Paths{"a"});

    cache.set("zero", "Z", 0);
    EXPECT_EQ(contents(cache), (Paths{"b:50", "zero:0"})) << "within the quota nothing is evicted";

    ASSERT_NE(cache.get("b", false), nullptr);
    EXPECT_EQ(contents(cache), (Paths{"b:50", "zero:0"})) << "get without update keeps the order";
    EXPECT_EQ(*cache.get("b"), "B");
    EXPECT_EQ(contents(cache), (Paths{"zero:0", "b:50"}));

    // 150 can never fit into 100. Everything else is evicted and the entry is stored anyway, so
    // usage may exceed the quota.
    cache.set("huge", "H", 150);
    EXPECT_EQ(contents(cache), Paths{"huge:150"});
    EXPECT_EQ(cache.getUsage(), 150u);
    EXPECT_EQ(cache.get("b"), nullptr);

    // The total is still above the quota, so the next insertion removes the oversized entry.
    cache.set("c", "C", 30);
    EXPECT_EQ(contents(cache), Paths{"c:30"});
    cache.set("d", "D", 60);
    // 30 + 60 + 20 = 110 is over the quota, so c is evicted first. Only then does the duplicate
    // key d raise, leaving a usage of 60.
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([&] { cache.set("d", "x", 20); }), "Cache key conflict");
    EXPECT_EQ(contents(cache), Paths{"d:60"}) << "the eviction before the conflict stands";
    EXPECT_EQ(cache.getUsage(), 60u);
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([] { Quota({}, 0); }), "Bug: invaild quota size");
}

TEST(LRUCacheQuotaTest, ClearingByKeyByPrefixAndAllKeepsTheUsage)
{
    Quota cache({}, 1000);
    for (const char* key : {"a/b", "a/b/c", "a/bc", "d"}) {
        cache.set(key, key, 10);
    }
    cache.clear("missing");
    // The prefix matches whole elements: a/b and a/b/c go, a/bc stays, and usage falls from 40 to
    // 20.
    cache.clearMatchPrefix("a/b");
    EXPECT_EQ(contents(cache), (Paths{"a/bc:10", "d:10"}));
    EXPECT_EQ(cache.getUsage(), 20u);
    cache.clear("d");
    EXPECT_EQ(cache.getUsage(), 10u);
    cache.clear();
    EXPECT_EQ(cache.getUsage(), 0u);
    EXPECT_EQ(cache.get("a/bc"), nullptr);
    EXPECT_NE(cache.set("a/bc", "again", 5), nullptr);
}

} // namespace
