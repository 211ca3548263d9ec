#include "zelmdedup-engine/commit_info/commit_item.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "repository/server_repository.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

// The directory an item's stored path is relative to.
orvik::Path baseOf(const RepositoryAgent& repository, const orvik::Path& /*itemPath*/)
{
    return repository.getDataPath();
}

orvik::Path baseOf(const ServerRepository& repository, const orvik::Path& itemPath)
{
    return repository.getFileRepoPath(itemPath);
}

template <typename RepositoryType> void saveCommitInfo(const RepositoryType& repository, const CommitSet& commitSet)
{
    const orvik::Path commitFile = getCommitFilePath(repository.getDataWritePath());
    if (orvik::os::unlink(commitFile.c_str()) != 0 && errno != ENOENT) {
        ORVIK_THROW_ERRNO("unlink failed. path=[%s]", commitFile.c_str());
    }
    VarRecordWrite writer(commitFile, std::make_unique<CommitFileHeader>(), CommitRecordBufferSize);
    for (const CommitItem& item : commitSet) {
        const orvik::Path base = baseOf(repository, item.path);
        const orvik::Path normal = orvik::Path::normalize(item.path.str());
        if (!item.path.isAbsPath() || !normal.contain(base)) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid commit path[%s], [%s]",
                        item.path.c_str(), base.c_str());
        }
        const std::string record = CommitItem(item.type, normal.relative(base)).exportData();
        writer.write(record.data(), static_cast<uint32_t>(record.size()));
    }
    writer.flush(false);
}

template <typename RepositoryType> CommitSet loadCommitInfo(const RepositoryType& repository)
{
    CommitSet items;
    for (CommitItemIterator it(getCommitFilePath(repository.getDataWritePath())); !it.isEnd(); it.advance()) {
        CommitItem item = it.record();
        // A stored path names a file below its base; anything else would move files elsewhere.
        if (item.path.isAbsPath() || item.path.isContainDoubleDot()) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid commit path[%s] in [%s]", item.path.c_str(),
                        it.getPath().c_str());
        }
        item.path = orvik::Path(baseOf(repository, item.path)).join(orvik::Path::normalize(item.path.str()));
        items.insert(std::move(item));
    }
    return items;
}

} // namespace

CommitItem::CommitItem(const char* stBuf, size_t cbBuf)
{
    if (cbBuf < 2) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid commit item data[%zu]", cbBuf);
    }
    type = static_cast<CommitType>(stBuf[0]);
    path = orvik::Path(std::string(stBuf + 1, cbBuf - 1));
}

std::string CommitItem::exportData() const
{
    return static_cast<char>(type) + path.str();
}

CommitItemIterator::CommitItemIterator(const orvik::Path& commitFilePath)
    : VarRecordIterator(commitFilePath, CommitRecordBufferSize, [](const orvik::ScopedFd& fd) {
          return std::make_unique<CommitFileHeader>(fd, OpenAction::Read);
      })
{}

CommitItem CommitItemIterator::record() const
{
    const std::string bytes = data();
    return {bytes.data(), bytes.size()};
}

orvik::Path getCommitFilePath(const orvik::Path& repoWritePath)
{
    return orvik::Path(repoWritePath).join(CommitPathName);
}

void SaveCommitInfo(const RepositoryAgent& repository, const CommitSet& commitSet)
{
    saveCommitInfo(repository, commitSet);
}

void SaveCommitInfo(const ServerRepository& repository, const CommitSet& commitSet)
{
    saveCommitInfo(repository, commitSet);
}

CommitSet LoadCommitInfo(const RepositoryAgent& repository)
{
    return loadCommitInfo(repository);
}

CommitSet LoadCommitInfo(const ServerRepository& repository)
{
    return loadCommitInfo(repository);
}

} // namespace DedupEngine
