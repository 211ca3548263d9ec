// First stage of a stream's data: zero blocks become Zero entries, every other block gets its
// SHA-256 fingerprint. Runs several jobs of a stream at once and keeps nothing between them.
#pragma once

#include "zelmdedup-engine/module/module.h"

namespace DedupAgent {

class ChunkingModule : public Module {
public:
    ChunkingModule() : Module(ModuleType::CHUNKING) {}

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    void flush(const funcPushJob&) override {}
    void prepareResume() override {}
    std::string info() override { return ""; }
};

// True when the 4096 bytes at `data` are all zero.
bool check_zero_chunk(const char* data);

} // namespace DedupAgent
