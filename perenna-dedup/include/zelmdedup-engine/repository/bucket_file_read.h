// Reads one bucket file through the repository's I/O backend (local pool, data channel or cloud):
// chunks by index, with or without checking their CRCs, and whole-bucket integrity checks.
// One reader may serve several threads: every chunk read is positional.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/bucket_size_table.h"
#include "zelmdedup-engine/repository/bucket_util.h"

namespace orvik {
class ScopedIo;
}

namespace DedupEngine {

class IoHelper;

class BucketFileRead : public BucketFileUtility {
public:
    // Through the local backend, the newest version of the bucket file.
    BucketFileRead(const orvik::Path& poolPath, uint8_t streamID, uint64_t bukID);
    // Without `seqId` (or with IoHelper::AnySequenceId) the newest version of the bucket file.
    BucketFileRead(const orvik::Path& poolPath, uint8_t streamID, uint64_t bukID, std::shared_ptr<IoHelper> ioHelper,
                   const std::optional<uint64_t>& seqId = std::nullopt);
    BucketFileRead(const BucketFileRead&) = delete;
    BucketFileRead& operator=(const BucketFileRead&) = delete;
    ~BucketFileRead();

    uint16_t getChunkNum() const { return _ckNum; }
    uint32_t getCrcOfChunkCrc() const { return _crcOfChunkCrc; }
    uint32_t getNonEmptyChunkNum() const { return _nonEmptyChunkNum; }
    const orvik::Path& getPath() const;
    // The sequence id of the file actually opened, if its name has one.
    std::optional<uint64_t> getSeqId() const;

    // Uncompressed buckets: cbBuf bytes from cbSkip bytes into chunk ckIdx, running on into the
    // following chunks; returns cbBuf.
    size_t read(uint32_t ckIdx, size_t cbSkip, char* stBuf, size_t cbBuf) const;
    // Compressed buckets: the stored bytes of count chunks from ckIdx in a new buffer, and their
    // records. Compacted chunks are refused unless blAllowInvalid.
    std::pair<std::unique_ptr<char[]>, std::vector<CompressInfo>> read(uint32_t ckIdx, uint32_t count,
                                                                       bool blAllowInvalid) const;
    // Either kind: the stored bytes into the caller's buffer.
    std::vector<CompressInfo> read(char* buffer, size_t bufferSize, uint32_t ckIdx, uint32_t count,
                                   bool isAllowInvalid) const;
    // As read, never with compacted chunks, and verifying the chunk CRCs when the bucket has them.
    std::vector<CompressInfo> checkRead(char* buffer, size_t bufferSize, uint32_t ckIdx, uint32_t count) const;

    // Compressed buckets: (file offset, length) of the stored bytes of a run of chunks.
    std::pair<uint64_t, uint32_t> getReadPos(uint32_t ckIdx, uint32_t count) const;
    // Compressed buckets: the stored size of one chunk.
    uint32_t getChunkSize(uint32_t chunkIdx) const;
    // Only for an encrypted bucket.
    uint64_t getKeyId() const;
    uint32_t getCheckPartOffset() const;
    // The stored chunk CRC table, loaded and checked on first use.
    const char* readChunkCrc() const;

    // Verifies the whole bucket against its chunk CRC table or its parity stripes.
    void checkIntegrity() const;

private:
    // Chunks read per step of the integrity checks.
    static constexpr uint32_t CheckGroupChunkNum = 16;

    uint64_t _uncompressedChunkOffset(uint32_t ckIdx) const;
    void _checkUncompressedRange(uint32_t ckIdx, uint32_t count) const;
    void _initChunkCrc() const;
    const char* _getChunkCrc(uint32_t ckIdx) const;
    // Calls visit(chunk index, stored bytes, size) for every chunk, CheckGroupChunkNum at a time.
    template <typename Visit> void _forEachChunk(const Visit& visit) const;
    void _checkChunkCrc() const;
    void _checkParity() const;

    std::unique_ptr<const orvik::ScopedIo> _pFd;
    uint16_t _ckNum = 0;
    uint32_t _crcOfChunkCrc = 0;
    uint64_t _keyId = UINT64_MAX;
    uint32_t _nonEmptyChunkNum = 0;
    std::unique_ptr<const ChunkSizeKeeper> _pChunkSizeKeeper;
    std::shared_ptr<IoHelper> _ioHelper;

    // The CRC table is installed once, only after it was read and checked.
    mutable std::mutex _initChunkCrcMutex;
    mutable std::atomic<bool> _isChunkCrcLoaded{false};
    mutable std::unique_ptr<char[]> _chunkCrc;
    // The unchecked-read notice of a parity bucket is logged once per reader.
    mutable std::atomic<bool> _isSkipCrcLogged{false};
};

} // namespace DedupEngine
