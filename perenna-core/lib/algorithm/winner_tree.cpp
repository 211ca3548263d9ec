/*
 * Merges sorted sources through a tournament tree held in one array: slot 1 is the root, slot i
 * has children 2i and 2i + 1, and a slot holds a source's index, not its element. The constructor
 * plays the whole tree once; pop advances the winning source and replays the matches above its
 * leaf. Advancing a source outside pop would leave stale winners.
 */
#include "algorithm/winner_tree.h"

#include "orvik/exception/exception"
#include "orvik/logger.h"

namespace orvik {

WinnerTree::WinnerTree(const std::vector<std::shared_ptr<SortedContainer>>&& containers, NodeCompareFunc compare)
    : _containers(containers), _nodeCompareFunc(std::move(compare))
{
    _buildTree();
}

int WinnerTree::_compare(int index1, int index2) const
{
    if (index1 == _emptyNode) {
        return index2;
    }
    if (index2 == _emptyNode) {
        return index1;
    }
    SortedContainer& first = *_containers[static_cast<size_t>(index1)];
    SortedContainer& second = *_containers[static_cast<size_t>(index2)];
    if (first.empty()) {
        return second.empty() ? _emptyNode : index2;
    }
    if (second.empty()) {
        return index1;
    }
    return _nodeCompareFunc(first.top(), second.top()) ? index1 : index2;
}

void WinnerTree::_buildTree()
{
    // Leaves come in powers of 4, the smallest one that holds every source.
    while (_minLeafNum < _containers.size()) {
        _minLeafNum *= 4;
    }
    _tree.assign(2 * _minLeafNum, _emptyNode);
    for (size_t j = 0; j < _containers.size(); ++j) {
        _tree[_minLeafNum + j] = static_cast<int>(j);
    }
    for (size_t i = _minLeafNum - 1; i >= 1; --i) {
        _tree[i] = _compare(_tree[2 * i], _tree[2 * i + 1]);
    }
}

bool WinnerTree::empty() const
{
    // With a single source the root is also its leaf and no match ever resets it, so the source
    // itself must be asked too.
    const int root = _tree[1];
    return root == _emptyNode || _containers[static_cast<size_t>(root)]->empty();
}

std::shared_ptr<WinnerTreeNode> WinnerTree::pop()
{
    if (empty()) {
        return nullptr;
    }
    const auto winner = static_cast<size_t>(_tree[1]);
    std::shared_ptr<WinnerTreeNode> node;
    try {
        node = _containers[winner]->top();
        _containers[winner]->pop();
    } catch (const orvik::exception::Exception& e) {
        ORVIK_LOG_ERROR("WinnerTree::pop() FAILED: %s. Clean winner tree.", e.what());
        _tree[1] = _emptyNode;
        throw;
    }
    // Five sources give 16 leaves; winner 4 sits in slot 20, so slots 10, 5, 2 and 1 are replayed.
    for (size_t i = (_minLeafNum + winner) / 2; i >= 1; i /= 2) {
        _tree[i] = _compare(_tree[2 * i], _tree[2 * i + 1]);
    }
    return node;
}

} // namespace orvik
