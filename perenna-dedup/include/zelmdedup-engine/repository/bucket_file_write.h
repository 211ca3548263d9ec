// Builds one bucket file chunk by chunk into a sink: chunks as given (already compressed and
// encrypted), then the check part, the size table's redundancy block, the header and the size table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/util/compress_type.h"

namespace DedupEngine {

class BucketWriter;
class Chunk;
class ChunkCrcStore;
class ParityStore;
class SizeStore;

class BucketFileWrite : public BucketFileUtility {
public:
    // The mode needs exactly one of chunk CRC and in-place parity, chunk CRC only with compress;
    // `keyID` is given exactly when the mode has the encrypt bit.
    BucketFileWrite(uint8_t streamID, uint64_t id, uint32_t mode, const std::optional<uint64_t>& keyID,
                    std::unique_ptr<BucketWriter> bucketWriter);
    BucketFileWrite(const BucketFileWrite&) = delete;
    BucketFileWrite& operator=(const BucketFileWrite&) = delete;
    ~BucketFileWrite();

    // Appends the chunk's stored bytes and returns its index in the bucket. A refused chunk
    // changes nothing.
    uint16_t writeBuf(CompressType cType, Chunk&& chunk);
    // Completes the file and finishes the sink; returns (chunk count, stored chunk bytes).
    // Called once; the writer takes no chunk afterwards.
    std::pair<uint16_t, uint32_t> flush();

    const orvik::Path& getRelativePath() const { return _relPath; }
    uint64_t getBukID() const { return _bukID; }
    uint64_t getAddrID() const { return (uint64_t{_streamID} << BUCKET_ID_BIT) | _bukID; }
    uint32_t getChunkNum() const { return _ckIdx; }
    // Hands the sink to the caller (the uploader sends what it collected); the writer is spent.
    std::unique_ptr<BucketWriter> releaseBucketWriter();

private:
    static constexpr uint32_t BUCKET_ID_BIT = 40;

    BucketWriter& _writer() const;
    void _checkChunk(CompressType cType, size_t size) const;

    const uint8_t _streamID;
    const uint64_t _bukID;
    const uint16_t _major;
    uint32_t _ckIdx = 0;
    uint32_t _ckSize = 0;
    std::unique_ptr<ChunkCrcStore> _pChunkCrcStore;
    std::unique_ptr<ParityStore> _pParityStore;
    std::unique_ptr<SizeStore> _pSizeStore;
    const std::optional<uint64_t> _keyID;
    std::unique_ptr<BucketWriter> _bucketWriter;
    const orvik::Path _relPath;
    bool _isFlushed = false;
};

} // namespace DedupEngine
