// Writes the addressed chunks into their buckets and hands each closed bucket on with the file
// compositions it completes, so that no composition reaches the server before its data.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <variant>

#include "module/state_module.h"
#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/repository/bucket_file_write.h"

namespace DedupAgent {

// Nothing for remote destinations (buckets stay in memory for the uploader), the pool directory
// of the server repository for a Local one.
using BucketWriterResource = std::variant<std::monostate, orvik::Path>;

BucketWriterResource make_bucket_writer_resource(const orvik::AuthInfo& auth);

class BucketingModule : public StateModule {
public:
    // The segments of one file not yet composed.
    struct SegmentBuffer {
        OpenedFilePtr opFile;
        int64_t EOFSize = -1;
        SegmentList segList;
    };

    explicit BucketingModule(StreamState& streamState);
    ~BucketingModule() override;

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    void flush(const funcPushJob& emit) override;
    void prepareResume() override;
    std::string info() override { return ""; }

private:
    uint64_t _run(AddressedJob& job, const funcPushJob& emit);
    void _addBuffer(const OpenedFilePtr& opFile, int64_t EOFSize, SegmentList&& segList);
    std::unique_ptr<DedupEngine::BucketWriter> _getBucketWriter(uint8_t streamId, uint64_t bucketId) const;
    void _resetBucket(uint8_t streamId, uint64_t bucketId, const funcPushJob& emit);
    void _flushBucket(const funcPushJob& emit);
    void _flushJob(std::optional<uint64_t> bucketId, const funcPushJob& emit);

    std::unique_ptr<DedupEngine::BucketFileWrite> _pBuk;
    std::list<SegmentBuffer> _segStore;
    uint64_t _uploadJobSeqId = 0;
    const uint32_t _bucketFileMode;
    const BucketWriterResource _bucketWriterResource;
};

} // namespace DedupAgent
