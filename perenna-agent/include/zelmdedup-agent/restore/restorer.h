// What a restoring program builds on a restore stream to get a file's bytes back. Building the
// first of them on a stream makes the server's stream; each opens its file there.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <utility>

#include "orvik/authinfo.h"
#include "orvik/block_info.h"
#include "orvik/threads/timeout_manager.h"
#include "zelmdedup-agent/restore/restore_types.h"
#include "zelmdedup-agent/restore/stream.h"

namespace orvik {
class Path;
}

namespace DedupAgent::Restore {

// A whole file or one range of it through the parallel restore pipeline.
class Restorer {
public:
    // `popt` stays the caller's and may be null (defaults).
    Restorer(StreamPtr stream, const orvik::Path& path, WriteCB writeCB, orvik::TimeoutCB timeoutCB,
             const ExtraOpt* popt);
    // A range past the file's end is refused.
    Restorer(StreamPtr stream, const orvik::Path& path, uint64_t startOffset, uint64_t len, WriteCB writeCB,
             orvik::TimeoutCB timeoutCB, const ExtraOpt* popt);
    ~Restorer();
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;

    void restore();
    RemoteFileFd getFd() const;
    uint64_t getFileSize();
    // Stored data bytes of the range; zero runs do not count.
    uint64_t getDataSize();
    uint64_t getProgress();

private:
    class impl;
    std::unique_ptr<impl> _pImpl;
};

// Ranges of one file on the calling thread, each reporting the blocks it covered.
class FragmentRestorer {
public:
    FragmentRestorer(StreamPtr stream, const orvik::Path& path);
    ~FragmentRestorer();
    FragmentRestorer(const FragmentRestorer&) = delete;
    FragmentRestorer& operator=(const FragmentRestorer&) = delete;

    // `timeoutCB` is not used: nothing here waits for work.
    orvik::BlockInfoList restore(uint64_t startOffset, uint64_t len, WriteCB writeCB, orvik::TimeoutCB timeoutCB,
                                 const ExtraOpt* popt) const;
    uint64_t getDataSize(uint64_t startOffset, uint64_t len) const;
    RemoteFileFd getFd() const;
    uint64_t getFileSize();
    uint64_t getProgress();

private:
    class impl;
    std::unique_ptr<impl> _pImpl;
};

// Where a file's stored data and zero runs lie, without reading data. Keeps no reference to the
// stream: its owner keeps the stream alive meanwhile.
class BlockReader {
public:
    struct Info {
        uint64_t offset = 0;
        uint64_t len = 0;
        bool isZero = false;

        uint64_t endOff() const { return offset + len; }
    };

    BlockReader(StreamPtr stream, const orvik::Path& path, uint32_t maxBlockPerRead);
    // Any auth that already carries a stream token.
    BlockReader(const orvik::AuthInfo& auth, const orvik::Path& path, uint32_t maxBlockPerRead);
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // One batch from beginOffset and the offset to ask next; all bits set when nothing is left.
    std::pair<std::list<Info>, uint64_t> read(uint64_t beginOffset);

private:
    class impl;
    std::unique_ptr<impl> _pImpl;
};

} // namespace DedupAgent::Restore
