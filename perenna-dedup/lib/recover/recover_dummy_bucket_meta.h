// Rebuilds lost bucket meta of buckets of one group from their bucket files, with placeholder
// (all-zero) fingerprints and no samples, so that the buckets can be read again.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/bucket_meta_format.h"

namespace DedupEngine {

class IoHelper;

// `poolPath` holds the bucket files, `indexPoolPath` receives the meta; the result is the set of
// fingerprint segments created. The group must have no meta for these buckets yet.
GroupSegIDSet recoverDummyBucketMeta(const std::shared_ptr<IoHelper>& ioHelper, const orvik::Path& poolPath,
                                     const orvik::Path& indexPoolPath, const GroupID& groupId,
                                     const std::set<uint64_t>& bukIds);

} // namespace DedupEngine
