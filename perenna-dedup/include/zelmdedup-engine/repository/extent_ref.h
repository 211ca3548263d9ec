// Reference counting over a whole index pool: queued extent sets are merged into one update per
// group table at flush time, and counts are answered from a cache of loaded tables.
//
// A flush is all or nothing: every touched table is first written beside its final name and only
// renamed into place once all of them were written; a rename that fails puts back the tables
// renamed before it. So a failed flush leaves no table changed and can be run again without
// applying any change twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "orvik/cache"
#include "orvik/path.h"
#include "zelmdedup-engine/repository/bucket_refcount.h"
#include "zelmdedup-engine/repository/file_moved.h"
#include "zelmdedup-engine/util/extent_set.h"

namespace DedupEngine {

class ChunkMapRead;

// (extents whose count is 0 after the flush, groups whose tables were written)
using ExtentRefFlushResult = std::pair<ExtentSet, std::set<GroupID>>;

// Any number of threads may add and subtract references at once; each change holds the write lock.
class ExtentRefWriteBase {
public:
    // Tables are read from `indexPool` (or, with `isReadFromWritePath`, from the write pool when
    // one is there already) and written to `indexPoolWrite`.
    ExtentRefWriteBase(const orvik::Path& indexPool, const orvik::Path& indexPoolWrite, bool isReadFromWritePath);

    // Queue a set for +1 (add) or -1 (subtract) per extent; the queue's new length.
    size_t addRefCount(std::unique_ptr<ExtentSet> pSet);
    size_t subtractRefCount(std::unique_ptr<ExtentSet> pSet);
    void setBadBucket(uint64_t addrID);
    ExtentRefFlushResult flushBase(bool blWriteExcl);

protected:
    orvik::Path _getReadPoolPath(const GroupID& gid) const;
    // flushBase with writeLock already held.
    ExtentRefFlushResult _flushLocked(bool blWriteExcl);

    std::list<std::unique_ptr<ExtentSet>> addSet;
    std::list<std::unique_ptr<ExtentSet>> subSet;
    std::set<uint64_t> badBucketSet;
    // Guards the pending reference changes.
    std::mutex writeLock;

private:
    const orvik::Path _indexPoolPath;
    const orvik::Path _indexPoolWritePath;
    const bool _isReadFromWritePath;
};

class ExtentRefTempFile {
public:
    explicit ExtentRefTempFile(ExtentRefFlushResult flushRet);

    // The written tables under the write pool, ascending.
    std::list<orvik::Path> getCommitFile(const orvik::Path& poolWriteDir) const;
    // One rename per written table into the index pool (destination directories created now).
    void getFileMoved(const orvik::Path& indexPoolPath, const orvik::Path& indexPoolWritePath,
                      FileMovedList& fout) const;
    const std::set<GroupID>& exportRef() const { return modGrpSet_; }
    const ExtentSet& getDelExtSet() const { return delExtSet_; }

private:
    ExtentSet delExtSet_;
    std::set<GroupID> modGrpSet_;
};

// Per-stream collection: every extent a stream touches between begin and end is counted once,
// however often the writer is flushed meanwhile.
class ExtentRefWrite : public ExtentRefWriteBase {
public:
    ExtentRefWrite(const orvik::Path& indexPool, const orvik::Path& indexPoolWrite, bool isReadFromWritePath);

    void begin(uint8_t streamID);
    void setExtent(uint8_t streamID, uint64_t extentAddrID);
    void setChunkMap(uint8_t streamID, const ChunkMapRead& ckMap);
    // The extents collected so far count as already counted; nothing is queued.
    void markFlushed(uint8_t streamID);
    void end(uint8_t streamID);
    ExtentRefTempFile flush(bool blWriteExcl);

private:
    ExtentSet& _working(uint8_t streamID);

    std::array<std::unique_ptr<ExtentSet>, StreamSet::STREAM_NUM> _workingSet;
    std::array<std::unique_ptr<ExtentSet>, StreamSet::STREAM_NUM> _lastSet;
};

// Thread-safe; keeps the 128 most recently used tables loaded.
class ExtentRefRead {
public:
    explicit ExtentRefRead(const orvik::Path& indexPoolPath);

    uint32_t getCount(uint64_t addrID);
    bool hasBucket(uint64_t addrID);
    bool isBadBucket(uint64_t addrID);
    BukExtentSet getBucketExtentSet(uint64_t addrID);
    bool empty(const GroupID& gid);
    void clearCache();

private:
    const ExtentRefTableRead& _table(const GroupID& gid);

    const orvik::Path _indexPoolPath;
    orvik::LRUCache<GroupID, std::unique_ptr<ExtentRefTableRead>, 128> _pTableReadCache;
    // Guards the cache of loaded tables.
    std::mutex lruLock;
};

// Buckets of the listed groups that have any reference.
BucketSet traverseBucket(const orvik::Path& indexPoolPath, const std::list<GroupID>& grpList);
// Groups that have a table in the pool.
GroupSet traverseGroup(const orvik::Path& poolPath);
void traverse_group(uint8_t streamID, const orvik::Path& bukDir, GroupSet& grpSet);

} // namespace DedupEngine
