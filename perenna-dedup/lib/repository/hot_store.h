// Stores of hot records: selection of the most popular ones, the loaders of index files,
// candidate files and candidate buffers, the table over a store and the writing of what it
// indexes, shared by the hot index, the hot manager and the old-format index. The templates serve
// both record formats.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/hot_index.h"
#include "zelmdedup-engine/repository/index_header.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

inline constexpr uint32_t HOT_HEADROOM = HotData::HEADROOM;

inline size_t hotStoreCapacity(uint32_t maxRecNum)
{
    return size_t{maxRecNum} + HOT_HEADROOM;
}

// Keeps the `reserveNum` most popular records of a larger store, in no particular order; the
// capacity stays.
template <typename Record> void selectPopular(uint32_t reserveNum, std::vector<Record>& store)
{
    if (store.size() <= reserveNum) {
        return;
    }
    std::nth_element(store.begin(), store.begin() + reserveNum, store.end(),
                     [](const Record& a, const Record& b) { return a.getPopular() > b.getPopular(); });
    store.resize(reserveNum);
}

// The least popularity in the store; 1 for an empty one.
template <typename Record> uint32_t minPopular(const std::vector<Record>& store)
{
    if (store.empty()) {
        return 1;
    }
    return std::min_element(store.begin(), store.end(),
                            [](const Record& a, const Record& b) { return a.getPopular() < b.getPopular(); })
        ->getPopular();
}

template <typename Record> void checkStoreCapacity(uint32_t maxRecNum, const std::vector<Record>& store)
{
    if (store.capacity() != hotStoreCapacity(maxRecNum)) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid store capacity[%zu]", store.capacity());
    }
}

// Appends `num` records in pieces no larger than the free room, selecting whenever the store is
// full, so that it never grows beyond its capacity. `append(count)` appends the next `count`.
template <typename Record, typename Append>
void appendInPieces(uint64_t num, uint32_t maxRecNum, std::vector<Record>& store, const Append& append)
{
    const size_t capacity = hotStoreCapacity(maxRecNum);
    while (num > 0) {
        if (store.size() == capacity) {
            selectPopular(maxRecNum, store);
        }
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(num, capacity - store.size()));
        append(piece);
        num -= piece;
        if (store.size() == capacity) {
            selectPopular(maxRecNum, store);
        }
    }
}

template <typename Record>
void appendBuffer(const std::vector<Record>& candBuf, uint32_t maxRecNum, std::vector<Record>& store)
{
    checkStoreCapacity(maxRecNum, store);
    size_t next = 0;
    appendInPieces(candBuf.size(), maxRecNum, store, [&](size_t count) {
        store.insert(store.end(), candBuf.begin() + static_cast<long>(next),
                     candBuf.begin() + static_cast<long>(next + count));
        next += count;
    });
}

// Whether a file of `fileSize` bytes holds `recNum` records of `Record` behind its header.
template <typename Record> bool holdsRecords(uint64_t fileSize, uint64_t recNum)
{
    return fileSize >= IndexHeader::LENGTH && (fileSize - IndexHeader::LENGTH) / Record::REC_LENGTH >= recNum;
}

// Merges the `recNum` records of a candidate file in pieces, checking them against `recCrc`.
template <typename Record>
void readCandRecords(const orvik::ScopedFd& fd, uint64_t recNum, uint32_t recCrc, uint32_t maxRecNum,
                     std::vector<Record>& store)
{
    static_assert(sizeof(Record) == Record::REC_LENGTH, "records are read straight into the store");
    if (!holdsRecords<Record>(fd.getSize(), recNum)) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "failed to read, candNum[%u][%s]", static_cast<unsigned>(recNum),
                    fd.getPath().c_str());
    }
    uint64_t offset = IndexHeader::LENGTH;
    uint32_t crc = 0;
    appendInPieces(recNum, maxRecNum, store, [&](size_t count) {
        const size_t start = store.size();
        const size_t bytes = count * Record::REC_LENGTH;
        store.resize(start + count);
        if (fd.pread(store[start].data(), bytes, offset) != bytes) {
            store.resize(start);
            ORVIK_THROW(orvik::exception::DataCorrupt, "failed to read, candNum[%u][%s]", static_cast<unsigned>(recNum),
                        fd.getPath().c_str());
        }
        crc = orvik::crc32(crc, store[start].cdata(), bytes);
        offset += bytes;
    });
    if (crc != recCrc) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid record crc[%s]", fd.getPath().c_str());
    }
}

// Appends the `recNum` records of an index file in one read, checking size and `recCrc`.
template <typename Record>
void readIndexRecords(const orvik::ScopedFd& fd, uint64_t recNum, uint32_t recCrc, std::vector<Record>& store)
{
    static_assert(sizeof(Record) == Record::REC_LENGTH, "records are read straight into the store");
    if (recNum > store.capacity() - store.size()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "record number out of range[%lu][%zu]",
                    static_cast<unsigned long>(recNum), store.capacity());
    }
    const uint64_t fileSize = fd.getSize();
    if (!holdsRecords<Record>(fileSize, recNum)) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid hot index size[%lu], recNum[%zu]",
                    static_cast<unsigned long>(fileSize), static_cast<size_t>(recNum));
    }
    const size_t start = store.size();
    const size_t bytes = static_cast<size_t>(recNum) * Record::REC_LENGTH;
    store.resize(start + static_cast<size_t>(recNum));
    if (recNum > 0 && fd.pread(store[start].data(), bytes, IndexHeader::LENGTH) != bytes) {
        store.resize(start);
        ORVIK_THROW(orvik::exception::DataCorrupt, "failed to read, recNum[%zu][%s]", static_cast<size_t>(recNum),
                    fd.getPath().c_str());
    }
    if (orvik::crc32(0, store.data() + start, bytes) != recCrc) {
        store.resize(start);
        ORVIK_THROW(orvik::exception::DataCorrupt, "Wrong hot index record crc[%s]", fd.getPath().c_str());
    }
}

// A table over every record of `data` with the pair `hashFunc`, moving on through the cycle of
// pairs while an insert fails; a key already indexed is skipped. `hashFunc` ends one pair past the
// one used. Fails once the cycle is back at `startFunc`.
template <typename Data>
std::shared_ptr<CuckooHash> buildHotHash(const std::shared_ptr<Data>& data, std::pair<uint8_t, uint8_t>& hashFunc,
                                         std::pair<uint8_t, uint8_t> startFunc)
{
    while (true) {
        auto hash = std::make_shared<CuckooHash>(data, std::vector<uint8_t>{hashFunc.first, hashFunc.second});
        bool ok = true;
        const auto size = static_cast<uint32_t>(data->records().size());
        for (uint32_t slot = 0; slot < size && ok; ++slot) {
            if (hash->find(data->getHashKey(slot)).first < 0) {
                ok = hash->insert(slot);
            }
        }
        ORVIK_LOG_DEBUG("rehash[%u][%u] maxHashNum[%u]", unsigned{hashFunc.first}, unsigned{hashFunc.second},
                        data->getMaxHashNum());
        makeHashFunc(SAMPLE_HASH_LENGTH, hashFunc);
        if (ok) {
            return hash;
        }
        if (hashFunc == startFunc) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "failed to rehash sample index");
        }
    }
}

// Writes the records that `hash` indexes, in store order: of several records with one key only
// the indexed one. Warns when some were left out.
template <typename Record, typename Writer, typename Finish>
void writeIndexedRecords(uint16_t hotID, uint32_t maxRecNum, const std::vector<Record>& store, const CuckooHash& hash,
                         Writer& writer, const Finish& finish)
{
    if (store.size() > hotStoreCapacity(maxRecNum)) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException,
                    "record exceed limit for flush, recNum[%zu], maxRecNum[%u]", store.size(), maxRecNum);
    }
    for (uint32_t i = 0; i < store.size(); ++i) {
        const auto [pos, slot] = hash.find(store[i].getHash());
        if (pos < 0) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Hot record[%u] not in hash", i);
        }
        if (slot == i) {
            writer.write(store[i].cdata(), Record::REC_LENGTH);
        }
    }
    const uint64_t written = finish(writer);
    if (written != store.size()) {
        ORVIK_LOG_WARNING("Some of hot[%u] records were dropped dup to key conflict, recNum[%u], store[%zu]",
                          unsigned{hotID}, static_cast<unsigned>(written), store.size());
    }
}

// The debug line of a sample dropped because its key is already indexed.
void logHotConflict(uint64_t indexedAddrID, const SampleRecord& sample);

// Adds a sample to a hot index given by its members: ignored below the data's minimum popularity
// or when its key is indexed; a full store is compacted by `rehash`, a failed insert rebuilt by it.
template <typename Data, typename Rehash>
void addHotSample(const SampleRecord& sampRec, const std::shared_ptr<Data>& data,
                  const std::shared_ptr<CuckooHash>& hash, const Rehash& rehash)
{
    if (sampRec.getPopular() < data->getMinPop()) {
        return;
    }
    const auto [pos, slot] = hash->find(sampRec.getHash());
    if (pos >= 0) {
        logHotConflict(data->records().at(slot).getAddrID(), sampRec);
        return;
    }
    auto [added, newSlot] = data->add(sampRec);
    if (!added) {
        rehash();
        std::tie(added, newSlot) = data->add(sampRec);
        if (!added) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "failed to add after sort-out[%u]",
                        unsigned{data->getHotID()});
        }
    }
    if (!hash->insert(newSlot)) {
        rehash();
    }
}

void popular_select(uint32_t reserveNum, std::vector<HotRecord>& store);
void popular_select_old(uint32_t reserveNum, std::vector<HotRecordOld>& store);
uint32_t get_min_popular(const std::vector<HotRecord>& store);
// The store's capacity must be maxRecNum plus the headroom; whenever it fills, the most popular
// maxRecNum records stay.
void load_cand_buffer(const std::vector<HotRecord>& candBuf, uint32_t maxRecNum, std::vector<HotRecord>& store);
// Merges the candidate file of `hotID`; `blIsExtentUpdated` becomes the file's extent flag.
void load_cand_file(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, std::vector<HotRecord>& store,
                    bool& blIsExtentUpdated);
// Loads the index file of `hotID` into an empty store, without selection.
void load_index_file(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, std::vector<HotRecord>& store,
                     bool& blIsExtentUpdated);

} // namespace DedupEngine
