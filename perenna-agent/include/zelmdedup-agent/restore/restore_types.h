// The model both restore forms share: options, results delivered to the caller, the unit of work
// and the window of file ranges in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "orvik/block_info.h"
#include "orvik/threads/annotated_mutex.h"
#include "orvik/threads/timeout_manager.h"
#include "zelmdedup-agent/backup_reader/backup_reader.h"
#include "zelmdedup-agent/restore/access_vyre.h"
#include "zelmdedup-engine/restore/chunk_meta.h"

namespace DedupAgent::Restore {

struct ExtraOpt {
    struct ThreadNum {
        int vyreRead = 4;
        int decompress = 2;
        // Decryption runs inside the decompress stage; this count is carried only.
        int decrypt = 2;
        int write = 2;
    };

    // Seconds the write stage may go without a job before the caller's time-out callback runs.
    int timeout = 30;
    ThreadNum threadNum;
    // 256 chunks are 1 MiB of file data.
    uint32_t chunkNumPerThread = 256;
    uint32_t maxBlockPerThread = 3000;
    uint32_t maxBlockPerVyreRequest = 10000;
    bool isProfiling = false;
};

struct ReadResult {
    enum class Type : uint8_t { None = 0, Data = 1, Zero = 2, FileEnd = 3 };

    // Valid only during the callback.
    const char* data = nullptr;
    uint64_t offset = 0;
    uint64_t len = 0;
    Type type = Type::None;
};

// Called concurrently for disjoint ranges by the whole-range restore.
using WriteCB = std::function<void(const ReadResult&)>;
using AllocReaderCB = std::function<VyreReaderPtr(int)>;
using VyreReaderList = std::vector<VyreReaderPtr>;

struct FileRange {
    uint64_t offset = 0;
    uint64_t len = 0;
};

struct RestoreJob {
    explicit RestoreJob(const orvik::BlockInfoList& jobBlocks) : blocks(jobBlocks) {}

    const orvik::BlockInfoList blocks;
    // As read, then made plain into `data`.
    BackupReader::StoredChunks stored;
    std::unique_ptr<char[]> data;
    uint32_t dataSize = 0;
};

using RestoreJobPtr = std::shared_ptr<RestoreJob>;

// The ranges of one call's jobs that were cut and not yet written: cut in increasing order,
// released exactly once. It never makes a writer wait.
class SlideWindow {
public:
    void push(const FileRange& range);
    void pop(const FileRange& range);

private:
    orvik::threads::Mutex _lock;
    uint64_t _lastOff ORVIK_GUARDED_BY(_lock) = 0;
    std::map<uint64_t, uint64_t> _wait ORVIK_GUARDED_BY(_lock);
};

} // namespace DedupAgent::Restore
