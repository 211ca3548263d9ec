// The bucket metadata of one group as the agent repository's own index pool holds it.
#pragma once

#include <list>

#include "orvik/path.h"
#include "suspend_resume/suspend_meta_reader.h"

namespace DedupAgent {

class LocalMetaRead : public SuspendMetaReader {
public:
    explicit LocalMetaRead(const DedupEngine::GroupID& groupId);

    // Reads with the stream of the group. Empty while the group's info file fails its CRC check
    // (checked again at the next read) or the bucket's info record cannot be loaded.
    std::optional<BucketMetaResult> read(const DedupEngine::PoolControl& pc, uint64_t bukId) override;
    DedupEngine::GroupID getGroupId() const override { return _groupId; }

    // The regular files in the folder of the group inside the index pool write path.
    std::list<orvik::Path> collectUncommitFiles(const DedupEngine::PoolControl& pc) const;

private:
    void _checkInfoCrc(const DedupEngine::PoolControl& pc);

    const DedupEngine::GroupID _groupId;
    DedupEngine::BucketMetaRead _bucketMetaRead;
    bool _isInfoCrcChecked = false;
};

} // namespace DedupAgent
