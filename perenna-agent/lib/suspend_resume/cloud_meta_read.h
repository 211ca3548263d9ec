// The bucket metadata of one group from the files a repository I/O backend fetches into its cache.
#pragma once

#include <memory>

#include "orvik/path.h"
#include "suspend_resume/suspend_meta_reader.h"

namespace DedupAgent {

class CloudMetaRead : public SuspendMetaReader {
public:
    CloudMetaRead(const std::shared_ptr<DedupEngine::IoHelper>& ioHelper, const DedupEngine::GroupID& groupId);

    // Never empty: missing or damaged files and fetch errors are thrown. The pool control is not used.
    std::optional<BucketMetaResult> read(const DedupEngine::PoolControl& pc, uint64_t bukId) override;
    DedupEngine::GroupID getGroupId() const override { return _groupId; }

private:
    const DedupEngine::GroupID _groupId;
    DedupEngine::BucketMetaRead _bucketMetaReadCloud;
    const orvik::Path _cachePool;
};

} // namespace DedupAgent
