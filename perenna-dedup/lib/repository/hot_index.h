// The hot index of one hot id in memory: the most popular sample records of that id (at most
// maxRecNum after each load or compaction, plus headroom for records that arrive before the next
// one) and a cuckoo hash over their 10-byte keys. Built from the id's index file, its candidate
// file and a buffer of candidates; written out as a new index file.
//
// A HotIndexRead keeps the data and table it was given alive across a rehash. Lookups through it
// and additions to the same index must not run at the same time; the owner keeps them apart.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "orvik/path.h"
#include "repository/hot_data_base.h"
#include "repository/hot_index_base.h"
#include "zelmdedup-engine/util/hash.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

class HotData : public HotDataBase<HotRecord> {
public:
    // Loads the files that are flagged from `hotDir`, then the buffer, and keeps the maxRecNum most
    // popular records.
    HotData(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile, bool blCandFile,
            const std::vector<HotRecord>& candBuf);

    // Writes the index file of this hot id into `hotWriteDir`: the records `hash` indexes.
    void flush(const orvik::Path& hotWriteDir, const CuckooHash& hash);
    // A compacted copy holding the maxRecNum most popular records.
    std::unique_ptr<HotData> flush();

    bool isExtentUpdated() const { return _blIsExtentUpdated; }

private:
    bool _blIsExtentUpdated = false;
};

extern template class HotIndexBase<HotData>;

class HotIndexRead {
public:
    HotIndexRead(const std::shared_ptr<const CuckooHash>& hash, const std::shared_ptr<const HotData>& data);

    // The record whose key is the first 10 bytes of `fingerprint`; nullptr when there is none.
    const HotRecord* find(const char* fingerprint) const;

    const CuckooHash& hash() const { return *_hash; }
    const HotData& data() const { return *_data; }

private:
    const std::shared_ptr<const CuckooHash> _hash;
    const std::shared_ptr<const HotData> _data;
};

class HotIndex : public HotIndexBase<HotData> {
public:
    HotIndex(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile, bool blCandFile,
             const std::vector<HotRecord>& candBuf);

    HotIndexRead getHotIndexRead();
};

} // namespace DedupEngine
