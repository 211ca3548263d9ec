// What the hot data of both record formats share: the store of one hot id with room for
// maxRecNum records plus headroom, additions to it, and the warning for changes never written.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zelmdedup-engine/util/hash.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

template <typename Record> class HotDataBase : public HashData {
public:
    // Records a store takes beyond maxRecNum before it is compacted.
    static constexpr uint32_t HEADROOM = 131072;
    static constexpr uint32_t MIN_MAX_REC_NUM = 1048576;
    static constexpr uint32_t MAX_MAX_REC_NUM = 1966080;

    ~HotDataBase() override;

    const char* getHashKey(uint32_t slotID) const override { return _store.at(slotID).getHash(); }
    uint8_t hashKeySize() const override { return SAMPLE_HASH_LENGTH; }
    uint32_t getMaxHashNum() const override;

    // (added, slot); (false, 0) when the store is full.
    std::pair<bool, uint32_t> add(const SampleRecord& sampRec);

    uint16_t getHotID() const { return _hotID; }
    uint32_t getMaxRecNum() const { return _maxRecNum; }
    uint32_t getMinPop() const { return _minPop; }
    bool isModified() const { return _blModified; }
    const std::vector<Record>& records() const { return _store; }

protected:
    // Checks maxRecNum and reserves the store.
    HotDataBase(uint16_t hotID, uint32_t maxRecNum);

    // After loading: keeps the maxRecNum most popular records and takes their least popularity.
    void keepMostPopular();

    std::vector<Record> _store;
    bool _blModified = false;

private:
    const uint16_t _hotID;
    const uint32_t _maxRecNum;
    uint32_t _minPop = 1;
    const int _uncaughtAtStart;
};

extern template class HotDataBase<HotRecord>;
extern template class HotDataBase<HotRecordOld>;

} // namespace DedupEngine
