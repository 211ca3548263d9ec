/*
 * Keeps reference counts of extents in one table file per bucket group. On the writing side, sets
 * of extents are queued with a plus or minus sign, and a flush merges them group by group into new
 * tables, which are staged under temporary names and then renamed. ExtentRefWrite adds working
 * sets per stream, used as begin, setExtent or setChunkMap, then end, and keeps an extent from
 * being counted twice within such a span. ExtentRefRead answers queries from cached tables, and
 * the traverse functions find the groups and buckets a pool holds. The queues are guarded by
 * writeLock, the table cache by lruLock.
 */
#include "zelmdedup-engine/repository/extent_ref.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/logger.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "util/util.h"
#include "zelmdedup-engine/util/chunk_map.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

// A table of a running flush waits under this name until every table of the flush is written.
constexpr const char* FlushTempSuffix = ".flush_temp";
// The table a flush replaces stays reachable under this name until every rename has been done.
constexpr const char* FlushPrevSuffix = ".flush_prev";

// One queued set walked in group order, carrying its sign.
struct Cursor {
    // Points into a set owned by addSet or subSet, so those queues must stay as they are while a
    // cursor is in use.
    ExtentSet::const_iterator it;
    int64_t sign;
};

// The iterator must not be at its end; _flushLocked keeps to this by dropping finished cursors
// before it asks.
GroupID groupOf(const ExtentSet::const_iterator& it)
{
    return GroupID(it.getAddrID());
}

// Both extra names are made by adding a suffix to the final path, so the renames and the link stay
// within one directory.
struct StagedTable {
    orvik::Path temp;
    orvik::Path final;
    // Set when `final` existed: a second name of the table it replaces.
    std::optional<orvik::Path> previous;
};

// Used while another exception is on its way and after a finished flush, so a failure is logged
// and must not replace the first error or spoil the result.
void removeQuietly(const orvik::Path& path)
{
    try {
        forceUnlink(path);
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("failed to remove[%s]: %s", path.c_str(), e.what());
    }
}

// Serves failure and success alike. For a table not yet renamed, previous and final are two names
// of one file, so removing previous leaves the table in place.
void removeStaged(const std::vector<StagedTable>& staged)
{
    for (const auto& table : staged) {
        removeQuietly(table.temp);
        if (table.previous) {
            removeQuietly(*table.previous);
        }
    }
}

// Keeps each table that the flush replaces under a second name.
void keepPrevious(std::vector<StagedTable>& staged)
{
    for (auto& table : staged) {
        if (!table.final.exists()) {
            continue;
        }
        const orvik::Path previous = orvik::Path(table.final).concat(FlushPrevSuffix);
        // A link cannot be made over an existing name, so what an interrupted flush may have left
        // is removed first.
        forceUnlink(previous);
        // A second link is used and not a rename, so the final name keeps leading to a table until
        // the new one takes its place.
        if (orvik::os::link(table.final.c_str(), previous.c_str()) != 0) {
            ORVIK_THROW_ERRNO("failed to link[%s]", previous.c_str());
        }
        table.previous = previous;
    }
}

// Puts back the tables of the first `renamed` staged ones; what cannot be put back is logged and
// left to the caller's own undo.
void putBackRenamed(const std::vector<StagedTable>& staged, size_t renamed) noexcept
{
    // A table with a previous version gets it back by rename; one that the flush created anew is
    // deleted.
    for (size_t i = 0; i < renamed; ++i) {
        const StagedTable& table = staged[i];
        const bool restored = table.previous ? orvik::os::rename(table.previous->c_str(), table.final.c_str()) == 0
                                             : orvik::os::unlink(table.final.c_str()) == 0;
        if (!restored) {
            ORVIK_LOG_ERROR("failed to put back ref table[%s], errno[%d]", table.final.c_str(), errno);
        }
    }
}

} // namespace

ExtentRefWriteBase::ExtentRefWriteBase(const orvik::Path& indexPool, const orvik::Path& indexPoolWrite,
                                       bool isReadFromWritePath)
    : _indexPoolPath(indexPool), _indexPoolWritePath(indexPoolWrite), _isReadFromWritePath(isReadFromWritePath)
{}

// Queues the set for the next flush and returns the queue length. The pointer must not be null,
// since the flush dereferences it.
size_t ExtentRefWriteBase::addRefCount(std::unique_ptr<ExtentSet> pSet)
{
    const std::lock_guard lock(writeLock);
    addSet.push_back(std::move(pSet));
    return addSet.size();
}

size_t ExtentRefWriteBase::subtractRefCount(std::unique_ptr<ExtentSet> pSet)
{
    const std::lock_guard lock(writeLock);
    subSet.push_back(std::move(pSet));
    return subSet.size();
}

void ExtentRefWriteBase::setBadBucket(uint64_t addrID)
{
    const std::lock_guard lock(writeLock);
    badBucketSet.insert(addrID);
}

// Chooses the table that a flush builds on. With _isReadFromWritePath, a table already in the
// write pool comes first, so a second flush adds to the counts of the one before; otherwise the
// index pool is the base.
orvik::Path ExtentRefWriteBase::_getReadPoolPath(const GroupID& gid) const
{
    if (_isReadFromWritePath && getRefTablePath(_indexPoolWritePath, gid).exists()) {
        return _indexPoolWritePath;
    }
    return _indexPoolPath;
}

// Locking is kept apart from the work so that ExtentRefWrite::flush can queue its working sets and
// write them under one hold of writeLock.
ExtentRefFlushResult ExtentRefWriteBase::flushBase(bool blWriteExcl)
{
    const std::lock_guard lock(writeLock);
    return _flushLocked(blWriteExcl);
}

// Merges the queued sets in step, lowest group first, so that each group's table is read and
// written once per flush. The work has two phases: new tables are first written under temporary
// names, then renamed one after the other. An error in the first phase leaves the final tables
// untouched; an error in the second has the finished renames put back.
ExtentRefFlushResult ExtentRefWriteBase::_flushLocked(bool blWriteExcl)
{
    std::map<GroupID, std::vector<uint64_t>> badByGroup;
    for (const uint64_t addrID : badBucketSet) {
        badByGroup[GroupID(addrID)].push_back(addrID);
    }
    std::vector<Cursor> cursors;
    for (const auto& set : addSet) {
        // An empty set has no first element whose group could be asked for.
        if (set->any()) {
            cursors.push_back({set->cbegin(), +1});
        }
    }
    for (const auto& set : subSet) {
        if (set->any()) {
            cursors.push_back({set->cbegin(), -1});
        }
    }

    ExtentRefFlushResult result;
    std::vector<StagedTable> staged;
    const auto stage = [&](const GroupID& gid, const ExtentRefChange& change, bool mergeZeros) {
        ExtentRefTableWrite table(_getReadPoolPath(gid), gid);
        if (auto bad = badByGroup.find(gid); bad != badByGroup.end()) {
            for (const uint64_t addrID : bad->second) {
                table.setBadBucket(addrID);
            }
            // Erased so that the second loop below finds just the groups that have bad buckets but
            // no count changes.
            badByGroup.erase(bad);
        }
        ExtentSet zeros = table.addCount(change);
        const orvik::Path final = prepareRefTablePath(_indexPoolWritePath, gid);
        // Tested before the temporary file is written, so an exclusive flush that meets an
        // existing table stops early.
        if (blWriteExcl && final.exists()) {
            ORVIK_THROW_ERRNO_VALUE(EEXIST, "failed to open[%s][%d]", final.c_str(), O_WRONLY | O_CREAT | O_EXCL);
        }
        // Listed before writing starts, so that a half-written temporary file is removed if
        // writeTo throws.
        staged.push_back({orvik::Path(final).concat(FlushTempSuffix), final, std::nullopt});
        table.writeTo(staged.back().temp, false);
        if (mergeZeros) {
            result.first += zeros;
        }
        result.second.insert(gid);
    };

    try {
        while (!cursors.empty()) {
            // With cursors at groups 3, 5 and 3, this round takes group 3 from the first and
            // third, and the second waits for its turn.
            GroupID gid = groupOf(cursors.front().it);
            for (const auto& cursor : cursors) {
                gid = std::min(gid, groupOf(cursor.it));
            }
            ExtentRefChange change;
            for (auto& cursor : cursors) {
                for (; !cursor.it.isEnd() && groupOf(cursor.it) == gid; ++cursor.it) {
                    // Sums the signs per extent: in two add sets and one subtract set the change
                    // is +1, in one of each it is 0 and the entry stays in the map.
                    change[cursor.it.getExtentAddress().exportData()] += cursor.sign;
                }
            }
            // Finished cursors must go before the next round, which asks the remaining ones for
            // their group.
            std::erase_if(cursors, [](const Cursor& cursor) { return cursor.it.isEnd(); });
            stage(gid, change, true);
        }
        while (!badByGroup.empty()) {
            // A copy: staging erases the entry.
            const GroupID gid = badByGroup.begin()->first;
            stage(gid, {}, false);
        }
        // Done after the last table is written, so the extra links exist just for the short rename
        // phase.
        keepPrevious(staged);
    } catch (...) {
        removeStaged(staged);
        throw;
    }
    size_t renamed = 0;
    try {
        for (const auto& table : staged) {
            if (blWriteExcl) {
                safeRename(table.temp, table.final);
            } else {
                forceRename(table.temp, table.final);
            }
            // Counted after the rename has succeeded, so the undo does not touch the table whose
            // rename threw.
            ++renamed;
        }
    } catch (...) {
        putBackRenamed(staged, renamed);
        removeStaged(staged);
        throw;
    }
    // The temporary names are used up by now; this is for the links to the replaced tables.
    removeStaged(staged);
    // Emptied on success alone: after an error the changes are still queued and the next flush
    // takes them up again.
    addSet.clear();
    subSet.clear();
    badBucketSet.clear();
    return result;
}

ExtentRefTempFile::ExtentRefTempFile(ExtentRefFlushResult flushRet)
    : delExtSet_(std::move(flushRet.first)), modGrpSet_(std::move(flushRet.second))
{}

// The paths are built anew from the group ids, so poolWriteDir must be the write pool that the
// flush used.
std::list<orvik::Path> ExtentRefTempFile::getCommitFile(const orvik::Path& poolWriteDir) const
{
    std::list<orvik::Path> paths;
    for (const GroupID& gid : modGrpSet_) {
        paths.push_back(getRefTablePath(poolWriteDir, gid));
    }
    return paths;
}

void ExtentRefTempFile::getFileMoved(const orvik::Path& indexPoolPath, const orvik::Path& indexPoolWritePath,
                                     FileMovedList& fout) const
{
    for (const GroupID& gid : modGrpSet_) {
        // FORCE_RENAME because the index pool may already hold a table for this group, which the
        // staged one replaces.
        fout.emplace_back(getRefTablePath(indexPoolWritePath, gid), prepareRefTablePath(indexPoolPath, gid),
                          MoveFile::FORCE_RENAME);
    }
}

ExtentRefWrite::ExtentRefWrite(const orvik::Path& indexPool, const orvik::Path& indexPoolWrite,
                               bool isReadFromWritePath)
    : ExtentRefWriteBase(indexPool, indexPoolWrite, isReadFromWritePath)
{}

// Guards the calls that need a begun stream. The reference is good until markFlushed, end or flush
// puts another set in the slot.
ExtentSet& ExtentRefWrite::_working(uint8_t streamID)
{
    if (!_workingSet[streamID]) {
        ORVIK_THROW(engine_error::DedupException, "streamID[%u] not begin", unsigned{streamID});
    }
    return *_workingSet[streamID];
}

void ExtentRefWrite::begin(uint8_t streamID)
{
    if (_workingSet[streamID]) {
        // Ends a span left open, so its extents are queued and not dropped by the new set.
        end(streamID);
    }
    _workingSet[streamID] = std::make_unique<ExtentSet>();
}

void ExtentRefWrite::setExtent(uint8_t streamID, uint64_t extentAddrID)
{
    _working(streamID).set(ExtentAddress(extentAddrID), true);
}

void ExtentRefWrite::setChunkMap(uint8_t streamID, const ChunkMapRead& ckMap)
{
    _working(streamID).set(ckMap, true);
}

// Treats the extents gathered so far as already counted: they move to _lastSet without being
// queued. After {A, B} and markFlushed, setting B and C and calling end queues {C}.
void ExtentRefWrite::markFlushed(uint8_t streamID)
{
    ExtentSet& working = _working(streamID);
    if (_lastSet[streamID]) {
        *_lastSet[streamID] += working;
        _workingSet[streamID] = std::make_unique<ExtentSet>();
    } else {
        _lastSet[streamID] = std::exchange(_workingSet[streamID], std::make_unique<ExtentSet>());
    }
}

// Queues what the stream gathered since begin, less what _lastSet says was counted before. Both
// slots are emptied, so after the next begin the same extent counts again.
void ExtentRefWrite::end(uint8_t streamID)
{
    if (!_workingSet[streamID]) {
        ORVIK_THROW(engine_error::DedupException, "end before begin streamID[%u]", unsigned{streamID});
    }
    if (_lastSet[streamID]) {
        *_workingSet[streamID] -= *_lastSet[streamID];
    }
    {
        const std::lock_guard lock(writeLock);
        addSet.push_back(std::move(_workingSet[streamID]));
    }
    _workingSet[streamID].reset();
    _lastSet[streamID].reset();
}

// Queues the new extents of the open streams and writes the tables while the streams stay open. If
// {1, 2} was flushed before and 2 and 3 have been set since, the working set shrinks to {3}, which
// is queued, and _lastSet grows to {1, 2, 3}. The subtraction has to come first: the other way
// round the working set would lose everything.
ExtentRefTempFile ExtentRefWrite::flush(bool blWriteExcl)
{
    const std::lock_guard lock(writeLock);
    for (size_t s = 0; s < StreamSet::STREAM_NUM; ++s) {
        if (!_workingSet[s]) {
            continue;
        }
        if (!_lastSet[s]) {
            _lastSet[s] = std::make_unique<ExtentSet>();
        }
        *_workingSet[s] -= *_lastSet[s];
        *_lastSet[s] += *_workingSet[s];
        // A fresh set takes the slot, so the stream still counts as begun and can go on without
        // another begin.
        addSet.push_back(std::exchange(_workingSet[s], std::make_unique<ExtentSet>()));
    }
    return ExtentRefTempFile(_flushLocked(blWriteExcl));
}

ExtentRefRead::ExtentRefRead(const orvik::Path& indexPoolPath) : _indexPoolPath(indexPoolPath) {}

// The caller must hold lruLock for as long as it uses the reference, since a later set on the
// cache may drop the table. A cached table is returned without a look at whether its file has
// changed.
const ExtentRefTableRead& ExtentRefRead::_table(const GroupID& gid)
{
    if (auto* cached = _pTableReadCache.get(gid)) {
        return **cached;
    }
    auto table = std::make_unique<ExtentRefTableRead>(_indexPoolPath, gid);
    return **_pTableReadCache.set(gid, std::move(table));
}

uint32_t ExtentRefRead::getCount(uint64_t addrID)
{
    const std::lock_guard lock(lruLock);
    // The address given here still carries the chunk bits, which are shifted out to find the
    // group; the other queries take addresses without them.
    return _table(GroupID(addrID >> ChunkAddress::CHUNK_BIT_NUM)).getCount(addrID);
}

bool ExtentRefRead::hasBucket(uint64_t addrID)
{
    const std::lock_guard lock(lruLock);
    return _table(GroupID(addrID)).hasBucket(addrID);
}

bool ExtentRefRead::isBadBucket(uint64_t addrID)
{
    const std::lock_guard lock(lruLock);
    return _table(GroupID(addrID)).isBadBucket(addrID);
}

BukExtentSet ExtentRefRead::getBucketExtentSet(uint64_t addrID)
{
    const std::lock_guard lock(lruLock);
    return _table(GroupID(addrID)).getBucketExtentSet(addrID);
}

bool ExtentRefRead::empty(const GroupID& gid)
{
    const std::lock_guard lock(lruLock);
    return _table(gid).empty();
}

// Needed after tables in the pool were replaced, so that the next query reads the new files.
void ExtentRefRead::clearCache()
{
    const std::lock_guard lock(lruLock);
    _pTableReadCache.clear();
}

// Opens each listed table directly, past the cache of ExtentRefRead, and asks for the
// GROUP_BUCKET_NUM addresses from the group's first one on.
BucketSet traverseBucket(const orvik::Path& indexPoolPath, const std::list<GroupID>& grpList)
{
    BucketSet buckets;
    for (const GroupID& gid : grpList) {
        const ExtentRefTableRead table(indexPoolPath, gid);
        for (uint64_t addrID = gid.getAddrID(); addrID < gid.getAddrID() + GROUP_BUCKET_NUM; ++addrID) {
            buckets.set(addrID, table.hasBucket(addrID));
        }
    }
    return buckets;
}

GroupSet traverseGroup(const orvik::Path& poolPath)
{
    GroupSet groups;
    orvik::ScopedDir dir(poolPath);
    for (const char* name = dir.read(); name != nullptr; name = dir.read()) {
        if (!isNumber(name)) {
            continue;
        }
        const uint64_t stream = orvik::fmt::to_uint64(name);
        // Without this test the cast below would turn a directory named 256 into stream 0.
        if (stream > UINT8_MAX) {
            continue;
        }
        traverse_group(static_cast<uint8_t>(stream), orvik::Path(poolPath).join(name), groups);
    }
    return groups;
}

// Goes down through directories with numeric names and records a group for each table file. Names
// that fit neither form are passed over, among them those that end in one of the flush suffixes.
void traverse_group(uint8_t streamID, const orvik::Path& bukDir, GroupSet& grpSet)
{
    std::unique_ptr<orvik::ScopedDir> dir;
    try {
        dir = std::make_unique<orvik::ScopedDir>(bukDir);
    } catch (const orvik::exception::NotDir&) {
        // A plain file with a numeric name ends up here; it is logged and the walk goes on, while
        // other errors reach the caller.
        ORVIK_LOG_WARNING("Invalid file[%s] in Pool", bukDir.c_str());
        return;
    }
    for (const char* entry = dir->read(); entry != nullptr; entry = dir->read()) {
        const std::string name(entry);
        if (name.ends_with(REF_TABLE_SUFFIX)) {
            // The leading digits of the name are the first bucket of the group, so a name that
            // starts with 128 gives 128.
            const std::string number = name.substr(0, name.find_first_not_of("0123456789"));
            uint64_t firstBucket = 0;
            try {
                firstBucket = orvik::fmt::to_uint64(number);
            } catch (const orvik::exception::InvalidArgument& e) {
                ORVIK_THROW(engine_error::DedupException, "Invalid ref count file[%s][%s]", name.c_str(), e.what());
            }
            // Checked before the GroupID is built, so a number beyond the bucket range cannot
            // enter the set.
            if (firstBucket >= MAX_BUCKET_NUM) {
                ORVIK_THROW(engine_error::DedupException, "Invalid ref count file[%s][%s]", name.c_str(),
                            "bucket id out of range");
            }
            grpSet.set(GroupID(streamID, firstBucket), true);
        } else if (isNumber(entry)) {
            traverse_group(streamID, orvik::Path(bukDir).join(name), grpSet);
        }
    }
}

} // namespace DedupEngine
