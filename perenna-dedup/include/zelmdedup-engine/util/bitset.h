// A sparse bit set over the 64-bit positions, for marks that are few and clustered in a huge id
// space (extents, buckets, groups): a tree of 1024-way nodes only as tall and wide as the
// positions in use require.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace DedupEngine {

inline constexpr uint32_t LAYER_BIT_NUM = 10;
inline constexpr uint64_t LAYER_WIDTH = uint64_t{1} << LAYER_BIT_NUM;
inline constexpr uint64_t LAYER_POS_FILTER = LAYER_WIDTH - 1;

struct BitNode;

class BitSet {
public:
    // Returned by the searches when there is no position; never a valid position itself.
    static constexpr uint64_t EOS = ~uint64_t{0};

    BitSet();
    BitSet(BitSet&& other) noexcept;
    BitSet& operator=(BitSet&& other) noexcept;
    ~BitSet();

    void set(uint64_t pos, bool val);
    bool test(uint64_t pos) const;
    // Smallest set position, or EOS.
    uint64_t front() const;
    // Smallest set position above pos, or EOS.
    uint64_t next(uint64_t pos) const;
    // Largest set position, or EOS.
    uint64_t back() const;
    uint64_t count() const;
    bool any() const;

    // Frees the nodes that hold no set bit; clearing a bit alone never frees anything.
    void compact();
    // (inner nodes, leaves) held, to estimate the memory of the set.
    std::pair<uint64_t, uint64_t> getNode() const;

    BitSet& operator+=(const BitSet& other);
    // Leaves no empty node behind.
    BitSet& operator-=(const BitSet& other);
    void clear();

    bool compare(const BitSet& other) const;
    // Every position of other is set here.
    bool contain(const BitSet& other) const;

private:
    uint64_t _lowerBound(uint64_t start) const;

    std::unique_ptr<BitNode> _root;
};

} // namespace DedupEngine
