#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace orvik {

// An element of a sorted source; callers derive richer elements from it.
class WinnerTreeNode {
public:
    WinnerTreeNode() : val(0) {}
    explicit WinnerTreeNode(uint64_t value) : val(value) {}
    virtual ~WinnerTreeNode() = default;

    const uint64_t val;
};

// One sorted source. top and pop are called only while empty is false.
class SortedContainer {
public:
    virtual ~SortedContainer() = default;
    virtual std::shared_ptr<WinnerTreeNode> top() = 0;
    virtual void pop() = 0;
    virtual bool empty() = 0;
};

// Merges sorted sources into one ordered sequence with a tournament tree: each pop replays one
// leaf-to-root path. Among equal first elements the source with the highest index comes out first.
class WinnerTree {
public:
    // True when the first argument has to come out before the second.
    using NodeCompareFunc =
        std::function<bool(const std::shared_ptr<WinnerTreeNode>&, const std::shared_ptr<WinnerTreeNode>&)>;

    WinnerTree(const std::vector<std::shared_ptr<SortedContainer>>&& containers, NodeCompareFunc compare);

    bool empty() const;
    // The overall first element, or null when every source is exhausted. A source that throws an
    // orvik exception cuts the tree: it reports empty from then on.
    std::shared_ptr<WinnerTreeNode> pop();

private:
    static constexpr int _emptyNode = -1;

    // Index of the source whose first element wins, or _emptyNode.
    int _compare(int index1, int index2) const;
    void _buildTree();

    size_t _minLeafNum = 1;
    std::vector<int> _tree;
    std::vector<std::shared_ptr<SortedContainer>> _containers;
    NodeCompareFunc _nodeCompareFunc;
};

} // namespace orvik
