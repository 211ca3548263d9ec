// Bucket ids that a rolled-back backup already used. The bucket's initial vector is its chunk
// address, so an id must never be handed out twice under one data key, even when the buckets that
// used it were discarded. The file "bucket_id_high_water" in the repository root keeps, per
// stream, one past the highest id ever written into a discarded write area (magic "bHwM", version
// 0.0, a JSON array of 256 ids behind the common header); it survives rollbacks and rebuilds.
#pragma once

#include <cstdint>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/pool_control.h"

namespace DedupEngine {

class RepositoryAgent;

class BucketIdHighWaterFile {
public:
    static constexpr const char* FileName = "bucket_id_high_water";

    explicit BucketIdHighWaterFile(const orvik::Path& repositoryRoot);

    // All zero when the file does not exist.
    CommitIDArray load() const;
    // Keeps the larger id of each stream; replaces the file atomically.
    void raise(const CommitIDArray& ends) const;
    const orvik::Path& getFilePath() const { return _filePath; }

private:
    orvik::Path _filePath;
};

// Per stream, one past the highest bucket id found in the write area (bucket files and bucket meta
// slots) or in the committed group's meta at or above the stream's commit id; 0 when none.
CommitIDArray findWrittenBucketIdEnds(const RepositoryAgent& repository, const CommitIDArray& commitIds);

// The first bucket id a new backup of the stream may use: above every committed id and every id a
// discarded backup used.
uint64_t getFirstUnusedBucketId(const RepositoryAgent& repository, uint8_t streamId);

} // namespace DedupEngine
