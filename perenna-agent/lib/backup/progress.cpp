#include "zelmdedup-agent/backup/progress.h"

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

} // namespace DedupAgent::Backup
