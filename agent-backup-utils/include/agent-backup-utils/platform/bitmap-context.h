// A block bitmap of a volume, the base of the used and changed block maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace agentbackuputils {

// One bit per block of a volume, least significant bit first; a set bit marks a meaningful block.
class BitmapContext {
public:
    BitmapContext() = default;

    int initialize(std::vector<uint8_t> bitmap, uint64_t block_size);

    uint64_t getBlockSize() const;
    const uint8_t* getBitmap() const;
    size_t getBitmapLength() const;

    // Fraction of set bits, 0.0 to 1.0; 1.0 for an empty bitmap.
    double getMeaningfulPercentage() const;
    // Fraction of the blocks of bytes [0, length) that are set; blocks past the bitmap count as set,
    // bits past `length` are not counted. 1.0 for an empty bitmap or no block size.
    double getMeaningfulPercentage(uint64_t length) const;
    // Whether the byte range touches a set bit; a range reaching past the bitmap counts as meaningful.
    bool isIntervalMeaningful(uint64_t offset, uint64_t length) const;
    // Rebuilds the bitmap at another block size; a new bit is set when its range touches a set bit.
    void resizeBlockSize(uint64_t new_block_size);
    // Bytewise combination; bytes past the end of either bitmap keep the other one's bits.
    void andBitmap(const BitmapContext& context);
    void orBitmap(const BitmapContext& context);
    // Raw bytes, no header.
    int dumpToFile(const std::string& file_path) const;

protected:
    std::vector<uint8_t> m_bitmap;
    uint64_t m_block_size = 0;
};

} // namespace agentbackuputils
