// Gives every chunk left new by the deduplication stages its address in the stream's buckets, and
// turns long runs repeating chunks the stream itself just wrote into references to them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "module/state_module.h"
#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/repository/intra_stream_dup.h"

namespace DedupAgent {

// run and flush refuse a second thread (a workflow error) rather than wait: the chain calls them one at a
// time.
class AddressingModule : public StateModule {
public:
    // Index flush limits: what one write update request can still carry.
    static constexpr uint64_t MaxSegmentAccumulate = 0xFFFFF;
    static constexpr uint64_t MaxChunkAccumulate = 0x9FFFFF;

    // Where the open run of matches against the stream's own chunks stands.
    struct LastIntraDup {
        bool isValid() const { return endOff != 0; }
        void reset() { *this = LastIntraDup(); }
        void set(uint64_t offset, const DedupEngine::ChunkAddress& addr);
        void advance();

        uint64_t endOff = 0;
        uint16_t ckIdx = 0;
        uint64_t bukId = 0;
    };

    // Length and kind of the open run; a run of chunks that all look alike must be longer to count.
    struct IntraDupControl {
        static constexpr uint16_t MIN_DUP_LENGTH = 32;
        static constexpr uint16_t MIN_SAME_LENGTH = 256;

        void reset() { *this = IntraDupControl(); }
        void startDup(const DedupEngine::Fingerprint& fingerprint);
        // Returns whether the run is confirmed after this chunk.
        bool continueDup(const DedupEngine::Fingerprint& fingerprint);
        bool isConfirmed() const { return count >= (blSame ? MIN_SAME_LENGTH : MIN_DUP_LENGTH); }
        // Chunks held back while the run is unconfirmed.
        uint8_t leftCount() const { return onDup && !isConfirmed() ? static_cast<uint8_t>(count) : 0; }

        bool onDup = false;
        uint16_t count = 0;
        std::array<uint8_t, 8> stKey{};
        bool blSame = false;
    };

    explicit AddressingModule(StreamState& streamState);

    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report& report) override;
    void flush(const funcPushJob& emit) override;
    void prepareResume() override;
    std::string info() override { return ""; }

private:
    using ChunkList = FileJob::ChunkList;

    uint64_t _run(FileJob& job, const funcPushJob& emit);
    std::unique_ptr<AddressedJob> _newAddressedJob(int64_t EOFSize);
    // Returns the chunks that may go out and the number examined.
    std::pair<ChunkList, uint64_t> _addressChunk(ChunkList&& chunks, bool resolve, AddressedJob& job);
    bool _checkNextIntraDup(DedupEngine::ChunkInfo& chunk);
    // Ends the open run before `pos`; returns the number of chunks rolled back.
    size_t _tryRollback(ChunkList::iterator pos, AddressedJob& job);
    void _writeNew(DedupEngine::ChunkInfo& chunk, AddressedJob& job);
    void _initIndex();
    void _flushIndex();

    ChunkList _buffer;
    std::unique_ptr<DedupEngine::ChunkAddressDispatcher> _dispatcher;
    uint64_t _segmentAccumulateCount = 0;
    uint64_t _segmentAccumulateChunkCount = 0;
    // Held by run and flush over the stage's state; a second caller is refused.
    std::mutex _lock;
    uint64_t _addrJobSeqID = 0;
    OpenedFilePtr _cwFile;
    LastIntraDup _lastIntraDup;
    IntraDupControl _ctrl;
};

} // namespace DedupAgent
