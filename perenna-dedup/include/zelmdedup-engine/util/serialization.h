// The bodies the agent exchanges with a deduplicating server: the dedup query (which chunks are
// new, which duplicate a stored one) and the upload of the fingerprints of new chunks. Every body
// starts with the CRC-32 of the bytes that follow it; all integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "zelmdedup-engine/util/chunk_info.h"
#include "zelmdedup-engine/util/segment_info.h"

namespace orvik {
class ScopedMemoryFd;
}

namespace DedupEngine::Grpc::Backup::Stream {
class UploadFingerprint_Request;
}

namespace DedupEngine {

// Appends 8 big-endian bytes at the buffer's position.
void serialize_uint64_t(uint64_t value, orvik::ScopedMemoryFd& buffer);
uint64_t deserialize_uint64_t(const char* data);
// Writes at byte 0 the CRC-32 of everything behind the first 4 bytes.
void serialize_crc32(orvik::ScopedMemoryFd& buffer);

class DedupQueryUtility {
public:
    static constexpr size_t SizeOfCrc32 = 4;
    // An entry of a request: file offset and fingerprint.
    static constexpr size_t RequestEntrySize = 8 + CHUNK_HASH_LENGTH;
    // The largest entry of a response: offset, type and the address of a duplicate.
    static constexpr size_t ResponseEntrySize = 8 + 1 + 8;
    // Zero runs at least this long are known to be zero and never asked about.
    static constexpr size_t MIN_ZERO_LENGTH = 4;

    // Large enough for the bodies of n chunks.
    static orvik::ScopedMemoryFd CreateSerializedRequestBuffer(size_t n);
    static orvik::ScopedMemoryFd CreateSerializedResponseBuffer(size_t n);

    // The query for at most queryMaxChunkNum chunks from begin: unclassified chunks and the
    // chunks of short zero runs. When none of them is asked about, the buffer ends up empty.
    static void SerializeRequest(const std::list<ChunkInfo>::iterator& begin, const std::list<ChunkInfo>::iterator& end,
                                 uint32_t queryMaxChunkNum, orvik::ScopedMemoryFd& buffer);
    // The entries of a request body given without its check word, as Raw chunks without data.
    static std::vector<ChunkInfo> DeserializeRequest(const char* data, size_t length);
    // Each result must be New or Dup.
    static void SerializeResponse(const std::vector<ChunkInfo>& results, orvik::ScopedMemoryFd& buffer);
    // Checked as a whole before any entry is read.
    static std::vector<ChunkInfo> DeserializeResponse(const std::string& body);
};

class UploadFingerprintSerialization {
public:
    // At most this many fingerprints fit one request.
    static constexpr size_t MaxChunkNum = 8192;

    // One entry per fingerprint of the New, ShortDup and ShortZero segments; without any, the
    // request carries no fingerprint field. The caller fills in the file id.
    static Grpc::Backup::Stream::UploadFingerprint_Request
    SerializeRequest(std::list<SegmentInfo>::const_iterator begin, const std::list<SegmentInfo>::const_iterator& end);
};

} // namespace DedupEngine
