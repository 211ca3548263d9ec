/*
 * Carries out one file move, forward or as part of a rollback. Forward, the action alone selects
 * the file operation. In a rollback a missing source means that nothing is left to move, and
 * clones and safe unlinks are replaced by other operations. Clones are built under a temporary
 * name, which a rollback also knows how to clear away.
 */
#include "zelmdedup-engine/repository/file_moved.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine_repo_log.h"
#include "orvik/exception/throw.h"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine {

namespace {

bool sourceExists(const std::string& src)
{
    if (::access(src.c_str(), F_OK) == 0) {
        return true;
    }
    // Only ENOENT counts as missing; with other errors a rollback must not conclude that the move
    // needs no undoing.
    if (errno != ENOENT) {
        ORVIK_THROW_ERRNO("src file can not access [%s]", src.c_str());
    }
    return false;
}

orvik::Path withTempSuffix(const std::string& path)
{
    return orvik::Path(path).concat(MOVE_TEMP_SUFFIX);
}

void forceClone(const std::string& src, const std::string& dst)
{
    // The suffix is appended to the destination's own path, so both names share a directory and
    // the rename stays within it. A copy that breaks off leaves the destination as it was.
    const orvik::Path temporary = withTempSuffix(dst);
    forceCopy(src, temporary);
    // The copy must be on disk before its name replaces the destination.
    orvik::ScopedFd(temporary, O_RDONLY | O_CLOEXEC).fsync();
    forceRename(temporary, dst);
}

} // namespace

void moveFile(const FileMoved& f, bool isRollback)
{
    const char* src = f.srcPath.c_str();
    const char* dst = f.dstPath.c_str();
    if (isRollback && !f.srcPath.empty() && !sourceExists(f.srcPath)) {
        // A clone interrupted before its rename leaves just its temporary file. The name matches
        // the one from forceClone when srcPath was the clone's destination: for /a/x it is /a/x
        // plus MOVE_TEMP_SUFFIX.
        if (f.action == MoveFile::FORCE_CLONE) {
            const orvik::Path temporary = withTempSuffix(f.srcPath);
            ENGINE_REPO_LOG_DEBUG("Force unlink [%s]", temporary.c_str());
            forceUnlink(temporary);
        }
        return;
    }

    switch (f.action) {
    case MoveFile::FORCE_CLONE:
        if (isRollback) {
            ENGINE_REPO_LOG_DEBUG("force rename [%s] to [%s]", src, dst);
            // Renaming uses up the source, so a repeated rollback ends at the early return above.
            forceRename(f.srcPath, f.dstPath);
        } else {
            ENGINE_REPO_LOG_DEBUG("Force clone [%s] to [%s]", src, dst);
            forceClone(f.srcPath, f.dstPath);
        }
        return;
    case MoveFile::FORCE_RENAME:
        ENGINE_REPO_LOG_DEBUG("Force rename [%s] to [%s]", src, dst);
        forceRename(f.srcPath, f.dstPath);
        return;
    case MoveFile::SAFE_RENAME:
        ENGINE_REPO_LOG_DEBUG("Safe rename [%s] to [%s]", src, dst);
        safeRename(f.srcPath, f.dstPath);
        return;
    case MoveFile::SAFE_UNLINK:
        if (isRollback) {
            ENGINE_REPO_LOG_DEBUG("Force unlink [%s]", dst);
            forceUnlink(f.dstPath);
        } else {
            ENGINE_REPO_LOG_DEBUG("Safe unlink [%s]", dst);
            safeUnlink(f.dstPath);
        }
        return;
    case MoveFile::FORCE_UNLINK:
        ENGINE_REPO_LOG_DEBUG("Force unlink [%s]", dst);
        forceUnlink(f.dstPath);
        return;
    }
    // Reached only with an action outside the cases above, as each of them returns.
    ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "impossible case [%d]", static_cast<int>(f.action));
}

FileMoved::FileMoved(const orvik::Path& src, const orvik::Path& dst, MoveFile::ACTION act)
    : srcPath(src.str()), dstPath(dst.str()), action(act)
{}

} // namespace DedupEngine
