// First stage of a repository copy: a source chunk that an earlier copy already stored in the
// destination, and that the destination still references, goes on as a duplicate of that chunk;
// every other chunk goes on raw. Regroups a file's chunks into jobs of at most BatchChunks.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "module/state_module.h"
#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/util/chunk_address.h"

namespace DedupAgent {

// run refuses a second thread (a workflow error) rather than wait: the chain calls it one job at a time.
class TranslatingModule : public StateModule {
public:
    static constexpr size_t BatchChunks = 1024;
    // Destination addresses a reference query carries.
    static constexpr size_t QueryChunks = 186;

    explicit TranslatingModule(StreamState& streamState);
    ~TranslatingModule() override;

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    void flush(const funcPushJob&) override {}
    void prepareResume() override {}
    std::string info() override { return ""; }

private:
    void _run(std::unique_ptr<FileJob>&& job, const funcPushJob& emit);
    void _processBufferedChunk(const funcPushJob& emit, const OpenedFilePtr& opFile, int64_t jobEOFSize);
    // Moves the referenced ones of `queried` into `confirmed` and empties `queried`.
    void _queryReferenced(std::set<DedupEngine::ChunkAddress>& queried,
                          std::set<DedupEngine::ChunkAddress>& confirmed) const;

    std::list<DedupEngine::ChunkInfo> _chunkInfoBuffer;
    // Held by run over the stage's state; a second caller is refused.
    std::mutex _lock;
};

} // namespace DedupAgent
