// Reads back the bucket metadata of a resumed stream's uncommitted range, one bucket group of 1024
// buckets at a time.
#pragma once

#include <cstdint>
#include <optional>

#include "zelmdedup-engine/repository/bucket_meta.h"

namespace DedupEngine {
class PoolControl;
}

namespace DedupAgent {

struct BucketMetaResult {
    DedupEngine::BucketInfo infoResult;
    DedupEngine::BucketMetaRead::Fingerprints fingerprintResult;
};

class SuspendMetaReader {
public:
    virtual ~SuspendMetaReader() = default;

    // Empty when this reader cannot serve the bucket.
    virtual std::optional<BucketMetaResult> read(const DedupEngine::PoolControl& pc, uint64_t bukId) = 0;
    virtual DedupEngine::GroupID getGroupId() const = 0;
};

} // namespace DedupAgent
