/*
 * Holds chunk bytes together with the state a chunk passes through. A Chunk owns either its own
 * heap array or a slice of a pooled buffer, and its deleter knows which. ChunkInfo adds offset,
 * fingerprint, address and type: chunks with data start as Raw and become New, Zero or Dup, and
 * Dup and Zero can then become their short forms. Moves that are not allowed throw through
 * refuseTransition.
 */
#include "zelmdedup-engine/util/chunk_info.h"

#include <cstring>
#include <map>

#include "orvik/exception/throw.h"
#include "orvik/util/sprintf.h"
#include "util/compression_codec.h"
#include "zelmdedup-engine/repository/fingerprint_utility.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

namespace engine_error = orvik::exception::DedupEngine;

// Codecs hold library contexts: one per thread and type, reused for every chunk.
CompressionCodec& codecOfThisThread(CompressType type)
{
    // Being thread-local, the codecs need no lock. A new entry starts as null and is filled on
    // first use.
    thread_local std::map<CompressType, std::unique_ptr<CompressionCodec>> codecs;
    auto& codec = codecs[type];
    if (!codec) {
        codec = CompressionCodec::Factory(type);
    }
    return *codec;
}

void refuseCompacted(CompressType type)
{
    if (type == CompressType::Compacted) {
        ORVIK_THROW(orvik::exception::Exception, "Invalid compressType %d", static_cast<int>(type));
    }
}

// Does not return, so the setters rely on it to leave the type unchanged.
void refuseTransition(ChunkType current, const char* target)
{
    ORVIK_THROW(engine_error::DedupException, "Invalid chunk type[%u] to set %s", static_cast<unsigned>(current),
                target);
}

} // namespace

Chunk::Chunk(size_t size)
{
    reset(size);
}

Chunk::Chunk(const char* data, size_t length)
{
    // With length 0 nothing is read, so data may be null, as it is when an empty chunk is copied.
    if (length != 0) {
        reset(std::make_unique_for_overwrite<char[]>(length), length);
        std::memcpy(_stBuf.get(), data, length);
    }
}

// Copies the bytes to a new heap array even when other is a pooled slice, so the copy does not
// keep the pooled buffer out.
Chunk::Chunk(const Chunk& other) : Chunk(other._stBuf.get(), other._cbBuf) {}

Chunk& Chunk::operator=(const Chunk& other)
{
    if (this != &other) {
        *this = Chunk(other);
    }
    return *this;
}

Chunk::Chunk(Chunk&& other) noexcept : _stBuf(std::move(other._stBuf)), _cbBuf(std::exchange(other._cbBuf, 0)) {}

Chunk& Chunk::operator=(Chunk&& other) noexcept
{
    if (this != &other) {
        // The old bytes are freed with their old deleter before the new one is taken over, so heap
        // arrays and pooled slices can replace each other.
        _stBuf = std::move(other._stBuf);
        _cbBuf = std::exchange(other._cbBuf, 0);
    }
    return *this;
}

void Chunk::clear()
{
    _stBuf.reset();
    _cbBuf = 0;
}

void Chunk::ownBytes()
{
    // Only a pooled slice is copied to the heap; this lets go of its buffer, which even a small
    // slice would otherwise keep from returning to the pool.
    if (_stBuf && _stBuf.get_deleter().slab != nullptr) {
        *this = Chunk(_stBuf.get(), _cbBuf);
    }
}

void Chunk::reset(std::unique_ptr<char[]> buffer, size_t size)
{
    // The default deleter has no slab, so these bytes are freed with delete[].
    _stBuf = Bytes(buffer.release());
    _cbBuf = _stBuf ? size : 0;
}

void Chunk::reset(size_t size)
{
    // This make_unique fills the array with zeros, which _fillZeroIfEmpty depends on.
    reset(size == 0 ? nullptr : std::make_unique<char[]>(size), size);
}

char* Chunk::data()
{
    if (empty()) {
        ORVIK_THROW(engine_error::DedupException, "Error: try to access empty chunk");
    }
    return _stBuf.get();
}

const char* Chunk::cdata() const
{
    if (empty()) {
        ORVIK_THROW(engine_error::DedupException, "Error: try to access empty chunk");
    }
    return _stBuf.get();
}

bool Chunk::tryCompress(CompressType type)
{
    if (type == CompressType::None) {
        return false;
    }
    refuseCompacted(type);
    auto [compressed, size] = codecOfThisThread(type).compress(_stBuf.get(), _cbBuf);
    // Equal size counts as no gain. On false the chunk still has its plain bytes, so the caller
    // must not record it as compressed.
    if (size >= _cbBuf) {
        return false;
    }
    reset(std::move(compressed), size);
    return true;
}

void Chunk::decompress(CompressType type)
{
    if (type == CompressType::None) {
        return;
    }
    refuseCompacted(type);
    // The output goes to a separate buffer, so the compressed bytes stay in place if the codec
    // throws. The result is given the fixed chunk length.
    auto plain = std::make_unique<char[]>(FIXED_CHUNK_LENGTH);
    codecOfThisThread(type).decompress(_stBuf.get(), _cbBuf, FIXED_CHUNK_LENGTH, plain.get());
    reset(std::move(plain), FIXED_CHUNK_LENGTH);
}

ChunkInfoImmutable::ChunkInfoImmutable(uint64_t offset, Chunk&& chunk, const Fingerprint& fingerprint,
                                       ChunkType chunkType)
    : _chunk(std::move(chunk)), _fingerprint(fingerprint), _offset(offset), _chunkType(chunkType)
{}

ChunkInfoImmutable ChunkInfoImmutable::CreateZero(uint64_t offset)
{
    // Carries no bytes: the type and the shared zero fingerprint stand for the content.
    return ChunkInfoImmutable(offset, Chunk(), Fingerprint::ZeroFingerprintData, ChunkType::Zero);
}

ChunkInfoImmutable ChunkInfoImmutable::CreateHole(uint64_t offset)
{
    return ChunkInfoImmutable(offset, Chunk(), Fingerprint::ZeroFingerprintData, ChunkType::Hole);
}

// Although chunk is a plain reference, its bytes are moved out and the caller's object is left
// empty. The fingerprint is a blank until it is set or computed.
ChunkInfo::ChunkInfo(uint64_t offset, Chunk& chunk)
    : ChunkInfoImmutable(offset, std::move(chunk), Fingerprint{}, ChunkType::Raw)
{}

ChunkInfo::ChunkInfo(uint64_t offset, const char* data, size_t size)
    : ChunkInfoImmutable(offset, Chunk(data, size), Fingerprint{}, ChunkType::Raw)
{}

ChunkInfo::ChunkInfo(uint64_t offset, ChunkType type)
    : ChunkInfoImmutable(offset, Chunk(), Fingerprint::ZeroFingerprintData, type)
{
    // Only these two types can exist without bytes, so the others are refused here.
    if (type != ChunkType::Zero && type != ChunkType::Hole) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunk type[%u]", static_cast<unsigned>(type));
    }
}

void ChunkInfo::setNewType()
{
    if (_chunkType != ChunkType::Raw) {
        refuseTransition(_chunkType, "new");
    }
    _chunkType = ChunkType::New;
}

// Changes the type alone and keeps bytes and fingerprint, unlike setZeroType, which drops the
// bytes and sets the zero fingerprint.
void ChunkInfo::setZeroTypeOnly()
{
    if (_chunkType != ChunkType::Raw) {
        refuseTransition(_chunkType, "empty");
    }
    _chunkType = ChunkType::Zero;
}

void ChunkInfo::setZeroType()
{
    if (_chunkType != ChunkType::Raw) {
        refuseTransition(_chunkType, "empty");
    }
    _chunkType = ChunkType::Zero;
    _chunk.clear();
    _fingerprint = Fingerprint::ZeroFingerprintData;
}

void ChunkInfo::setDupType(const ChunkAddress& addr)
{
    // setZeroType may have dropped the bytes, so a Zero chunk gets zero bytes back before it
    // becomes Dup. Other types are accepted as they are, and a repeated call replaces the address.
    if (_chunkType == ChunkType::Zero) {
        _fillZeroIfEmpty();
    }
    _chunkAddress = addr;
    _chunkType = ChunkType::Dup;
}

void ChunkInfo::setCopyDupType(const ChunkAddress& addr)
{
    setDupType(addr);
    isCopyDup = true;
}

// Undoes setCopyDupType, but returns to Raw whatever the type was before. Bytes and fingerprint
// stay.
void ChunkInfo::clearCopyDup()
{
    _chunkAddress = ChunkAddress();
    _chunkType = ChunkType::Raw;
    isCopyDup = false;
}

void ChunkInfo::setShortType()
{
    switch (_chunkType) {
    case ChunkType::Dup:
        _chunkType = ChunkType::ShortDup;
        break;
    case ChunkType::Zero:
        // A ShortZero chunk therefore has real zero bytes, even if setZeroType had dropped them.
        _fillZeroIfEmpty();
        _chunkType = ChunkType::ShortZero;
        break;
    default:
        refuseTransition(_chunkType, "short");
    }
}

void ChunkInfo::_fillZeroIfEmpty()
{
    if (_chunk.empty()) {
        _chunk.reset(FIXED_CHUNK_LENGTH);
    }
}

void ChunkInfo::setFingerprintData(const uint8_t* stHash)
{
    if (stHash == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid nullptr stHash");
    }
    // stHash must point to at least CHUNK_HASH_LENGTH readable bytes.
    std::memcpy(_fingerprint.data(), stHash, CHUNK_HASH_LENGTH);
}

void ChunkInfo::computeFingerprintInplace()
{
    // cdata throws on an empty chunk, so this cannot follow setZeroType or moveChunk.
    _fingerprint = FingerprintUtility::ComputeFingerprintByChunkData(_chunk.cdata(), _chunk.size());
}

Chunk ChunkInfo::moveChunk()
{
    // Leaves the chunk here empty, while type, address and fingerprint remain.
    return std::move(_chunk);
}

std::string ChunkInfo::str() const
{
    // The printed length is the fixed chunk length, also for chunks that hold no bytes.
    return orvik::util::sprintf("type: [%s], offset: [%lu], length: [%lu]", chunkTypeName(_chunkType),
                                static_cast<unsigned long>(_offset), static_cast<unsigned long>(FIXED_CHUNK_LENGTH));
}

} // namespace DedupEngine
