// One entry of the hot table kept in the sample index file: which hot files a hot id has and the
// least popularity its candidates need.
#pragma once

#include <cstddef>
#include <cstdint>

namespace DedupEngine {

struct HotInfo {
    static constexpr size_t REC_LENGTH = 8;
    static constexpr size_t OFF_HOT_ID = 0;
    static constexpr size_t OFF_MIN_POP = 2;
    static constexpr size_t OFF_STATUS = 6;
    static constexpr uint16_t ST_INDEX_FILE = 1;
    static constexpr uint16_t ST_CAND_FILE = 2;

    // The 8 stored bytes.
    static HotInfo decode(const char* data);
    void encode(char* data) const;

    uint16_t hotID = 0;
    uint32_t minPop = 0;
    uint16_t status = 0;

    friend bool operator==(const HotInfo&, const HotInfo&) = default;
};

} // namespace DedupEngine
