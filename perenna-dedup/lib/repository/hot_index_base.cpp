/*
 * Keeps one hot id's records and the hash table over them in step while samples are added, the
 * table is rebuilt and the index is written.
 */
#include "repository/hot_index_base.h"

#include "repository/hot_index.h"
#include "repository/hot_store.h"
#include "repository/old_hot_index.h"

namespace DedupEngine {

template <typename Data> HotIndexBase<Data>::HotIndexBase(std::shared_ptr<Data> data) : _data(std::move(data))
{
    rehash(_hashFunc);
}

template <typename Data> void HotIndexBase<Data>::rehash(std::pair<uint8_t, uint8_t> startFunc)
{
    // The table stores slots of this exact store, so compaction has to come before the build.
    std::shared_ptr<Data> data =
        _data->records().size() > _data->getMaxRecNum() ? std::shared_ptr<Data>(_data->flush()) : _data;
    std::shared_ptr<CuckooHash> hash = buildHotHash(data, _hashFunc, startFunc);
    // The slow build is already done; the lock covers just the two assignments, so a reader gets
    // the old pair or the new one, not a mix.
    const std::lock_guard lock(_resetLock);
    _data = std::move(data);
    _hash = std::move(hash);
}

template <typename Data> void HotIndexBase<Data>::add(const SampleRecord& sampRec)
{
    // The callback lets the helper request a rebuild, which replaces both _data and _hash.
    addHotSample(sampRec, _data, _hash, [this] { rehash(_hashFunc); });
}

template <typename Data> uint32_t HotIndexBase<Data>::flush(const orvik::Path& hotWriteDir) const
{
    _data->flush(hotWriteDir, *_hash);
    return _data->getMinPop();
}

template class HotIndexBase<HotData>;
template class HotIndexBase<HotDataOld>;

} // namespace DedupEngine
