// Rebuilds in an agent repository's write area what the checkpoints of a suspended stream would
// have left there for the buckets the server holds and the repository has not committed: bucket
// metadata, extent reference tables, sample index, committed bucket ids and the cached-file list.
// The rebuilt files are handed back as commit items; the caller commits them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "orvik/scoped_resource/scoped_temp_folder.h"
#include "zelmdedup-engine/commit_info/commit_id_range.h"
#include "zelmdedup-engine/commit_info/commit_item.h"
#include "zelmdedup-engine/repository/bucket_compact.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/repository/repository.h"
#include "zelmdedup-engine/repository/sample_index.h"

namespace DedupEngine {
class BucketMetaAppend;
class FingerprintLRUEntry;
class IoHelper;
} // namespace DedupEngine

namespace DedupAgent {

class LocalMetaRead;
class SuspendMetaReader;

class CheckpointResumer {
public:
    // Empties the working folder "resume_checkpoint" of the index pool write path and loads the
    // committed sample index.
    CheckpointResumer(const DedupEngine::Repository& repository, const DedupEngine::PoolControl& poolControl,
                      const std::shared_ptr<DedupEngine::IoHelper>& ioHelper);
    CheckpointResumer(const CheckpointResumer&) = delete;
    CheckpointResumer& operator=(const CheckpointResumer&) = delete;
    ~CheckpointResumer();

    // Called once. Everything written is on disk when it returns.
    DedupEngine::CommitSet resume(const std::optional<DedupEngine::CommitIdRange>& commitIdRange, uint64_t suspendFid);

private:
    bool _resumeWrite(const DedupEngine::CommitIdRange& range);
    void _prepareGroupReadWrite(std::optional<LocalMetaRead>& localMetaRead, const DedupEngine::GroupID& groupId,
                                uint64_t bukId);
    void _writeBucket(std::optional<LocalMetaRead>& localMetaRead, uint8_t streamId, uint64_t bukId);
    DedupEngine::BukExtentSet _processBucketExtents(uint8_t streamId, uint64_t bucketId, uint16_t chunkNum);
    void _collectSampleCandidates(const DedupEngine::FingerprintLRUEntry& fingerprintRead);
    void _flush();
    orvik::Path _resumeCommitBucketIdFile(const DedupEngine::CommitIdRange& range);
    orvik::Path _resumeRepoCachedFiles(uint64_t suspendFid);
    void _addCommitItem(const orvik::Path& path);

    orvik::ScopedTempFolder _tempWriteFolder;
    const DedupEngine::Repository _repository;
    DedupEngine::PoolControl _poolControl;
    const DedupEngine::PoolControl _poolControlResume;
    DedupEngine::SampleIndex _sampleIndex;
    DedupEngine::SampleIndexWrite _sampleIndexWrite;
    DedupEngine::ExtentRefWrite _extentRefWrite;
    std::unique_ptr<DedupEngine::BucketMetaAppend> _pBucketMetaAppend;
    std::unique_ptr<SuspendMetaReader> _pSuspendMetaReader;
    uint64_t _totalChunk = 0;
    DedupEngine::CommitSet _commitItems;
    const std::shared_ptr<DedupEngine::IoHelper> _ioHelper;
};

} // namespace DedupAgent
