// Hands jobs on strictly in the order of their sequence ids, after a stage that leaves them in any
// order. One class serves BUFFERING, BUFFERING_COMPRESS, BUFFERING_ENCRYPT and BUFFERING_UPLOAD.
#pragma once

#include <map>
#include <mutex>

#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/module/module.h"

namespace DedupAgent {

// run refuses a second thread (a workflow error) rather than wait; info may run beside it on any thread.
class BufferingModule : public Module {
public:
    static constexpr uint64_t BufferMaxJobNum = 16;
    static constexpr uint64_t BufferMaxChunkNum = 8192;

    explicit BufferingModule(ModuleType type) : Module(type) {}

    // Never refuses a job for lack of room: a full buffer only raises the report.
    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    // Jobs waiting for their turn stay.
    void flush(const funcPushJob&) override {}
    void prepareResume() override;
    // Safe beside a running run.
    std::string info() override;

private:
    void _handOn(std::unique_ptr<SequentialJob>&& job, const funcPushJob& emit);

    // Held by run over the held-back jobs; a second caller is refused.
    std::mutex _lock;
    // Guards the members info reads; run changes them under both locks.
    std::mutex _infoLock;
    uint64_t _waitSeqID = 0;
    std::map<uint64_t, std::unique_ptr<SequentialJob>> _buffer;
    uint64_t _bufferChunkNum = 0;
};

} // namespace DedupAgent
