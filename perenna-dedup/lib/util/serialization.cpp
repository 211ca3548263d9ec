#include "zelmdedup-engine/util/serialization.h"

#include <fcntl.h>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_memory_file.h"
#include "stream.pb.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

namespace engine_error = orvik::exception::DedupEngine;

constexpr size_t CrcSize = DedupQueryUtility::SizeOfCrc32;
constexpr size_t OffsetSize = sizeof(uint64_t);

[[noreturn]] void throwBufferSize(size_t size)
{
    ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid buffer size[%zu]", size);
}

void writeEntry(uint64_t offset, const Fingerprint& fingerprint, orvik::ScopedMemoryFd& buffer)
{
    serialize_uint64_t(offset, buffer);
    buffer.write(reinterpret_cast<const char*>(fingerprint.data()), fingerprint.size());
}

// Collects a run of adjacent zero chunks; a short one is asked about chunk by chunk.
class ZeroRun {
public:
    explicit ZeroRun(orvik::ScopedMemoryFd& buffer) : _buffer(buffer) {}

    bool continuesWith(const ChunkInfo& chunk) const
    {
        return !_chunks.empty() && chunk.getOffset() == _chunks.back()->getOffset() + FIXED_CHUNK_LENGTH;
    }
    void add(const ChunkInfo& chunk) { _chunks.push_back(&chunk); }

    // Returns the number of entries written.
    size_t flush()
    {
        size_t written = 0;
        if (_chunks.size() < DedupQueryUtility::MIN_ZERO_LENGTH) {
            for (const ChunkInfo* chunk : _chunks) {
                writeEntry(chunk->getOffset(), chunk->getFingerprint(), _buffer);
            }
            written = _chunks.size();
        }
        _chunks.clear();
        return written;
    }

private:
    orvik::ScopedMemoryFd& _buffer;
    std::vector<const ChunkInfo*> _chunks;
};

ChunkInfo emptyChunkAt(uint64_t offset)
{
    Chunk empty;
    return ChunkInfo(offset, empty);
}

} // namespace

void serialize_uint64_t(uint64_t value, orvik::ScopedMemoryFd& buffer)
{
    char bytes[OffsetSize];
    storeBigEndian<uint64_t>(bytes, value);
    buffer.write(bytes, sizeof(bytes));
}

uint64_t deserialize_uint64_t(const char* data)
{
    return loadBigEndian<uint64_t>(data);
}

void serialize_crc32(orvik::ScopedMemoryFd& buffer)
{
    if (buffer.size() < CrcSize) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid buffer size[%zu] to compute crc", buffer.size());
    }
    char crc[CrcSize];
    storeBigEndian<uint32_t>(crc, orvik::crc32(0, buffer.cdata() + CrcSize, buffer.size() - CrcSize));
    buffer.pwrite(crc, sizeof(crc), 0);
}

orvik::ScopedMemoryFd DedupQueryUtility::CreateSerializedRequestBuffer(size_t n)
{
    return orvik::ScopedMemoryFd(RequestEntrySize * n + SizeOfCrc32);
}

orvik::ScopedMemoryFd DedupQueryUtility::CreateSerializedResponseBuffer(size_t n)
{
    return orvik::ScopedMemoryFd(ResponseEntrySize * n + SizeOfCrc32);
}

void DedupQueryUtility::SerializeRequest(const std::list<ChunkInfo>::iterator& begin,
                                         const std::list<ChunkInfo>::iterator& end, uint32_t queryMaxChunkNum,
                                         orvik::ScopedMemoryFd& buffer)
{
    if (buffer.capacity() < RequestEntrySize * queryMaxChunkNum + SizeOfCrc32) {
        throwBufferSize(buffer.capacity());
    }
    buffer.lseek(SizeOfCrc32, SEEK_SET);

    size_t written = 0;
    ZeroRun zeroRun(buffer);
    uint32_t visited = 0;
    for (auto it = begin; it != end && visited < queryMaxChunkNum; ++it, ++visited) {
        const ChunkInfo& chunk = *it;
        switch (chunk.getChunkType()) {
        case ChunkType::Raw:
            written += zeroRun.flush();
            writeEntry(chunk.getOffset(), chunk.getFingerprint(), buffer);
            ++written;
            break;
        case ChunkType::Zero:
            if (!zeroRun.continuesWith(chunk)) {
                written += zeroRun.flush();
            }
            zeroRun.add(chunk);
            break;
        case ChunkType::Hole:
            written += zeroRun.flush();
            break;
        case ChunkType::Dup:
            if (chunk.isCopyDup) {
                written += zeroRun.flush();
                break;
            }
            [[fallthrough]];
        default:
            ORVIK_THROW(engine_error::DedupException, "Invalid ChunkType[%u]",
                        static_cast<unsigned>(chunk.getChunkType()));
        }
    }
    written += zeroRun.flush();

    if (written == 0) {
        buffer.reset();
    } else {
        serialize_crc32(buffer);
    }
}

std::vector<ChunkInfo> DedupQueryUtility::DeserializeRequest(const char* data, size_t length)
{
    if (length % RequestEntrySize != 0) {
        throwBufferSize(length);
    }
    std::vector<ChunkInfo> chunks;
    chunks.reserve(length / RequestEntrySize);
    for (size_t pos = 0; pos < length; pos += RequestEntrySize) {
        ChunkInfo& chunk = chunks.emplace_back(emptyChunkAt(deserialize_uint64_t(data + pos)));
        chunk.setFingerprintData(reinterpret_cast<const uint8_t*>(data + pos + OffsetSize));
    }
    return chunks;
}

void DedupQueryUtility::SerializeResponse(const std::vector<ChunkInfo>& results, orvik::ScopedMemoryFd& buffer)
{
    if (results.empty()) {
        return;
    }
    if (buffer.capacity() < results.size() + SizeOfCrc32) {
        throwBufferSize(buffer.capacity());
    }
    buffer.lseek(SizeOfCrc32, SEEK_SET);
    for (const ChunkInfo& result : results) {
        const ChunkType type = result.getChunkType();
        const char typeByte = static_cast<char>(type);
        serialize_uint64_t(result.getOffset(), buffer);
        buffer.write(&typeByte, 1);
        if (type == ChunkType::Dup) {
            serialize_uint64_t(result.getChunkAddress().exportData(), buffer);
        } else if (type != ChunkType::New) {
            ORVIK_THROW(engine_error::DedupException, "Invalid ChunkType[%u] for dedup result",
                        static_cast<unsigned>(type));
        }
    }
    serialize_crc32(buffer);
}

std::vector<ChunkInfo> DedupQueryUtility::DeserializeResponse(const std::string& body)
{
    constexpr size_t ShortEntrySize = OffsetSize + 1;
    std::vector<ChunkInfo> results;
    const size_t length = body.size();
    if (length == 0) {
        return results;
    }
    if (length < SizeOfCrc32) {
        throwBufferSize(length);
    }
    const char* data = body.data();
    if (loadBigEndian<uint32_t>(data) != orvik::crc32(0, data + SizeOfCrc32, length - SizeOfCrc32)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid dedup query response data");
    }

    size_t pos = SizeOfCrc32;
    while (pos != length) {
        if (length - pos < ShortEntrySize) {
            throwBufferSize(length);
        }
        ChunkInfo& result = results.emplace_back(emptyChunkAt(deserialize_uint64_t(data + pos)));
        const auto type = static_cast<uint8_t>(data[pos + OffsetSize]);
        pos += ShortEntrySize;
        switch (static_cast<ChunkType>(type)) {
        case ChunkType::New:
            result.setNewType();
            break;
        case ChunkType::Dup:
            if (length - pos < OffsetSize) {
                throwBufferSize(length);
            }
            result.setDupType(ChunkAddress(deserialize_uint64_t(data + pos)));
            pos += OffsetSize;
            break;
        case ChunkType::Raw:
        case ChunkType::Zero:
        case ChunkType::ShortDup:
        case ChunkType::ShortZero:
        case ChunkType::Hole:
            ORVIK_THROW(engine_error::DedupException, "Invalid ChunkType[%u] for dedup result",
                        static_cast<unsigned>(type));
        default:
            // Types this side does not know stay unclassified.
            break;
        }
    }
    return results;
}

Grpc::Backup::Stream::UploadFingerprint_Request
UploadFingerprintSerialization::SerializeRequest(std::list<SegmentInfo>::const_iterator begin,
                                                 const std::list<SegmentInfo>::const_iterator& end)
{
    orvik::ScopedMemoryFd buffer(DedupQueryUtility::RequestEntrySize * MaxChunkNum + DedupQueryUtility::SizeOfCrc32);
    buffer.lseek(DedupQueryUtility::SizeOfCrc32, SEEK_SET);
    size_t written = 0;
    for (; begin != end; ++begin) {
        const SegmentInfo& segment = *begin;
        switch (segment.getType()) {
        case ChunkType::Raw:
            ORVIK_THROW(engine_error::DedupException, "Invalid ChunkType [%u]",
                        static_cast<unsigned>(segment.getType()));
        case ChunkType::New:
        case ChunkType::ShortDup:
        case ChunkType::ShortZero: {
            uint64_t offset = segment.getOffset();
            for (const Fingerprint& fingerprint : segment.refFingerprint()) {
                writeEntry(offset, fingerprint, buffer);
                offset += FIXED_CHUNK_LENGTH;
                ++written;
            }
            break;
        }
        default:
            break;
        }
    }

    Grpc::Backup::Stream::UploadFingerprint_Request request;
    if (written != 0) {
        serialize_crc32(buffer);
        request.set_fingerprint(std::string(buffer.cdata(), buffer.size()));
    }
    return request;
}

} // namespace DedupEngine
