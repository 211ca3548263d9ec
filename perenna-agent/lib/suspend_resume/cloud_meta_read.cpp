#include "suspend_resume/cloud_meta_read.h"

#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/repository.h"

namespace DedupAgent {

namespace {

orvik::Path cachePoolOf(const DedupEngine::IoHelper& ioHelper)
{
    orvik::Path pool = ioHelper.getCacheBase();
    pool.join(DedupEngine::Repository::Data).join(DedupEngine::Repository::Pool);
    return pool;
}

} // namespace

CloudMetaRead::CloudMetaRead(const std::shared_ptr<DedupEngine::IoHelper>& ioHelper,
                             const DedupEngine::GroupID& groupId)
    : _groupId(groupId), _bucketMetaReadCloud(ioHelper), _cachePool(cachePoolOf(*ioHelper))
{}

std::optional<BucketMetaResult> CloudMetaRead::read(const DedupEngine::PoolControl&, uint64_t bukId)
{
    const uint8_t streamId = _groupId.getStreamID();
    DedupEngine::BucketInfo info = _bucketMetaReadCloud.loadInfo(_cachePool, streamId, bukId);
    return BucketMetaResult{std::move(info), _bucketMetaReadCloud.loadFingerprint(_cachePool, streamId, bukId)};
}

} // namespace DedupAgent
