/*
 * Checks a hierarchical set of 64-bit positions through its public calls, from single positions up
 * to long random runs. Small helpers build a set from a list and read it back through front() and
 * next(), so comparing contents exercises iteration too. getNode() exposes the tree itself: its
 * pair counts inner nodes first and leaves second, which shows when nodes are built, kept or
 * freed. The last test drives a BitSet and a std::set through the same steps and compares the two
 * at intervals.
 */
#include "zelmdedup-engine/util/bitset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace dedup = orvik::exception::DedupEngine;

namespace {

// Ends an iteration and stands for "no position" in front(), back() and next(), so it can't be a
// member itself; the highest position a set can hold is EOS - 1.
constexpr uint64_t EOS = BitSet::EOS;

BitSet makeSet(const std::vector<uint64_t>& positions)
{
    BitSet set;
    for (uint64_t pos : positions) {
        set.set(pos, true);
    }
    return set;
}

// next(pos) looks strictly above pos, so the result is ascending and free of repeats and can be
// compared directly with a sorted list.
std::vector<uint64_t> positionsOf(const BitSet& set)
{
    std::vector<uint64_t> positions;
    for (uint64_t pos = set.front(); pos != EOS; pos = set.next(pos)) {
        positions.push_back(pos);
    }
    return positions;
}

// Everything observable about the set agrees with the model.
void expectSameAs(const BitSet& set, const std::set<uint64_t>& model)
{
    // A fatal failure leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_EQ(positionsOf(set), std::vector<uint64_t>(model.begin(), model.end()));
    EXPECT_EQ(set.count(), model.size());
    EXPECT_EQ(set.any(), !model.empty());
    EXPECT_EQ(set.front(), model.empty() ? EOS : *model.begin());
    EXPECT_EQ(set.back(), model.empty() ? EOS : *model.rbegin());
}

} // namespace

TEST(BitSetTest, EmptySetHasNoPositionAndNoNode)
{
    BitSet set;
    EXPECT_EQ(set.front(), EOS);
    EXPECT_EQ(set.back(), EOS);
    EXPECT_EQ(set.next(0), EOS);
    EXPECT_EQ(set.count(), 0u);
    EXPECT_FALSE(set.any());
    EXPECT_FALSE(set.test(5));

    // Clearing a position in an empty set must not build a leaf just to hold a zero bit.
    set.set(5, false);
    EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST(BitSetTest, RootGrowsUpwardsAndKeepsItsPositions)
{
    BitSet set;
    set.set(5, true);
    // A single leaf can be the root, so low positions need no inner node.
    EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{0}, uint64_t{1}));

    // Clearing beyond the root's reach builds nothing.
    set.set(uint64_t{1} << 20, false);
    EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{0}, uint64_t{1}));

    set.set(uint64_t{1} << 20, true);
    // A root of layer 2, one layer-1 node on each path, one leaf on each path.
    EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{3}, uint64_t{2}));
    EXPECT_EQ(positionsOf(set), (std::vector<uint64_t>{5, uint64_t{1} << 20}));
    EXPECT_TRUE(set.test(5));
    EXPECT_FALSE(set.test(6));
}

TEST(BitSetTest, TopOfThePositionRange)
{
    BitSet set;
    // EOS is refused as a position to set and as a start for next(), while test(EOS) below simply
    // answers false.
    expectError<dedup::DedupException>([&] { set.set(EOS, true); }, "Not support bit");
    expectError<dedup::DedupException>([&] { set.next(EOS); }, "invalid pos(EOS) for next()");

    set.set(EOS - 1, true);
    // One position this high needs a path through six inner nodes down to one leaf.
    EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{6}, uint64_t{1}));
    EXPECT_EQ(set.front(), EOS - 1);
    EXPECT_EQ(set.back(), EOS - 1);
    EXPECT_EQ(set.next(EOS - 2), EOS - 1);
    EXPECT_EQ(set.next(EOS - 1), EOS);
    EXPECT_TRUE(set.test(EOS - 1));
    EXPECT_FALSE(set.test(EOS));
}

TEST(BitSetTest, CompactFreesEmptyNodesOnly)
{
    BitSet set = makeSet({1000, 3000});
    // Clearing a bit keeps its leaf: one position remains, yet two leaves are still counted until
    // compact() runs.
    set.set(1000, false);
    EXPECT_EQ(set.count(), 1u);
    EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{1}, uint64_t{2}));

    set.compact();
    // The inner node stays although it has one leaf left, so compact() frees empty nodes without
    // lowering this tree.
    EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{1}, uint64_t{1}));
    EXPECT_EQ(positionsOf(set), std::vector<uint64_t>{3000});

    set.set(3000, false);
    set.compact();
    // With no position left even the root goes, and the set below must be able to grow again from
    // nothing.
    EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{0}, uint64_t{0}));
    EXPECT_FALSE(set.any());

    set.set(7, true);
    EXPECT_EQ(positionsOf(set), std::vector<uint64_t>{7});
}

TEST(BitSetTest, UnionAndDifference)
{
    // The expected lists are in ascending order because positionsOf() returns them that way.
    struct Case {
        std::vector<uint64_t> left;
        std::vector<uint64_t> right;
        std::vector<uint64_t> sum;
        std::vector<uint64_t> difference;
    };
    const uint64_t far = uint64_t{1} << 45;
    const std::vector<Case> cases = {
        {{}, {}, {}, {}},
        {{1, 7}, {}, {1, 7}, {1, 7}},
        {{}, {1, 7}, {1, 7}, {}},
        {{1, 7}, {7, 9}, {1, 7, 9}, {1}},
        {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {}},
        // The right side is taller than the left: the left root grows for the union.
        {{5}, {5, far}, {5, far}, {}},
        {{5, far, far + 1}, {far}, {5, far, far + 1}, {5, far + 1}},
        {{1023, 1024}, {1024, 1 << 20}, {1023, 1024, 1 << 20}, {1023}},
    };
    for (const Case& c : cases) {
        BitSet sum = makeSet(c.left);
        sum += makeSet(c.right);
        EXPECT_EQ(positionsOf(sum), c.sum);

        BitSet difference = makeSet(c.left);
        difference -= makeSet(c.right);
        EXPECT_EQ(positionsOf(difference), c.difference);
        // An empty difference must also give back its whole tree, without a call to compact().
        if (c.difference.empty()) {
            EXPECT_EQ(difference.getNode(), std::make_pair(uint64_t{0}, uint64_t{0}));
        }
    }
}

TEST(BitSetTest, SelfUnionAndSelfDifference)
{
    BitSet set = makeSet({3, 1 << 20});
    // Both operands are the same object here, so the operators must cope with a right side that
    // changes, or loses its nodes, while they work.
    set += set;
    EXPECT_EQ(positionsOf(set), (std::vector<uint64_t>{3, 1 << 20}));
    set -= set;
    EXPECT_FALSE(set.any());
}

TEST(BitSetTest, DifferenceLeavesNoEmptyLeaf)
{
    BitSet set = makeSet({10, 5000, 9000});
    // Unlike clearing with set(pos, false), subtraction frees the leaf it empties: 10 and 9000
    // keep one leaf each.
    set -= makeSet({5000});
    EXPECT_EQ(set.getNode(), std::make_pair(uint64_t{1}, uint64_t{2}));
}

TEST(BitSetTest, CompareAndContain)
{
    struct Case {
        std::vector<uint64_t> left;
        std::vector<uint64_t> right;
        bool equal;
        bool contains;
    };
    const std::vector<Case> cases = {
        {{1, 7}, {1, 7}, true, true}, {{1, 7}, {1}, false, true},
        {{1, 7}, {7}, false, true},   {{1, 7}, {2}, false, false},
        {{1, 7}, {}, false, true},    {{}, {}, true, true},
        {{}, {1}, false, false},      {{1}, {1, uint64_t{1} << 40}, false, false},
    };
    for (const Case& c : cases) {
        const BitSet left = makeSet(c.left);
        const BitSet right = makeSet(c.right);
        EXPECT_EQ(left.compare(right), c.equal);
        EXPECT_EQ(left.contain(right), c.contains);
    }
}

TEST(BitSetTest, CompareIgnoresEmptyNodesAndHeight)
{
    // The same positions, one set with a taller root and cleared bits left in its nodes.
    BitSet plain = makeSet({4, 900});
    BitSet grown = makeSet({4, 900, uint64_t{1} << 50, 2000});
    grown.set(uint64_t{1} << 50, false);
    grown.set(2000, false);
    EXPECT_TRUE(plain.compare(grown));
    EXPECT_TRUE(grown.compare(plain));
}

TEST(BitSetTest, MovingLeavesTheSourceEmpty)
{
    BitSet source = makeSet({3, 4000});
    BitSet target(std::move(source));
    EXPECT_EQ(positionsOf(target), (std::vector<uint64_t>{3, 4000}));
    // A moved-from set is queried on purpose: it must be empty and still usable, not hold pointers
    // to nodes it gave away.
    EXPECT_FALSE(source.any()); // NOLINT(bugprone-use-after-move)

    BitSet assigned;
    assigned = std::move(target);
    EXPECT_EQ(assigned.count(), 2u);
    EXPECT_FALSE(target.any()); // NOLINT(bugprone-use-after-move)
}

// Random operations against a std::set, on clustered positions (a few dense spots) and on sparse
// ones spread over the whole 64-bit range.
TEST(BitSetTest, AgreesWithAModelOverRandomOperations)
{
    std::mt19937_64 random(20240611);
    // Bases just below a power of two make a cluster straddle it: 1020 gives 1020 to 1219, across
    // 1024. The last one reaches at most EOS - 300 + 199 = EOS - 101, so clustered() can't return
    // EOS.
    const std::vector<uint64_t> clusters = {0, 1020, uint64_t{1} << 20, (uint64_t{1} << 40) - 3, EOS - 300};
    auto clustered = [&] {
        const uint64_t base = clusters[random() % clusters.size()];
        return base + random() % 200;
    };
    auto sparse = [&] {
        // The random shift spreads positions over all magnitudes; a shift of 60, for example,
        // leaves 0 to 15. Without it nearly all would be huge. EOS is replaced because set()
        // throws for it.
        const uint64_t pos = random() >> (random() % 64);
        return pos == EOS ? pos - 1 : pos;
    };
    auto position = [&] { return random() % 3 == 0 ? sparse() : clustered(); };
    auto randomPair = [&] {
        std::pair<BitSet, std::set<uint64_t>> result;
        for (int i = random() % 20; i > 0; --i) {
            const uint64_t pos = position();
            result.first.set(pos, true);
            result.second.insert(pos);
        }
        return result;
    };

    BitSet set;
    std::set<uint64_t> model;
    for (int step = 0; step < 800; ++step) {
        // Setting has two of the six outcomes, so the set tends to fill; outcome 5 falls to
        // default and compacts.
        switch (random() % 6) {
        case 0:
        case 1: {
            const uint64_t pos = position();
            set.set(pos, true);
            model.insert(pos);
            break;
        }
        case 2: {
            // Clear set positions as well as absent ones.
            uint64_t pos = position();
            if (!model.empty() && random() % 2 == 0) {
                pos = *std::next(model.begin(), static_cast<long>(random() % model.size()));
            }
            set.set(pos, false);
            model.erase(pos);
            break;
        }
        case 3: {
            auto [other, otherModel] = randomPair();
            set += other;
            model.insert(otherModel.begin(), otherModel.end());
            EXPECT_TRUE(set.contain(other));
            break;
        }
        case 4: {
            auto [other, otherModel] = randomPair();
            // Random positions would seldom hit members, so a random-length prefix of the model
            // joins the right side and gives the subtraction something to remove.
            for (auto it = model.begin(); it != model.end() && random() % 2; ++it) {
                other.set(*it, true);
                otherModel.insert(*it);
            }
            set -= other;
            for (uint64_t pos : otherModel) {
                model.erase(pos);
            }
            break;
        }
        default:
            set.compact();
            break;
        }
        // Steps 0, 40, 80 and so on are checked, 20 times in 800 steps, since walking the whole
        // set at each step would be slow.
        if (step % 40 == 0) {
            ASSERT_NO_FATAL_FAILURE(expectSameAs(set, model));
            for (int probe = 0; probe < 20; ++probe) {
                const uint64_t pos = position();
                EXPECT_EQ(set.test(pos), model.contains(pos)) << pos;
                // upper_bound() is strictly above pos, as next() is, whether or not pos is a
                // member.
                const auto above = model.upper_bound(pos);
                EXPECT_EQ(set.next(pos), above == model.end() ? EOS : *above) << pos;
            }
        }
    }
    ASSERT_NO_FATAL_FAILURE(expectSameAs(set, model));

    BitSet rebuilt;
    for (uint64_t pos : model) {
        rebuilt.set(pos, true);
    }
    // The rebuilt set never had anything cleared, while the other may carry emptied nodes or a
    // taller root; they must still compare equal.
    EXPECT_TRUE(rebuilt.compare(set));
}
