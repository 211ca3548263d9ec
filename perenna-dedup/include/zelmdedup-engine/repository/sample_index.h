// The sample index in memory: a bounded store of sample records (a fingerprint's first 10 bytes
// and the bucket holding it) with a cuckoo hash on the key. Once the store is full a replacement
// cursor overwrites half of the slots per stage, and the sample rate doubles at each stage.
//
// A SampleIndexRead only gives votes: the duplicate lookup checks every address it hands out
// against the full fingerprints of the loaded bucket. Lookups through it and additions to the
// same index must not run at the same time; the owner of both keeps them apart.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/hot_info.h"
#include "zelmdedup-engine/repository/sample_index_file.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/hash.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

using SampleCandidateList = std::list<std::pair<SampleKey, ChunkAddress>>;

class SampleData : public HashData {
public:
    // The slot order of the replacement: round 0 fills the store, later rounds overwrite every
    // unit-th slot, the unit doubling whenever the round reaches it.
    class Cursor {
    public:
        void begin(uint32_t end, uint32_t size, uint32_t recOff);
        // (drop half, expand, position)
        std::tuple<bool, bool, uint32_t> increment();

        uint32_t _end = 0;
        uint32_t _size = 0;
        uint32_t _unit = 1;
        uint32_t _round = 0;
        uint32_t _pos = 0;

    private:
        void _goNextRound();
    };

    // Loads getSamplePath(repoPath); `maxHashNum` sets the capacity.
    SampleData(const orvik::Path& repoPath, uint32_t maxHashNum);
    // An index without records at the capacity `maxHashNum` sets, as if loaded from a new file.
    explicit SampleData(uint32_t maxHashNum);
    ~SampleData() override;

    const char* getHashKey(uint32_t slotID) const override { return _store[slotID].getHash(); }
    uint8_t hashKeySize() const override { return SAMPLE_HASH_LENGTH; }
    uint32_t getMaxHashNum() const override { return _maxHashNum; }

    // (slot, occupied): where the next sample goes and whether an older record must leave first.
    std::pair<uint32_t, bool> prepareAdd();
    void add(uint32_t slotID, const char* stSampHash, const ChunkAddress& addr);
    void _addOldIndex(uint32_t slotID, const char* stSampHash, const ChunkAddress& addr, uint16_t hotID);
    // Writes the whole index as a new file getSamplePath(repoWritePath).
    void flush(const std::list<HotInfo>& hotInfoList, const orvik::Path& repoWritePath);

    uint32_t getSampleRate() const { return _sampleRate; }
    uint32_t size() const { return _cursor._size; }
    uint32_t capacity() const { return _cursor._end; }
    const std::vector<SampleRecord>& records() const { return _store; }
    const Cursor& cursor() const { return _cursor; }
    bool isModified() const { return _blModified; }
    bool isExtentUpdated() const { return _blIsExtentUpdated; }

private:
    void _reserve(uint32_t maxRecNum, uint32_t recNum, uint32_t recOff);
    SampleRecord& _slot(uint32_t slotID);

    uint32_t _maxHashNum = 0;
    uint32_t _sampleRate = 16;
    std::vector<SampleRecord> _store;
    Cursor _cursor;
    bool _blModified = false;
    bool _blIsExtentUpdated = false;
    const int _uncaughtAtStart;
};

class SampleIndexRead {
public:
    SampleIndexRead(const std::shared_ptr<const CuckooHash>& hash, const std::shared_ptr<const SampleData>& data);

    // The address id of the bucket whose sample has the first 10 bytes of `fingerprint`.
    std::pair<bool, uint64_t> findAddrID(const char* fingerprint) const;

    const CuckooHash& hash() const { return *_hash; }
    const SampleData& data() const { return *_data; }

private:
    std::shared_ptr<const CuckooHash> _hash;
    std::shared_ptr<const SampleData> _data;
};

class SampleIndex {
public:
    // The capacity the agent's backup streams load with.
    static constexpr uint32_t AGENT_MAX_HASH_NUM = 8388608;

    SampleIndex(const orvik::Path& repoPath, uint32_t maxHashNum);
    // Loads the index; one that cannot be read or fails its checks is logged and replaced by an
    // empty one of the same capacity, which the next flush writes out.
    static std::unique_ptr<SampleIndex> loadOrEmpty(const orvik::Path& repoPath, uint32_t maxHashNum);

    // Writes an empty index file getSamplePath(repoPath).
    static void create(const orvik::Path& repoPath);

    // (true, evicted record) when the sample took an older record's slot; (false, zero record)
    // otherwise, also when its key was already indexed.
    std::pair<bool, SampleRecord> add(const char* stSampHash, const ChunkAddress& addr);
    std::pair<bool, SampleRecord> _addOldIndex(const char* stSampHash, const ChunkAddress& addr, uint16_t hotID);
    void rehash(std::pair<uint8_t, uint8_t> startFunc);

    SampleIndexRead getRead() const { return {_hash, _data}; }
    SampleData& refData() const { return *_data; }

private:
    explicit SampleIndex(std::shared_ptr<SampleData> data);
    template <typename Fill> std::pair<bool, SampleRecord> _add(const char* stSampHash, const Fill& fill);

    const std::shared_ptr<SampleData> _data;
    std::pair<uint8_t, uint8_t> _hashFunc{0, 3};
    std::shared_ptr<CuckooHash> _hash;
};

// Additions of several threads are serialised; see above for lookups beside them.
class SampleIndexWrite {
public:
    explicit SampleIndexWrite(SampleIndex& si) : _si(si) {}

    static bool IsSampleCandidate(uint32_t sampRate, uint64_t chunkCount)
    {
        return (chunkCount & static_cast<uint32_t>(sampRate - 1)) == 0;
    }

    // Adds the candidates that pass the index's current rate; the evicted records in order of
    // eviction. Leaves `sampList` empty.
    std::list<SampleRecord> addSample(uint32_t sampRate, SampleCandidateList& sampList);

private:
    // Serialises additions to the index.
    std::mutex _m;
    SampleIndex& _si;
};

} // namespace DedupEngine
