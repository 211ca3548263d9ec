// Brings each finished bucket to the repository by the road of the stream's destination kind and
// hands the file compositions that waited for it on, with the bytes that were stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "module/state_module.h"
#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/remote/cloud_transfer.h"
#include "zelmdedup-engine/repository/bucket_file_write.h"

namespace orvik {
class RateLimiter;
}

namespace DedupAgent {

// What the upload of a bucket needs of its stream.
struct BucketUploadTarget {
    orvik::AuthInfo auth;
    uint8_t streamId = 0;
    uint64_t sequenceId = 0;
    std::shared_ptr<orvik::RateLimiter> rateLimiter;
    // The stream's repository in cloud storage; only the cloud kinds need it.
    std::optional<orvik::DedupResourceContext> context;
    // Over the data channel, a bucket of that name already stored is replaced.
    bool overwrite = false;
};

// "<relative path>.<sequence id>", below "@data/Pool" for the cloud kinds.
// InvalidArgument "Error: wrong destination type" for None or an unknown kind.
orvik::Path bucket_remote_path(orvik::AuthInfo::AuthType kind, const orvik::Path& relativePath, uint64_t sequenceId);

// Stores the finished bucket (a Local one is only checked) and returns the bytes stored. The
// writer is taken out of the bucket file. Agents are kept per thread and per stream destination,
// so a stream never sends with another stream's credential, rate limiter or retry group.
uint64_t upload_bucket(const BucketUploadTarget& target, DedupEngine::BucketFileWrite& bucket);

class UploadingModule : public StateModule {
public:
    explicit UploadingModule(StreamState& streamState);

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    void flush(const funcPushJob&) override {}
    void prepareResume() override {}
    std::string info() override { return ""; }

    // The calling thread's cloud transfer for this stream's repository, made on first use.
    static DedupEngine::Remote::PCloudTransfer
    GetCloudTransfer(const orvik::AuthInfo& auth, const orvik::DedupResourceContext& context, uint8_t streamId);

private:
    BucketUploadTarget _target() const;
};

} // namespace DedupAgent
