#include "zelmdedup-engine/repository/hot_index.h"

#include <bit>
#include <cstring>
#include <exception>
#include <string>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "repository/hot_store.h"
#include "zelmdedup-engine/repository/hot_index_file.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

HotData::HotData(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile, bool blCandFile,
                 const std::vector<HotRecord>& candBuf)
    : _hotID(hotID), _maxRecNum(maxRecNum), _uncaughtAtStart(std::uncaught_exceptions())
{
    if (maxRecNum < MIN_MAX_REC_NUM || maxRecNum > MAX_MAX_REC_NUM) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid maxRecNum[%u]", maxRecNum);
    }
    const size_t capacity = hotStoreCapacity(maxRecNum);
    _store.reserve(capacity);
    _blIsExtentUpdated = true;
    if (blIndexFile) {
        bool updated = true;
        load_index_file(hotDir, hotID, maxRecNum, _store, updated);
        _blIsExtentUpdated = _blIsExtentUpdated && updated;
    }
    if (blCandFile) {
        bool updated = true;
        load_cand_file(hotDir, hotID, maxRecNum, _store, updated);
        _blIsExtentUpdated = _blIsExtentUpdated && updated;
        _blModified = true;
    }
    if (!candBuf.empty()) {
        load_cand_buffer(candBuf, maxRecNum, _store);
        _blModified = true;
    }
    popular_select(maxRecNum, _store);
    _minPop = get_min_popular(_store);
    if (_store.capacity() != capacity) {
        ORVIK_THROW(engine_error::DedupException, "invalid capacity[%zu]", _store.capacity());
    }
}

HotData::~HotData()
{
    if (_blModified && std::uncaught_exceptions() <= _uncaughtAtStart) {
        ORVIK_LOG_WARNING("destruct hot index data without flush to disk[%u]", unsigned{_hotID});
    }
}

uint32_t HotData::getMaxHashNum() const
{
    return std::bit_ceil(static_cast<uint32_t>(_store.size()) + HEADROOM);
}

std::pair<bool, uint32_t> HotData::add(const SampleRecord& sampRec)
{
    if (sampRec.getHotID() != _hotID) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "wrong hot ID[%u][%u]", unsigned{sampRec.getHotID()},
                    unsigned{_hotID});
    }
    if (_store.size() == _store.capacity()) {
        return {false, 0};
    }
    _store.emplace_back(sampRec);
    _blModified = true;
    return {true, static_cast<uint32_t>(_store.size() - 1)};
}

void HotData::flush(const orvik::Path& hotWriteDir, const CuckooHash& hash)
{
    HotDataWrite writer(getHotIndexPath(hotWriteDir, _hotID));
    writeIndexedRecords(_hotID, _maxRecNum, _store, hash, writer,
                        [this](HotDataWrite& w) { return w.flush(_blIsExtentUpdated); });
    _blModified = false;
}

std::unique_ptr<HotData> HotData::flush()
{
    _blModified = false;
    return std::make_unique<HotData>(orvik::Path(), _hotID, _maxRecNum, false, false, _store);
}

HotIndexRead::HotIndexRead(const std::shared_ptr<const CuckooHash>& hash, const std::shared_ptr<const HotData>& data)
    : _hash(hash), _data(data)
{
    if (!_hash || !_data) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "null hash or null data");
    }
}

const HotRecord* HotIndexRead::find(const char* fingerprint) const
{
    const auto [pos, slot] = _hash->find(fingerprint);
    if (pos < 0) {
        return nullptr;
    }
    const HotRecord& record = _data->records().at(slot);
    return std::memcmp(record.getHash(), fingerprint, SAMPLE_HASH_LENGTH) == 0 ? &record : nullptr;
}

HotIndex::HotIndex(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile, bool blCandFile,
                   const std::vector<HotRecord>& candBuf)
    : _data(std::make_shared<HotData>(hotDir, hotID, maxRecNum, blIndexFile, blCandFile, candBuf))
{
    rehash(_hashFunc);
}

void HotIndex::rehash(std::pair<uint8_t, uint8_t> startFunc)
{
    std::shared_ptr<HotData> data =
        _data->records().size() > _data->getMaxRecNum() ? std::shared_ptr<HotData>(_data->flush()) : _data;
    std::shared_ptr<CuckooHash> hash = buildHotHash(data, _hashFunc, startFunc);
    const std::lock_guard lock(_resetLock);
    _data = std::move(data);
    _hash = std::move(hash);
}

void HotIndex::add(const SampleRecord& sampRec)
{
    addHotSample(sampRec, _data, _hash, [this] { rehash(_hashFunc); });
}

uint32_t HotIndex::flush(const orvik::Path& hotWriteDir) const
{
    _data->flush(hotWriteDir, *_hash);
    return _data->getMinPop();
}

HotIndexRead HotIndex::getHotIndexRead()
{
    const std::lock_guard lock(_resetLock);
    return {_hash, _data};
}

} // namespace DedupEngine
