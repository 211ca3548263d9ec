/*
 * Keeps a sparse set of 64-bit positions in a radix tree whose bottom nodes are bitmaps and which
 * grows upward when a larger position is set. Setting and merging walk down through reachLeaf,
 * which can create nodes; testing and comparing use findLeaf, which does not. Ordered lookups go
 * through findFirst and findLast, with EOS as the answer when nothing is found. Clearing a bit
 * leaves its nodes in place, so an existing root or leaf does not prove that a bit is set; compact
 * frees the empty ones.
 */
#include "zelmdedup-engine/util/bitset.h"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

// A node of layer L covers 1024^(L+1) positions; a leaf (layer 0) holds their bits, an inner node
// 1024 children of layer L - 1, each null until a position below it is set.
struct BitNode {
    static constexpr size_t WORD_BITS = 64;
    // 1024 / 64 gives 16 words in a leaf.
    static constexpr size_t LEAF_WORDS = LAYER_WIDTH / WORD_BITS;
    using Words = std::array<uint64_t, LEAF_WORDS>;

    explicit BitNode(uint8_t nodeLayer) : layer(nodeLayer)
    {
        // The layer decides which of the two members is in use; the other stays empty. make_unique
        // value-initialises the array, so a new leaf starts with every bit clear.
        if (layer == 0) {
            pSet = std::make_unique<Words>();
        } else {
            pChildVec.resize(LAYER_WIDTH);
        }
    }

    uint8_t layer;
    std::unique_ptr<Words> pSet;
    std::vector<std::unique_ptr<BitNode>> pChildVec;
};

namespace {

constexpr size_t WORD_BITS = BitNode::WORD_BITS;
constexpr size_t LEAF_WORDS = BitNode::LEAF_WORDS;
using Words = BitNode::Words;

// The layer a root needs to hold pos.
uint8_t layerFor(uint64_t pos)
{
    // Each round drops one base-1024 digit: 1023 stays at layer 0, 5000 becomes 4 after one shift
    // and needs layer 1. The largest 64-bit value needs layer 6.
    uint8_t layer = 0;
    while (pos >= LAYER_WIDTH) {
        pos >>= LAYER_BIT_NUM;
        ++layer;
    }
    return layer;
}

// Children of a layer-L node are 2^shiftOf(L) positions wide.
uint32_t shiftOf(uint8_t layer)
{
    return LAYER_BIT_NUM * layer;
}

size_t childIndex(uint64_t pos, uint8_t layer)
{
    // Takes the base-1024 digit of pos that belongs to this layer. For pos 5000, layer 1 gives
    // 5000 >> 10 = 4, and the leaf below holds it as bit 5000 & 1023 = 904.
    return (pos >> shiftOf(layer)) & LAYER_POS_FILTER;
}

bool isEmptyLeaf(const Words& words)
{
    return std::all_of(words.begin(), words.end(), [](uint64_t word) { return word == 0; });
}

// The leaf holding pos, created on the way down with `create`; else null where the path ends.
BitNode* reachLeaf(std::unique_ptr<BitNode>& root, uint64_t pos, bool create)
{
    const uint8_t needed = layerFor(pos);
    if (!root || root->layer < needed) {
        if (!create) {
            return nullptr;
        }
        if (!root) {
            root = std::make_unique<BitNode>(needed);
        }
        // The old root covers the range that begins at 0, so it becomes child 0 of each new top
        // and no stored bit has to move.
        while (root->layer < needed) {
            auto top = std::make_unique<BitNode>(root->layer + 1);
            top->pChildVec[0] = std::move(root);
            root = std::move(top);
        }
    }
    BitNode* node = root.get();
    while (node->layer > 0) {
        std::unique_ptr<BitNode>& child = node->pChildVec[childIndex(pos, node->layer)];
        // A missing child means that nothing below it is set, so a caller that only clears bits
        // can stop here without allocating.
        if (!child) {
            if (!create) {
                return nullptr;
            }
            child = std::make_unique<BitNode>(node->layer - 1);
        }
        node = child.get();
    }
    return node;
}

const BitNode* findLeaf(const BitNode* root, uint64_t pos)
{
    // Without the height check a position beyond the root's range would alias a low one:
    // childIndex and the leaf mask drop the upper digits, so 1024 would read bit 0 of a lone leaf.
    if (root == nullptr || root->layer < layerFor(pos)) {
        return nullptr;
    }
    const BitNode* node = root;
    while (node != nullptr && node->layer > 0) {
        node = node->pChildVec[childIndex(pos, node->layer)].get();
    }
    return node;
}

// Smallest set position >= start inside the node, which begins at base; start lies in its range.
uint64_t findFirst(const BitNode& node, uint64_t base, uint64_t start)
{
    if (node.layer == 0) {
        const uint64_t bit = start - base;
        size_t word = bit / WORD_BITS;
        // The mask hides the bits before start in its own word only. With start - base = 70, word
        // is 1 and bits 6 to 63 stay visible; later words are read whole.
        uint64_t bits = (*node.pSet)[word] & (~uint64_t{0} << (bit % WORD_BITS));
        while (bits == 0) {
            if (++word == LEAF_WORDS) {
                return BitSet::EOS;
            }
            bits = (*node.pSet)[word];
        }
        return base + word * WORD_BITS + std::countr_zero(bits);
    }
    const uint32_t shift = shiftOf(node.layer);
    const uint64_t first = (start - base) >> shift;
    for (uint64_t i = first; i < LAYER_WIDTH; ++i) {
        const BitNode* child = node.pChildVec[i].get();
        if (child == nullptr) {
            continue;
        }
        // In a layer 6 node the shift is 60, and pos >> 60 is at most 15, so children from 16 up
        // stay null and this sum does not overflow.
        const uint64_t childBase = base + (i << shift);
        // Only the child that contains start is searched from start; later children are searched
        // from their own beginning. An EOS from an empty subtree moves the search on to the next
        // sibling.
        const uint64_t found = findFirst(*child, childBase, i == first ? start : childBase);
        if (found != BitSet::EOS) {
            return found;
        }
    }
    return BitSet::EOS;
}

uint64_t findLast(const BitNode& node, uint64_t base)
{
    if (node.layer == 0) {
        for (size_t word = LEAF_WORDS; word-- > 0;) {
            const uint64_t bits = (*node.pSet)[word];
            if (bits != 0) {
                // Counts down from the top bit: for bits = 8 there are 60 leading zeros, so the
                // offset in the word is 63 - 60 = 3.
                return base + word * WORD_BITS + (WORD_BITS - 1 - std::countl_zero(bits));
            }
        }
        return BitSet::EOS;
    }
    const uint32_t shift = shiftOf(node.layer);
    for (uint64_t i = LAYER_WIDTH; i-- > 0;) {
        if (const BitNode* child = node.pChildVec[i].get()) {
            const uint64_t found = findLast(*child, base + (i << shift));
            if (found != BitSet::EOS) {
                return found;
            }
        }
    }
    return BitSet::EOS;
}

// Calls fn(base, words) for every leaf in position order while fn returns true.
template <typename Fn> bool forEachLeaf(const BitNode& node, uint64_t base, const Fn& fn)
{
    if (node.layer == 0) {
        // Leaves with no bit set are passed to fn as well, so a callback that cares must test for
        // them.
        return fn(base, *node.pSet);
    }
    const uint32_t shift = shiftOf(node.layer);
    for (uint64_t i = 0; i < LAYER_WIDTH; ++i) {
        if (const BitNode* child = node.pChildVec[i].get()) {
            if (!forEachLeaf(*child, base + (i << shift), fn)) {
                return false;
            }
        }
    }
    return true;
}

// Frees the empty subtrees below node and tells whether node itself is empty now.
bool compactNode(BitNode& node)
{
    if (node.layer == 0) {
        return isEmptyLeaf(*node.pSet);
    }
    bool empty = true;
    for (std::unique_ptr<BitNode>& child : node.pChildVec) {
        // The recursion runs before the flag is updated, so empty subtrees are freed even after a
        // sibling has turned out to hold bits.
        if (child && compactNode(*child)) {
            child.reset();
        }
        empty = empty && !child;
    }
    return empty;
}

// Adds inner nodes to counts.first and leaves to counts.second, empty ones included.
void countNodes(const BitNode& node, std::pair<uint64_t, uint64_t>& counts)
{
    if (node.layer == 0) {
        ++counts.second;
        return;
    }
    ++counts.first;
    for (const std::unique_ptr<BitNode>& child : node.pChildVec) {
        if (child) {
            countNodes(*child, counts);
        }
    }
}

} // namespace

// The special members are defined here because destroying the node pointer needs the complete
// BitNode type, which only this source file defines.
BitSet::BitSet() = default;
BitSet::BitSet(BitSet&& other) noexcept = default;
BitSet& BitSet::operator=(BitSet&& other) noexcept = default;
BitSet::~BitSet() = default;

void BitSet::set(uint64_t pos, bool val)
{
    // EOS is the value the lookups return for "none", so it cannot also be a member of the set.
    if (pos == EOS) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Not support bit");
    }
    // Passing val as the create flag means that clearing a bit whose leaf does not exist allocates
    // nothing and returns early.
    BitNode* leaf = reachLeaf(_root, pos, val);
    if (leaf == nullptr) {
        return;
    }
    const uint64_t bit = pos & LAYER_POS_FILTER;
    const uint64_t mask = uint64_t{1} << (bit % WORD_BITS);
    uint64_t& word = (*leaf->pSet)[bit / WORD_BITS];
    word = val ? (word | mask) : (word & ~mask);
}

bool BitSet::test(uint64_t pos) const
{
    const BitNode* leaf = findLeaf(_root.get(), pos);
    if (leaf == nullptr) {
        return false;
    }
    const uint64_t bit = pos & LAYER_POS_FILTER;
    return (((*leaf->pSet)[bit / WORD_BITS] >> (bit % WORD_BITS)) & 1) != 0;
}

uint64_t BitSet::_lowerBound(uint64_t start) const
{
    // findFirst needs a start inside the root's range, since it would index past the node
    // otherwise. A start above that range has no set position after it.
    if (!_root || start == EOS || layerFor(start) > _root->layer) {
        return EOS;
    }
    return findFirst(*_root, 0, start);
}

uint64_t BitSet::front() const
{
    return _lowerBound(0);
}

uint64_t BitSet::next(uint64_t pos) const
{
    if (pos == EOS) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid pos(EOS) for next()");
    }
    // If pos + 1 reaches EOS, _lowerBound answers EOS.
    return _lowerBound(pos + 1);
}

uint64_t BitSet::back() const
{
    return _root ? findLast(*_root, 0) : EOS;
}

uint64_t BitSet::count() const
{
    uint64_t total = 0;
    if (_root) {
        forEachLeaf(*_root, 0, [&total](uint64_t, const Words& words) {
            for (uint64_t word : words) {
                total += std::popcount(word);
            }
            return true;
        });
    }
    return total;
}

bool BitSet::any() const
{
    // Testing _root alone would not do, because a tree can consist of cleared leaves only.
    return front() != EOS;
}

void BitSet::compact()
{
    // Drops the root when nothing is left, but does not lower a root that has become taller than
    // its remaining positions need.
    if (_root && compactNode(*_root)) {
        _root.reset();
    }
}

std::pair<uint64_t, uint64_t> BitSet::getNode() const
{
    std::pair<uint64_t, uint64_t> counts{0, 0};
    if (_root) {
        countNodes(*_root, counts);
    }
    return counts;
}

BitSet& BitSet::operator+=(const BitSet& other)
{
    if (this == &other || !other._root) {
        return *this;
    }
    forEachLeaf(*other._root, 0, [this](uint64_t base, const Words& words) {
        // Skipping empty leaves avoids creating nodes that hold nothing. The base of a leaf is its
        // first position, so reachLeaf finds the matching leaf here, growing the tree if needed.
        if (!isEmptyLeaf(words)) {
            Words& mine = *reachLeaf(_root, base, true)->pSet;
            for (size_t i = 0; i < LEAF_WORDS; ++i) {
                mine[i] |= words[i];
            }
        }
        return true;
    });
    return *this;
}

BitSet& BitSet::operator-=(const BitSet& other)
{
    if (this == &other) {
        clear();
        return *this;
    }
    if (other._root) {
        forEachLeaf(*other._root, 0, [this](uint64_t base, const Words& words) {
            // Bits can only be removed where this set already has a leaf, so nothing is created
            // for the other leaves.
            if (BitNode* leaf = reachLeaf(_root, base, false)) {
                for (size_t i = 0; i < LEAF_WORDS; ++i) {
                    (*leaf->pSet)[i] &= ~words[i];
                }
            }
            return true;
        });
    }
    // Runs even when other has no nodes, so leaves emptied by earlier set calls are freed too.
    compact();
    return *this;
}

void BitSet::clear()
{
    _root.reset();
}

bool BitSet::compare(const BitSet& other) const
{
    // Containment both ways compares the set bits and not the trees, so different heights or
    // leftover empty leaves do not make equal sets differ.
    return contain(other) && other.contain(*this);
}

bool BitSet::contain(const BitSet& other) const
{
    if (!other._root) {
        return true;
    }
    return forEachLeaf(*other._root, 0, [this](uint64_t base, const Words& words) {
        const BitNode* leaf = findLeaf(_root.get(), base);
        for (size_t i = 0; i < LEAF_WORDS; ++i) {
            // A missing leaf counts as all zeros, so an empty leaf in other still passes. The
            // first bit that this set lacks ends the walk.
            const uint64_t mine = leaf != nullptr ? (*leaf->pSet)[i] : 0;
            if ((words[i] & ~mine) != 0) {
                return false;
            }
        }
        return true;
    });
}

} // namespace DedupEngine
