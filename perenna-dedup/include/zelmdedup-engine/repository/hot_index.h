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
#include <mutex>
#include <utility>
#include <vector>

#include "orvik/path.h"
#include "zelmdedup-engine/util/hash.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

class HotData : public HashData {
public:
    // Records a store takes beyond maxRecNum before it is compacted.
    static constexpr uint32_t HEADROOM = 131072;
    static constexpr uint32_t MIN_MAX_REC_NUM = 1048576;
    static constexpr uint32_t MAX_MAX_REC_NUM = 1966080;

    // Loads the files that are flagged from `hotDir`, then the buffer, and keeps the maxRecNum most
    // popular records.
    HotData(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile, bool blCandFile,
            const std::vector<HotRecord>& candBuf);
    ~HotData() override;

    const char* getHashKey(uint32_t slotID) const override { return _store.at(slotID).getHash(); }
    uint8_t hashKeySize() const override { return SAMPLE_HASH_LENGTH; }
    uint32_t getMaxHashNum() const override;

    // (added, slot); (false, 0) when the store is full.
    std::pair<bool, uint32_t> add(const SampleRecord& sampRec);
    // Writes the index file of this hot id into `hotWriteDir`: the records `hash` indexes.
    void flush(const orvik::Path& hotWriteDir, const CuckooHash& hash);
    // A compacted copy holding the maxRecNum most popular records.
    std::unique_ptr<HotData> flush();

    uint16_t getHotID() const { return _hotID; }
    uint32_t getMaxRecNum() const { return _maxRecNum; }
    uint32_t getMinPop() const { return _minPop; }
    bool isModified() const { return _blModified; }
    bool isExtentUpdated() const { return _blIsExtentUpdated; }
    const std::vector<HotRecord>& records() const { return _store; }

private:
    const uint16_t _hotID;
    const uint32_t _maxRecNum;
    uint32_t _minPop = 1;
    std::vector<HotRecord> _store;
    bool _blModified = false;
    bool _blIsExtentUpdated = false;
    const int _uncaughtAtStart;
};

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

class HotIndex {
public:
    HotIndex(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile, bool blCandFile,
             const std::vector<HotRecord>& candBuf);

    // Ignores a sample below the minimum popularity or with a key already indexed.
    void add(const SampleRecord& sampRec);
    // Rebuilds the table from the pair `startFunc` on, compacting an overfull store first.
    void rehash(std::pair<uint8_t, uint8_t> startFunc);
    // Writes the index file into `hotWriteDir`; the minimum popularity of the data.
    uint32_t flush(const orvik::Path& hotWriteDir) const;
    HotIndexRead getHotIndexRead();

    const HotData& data() const { return *_data; }

private:
    std::shared_ptr<HotData> _data;
    std::pair<uint8_t, uint8_t> _hashFunc{0, 3};
    std::shared_ptr<CuckooHash> _hash;
    std::mutex _resetLock;
};

} // namespace DedupEngine
