#include "suspend_resume/local_meta_read.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <exception>

#include "orvik/authinfo.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/pool_control.h"

namespace DedupAgent {

LocalMetaRead::LocalMetaRead(const DedupEngine::GroupID& groupId)
    : _groupId(groupId),
      _bucketMetaRead(DedupEngine::IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(),
                                                     orvik::Path(), DedupEngine::IoHelper::Mode::Default))
{}

std::optional<BucketMetaResult> LocalMetaRead::read(const DedupEngine::PoolControl& pc, uint64_t bukId)
{
    const uint8_t streamId = _groupId.getStreamID();
    DedupEngine::BucketInfo info;
    try {
        if (!_isInfoCrcChecked) {
            _checkInfoCrc(pc);
        }
        info = _bucketMetaRead.loadInfo(pc, streamId, bukId);
    } catch (const std::exception& e) {
        ORVIK_LOG_INFO("local meta of bucket [%u][%lu] is not usable: %s", unsigned{streamId}, bukId, e.what());
        return std::nullopt;
    }
    return BucketMetaResult{std::move(info), _bucketMetaRead.loadFingerprint(pc, streamId, bukId)};
}

void LocalMetaRead::_checkInfoCrc(const DedupEngine::PoolControl& pc)
{
    const orvik::Path& base =
        DedupEngine::isNewInfoGroup(pc, _groupId) ? pc.getIndexPoolWritePath() : pc.getIndexPoolPath();
    DedupEngine::BucketMeta::CheckBucketMetaCrc(DedupEngine::getBucketInfoPath(base, _groupId));
    _isInfoCrcChecked = true;
}

// Only regular files become commit items: a link could point anywhere, and a directory is the
// folder of other groups.
std::list<orvik::Path> LocalMetaRead::collectUncommitFiles(const DedupEngine::PoolControl& pc) const
{
    orvik::Path folder(pc.getIndexPoolWritePath());
    folder.join(_groupId.getRelPath().dirname());
    orvik::ScopedDir dir(folder);
    std::list<orvik::Path> files;
    dir.readFileEntries([&](const std::string& name) {
        struct stat st {};
        if (::fstatat(dir.getFd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            ORVIK_LOG_WARNING("not a regular file, not committed [%s]", orvik::Path(folder).join(name).c_str());
            return true;
        }
        ORVIK_LOG_INFO("fileName [%s]", name.c_str());
        files.push_back(orvik::Path(folder).join(name));
        return true;
    });
    return files;
}

} // namespace DedupAgent
