#include "zelmdedup-engine/repository/composition_unlink.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "orvik/dir_util.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/threads/worker_pool.h"
#include "zelmdedup-engine/repository/bucket_refcount.h"
#include "zelmdedup-engine/repository/comp_store.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/record_head.h"
#include "zelmdedup-engine/repository/server_repository.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

constexpr uint32_t ThreadCount = 8;
constexpr size_t RefCountFlushThres = 9;
constexpr bool IsReadFromWritePath = true;
constexpr bool IsWriteExcl = false;
constexpr const char* UndoDirName = "Pool.undo";

// Keeps the unlink pool's tables as they were when a call began (hard links survive the renames
// a flush replaces them with), so that a failed call can put them back.
class UnlinkPoolUndo {
public:
    UnlinkPoolUndo(const orvik::Path& writePool, const orvik::Path& undoDir) : _writePool(writePool), _undoDir(undoDir)
    {
        _discard();
        if (!_writePool.exists()) {
            return;
        }
        const GroupSet existing = traverseGroup(_writePool);
        if (existing.any()) {
            orvik::mkdirRecursive(_undoDir.dirname(), _undoDir.basename());
        }
        for (auto it = existing.cbegin(); !it.isEnd(); ++it) {
            const GroupID gid = it.getGroupID();
            const orvik::Path saved = prepareRefTablePath(_undoDir, gid);
            if (::link(getRefTablePath(_writePool, gid).c_str(), saved.c_str()) != 0) {
                ORVIK_THROW_ERRNO("failed to link[%s]", saved.c_str());
            }
            _saved.insert(gid);
        }
    }
    UnlinkPoolUndo(const UnlinkPoolUndo&) = delete;
    UnlinkPoolUndo& operator=(const UnlinkPoolUndo&) = delete;
    ~UnlinkPoolUndo()
    {
        std::error_code error;
        std::filesystem::remove_all(_undoDir.str(), error);
        if (error) {
            ORVIK_LOG_WARNING("failed to remove[%s]: %s", _undoDir.c_str(), error.message().c_str());
        }
    }

    // Puts back the tables of `written` as they were at the start.
    void restore(const std::set<GroupID>& written) const
    {
        for (const GroupID& gid : written) {
            const orvik::Path table = getRefTablePath(_writePool, gid);
            if (_saved.contains(gid)) {
                if (::rename(getRefTablePath(_undoDir, gid).c_str(), table.c_str()) != 0) {
                    ORVIK_THROW_ERRNO("failed to rename[%s]", table.c_str());
                }
            } else if (::unlink(table.c_str()) != 0 && errno != ENOENT) {
                ORVIK_THROW_ERRNO("failed to unlink[%s]", table.c_str());
            }
        }
    }

private:
    void _discard() const
    {
        std::error_code error;
        std::filesystem::remove_all(_undoDir.str(), error);
        if (error) {
            ORVIK_THROW(orvik::exception::IOError, "failed to remove[%s]: %s", _undoDir.c_str(),
                        error.message().c_str());
        }
    }

    const orvik::Path _writePool;
    const orvik::Path _undoDir;
    std::set<GroupID> _saved;
};

// State one call shares with its workers.
class UnlinkRun {
public:
    UnlinkRun(const orvik::Path& indexPool, const orvik::Path& writePool)
        : _refWrite(indexPool, writePool, IsReadFromWritePath)
    {}

    void unlinkRecord(CompStore& store, const CompAddress& addr)
    {
        {
            const std::lock_guard guard(_compCheckLock);
            if (!_compAddrSet.insert(addr).second) {
                ORVIK_THROW(engine_error::DedupException,
                            "same composition address been execute twice: streamID:[%u], sessionID:[%lu], "
                            "compOffset:[%lu]",
                            unsigned{addr.streamID}, static_cast<unsigned long>(addr.sessionID),
                            static_cast<unsigned long>(addr.offset));
            }
        }
        auto extents = std::make_unique<ExtentSet>();
        CompositionRead& reader = store.prepare(addr);
        uint64_t blocks = 0;
        for (ChunkMapRead map = reader.readMap(); !map.empty(); map = reader.readMap()) {
            if (map.isZero()) {
                continue;
            }
            extents->set(map, true);
            blocks += map.getLength();
        }
        _delChunkCount += blocks;
        if (_refWrite.subtractRefCount(std::move(extents)) > RefCountFlushThres) {
            flush();
        }
    }

    void flush()
    {
        ExtentRefTempFile result = _refWrite.flush(IsWriteExcl);
        const std::lock_guard guard(_flushResultLock);
        _delExtSet += result.getDelExtSet();
        _modGroupID.insert(result.exportRef().begin(), result.exportRef().end());
    }

    std::tuple<ExtentSet, std::set<GroupID>, uint64_t> takeResult()
    {
        return {std::move(_delExtSet), std::move(_modGroupID), _delChunkCount.load()};
    }
    const std::set<GroupID>& modifiedGroups() const { return _modGroupID; }

private:
    ExtentRefWrite _refWrite;
    std::mutex _compCheckLock;
    std::set<CompAddress> _compAddrSet;
    std::atomic<uint64_t> _delChunkCount{0};
    std::mutex _flushResultLock;
    ExtentSet _delExtSet;
    std::set<GroupID> _modGroupID;
};

} // namespace

std::tuple<ExtentSet, std::set<GroupID>, uint64_t> unlinkByComposition(const ServerRepository& repo,
                                                                       const std::set<CompAddress>& compList,
                                                                       const std::shared_ptr<IoHelper>& ioHelper)
{
    const orvik::Path indexPool = repo.getIndexPoolPath();
    const orvik::Path writePool = repo.getIndexPoolUnlinkPath();
    const UnlinkPoolUndo undo(writePool, orvik::Path(writePool.dirname()).join(UndoDirName));
    UnlinkRun run(indexPool, writePool);
    try {
        CompositionExecuteTemplate<CompAddress> walk(
            repo.getCompositionPath(), ThreadCount, ioHelper,
            [&run](CompStore& store, const CompAddress& addr) { run.unlinkRecord(store, addr); });
        for (const CompAddress& addr : compList) {
            try {
                walk.exec(addr);
            } catch (const orvik::exception::QueueStuck&) {
                break; // a worker failed: finish() raises its error
            }
        }
        walk.finish();
        run.flush();
    } catch (...) {
        undo.restore(run.modifiedGroups());
        throw;
    }
    return run.takeResult();
}

std::pair<ExtentSet, BucketSet> extractDeletedSets(const orvik::Path& poolPath, const ExtentSet& delExtSet)
{
    ExtentRefRead reader(poolPath);
    ExtentSet extents;
    BucketSet buckets;
    for (auto it = delExtSet.cbegin(); !it.isEnd(); ++it) {
        const uint64_t addrID = it.getAddrID();
        if (reader.hasBucket(addrID)) {
            extents.set(addrID, it.getExtentIdx(), true);
        } else {
            buckets.set(addrID, true);
        }
    }
    return {std::move(extents), std::move(buckets)};
}

namespace {

CompMajor readEraseMajor(CompositionFile& file)
{
    file.setCurOffset(0, O_RDWR);
    return CompositionHeader(file.getHeaderFd(), OpenAction::Erase).getMajor();
}

} // namespace

CompositionUnlink::CompositionUnlink(const orvik::Path& comPath, uint8_t streamID, uint64_t sessID)
    : _file(comPath, streamID, sessID, O_RDWR, 0, orvik::Path()), _major(readEraseMajor(_file))
{}

void CompositionUnlink::erase(uint64_t headOff)
{
    const RecordHead head(_major, headOff, _file, O_RDWR);
    _file.punchHole(headOff + COMP_HEAD_LENGTH, get_comp_content_length(_major, head));
}

} // namespace DedupEngine
