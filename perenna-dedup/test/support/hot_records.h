// Sample records of hot ids and the hot files made of them for the hot index tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "orvik/path.h"
#include "repository/hot_index.h"
#include "repository/hot_index_file.h"
#include "repository/old_hot_index.h"
#include "sample_keys.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/struct.h"

namespace hot_test {

using namespace DedupEngine;

using dedup_test::keyOf;

// The smallest maxRecNum a hot index takes.
inline constexpr uint32_t MaxRec = HotData::MIN_MAX_REC_NUM;

// Key n of hot id `hotID` in bucket n of stream 3, chunk index 40 (extent 1).
inline SampleRecord sampleOf(uint16_t hotID, uint32_t n, uint32_t popular)
{
    SampleRecord rec;
    rec.replace(keyOf(n).data(), ChunkAddress(3, n, 40), hotID);
    rec.setPopular(popular);
    return rec;
}

inline std::vector<HotRecord> hotRecords(uint16_t hotID, uint32_t first, uint32_t count, uint32_t popularFrom)
{
    std::vector<HotRecord> records;
    for (uint32_t n = first; n < first + count; ++n) {
        records.emplace_back(sampleOf(hotID, n, popularFrom + n - first));
    }
    return records;
}

inline void writeHotFile(const orvik::Path& path, const std::vector<HotRecord>& records, bool extentUpdated)
{
    HotDataWrite writer(path);
    for (const HotRecord& rec : records) {
        writer.write(rec.cdata(), HotRecord::REC_LENGTH);
    }
    writer.flush(extentUpdated);
}

inline void writeOldHotFile(const orvik::Path& path, const std::vector<HotRecord>& records)
{
    HotDataWriteOld writer(path);
    for (const HotRecord& rec : records) {
        writer.write(rec.cdata(), HotRecordOld::REC_LENGTH);
    }
    writer.RecordWriteAdv::flush(false);
}

} // namespace hot_test
