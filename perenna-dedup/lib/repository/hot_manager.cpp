/*
 * Decides for each hot id whether new samples go straight into a loaded index or wait in a buffer,
 * and turns both into files on flush. Loading an index takes in the id's files and its buffer,
 * after which samples bypass the buffer. A flush writes either an index file or a candidate file
 * for an id that has changes, updates its status bits and collects the renames and unlinks for the
 * caller to commit. The map lock guards finding an id, the buffer lock guards its content.
 */
#include "repository/hot_manager.h"

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "repository/hot_index_file.h"
#include "repository/hot_store.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

void HotTempFile::getFileMoved(const orvik::Path& hotDir, const orvik::Path& hotWriteDir, FileMovedList& fout) const
{
    // Each id here is also in _idxList: its candidate file was superseded by the new index. The
    // empty source path marks an entry that only removes its target.
    for (const uint16_t id : _delCandList) {
        fout.emplace_back(orvik::Path(), getHotCandPath(hotDir, id), MoveFile::SAFE_UNLINK);
    }
    for (const uint16_t id : _idxList) {
        fout.emplace_back(getHotIndexPath(hotWriteDir, id), getHotIndexPath(hotDir, id), MoveFile::FORCE_RENAME);
    }
    for (const uint16_t id : _candList) {
        fout.emplace_back(getHotCandPath(hotWriteDir, id), getHotCandPath(hotDir, id), MoveFile::FORCE_RENAME);
    }
}

std::list<orvik::Path> HotTempFile::getCommitFile(const orvik::Path& hotWriteDir) const
{
    std::list<orvik::Path> files;
    for (const uint16_t id : _idxList) {
        files.push_back(getHotIndexPath(hotWriteDir, id));
    }
    for (const uint16_t id : _candList) {
        files.push_back(getHotCandPath(hotWriteDir, id));
    }
    return files;
}

std::list<orvik::Path> HotTempFile::getUnlinkFile(const orvik::Path& hotDir) const
{
    std::list<orvik::Path> files;
    for (const uint16_t id : _delCandList) {
        files.push_back(getHotCandPath(hotDir, id));
    }
    return files;
}

HotManager::Content::Content(uint32_t candMinPop, uint16_t status) : _candMinPop(candMinPop), _status(status) {}

HotManager::Content::~Content()
{
    // Buffered records live only in memory until a flush or an index load takes them, so whatever
    // is left here is lost.
    if (!_candBuf.empty()) {
        ORVIK_LOG_ERROR("Destruct Hot content with some cand record left[%zu]", _candBuf.size());
    }
}

HotManager::HotManager(uint32_t idxMaxRecNum, const orvik::Path& hotDir, const std::list<HotInfo>& infoList)
    : _idxMaxRecNum(idxMaxRecNum), _hotDir(hotDir)
{
    for (const HotInfo& info : infoList) {
        // If the table lists an id twice, the first row wins, because try_emplace leaves an
        // existing entry alone.
        _hotMap.try_emplace(info.hotID, std::make_unique<Content>(info.minPop, info.status));
    }
}

HotManager::Content* HotManager::loadContent(uint16_t hotID)
{
    const std::lock_guard lock(_mapLock);
    // The lookup inserts a null entry for a new id, filled in below with popularity threshold 1
    // and no files. The returned pointer outlives the lock because the map owns each content
    // through a unique_ptr and entries are not erased.
    auto& content = _hotMap[hotID];
    if (!content) {
        content = std::make_unique<Content>(1, 0);
    }
    return content.get();
}

HotIndex* HotManager::getHotIndex(uint16_t hotID)
{
    const std::lock_guard lock(_mapLock);
    const auto found = _hotMap.find(hotID);
    if (found == _hotMap.end()) {
        ORVIK_THROW(engine_error::DedupException, "hot ID[%u] is not loaded", unsigned{hotID});
    }
    if (!found->second->_idx) {
        ORVIK_THROW(engine_error::DedupException, "no loaded hot index");
    }
    return found->second->_idx.get();
}

HotIndexRead HotManager::loadHotIndexRead(uint16_t hotID)
{
    Content& content = *loadContent(hotID);
    // The map lock has already been released, so a slow load blocks just this id. A second thread
    // asking for the same id waits here and then finds the index loaded.
    const std::lock_guard lock(content._bufLock);
    if (!content._idx) {
        return _loadIndex(content, hotID);
    }
    return content._idx->getHotIndexRead();
}

HotIndexRead HotManager::_loadIndex(Content& content, uint16_t hotID)
{
    // The caller must hold the content's buffer lock, since this reads and clears the buffer and
    // sets the index.
    const bool hasIndex = (content._status & HotInfo::ST_INDEX_FILE) != 0;
    const bool hasCand = (content._status & HotInfo::ST_CAND_FILE) != 0;
    try {
        content._idx = std::make_unique<HotIndex>(_hotDir, hotID, _idxMaxRecNum, hasIndex, hasCand, content._candBuf);
    } catch (const engine_error::NotSupportNewerVersion&) {
        // Passed on to the caller, so files of a newer format are not dropped and then overwritten
        // by the next flush.
        throw;
    } catch (const orvik::exception::DataCorrupt& e) {
        ORVIK_LOG_WARNING("ignore damaged hot files[%u]: %s", unsigned{hotID}, e.what());
    } catch (const engine_error::DedupException& e) {
        ORVIK_LOG_WARNING("ignore unusable hot files[%u]: %s", unsigned{hotID}, e.what());
    }
    if (!content._idx) {
        // A constructor that threw left the index null and the buffer intact, so the second
        // attempt uses the buffer alone. The flag forces the next flush to write an index even if
        // nothing was added.
        content._idx = std::make_unique<HotIndex>(_hotDir, hotID, _idxMaxRecNum, false, false, content._candBuf);
        content._blFilesDropped = true;
    }
    // Cleared only once the index holds these records; flush throws if it finds a loaded index
    // with a buffer still filled.
    content._candBuf.clear();
    return content._idx->getHotIndexRead();
}

void HotManager::add(const std::list<SampleRecord>& recList)
{
    Content* content = nullptr;
    uint16_t contentID = 0;
    for (const SampleRecord& rec : recList) {
        if (rec.getPopular() == 0) {
            continue;
        }
        // Consecutive records of one hot id reuse the content and skip the map lock. The null test
        // is needed because 0, the initial contentID, may itself be a real hot id.
        if (content == nullptr || rec.getHotID() != contentID) {
            contentID = rec.getHotID();
            content = loadContent(contentID);
        }
        // Taken per record, so an index may be loaded between two records; the test below then
        // sends the later ones to the index.
        const std::lock_guard lock(content->_bufLock);
        if (content->_idx) {
            content->_idx->add(rec);
        } else if (rec.getPopular() >= content->_candMinPop) {
            content->_candBuf.emplace_back(rec);
        }
    }
}

std::pair<std::list<HotInfo>, HotTempFile> HotManager::flush(const orvik::Path& hotWriteDir)
{
    const std::unique_lock mapLock(_mapLock, std::try_to_lock);
    if (!mapLock.owns_lock()) {
        ORVIK_THROW(engine_error::DedupException, "Bug: invalid workflow");
    }
    std::list<HotInfo> table;
    HotTempFile plan;
    for (auto& [hotID, content] : _hotMap) {
        const std::unique_lock bufLock(content->_bufLock, std::try_to_lock);
        if (!bufLock.owns_lock()) {
            ORVIK_THROW(engine_error::DedupException, "Bug: invalid workflow");
        }
        // The threshold of the previous flush or table stays in force unless this pass finds a new
        // one.
        uint32_t minPop = content->_candMinPop;
        bool indexWritten = false;
        bool removeCand = false;
        bool candWritten = false;
        if (content->_idx) {
            if (!content->_candBuf.empty()) {
                ORVIK_THROW(engine_error::DedupException, "load hot index with cand buffer left [%u][%zu]",
                            unsigned{hotID}, content->_candBuf.size());
            }
            // Writing the index clears its modified flag but keeps it loaded. If nothing is added
            // before the next flush, that flush takes the other branch and unloads it.
            if (content->_idx->data().isModified() || content->_blFilesDropped) {
                minPop = content->_idx->flush(hotWriteDir);
                content->_candMinPop = minPop;
                indexWritten = true;
                // Must be read before the candidate bit is cleared below, or the merged candidate
                // file would not be planned for removal.
                removeCand = (content->_status & HotInfo::ST_CAND_FILE) != 0;
                content->_status |= HotInfo::ST_INDEX_FILE;
                content->_blFilesDropped = false;
            } else {
                // Cannot normally happen: loading a candidate file marks the data modified, and
                // dropping one sets the files-dropped flag, so both lead to the branch above.
                if ((content->_status & HotInfo::ST_CAND_FILE) != 0) {
                    ORVIK_THROW(engine_error::DedupException, "load hot index with cand file but no need to flush[%u]",
                                unsigned{hotID});
                }
                content->_idx.reset();
            }
            content->_status &= static_cast<uint16_t>(~HotInfo::ST_CAND_FILE);
            content->_candBuf.clear();
        } else if (!content->_candBuf.empty()) {
            std::vector<HotRecord> merged;
            merged.reserve(size_t{_idxMaxRecNum} + HotData::HEADROOM);
            bool extentUpdated = true;
            if ((content->_status & HotInfo::ST_CAND_FILE) != 0) {
                // A damaged candidate file is replaced by the buffered candidates alone.
                try {
                    load_cand_file(_hotDir, hotID, _idxMaxRecNum, merged, extentUpdated);
                } catch (const orvik::exception::DataCorrupt& e) {
                    ORVIK_LOG_WARNING("ignore damaged hot candidate file[%u]: %s", unsigned{hotID}, e.what());
                    // The failed load may have appended some records already, so the vector and
                    // the extent flag go back to their starting values.
                    merged.clear();
                    extentUpdated = true;
                }
            }
            load_cand_buffer(content->_candBuf, _idxMaxRecNum, merged);
            popular_select(_idxMaxRecNum, merged);
            // Only a full set raises the threshold. If the limit is 1048576 and that many records
            // remain, the least popular having 5, later samples of popularity 4 are no longer
            // buffered. With fewer records there is still room, so the old threshold stays.
            if (merged.size() == _idxMaxRecNum) {
                minPop = get_min_popular(merged);
            }
            HotDataWrite writer(getHotCandPath(hotWriteDir, hotID));
            for (const HotRecord& rec : merged) {
                writer.write(rec.cdata(), HotRecord::REC_LENGTH);
            }
            if (writer.flush(extentUpdated) != merged.size()) {
                ORVIK_THROW(engine_error::DedupException, "written record number not match[%zu]", merged.size());
            }
            // Content changes only after the file is complete and its count matches, so a failed
            // write leaves this id's buffer in place.
            content->_candMinPop = minPop;
            content->_candBuf.clear();
            content->_status |= HotInfo::ST_CAND_FILE;
            candWritten = true;
        }
        // Ids without any file, such as one loaded for reading that never received a record, are
        // left out of the table.
        if (content->_status != 0) {
            table.push_back({hotID, minPop, content->_status});
        }
        // A new candidate file needs no unlink of the old one, as its forced rename replaces it.
        // An index has a different name, so the candidate file it absorbed is removed separately.
        if (indexWritten) {
            plan._idxList.push_back(hotID);
            if (removeCand) {
                plan._delCandList.push_back(hotID);
            }
        } else if (candWritten) {
            plan._candList.push_back(hotID);
        }
    }
    return {table, plan};
}

} // namespace DedupEngine
