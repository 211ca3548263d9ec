// Records what the agent's own lookup needs to find the stream's new chunks again in later
// backups: each bucket's fingerprint index, one fingerprint sample in every `sample rate` new
// chunks, and the extents the stream's files reference.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "module/state_module.h"
#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/repository/sample_index.h"
#include "zelmdedup-engine/util/chunk_map.h"

namespace DedupEngine {
class BucketIndexWrite;
class BucketMetaAppend;
class PoolControl;
class SegmentInfo;
} // namespace DedupEngine

namespace DedupAgent {

// run and flush refuse a second thread (a workflow error) rather than wait: the chain calls them one at a
// time.
class SamplingModule : public StateModule {
public:
    explicit SamplingModule(StreamState& streamState);
    ~SamplingModule() override;

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    void flush(const funcPushJob& emit) override;
    void prepareResume() override {}
    std::string info() override { return ""; }

private:
    // Returns the number of chunks indexed.
    uint64_t _run(const ComposingJob& job);
    void _process(const DedupEngine::SegmentInfo& segment);
    void _flushIndex();
    void _resetIndex(uint64_t bucketId);
    void _flushExtentRef();
    void _registerCommitItems();

    // Held by run and flush over the stage's state; a second caller is refused.
    std::mutex _lock;
    const std::shared_ptr<const DedupEngine::PoolControl> _pPoolControl;
    const std::unique_ptr<DedupEngine::BucketMetaAppend> _pBucketMetaAppend;
    std::unique_ptr<DedupEngine::BucketIndexWrite> _pBucketIndexWrite;
    DedupEngine::SampleCandidateList _sampleCandidates;
    DedupEngine::ChunkMapWrite _chunkMapWrite;
    // Never reset: sampling runs on across buckets and files for the stream's life.
    uint64_t _chunkCount = 0;
    uint32_t _sampleRate;
};

} // namespace DedupAgent
