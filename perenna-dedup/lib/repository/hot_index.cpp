/*
 * Gathers the records of one hot id from up to three sources into a single store, trims it to the
 * most popular and answers lookups on it. The sources load in a fixed order: index file, candidate
 * file, then buffer, with the trim last. A read view shares ownership of the table and the
 * records, so a later rebuild cannot free what it is using.
 */
#include "repository/hot_index.h"

#include <cstring>
#include <string>

#include "orvik/exception/throw.h"
#include "repository/hot_index_file.h"
#include "repository/hot_store.h"

namespace DedupEngine {

HotData::HotData(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile, bool blCandFile,
                 const std::vector<HotRecord>& candBuf)
    : HotDataBase(hotID, maxRecNum)
{
    // Starts true and can only turn false: an index file reporting true and a candidate file
    // reporting false give false.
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
        // Merged candidates are not in the index file yet, so the manager's next flush must write
        // a new one.
        _blModified = true;
    }
    if (!candBuf.empty()) {
        load_cand_buffer(candBuf, maxRecNum, _store);
        _blModified = true;
    }
    keepMostPopular();
}

void HotData::flush(const orvik::Path& hotWriteDir, const CuckooHash& hash)
{
    HotDataWrite writer(getHotIndexPath(hotWriteDir, getHotID()));
    writeIndexedRecords(getHotID(), getMaxRecNum(), _store, hash, writer,
                        [this](HotDataWrite& w) { return w.flush(_blIsExtentUpdated); });
    _blModified = false;
}

std::unique_ptr<HotData> HotData::flush()
{
    // Cleared because the records move on to the copy, whose constructor sets its own flag when
    // the buffer it receives, this store, is not empty. With both file flags off the empty path is
    // never opened.
    _blModified = false;
    return std::make_unique<HotData>(orvik::Path(), getHotID(), getMaxRecNum(), false, false, _store);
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
    // The slot is only a candidate; comparing the stored key decides whether it is a match.
    const HotRecord& record = _data->records().at(slot);
    return std::memcmp(record.getHash(), fingerprint, SAMPLE_HASH_LENGTH) == 0 ? &record : nullptr;
}

HotIndex::HotIndex(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, bool blIndexFile, bool blCandFile,
                   const std::vector<HotRecord>& candBuf)
    : HotIndexBase(std::make_shared<HotData>(hotDir, hotID, maxRecNum, blIndexFile, blCandFile, candBuf))
{}

HotIndexRead HotIndex::getHotIndexRead()
{
    const std::lock_guard lock(_resetLock);
    return {_hash, _data};
}

} // namespace DedupEngine
