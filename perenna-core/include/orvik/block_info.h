// The runs of a stored file, data or zeros, that a restore reads.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace orvik {

// One run of a stored file as the restore server locates it: zero chunks or stored data.
struct BlockInfo {
    static constexpr uint64_t ChunkBytes = 4096;

    bool isZero = false;
    uint64_t offset = 0;
    uint64_t chunkCount = 0;

    uint64_t endOff() const { return offset + chunkCount * ChunkBytes; }
    // "offset[8192], count[3], type[Data]"
    std::string str() const
    {
        return "offset[" + std::to_string(offset) + "], count[" + std::to_string(chunkCount) + "], type[" +
               (isZero ? "Zero" : "Data") + "]";
    }
    bool operator==(const BlockInfo& other) const = default;
};

// In file order.
using BlockInfoList = std::list<BlockInfo>;

} // namespace orvik
