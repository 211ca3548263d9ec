/*
 * Builds and reads the fingerprint index of a bucket. On the write side, BucketIndexWrite appends
 * hashes to a ChunkHashData that the cuckoo table shares, answers duplicate lookups, and passes
 * everything to the bucket meta on flush. On the read side, BucketIndexRead loads the hashes back;
 * for committed buckets it first consults the extent references, so only surviving extents are
 * considered, and ChunkIndexMapping translates between original and compacted extents.
 */
#include "zelmdedup-engine/repository/bucket_index.h"

#include <cstring>

#include "orvik/authinfo.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

// Passed as the stop mark for the first rehash: the search gives up when the function pair comes
// round to it again.
constexpr std::pair<uint8_t, uint8_t> FirstHashFunc{0, 3};

} // namespace

// Allocated once at full capacity and left uninitialised, so pointers from getHashKey stay valid
// while hashes are pushed. Only slots below _ckIdx hold data, which is why getHashKey refuses the
// rest.
ChunkHashData::ChunkHashData() : _data(std::make_unique_for_overwrite<char[]>(BUCKET_MAX_CHUNK_NUM * CHUNK_HASH_LENGTH))
{}

const char* ChunkHashData::getHashKey(uint32_t slotID) const
{
    if (slotID >= _ckIdx) {
        ORVIK_THROW(engine_error::DedupException, "slotID out of range[%u][%u]", slotID, _ckIdx);
    }
    return _data.get() + size_t{slotID} * CHUNK_HASH_LENGTH;
}

// Does no capacity check; the caller must make sure that fewer than BUCKET_MAX_CHUNK_NUM hashes
// are stored, as BucketIndexWrite::write does.
uint32_t ChunkHashData::push(const char* hash)
{
    std::memcpy(_data.get() + size_t{_ckIdx} * CHUNK_HASH_LENGTH, hash, CHUNK_HASH_LENGTH);
    return _ckIdx++;
}

ChunkHashStore::ChunkHashStore(std::shared_ptr<ChunkHashData> data, bool blCuckoo)
    : _data(std::move(data)), _blCuckoo(blCuckoo)
{}

// Tries one pair of hash functions after another until all stored hashes fit into a new table. The
// old table is replaced only on success, so a failed search leaves it in place.
void ChunkHashStore::rehash(std::pair<uint8_t, uint8_t> startFunc)
{
    while (true) {
        auto hash = std::make_unique<CuckooHash>(_data, std::vector<uint8_t>{_hashFunc.first, _hashFunc.second});
        bool ok = true;
        for (uint32_t i = 0; i < _data->size() && ok; ++i) {
            // Repeated fingerprints are skipped, so the table keeps the lowest slot of each, the
            // same rule that write follows.
            if (hash->find(_data->getHashKey(i)).first < 0) {
                ok = hash->insert(i);
            }
        }
        // The pair advances even after a success, so _hashFunc names the next candidate and not
        // the pair in use. A later rehash therefore starts with an untried pair, and write can
        // pass getHashFunc() as the stop mark for a full round.
        makeHashFunc(CHUNK_HASH_LENGTH, _hashFunc);
        if (ok) {
            _hash = std::move(hash);
            return;
        }
        if (_hashFunc == startFunc) {
            ORVIK_THROW(engine_error::DedupException, "failed to rehash bucket index");
        }
    }
}

BucketIndexWrite::BucketIndexWrite(uint64_t sessionID, uint8_t streamID, uint64_t id, uint64_t seqID, uint32_t mode,
                                   bool blIntraDedup)
    : _streamID(streamID), _id(id), _mode(mode), _sessID(sessionID), _seqID(seqID),
      _hashStore(std::make_unique<ChunkHashStore>(std::make_shared<ChunkHashData>(), blIntraDedup))
{
    if (blIntraDedup) {
        _hashStore->rehash(FirstHashFunc);
    }
}

ChunkAddress BucketIndexWrite::write(const char* stHash, bool blSampled)
{
    ChunkHashData& data = _hashStore->refData();
    const uint32_t i = data.size();
    if (i >= BUCKET_MAX_CHUNK_NUM) {
        ORVIK_THROW(engine_error::DedupException, "append too many chunks[%u]", i);
    }
    // The hash must be stored before the table is touched, because insert receives only the slot
    // number. It also means that a rehash below picks up this chunk without a separate insert.
    data.push(stHash);
    if (_hashStore->isCuckoo()) {
        CuckooHash* hash = _hashStore->getHash();
        if (hash == nullptr) {
            ORVIK_THROW(engine_error::DedupException, "No cuckoo hash");
        }
        // Only the first chunk of a fingerprint is indexed, so a lookup leads to it.
        if (hash->find(stHash).first < 0 && !hash->insert(i)) {
            _hashStore->rehash(_hashStore->getHashFunc());
        }
    }
    if (blSampled) {
        _vSampled.push_back(static_cast<uint16_t>(i));
    }
    return {_streamID, _id, static_cast<uint16_t>(i)};
}

// Needs the cuckoo table, so it throws if the object was built without intra-bucket deduplication.
// The address returned is that of the first chunk with this fingerprint.
std::pair<bool, ChunkAddress> BucketIndexWrite::isDup(const char* hash) const
{
    const CuckooHash* table = _hashStore->getHash();
    if (table == nullptr) {
        ORVIK_THROW(engine_error::DedupException, "No cuckoo hash");
    }
    const auto [pos, slot] = table->find(hash);
    if (pos < 0 || slot == 0xFFFFFFFF) {
        return {false, ChunkAddress()};
    }
    return {true, ChunkAddress(_streamID, _id, static_cast<uint16_t>(slot))};
}

// Tests whether the hash continues a run: after a match at chunk 7 it compares only chunk 8. It
// reads the hash array directly and so works without a cuckoo table.
std::pair<bool, ChunkAddress> BucketIndexWrite::isNext(uint16_t ckIdx, const char* hash) const
{
    const auto next = static_cast<uint16_t>(ckIdx + 1);
    const ChunkHashData& data = _hashStore->refData();
    if (next < data.size() && std::memcmp(data.getHashKey(next), hash, CHUNK_HASH_LENGTH) == 0) {
        return {true, ChunkAddress(_streamID, _id, next)};
    }
    return {false, ChunkAddress()};
}

uint16_t BucketIndexWrite::flush(const PoolControl& poolCtrl, BucketMetaAppend& meta)
{
    const uint16_t chunkNum = getChunkNum();
    // The sampled list is moved out and then cleared to give it a defined empty state; the hashes
    // are passed by pointer and remain here.
    meta.append(poolCtrl, _id, _mode, _sessID, _seqID, chunkNum, _hashStore->refData().data(), std::move(_vSampled));
    _vSampled.clear();
    return chunkNum;
}

// Builds both directions of the mapping. If extents 0 and 2 survive and 1 is gone,
// _vChunkMapping[2] is 1 and _vRawMapping[1] is 1, the number of extents removed before it, so
// compact extent 1 plus 1 gives original extent 2. Removed extents keep 0 in _vChunkMapping, which
// looks the same as the first survivor, so callers must know that an extent exists before using
// its entry.
ChunkIndexMapping::ChunkIndexMapping(const BukExtentSet& etSet)
    : _vRawMapping(etSet.count(), 0), _vChunkMapping(EXTENT_UNIT_NUM, 0)
{
    uint8_t removed = 0;
    uint8_t surviving = 0;
    for (uint32_t e = 0; e < EXTENT_UNIT_NUM; ++e) {
        if (etSet.test(e)) {
            _vChunkMapping[e] = surviving;
            _vRawMapping[surviving] = removed;
            ++surviving;
        } else {
            ++removed;
        }
    }
    if (etSet.none()) {
        ORVIK_THROW(engine_error::DedupException, "Invalid workflow, empty extent map");
    }
}

// A null helper is replaced by one for the local default account.
BucketIndexRead::BucketIndexRead(std::shared_ptr<IoHelper> ioHelper)
    : _meta(ioHelper ? std::move(ioHelper)
                     : IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                                         IoHelper::Mode::Default))
{}

// Needs _pExtentRefRead, which both load overloads create beforehand. Serves a PoolControl as well
// as a plain index pool path.
template <typename Pool>
BucketIndexRead::FingerprintInfo BucketIndexRead::_loadStable(const Pool& pool, uint8_t streamID, uint64_t bukID)
{
    const uint64_t addrID = ChunkAddress::makeAddrID(streamID, bukID);
    const BukExtentSet etSet = _pExtentRefRead->getBucketExtentSet(addrID);
    // Tested before the empty check, so a bad bucket without extents is reported as bad and not as
    // unused.
    if (_pExtentRefRead->isBadBucket(addrID)) {
        ORVIK_THROW(engine_error::DataNotExist, "stream ID %u, bucket ID %lu is marked as bad bucket",
                    unsigned{streamID}, bukID);
    }
    if (etSet.none()) {
        ORVIK_THROW(engine_error::DataNotExist, "stream ID %u bucket ID %lu is not used or empty", unsigned{streamID},
                    bukID);
    }
    // The info must be loaded first, since it supplies the block CRCs that loadFingerprint takes.
    auto [mode, sessID, vSamp, vBlkCrc] = _meta.loadInfo(pool, streamID, bukID);
    auto [hashes, count] = _meta.loadFingerprint(pool, streamID, bukID, vBlkCrc, etSet);
    return {std::move(hashes), count, ChunkIndexMapping(etSet), std::move(vSamp)};
}

BucketIndexRead::FingerprintInfo BucketIndexRead::load(const PoolControl& poolCtrl, uint8_t streamID, uint64_t bukID,
                                                       bool /*blLLInfo*/)
{
    // The reader is created on the first call and then kept, whatever path later calls bring;
    // reset() is needed before moving to another pool or to reopen the references.
    if (!_pExtentRefRead) {
        _pExtentRefRead = std::make_unique<ExtentRefRead>(poolCtrl.getIndexPoolPath());
    }
    // Ids below the commit id are committed and go through the extent references. From the commit
    // id upwards the bucket is read whole, with a default mapping and no block CRCs passed: with
    // commit id 10, bucket 9 is stable and bucket 10 is not.
    if (bukID < poolCtrl.getCommitID(streamID)) {
        return _loadStable(poolCtrl, streamID, bukID);
    }
    auto [mode, sessID, vSamp, vBlkCrc] = _meta.loadInfo(poolCtrl, streamID, bukID);
    auto [hashes, count] = _meta.loadFingerprint(poolCtrl, streamID, bukID);
    return {std::move(hashes), count, ChunkIndexMapping(), std::move(vSamp)};
}

// Without a PoolControl there is no commit id to compare, so the bucket is treated as committed;
// the caller must ask only for such buckets.
BucketIndexRead::FingerprintInfo BucketIndexRead::load(const orvik::Path& indexPoolPath, uint8_t streamID,
                                                       uint64_t bukID, bool /*blLLInfo*/)
{
    if (!_pExtentRefRead) {
        _pExtentRefRead = std::make_unique<ExtentRefRead>(indexPoolPath);
    }
    return _loadStable(indexPoolPath, streamID, bukID);
}

void BucketIndexRead::reset()
{
    _meta.clear();
    _pExtentRefRead.reset();
}

} // namespace DedupEngine
