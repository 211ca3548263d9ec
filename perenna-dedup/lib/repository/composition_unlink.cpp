#include "repository/composition_unlink.h"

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
#include "orvik/os/fs_util.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/threads/worker_pool.h"
#include "repository/record_head.h"
#include "repository/server_repository.h"
#include "zelmdedup-engine/repository/bucket_refcount.h"
#include "zelmdedup-engine/repository/comp_store.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t ThreadCount = 8;
constexpr size_t RefCountFlushThres = 9;
constexpr bool IsReadFromWritePath = true;
constexpr bool IsWriteExcl = false;
constexpr const char* UndoDirName = "Pool.undo";

// The unlink pool as it was when a call began: hard links to its files survive the renames a
// flush replaces them with. The snapshot is complete and on disk before the first table is
// replaced, and it stays until the call ends well or has put the pool back; so the snapshot of a
// call that died is found, and put back, by the next call.
class UnlinkPoolUndo {
public:
    UnlinkPoolUndo(const orvik::Path& writePool, const orvik::Path& undoDir)
        : _writePool(writePool.str()), _undoDir(undoDir.str()), _partDir(undoDir.str() + ".part"),
          _discardedDir(undoDir.str() + ".discarded")
    {
        if (fs::exists(_undoDir)) {
            ORVIK_LOG_WARNING("put back unlink pool [%s] of a call that did not finish", writePool.c_str());
            _putBack();
            discard();
        }
        _take();
    }
    UnlinkPoolUndo(const UnlinkPoolUndo&) = delete;
    UnlinkPoolUndo& operator=(const UnlinkPoolUndo&) = delete;

    // After a failure: the pool as it was, then no snapshot. What cannot be done is logged, and
    // the snapshot stays for the next call.
    void rollBack() const noexcept
    {
        try {
            _putBack();
            discard();
        } catch (const std::exception& e) {
            ORVIK_LOG_ERROR("failed to put back unlink pool[%s], left for the next call: %s", _writePool.c_str(),
                            e.what());
        }
    }

    // One rename retires the snapshot whole: a half-removed one is never taken for the pool's state.
    // Once renamed it is no snapshot any more, so a failed removal is only litter for the next call.
    void discard() const
    {
        _removeAll(_discardedDir);
        if (fs::exists(_undoDir)) {
            _rename(_undoDir, _discardedDir);
        }
        try {
            _removeAll(_discardedDir);
        } catch (const std::exception& e) {
            ORVIK_LOG_WARNING("failed to remove retired unlink undo, left for the next call: %s", e.what());
        }
    }

private:
    void _take() const
    {
        _removeAll(_partDir);
        fs::create_directories(_partDir, _error);
        _check(static_cast<bool>(_error), "create", _partDir);
        for (const fs::path& rel : _filesUnder(_writePool)) {
            const fs::path saved = _partDir / rel;
            fs::create_directories(saved.parent_path(), _error);
            _check(static_cast<bool>(_error), "create", saved.parent_path());
            _link(_writePool / rel, saved);
        }
        _rename(_partDir, _undoDir);
        orvik::os::syncfsByDir(orvik::ScopedDir(orvik::Path(_undoDir.string())));
    }

    // Idempotent, so that a call that dies while putting back is put back again. Without a
    // snapshot there is nothing to put back: the pool is not emptied.
    void _putBack() const
    {
        if (!fs::exists(_undoDir)) {
            return;
        }
        const std::set<fs::path> saved = _filesUnder(_undoDir);
        for (const fs::path& rel : _filesUnder(_writePool)) {
            if (!saved.contains(rel)) {
                _unlink(_writePool / rel);
            }
        }
        for (const fs::path& rel : saved) {
            const fs::path table = _writePool / rel;
            if (fs::equivalent(table, _undoDir / rel, _error)) {
                continue; // untouched (a rename onto a second name of the same file would do nothing)
            }
            const fs::path temp = fs::path(table).concat(".undo_temp");
            fs::create_directories(table.parent_path(), _error);
            _check(static_cast<bool>(_error), "create", table.parent_path());
            _unlink(temp);
            _link(_undoDir / rel, temp);
            _rename(temp, table);
        }
        orvik::os::syncfsByDir(orvik::ScopedDir(orvik::Path(_undoDir.string())));
    }

    // Regular files under `root`, relative to it; none when it does not exist.
    std::set<fs::path> _filesUnder(const fs::path& root) const
    {
        std::set<fs::path> files;
        if (!fs::exists(root)) {
            return files;
        }
        for (fs::recursive_directory_iterator it(root, _error), end; !_error && it != end; it.increment(_error)) {
            if (it->is_regular_file()) {
                files.insert(it->path().lexically_relative(root));
            }
        }
        _check(static_cast<bool>(_error), "list", root);
        return files;
    }

    // Through the core's calls, so that the I/O fault hook reaches the undo.
    void _rename(const fs::path& from, const fs::path& to) const
    {
        _checkCall(orvik::os::rename(from.c_str(), to.c_str()) != 0, "rename", from);
    }

    void _link(const fs::path& from, const fs::path& to) const
    {
        _checkCall(orvik::os::link(from.c_str(), to.c_str()) != 0, "link", to);
    }

    // A name already gone is no failure.
    void _unlink(const fs::path& path) const
    {
        _checkCall(orvik::os::unlink(path.c_str()) != 0 && errno != ENOENT, "remove", path);
    }

    // Deepest names first: a path sorts after the directory that holds it.
    void _removeAll(const fs::path& dir) const
    {
        if (!fs::exists(dir)) {
            return;
        }
        std::set<fs::path> names{dir};
        for (fs::recursive_directory_iterator it(dir, _error), end; !_error && it != end; it.increment(_error)) {
            names.insert(it->path());
        }
        _check(static_cast<bool>(_error), "list", dir);
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            if (fs::is_directory(fs::symlink_status(*name))) {
                _checkCall(orvik::os::rmdir(name->c_str()) != 0, "remove", *name);
            } else {
                _unlink(*name);
            }
        }
    }

    // After a system call: its errno when it failed.
    void _checkCall(bool failed, const char* what, const fs::path& path) const
    {
        _error = failed ? std::error_code(errno, std::generic_category()) : std::error_code();
        _check(failed, what, path);
    }

    void _check(bool failed, const char* what, const fs::path& path) const
    {
        if (failed) {
            ORVIK_THROW(orvik::exception::IOError, "failed to %s[%s]: %s", what, path.c_str(),
                        _error.message().c_str());
        }
    }

    const fs::path _writePool;
    const fs::path _undoDir;
    const fs::path _partDir;
    const fs::path _discardedDir;
    mutable std::error_code _error;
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

private:
    ExtentRefWrite _refWrite;
    // Guards the addresses already unlinked.
    std::mutex _compCheckLock;
    std::set<CompAddress> _compAddrSet;
    std::atomic<uint64_t> _delChunkCount{0};
    // Guards the merged results of the flushes.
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
        // Inside: a snapshot left behind would make the next call put back this finished one, so a
        // failed discard fails the call whole.
        undo.discard();
    } catch (...) {
        undo.rollBack();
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
