/*
 * Holds the records of one hot index in a store of fixed capacity. Records are added until the
 * capacity is reached, and keepMostPopular then cuts the store down to make room.
 */
#include "repository/hot_data_base.h"

#include <bit>
#include <exception>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "repository/hot_store.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

template <typename Record>
HotDataBase<Record>::HotDataBase(uint16_t hotID, uint32_t maxRecNum)
    : _hotID(hotID), _maxRecNum(maxRecNum), _uncaughtAtStart(std::uncaught_exceptions())
{
    if (maxRecNum < MIN_MAX_REC_NUM || maxRecNum > MAX_MAX_REC_NUM) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid maxRecNum[%u]", maxRecNum);
    }
    _store.reserve(hotStoreCapacity(maxRecNum));
}

template <typename Record> HotDataBase<Record>::~HotDataBase()
{
    // The warning is left out when the object dies through an exception thrown after its
    // construction: with 0 uncaught at the start and 1 now, 1 <= 0 is false.
    if (_blModified && std::uncaught_exceptions() <= _uncaughtAtStart) {
        ORVIK_LOG_WARNING("destruct hot index data without flush to disk[%u]", unsigned{_hotID});
    }
}

template <typename Record> void HotDataBase<Record>::keepMostPopular()
{
    selectPopular(_maxRecNum, _store);
    _minPop = minPopular(_store);
    // add takes the capacity as its limit, so the selection must leave the reserved capacity
    // unchanged.
    if (_store.capacity() != hotStoreCapacity(_maxRecNum)) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid capacity[%zu]", _store.capacity());
    }
}

template <typename Record> uint32_t HotDataBase<Record>::getMaxHashNum() const
{
    // Rounds up to a power of two: 1000 records and a headroom of 100 would give 2048.
    return std::bit_ceil(static_cast<uint32_t>(_store.size()) + HEADROOM);
}

template <typename Record> std::pair<bool, uint32_t> HotDataBase<Record>::add(const SampleRecord& sampRec)
{
    if (sampRec.getHotID() != _hotID) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "wrong hot ID[%u][%u]", unsigned{sampRec.getHotID()},
                    unsigned{_hotID});
    }
    // A full store refuses the record instead of growing; the 0 is then no index.
    if (_store.size() == _store.capacity()) {
        return {false, 0};
    }
    _store.emplace_back(sampRec);
    _blModified = true;
    return {true, static_cast<uint32_t>(_store.size() - 1)};
}

// The member definitions are in this source file, so other record types need their own line here
// to link.
template class HotDataBase<HotRecord>;
template class HotDataBase<HotRecordOld>;

} // namespace DedupEngine
