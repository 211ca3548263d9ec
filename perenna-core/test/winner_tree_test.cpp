/*
 * Merges several sorted in-memory sources through a WinnerTree and compares the outcome with known
 * orders or with std::sort. Each test builds sources from plain lists, hands them to a tree
 * together with a comparison, and pops until the tree returns a null pointer. The sources must
 * already be sorted in the direction of that comparison, as the tree looks only at their front
 * elements. Further tests count comparisons per pop and let a source throw, to tell failures that
 * empty the tree from those that leave it filled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithm/winner_tree.h"
#include "orvik/exception/exception"

namespace {

using orvik::WinnerTree;
using orvik::WinnerTreeNode;

// An element that remembers which source it came from.
struct SourcedNode : WinnerTreeNode {
    SourcedNode(uint64_t value, size_t from) : WinnerTreeNode(value), source(from) {}
    size_t source;
};

// A source over a list that the caller has already sorted. top() and pop() need a non-empty deque,
// so empty() has to be asked first. Every top() builds a new node, which therefore stays valid
// after the value is popped.
class VectorSource : public orvik::SortedContainer {
public:
    VectorSource(std::vector<uint64_t> values, size_t id) : _values(values.begin(), values.end()), _id(id) {}

    std::shared_ptr<WinnerTreeNode> top() override { return std::make_shared<SourcedNode>(_values.front(), _id); }
    void pop() override { _values.pop_front(); }
    bool empty() override { return _values.empty(); }

private:
    std::deque<uint64_t> _values;
    size_t _id;
};

// Fails from pop() after handing out `goodPops` elements.
template <typename Error> class FailingSource : public VectorSource {
public:
    FailingSource(std::vector<uint64_t> values, size_t id, int goodPops)
        : VectorSource(std::move(values), id), _goodPops(goodPops)
    {}
    void pop() override
    {
        // The old value is tested before the decrement: with goodPops 1 the first call passes and
        // the second throws. The throw comes before the base pop(), so the element stays in the
        // source.
        if (_goodPops-- == 0) {
            throw Error("source broke");
        }
        VectorSource::pop();
    }

private:
    int _goodPops;
};

bool lessByVal(const std::shared_ptr<WinnerTreeNode>& a, const std::shared_ptr<WinnerTreeNode>& b)
{
    // A strict comparison: equal values give false in both directions, which leaves the choice
    // between tied sources to the tree.
    return a->val < b->val;
}

std::vector<std::shared_ptr<orvik::SortedContainer>> sourcesOf(const std::vector<std::vector<uint64_t>>& lists)
{
    std::vector<std::shared_ptr<orvik::SortedContainer>> sources;
    for (size_t i = 0; i < lists.size(); ++i) {
        // The position in `lists` becomes the source id that the tie test reads back.
        sources.push_back(std::make_shared<VectorSource>(lists[i], i));
    }
    return sources;
}

std::vector<uint64_t> drain(WinnerTree& tree)
{
    std::vector<uint64_t> out;
    while (!tree.empty()) {
        out.push_back(tree.pop()->val);
    }
    // Popping an exhausted tree must give a null pointer and not throw.
    EXPECT_EQ(tree.pop(), nullptr);
    return out;
}

TEST(WinnerTreeTest, NoSourcesAndOneSource)
{
    WinnerTree none({}, lessByVal);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.pop(), nullptr);

    WinnerTree single(sourcesOf({{1, 2, 3}}), lessByVal);
    EXPECT_EQ(drain(single), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_TRUE(single.empty());

    // Sources that are all empty must behave like no sources at all.
    WinnerTree onlyEmpty(sourcesOf({{}, {}, {}}), lessByVal);
    EXPECT_TRUE(onlyEmpty.empty());
    EXPECT_EQ(onlyEmpty.pop(), nullptr);
}

TEST(WinnerTreeTest, EqualElementsComeFromTheHighestSourceFirst)
{
    // The value 2 is at the front of sources 1 and 2 once the 1 is gone; source 2 goes first.
    // After that 3 comes from source 1 and 4 from source 0.
    WinnerTree tree(sourcesOf({{1, 4}, {2, 3}, {2}}), lessByVal);
    std::vector<std::pair<uint64_t, size_t>> out;
    while (auto node = tree.pop()) {
        // The tree returns the base type, so a cast is needed to get at the source id.
        out.emplace_back(node->val, std::dynamic_pointer_cast<SourcedNode>(node)->source);
    }
    EXPECT_EQ(out, (std::vector<std::pair<uint64_t, size_t>>{{1, 0}, {2, 2}, {2, 1}, {3, 1}, {4, 0}}));
}

TEST(WinnerTreeTest, MergesRandomSortedListsLikeSort)
{
    std::mt19937_64 gen(20240611);
    for (int round = 0; round < 200; ++round) {
        // The range covers no sources, one source, and many counts that are not powers of two,
        // where some leaves of a binary tree have no source.
        const size_t k = std::uniform_int_distribution<size_t>(0, 70)(gen);
        const bool descending = round % 2 == 1;
        std::vector<std::vector<uint64_t>> lists(k);
        std::vector<uint64_t> expected;
        for (auto& list : lists) {
            list.resize(std::uniform_int_distribution<size_t>(0, 30)(gen));
            for (auto& v : list) {
                v = std::uniform_int_distribution<uint64_t>(0, 50)(gen); // small range: many ties
            }
            if (descending) {
                std::sort(list.begin(), list.end(), std::greater<>());
            } else {
                std::sort(list.begin(), list.end());
            }
            expected.insert(expected.end(), list.begin(), list.end());
        }
        if (descending) {
            std::sort(expected.begin(), expected.end(), std::greater<>());
        } else {
            std::sort(expected.begin(), expected.end());
        }
        // The comparison has to follow the sort direction of the lists; with a mismatch the tree
        // would no longer yield a sorted sequence.
        WinnerTree::NodeCompareFunc compare = lessByVal;
        if (descending) {
            compare = [](const auto& a, const auto& b) { return a->val > b->val; };
        }
        WinnerTree tree(sourcesOf(lists), compare);
        ASSERT_EQ(drain(tree), expected) << "round " << round << ", " << k << " sources";
    }
}

TEST(WinnerTreeTest, EachPopReplaysOnePath)
{
    // With every leaf holding a source, a pop costs exactly one comparison per tree level.
    struct Case {
        size_t sources;
        int levels;
    };
    for (const Case& c : {Case{4, 2}, Case{16, 4}, Case{64, 6}}) {
        SCOPED_TRACE(c.sources);
        std::vector<std::vector<uint64_t>> lists(c.sources);
        for (size_t i = 0; i < c.sources; ++i) {
            // The first round of pops takes 0, 1, 2 and so on, each from a different source. With
            // at most 64 sources these values stay below 100, and no source runs empty while
            // comparisons are counted.
            lists[i] = {i, i + 100, i + 200};
        }
        int comparisons = 0;
        WinnerTree tree(sourcesOf(lists), [&comparisons](const auto& a, const auto& b) {
            ++comparisons;
            return a->val < b->val;
        });
        for (size_t i = 0; i < c.sources; ++i) {
            // Reset before each pop, which also discards the comparisons made while the tree was
            // built.
            comparisons = 0;
            ASSERT_EQ(tree.pop()->val, i);
            EXPECT_EQ(comparisons, c.levels);
        }
    }
}

TEST(WinnerTreeTest, EmptyComparisonFailsWhenTwoSourcesCompete)
{
    // Two filled sources are compared while the tree is built, so the empty function already
    // throws from the constructor. With one filled source, as below, no comparison is called.
    EXPECT_THROW(WinnerTree(sourcesOf({{1}, {2}}), nullptr), std::bad_function_call);
    WinnerTree lone(sourcesOf({{1}, {}}), nullptr);
    EXPECT_EQ(lone.pop()->val, 1u);
}

TEST(WinnerTreeTest, FailingSourceCutsTheTree)
{
    std::vector<std::shared_ptr<orvik::SortedContainer>> sources = sourcesOf({{1, 5, 9}, {3, 4}});
    // One good pop is used up by the value 0. The next winner is 1 from the first source, and then
    // 2 from this source, whose second pop() throws.
    sources.push_back(std::make_shared<FailingSource<orvik::exception::IOError>>(std::vector<uint64_t>{0, 2}, 2, 1));
    WinnerTree tree(std::move(sources), lessByVal);
    EXPECT_EQ(tree.pop()->val, 0u);
    EXPECT_EQ(tree.pop()->val, 1u);

    ::testing::internal::CaptureStderr();
    // An IOError is logged, empties the tree and still reaches the caller, so nobody can go on
    // with a merge that lacks one source's data.
    EXPECT_THROW(tree.pop(), orvik::exception::IOError);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ERROR][winner_tree.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find("WinnerTree::pop() FAILED: source broke. Clean winner tree."), std::string::npos) << log;

    EXPECT_TRUE(tree.empty()) << "other sources still hold elements, but the tree is cut";
    EXPECT_EQ(tree.pop(), nullptr);
}

TEST(WinnerTreeTest, OtherFailuresPassThroughWithoutCutting)
{
    std::vector<std::shared_ptr<orvik::SortedContainer>> sources = sourcesOf({{2, 3}});
    // With goodPops 0 the very first pop fails, as 1 wins against 2. The error is not an IOError,
    // so it passes through and the tree keeps its elements.
    sources.push_back(std::make_shared<FailingSource<std::runtime_error>>(std::vector<uint64_t>{1}, 1, 0));
    WinnerTree tree(std::move(sources), lessByVal);
    EXPECT_THROW(tree.pop(), std::runtime_error);
    EXPECT_FALSE(tree.empty());
}

} // namespace
