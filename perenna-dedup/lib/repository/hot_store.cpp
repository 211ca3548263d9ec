/*
 * Fills a fixed-capacity store of hot records from a buffer, a candidate file or an index file,
 * wrapping the templates of the header for the concrete record types. Both file loaders check the
 * store's capacity, open the file, and branch on the major version in its header. New-format
 * records are read in bulk straight into the store and checked by CRC, while old-format ones go
 * one by one through an iterator and are converted. Candidates may push less popular records out;
 * an index file has to fit whole.
 */
#include "repository/hot_store.h"

#include <fcntl.h>

#include <memory>
#include <string>

#include "orvik/authinfo.h"
#include "orvik/encoding.h"
#include "repository/hot_index_file.h"
#include "zelmdedup-engine/io_helper/io_helper.h"

namespace DedupEngine {

namespace {

std::shared_ptr<IoHelper> localIoHelper()
{
    return IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                             IoHelper::Mode::Default);
}

// A hot file of either format opened for loading, its header read for control.
struct OpenedHotFile {
    OpenedHotFile(const orvik::Path& path, bool& blIsExtentUpdated)
        : fd(path, O_RDONLY | O_NOATIME | O_CLOEXEC), header(fd, OpenAction::Control),
          oldFormat(header.getVer().first == HotIndexVersion::OLD_MAJOR), recNum(header.getRecNum())
    {
        // An old-format file reports false here without its header being asked for the flag.
        blIsExtentUpdated = !oldFormat && header.isExtentIdxUpdated();
    }

    // Declaration order matters: header is read through fd, and oldFormat and recNum are taken
    // from header.
    const orvik::ScopedFd fd;
    const HotIndexHeader header;
    const bool oldFormat;
    const uint64_t recNum;
};

// Appends the `count` next records of an old-format file with extent index 0.
void convertOldRecords(HotIndexIterator& it, size_t count, std::vector<HotRecord>& store)
{
    for (size_t i = 0; i < count; ++i) {
        store.emplace_back(*it.getOld());
        it.advance();
    }
}

} // namespace

void logHotConflict(uint64_t indexedAddrID, const SampleRecord& sample)
{
    // The hash is raw bytes, so it is copied by its fixed length and printed as hex.
    ORVIK_LOG_DEBUG("hot index hash conflict[%lu], drop[%lu], hash[%s]", static_cast<unsigned long>(indexedAddrID),
                    static_cast<unsigned long>(sample.getAddrID()),
                    orvik::blobToHex(std::string(sample.getHash(), SAMPLE_HASH_LENGTH)).c_str());
}

void popular_select(uint32_t reserveNum, std::vector<HotRecord>& store)
{
    selectPopular(reserveNum, store);
}

void popular_select_old(uint32_t reserveNum, std::vector<HotRecordOld>& store)
{
    selectPopular(reserveNum, store);
}

uint32_t get_min_popular(const std::vector<HotRecord>& store)
{
    return minPopular(store);
}

void load_cand_buffer(const std::vector<HotRecord>& candBuf, uint32_t maxRecNum, std::vector<HotRecord>& store)
{
    appendBuffer(candBuf, maxRecNum, store);
}

void load_cand_file(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, std::vector<HotRecord>& store,
                    bool& blIsExtentUpdated)
{
    checkStoreCapacity(maxRecNum, store);
    const OpenedHotFile file(getHotCandPath(hotDir, hotID), blIsExtentUpdated);
    if (!file.oldFormat) {
        readCandRecords(file.fd, file.recNum, file.header.getRecCrc(), maxRecNum, store);
        return;
    }
    const orvik::Path& path = file.fd.getPath();
    HotIndexIterator it(hotDir, hotID, true, OpenAction::Control, localIoHelper());
    // Example: with maxRecNum 100 and a headroom of 20, an empty store would take 250 records as
    // one piece of 120, six of 20 and one of 10, being cut back to 100 each time it reaches 120.
    appendInPieces(file.recNum, maxRecNum, store, [&](size_t count) {
        if (it.size() - it.index() < count) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "failed to read, candNum[%zu][%s]", count, path.c_str());
        }
        convertOldRecords(it, count, store);
    });
    // Leftover records mean that the iterator and the header disagree on the count, just as too
    // few do above.
    if (!it.isEnd()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "failed to read, recNum[%zu][%s]", static_cast<size_t>(file.recNum),
                    path.c_str());
    }
}

void load_index_file(const orvik::Path& hotDir, uint16_t hotID, uint32_t maxRecNum, std::vector<HotRecord>& store,
                     bool& blIsExtentUpdated)
{
    checkStoreCapacity(maxRecNum, store);
    const OpenedHotFile file(getHotIndexPath(hotDir, hotID), blIsExtentUpdated);
    if (!file.oldFormat) {
        readIndexRecords(file.fd, file.recNum, file.header.getRecCrc(), store);
        return;
    }
    // Nothing is selected here, so the records must fit the free room; otherwise emplace_back
    // would reallocate and the capacity would no longer pass checkStoreCapacity.
    if (file.recNum > store.capacity() - store.size()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "record number out of range[%lu][%zu]",
                    static_cast<unsigned long>(file.recNum), store.capacity());
    }
    HotIndexIterator it(hotDir, hotID, false, OpenAction::Control, localIoHelper());
    if (it.size() != file.recNum) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "failed to read, recNum[%zu][%s]", static_cast<size_t>(file.recNum),
                    file.fd.getPath().c_str());
    }
    convertOldRecords(it, static_cast<size_t>(file.recNum), store);
}

} // namespace DedupEngine
