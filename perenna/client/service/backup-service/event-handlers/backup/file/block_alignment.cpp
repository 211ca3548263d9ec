/*
 * Works on byte ranges in units of 4096 bytes, in both directions: one function cuts a range at
 * block boundaries, the other grows a record by its direct neighbour. They share the block size
 * but no state, and neither calls the other.
 */
#include "block_alignment.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "perenna-client/base/component_log.h"

namespace {
constexpr const char* kComponent = "default_component";
constexpr uint64_t kAlignment = 4096;
} // namespace

// Each round takes the largest piece allowed at the current offset. Offset 1000 with length 10000
// gives {1000, 3096}, {4096, 4096} and {8192, 2808}. A length of 0 gives no pieces.
std::vector<AlignedPiece> splitAligned(uint64_t offset, uint64_t length)
{
    std::vector<AlignedPiece> pieces;
    while (length != 0) {
        uint64_t piece = 0;
        if (offset % kAlignment != 0) {
            // The minimum keeps a range that ends inside its first block whole: offset 100 with
            // length 200 stays {100, 200}.
            piece = std::min(kAlignment - offset % kAlignment, length);
        } else if (length <= kAlignment) {
            piece = length;
        } else {
            piece = length - length % kAlignment;
        }
        pieces.push_back({offset, piece});
        offset += piece;
        length -= piece;
    }
    return pieces;
}

int mergeBlocks(PObject& left, const PObject& right)
{
    const uint64_t leftOffset = left.get("offset").asUInt64();
    const uint64_t leftLength = left.get("length").asUInt64();
    const uint64_t rightLength = right.get("length").asUInt64();
    if (leftOffset % kAlignment != 0) {
        PERENNA_LOG_ERROR(kComponent, "lblock offset unaligned: %s\n", left.toString().c_str());
        return -1;
    }
    if (leftOffset + leftLength != right.get("offset").asUInt64()) {
        PERENNA_LOG_ERROR(kComponent, "Non-continuous unaligned blocks: %llu, %llu, %llu\n",
                          static_cast<unsigned long long>(leftOffset), static_cast<unsigned long long>(leftLength),
                          static_cast<unsigned long long>(right.get("offset").asUInt64()));
        return -1;
    }
    const uint64_t total = leftLength + rightLength;

    if (left.isMember("buffer") || right.isMember("buffer")) {
        // The joined buffer's size is held in 32 bits.
        const bool fits = total <= std::numeric_limits<uint32_t>::max();
        // Must be read before the next line, since indexing `left` creates the member when it is
        // missing.
        const bool leftHadBuffer = left.isMember("buffer");
        PObject::Binary& joined = left["buffer"].binary();
        // Sized to left's own length first, so that surplus bytes in its buffer don't end up in
        // right's part, and then to the total.
        if (!fits || joined.resize(static_cast<uint32_t>(leftLength)) != 0 ||
            joined.resize(static_cast<uint32_t>(total)) != 0) {
            PERENNA_LOG_ERROR(kComponent, "malloc failed, total size: %lu(left: %lu, right: %lu)\n",
                              static_cast<unsigned long>(total), static_cast<unsigned long>(leftLength),
                              static_cast<unsigned long>(rightLength));
            if (!leftHadBuffer) {
                // Takes back the member created above, so that a failed merge doesn't leave `left`
                // with a buffer it never had.
                left.object().erase("buffer");
            }
            return -1;
        }
        if (right.isMember("buffer")) {
            const PObject::Binary& rightBuffer = right.get("buffer").asBinary();
            // A right buffer shorter than its length is copied as far as it goes; a longer one is
            // cut, or the copy would run past the joined buffer.
            std::memcpy(joined.data() + leftLength, rightBuffer.data(),
                        std::min<uint64_t>(rightBuffer.size(), rightLength));
        }
    }

    const bool leftUsed = left.get("used").asBool();
    const bool leftChanged = left.get("changed").asBool();
    const bool rightUsed = right.get("used").asBool();
    const bool rightChanged = right.get("changed").asBool();
    // One side used and unchanged, the other unused and changed: the whole counts as used and unchanged.
    if (leftUsed != leftChanged && leftUsed != rightUsed && leftChanged != rightChanged) {
        // The plain OR below would turn this pair into used and changed.
        left["used"] = true;
        left["changed"] = false;
    } else {
        left["used"] = leftUsed || rightUsed;
        left["changed"] = leftChanged || rightChanged;
    }
    left["length"] = total;
    return 0;
}
