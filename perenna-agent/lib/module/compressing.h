// Compresses the new chunks of an addressed job with the repository's codec, keeping the compressed
// form only when it is smaller.
#pragma once

#include <memory>

#include "module/state_module.h"
#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/util/compress_type.h"

namespace DedupAgent {

class CompressingModule : public StateModule {
public:
    explicit CompressingModule(StreamState& streamState);

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    void flush(const funcPushJob&) override {}
    void prepareResume() override {}
    std::string info() override { return ""; }

private:
    const DedupEngine::CompressType _compressType;
};

} // namespace DedupAgent
