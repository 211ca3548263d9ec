#include "zelmdedup-agent/backup/progress.h"

#include <utility>

#include "orvik/exception/throw.h"

namespace DedupAgent::Backup {

Progress& StreamProgress::addFileProgress(const orvik::Path& filePath)
{
    std::lock_guard lock(_mutex);
    std::unique_ptr<Progress>& record = _files[filePath];
    if (!record) {
        record = std::make_unique<Progress>();
    }
    return *record;
}

Progress& StreamProgress::manageFileProgress(const orvik::Path& filePath)
{
    std::lock_guard lock(_mutex);
    const auto found = _files.find(filePath);
    if (found == _files.end()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "file [%s] progress is not found", filePath.c_str());
    }
    return *found->second;
}

void StreamProgress::_copyOwn(const StreamProgress& other)
{
    transferSize_.store(other.transferSize_.load());
    std::map<orvik::Path, std::unique_ptr<Progress>> files;
    {
        std::lock_guard lock(other._mutex);
        for (const auto& [path, record] : other._files) {
            files.emplace(path, std::make_unique<Progress>(*record));
        }
    }
    std::lock_guard lock(_mutex);
    _files = std::move(files);
}

} // namespace DedupAgent::Backup
