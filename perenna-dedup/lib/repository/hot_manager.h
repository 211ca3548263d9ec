// Routes sample records to the hot index of their hot id, buffers candidates of hot ids whose
// index is not loaded, loads indexes on demand and flushes everything into a write directory.
// A flush returns the new hot table for the sample index and the plan that commits the written
// files into the hot directory; the caller commits both before the manager reads those files again.
//
// add and loadHotIndexRead may run on several threads at once; flush runs alone and treats a
// busy lock as a workflow error rather than waiting.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "orvik/path.h"
#include "repository/hot_index.h"
#include "zelmdedup-engine/repository/file_moved.h"
#include "zelmdedup-engine/repository/hot_info.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

// What a flush wrote into the write directory and which candidate files its commit removes.
class HotTempFile {
public:
    // Unlinks of replaced candidate files, then index renames, then candidate renames.
    void getFileMoved(const orvik::Path& hotDir, const orvik::Path& hotWriteDir, FileMovedList& fout) const;
    std::list<orvik::Path> getCommitFile(const orvik::Path& hotWriteDir) const;
    std::list<orvik::Path> getUnlinkFile(const orvik::Path& hotDir) const;

    // Hot ids in ascending order.
    std::list<uint16_t> _idxList;
    std::list<uint16_t> _candList;
    std::list<uint16_t> _delCandList;
};

class HotManager {
public:
    struct Content {
        Content(uint32_t candMinPop, uint16_t status);
        ~Content();

        uint32_t _candMinPop;
        // The hot files of this id once the last flush is committed.
        uint16_t _status;
        std::unique_ptr<HotIndex> _idx;
        std::vector<HotRecord> _candBuf;
        // Set when the files of this id could not be loaded: the next flush replaces them.
        bool _blFilesDropped = false;
        // Guards the candidate buffer of this id.
        std::mutex _bufLock;
    };

    // `infoList`: the current hot table of the sample index.
    HotManager(uint32_t idxMaxRecNum, const orvik::Path& hotDir, const std::list<HotInfo>& infoList);

    // The content of a hot id, created when absent.
    Content* loadContent(uint16_t hotID);
    HotIndex* getHotIndex(uint16_t hotID);
    // A read handle, loading the index of the id first when needed. Files that fail their checks
    // are logged and left out: the index then starts from the buffered candidates alone.
    HotIndexRead loadHotIndexRead(uint16_t hotID);
    void add(const std::list<SampleRecord>& recList);
    // (the complete new hot table in ascending hot id order, the commit plan)
    std::pair<std::list<HotInfo>, HotTempFile> flush(const orvik::Path& hotWriteDir);

private:
    HotIndexRead _loadIndex(Content& content, uint16_t hotID);

    const uint32_t _idxMaxRecNum;
    const orvik::Path _hotDir;
    std::map<uint16_t, std::unique_ptr<Content>> _hotMap;
    // Guards the map of hot ids; a flush takes it without waiting.
    std::mutex _mapLock;
};

} // namespace DedupEngine
