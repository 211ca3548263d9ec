/*
 * Accumulates the check data of a bucket while its chunks pass by. Both stores fill a fixed buffer
 * of their own and hand out copies on flush, which does not reset them, so it can be called again
 * or followed by further chunks.
 */
#include "repository/bucket_check_part.h"

#include <cstring>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "util/util.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

void checkChunkSize(size_t size)
{
    if (size > FIXED_CHUNK_LENGTH) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunk size[%zu]", size);
    }
}

} // namespace

// Claims the next 4 bytes. _curSize stays at or below _capacity, so the subtraction cannot wrap; a
// buffer of 32768 bytes takes 8192 entries and the next one throws.
char* ChunkCrcGenerator::_reserveEntry()
{
    if (_capacity - _curSize < ChunkCrcStore::ChunkCrcSize) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "too much chunk crc[%zu]", _curSize);
    }
    char* entry = _pExternalData + _curSize;
    _curSize += ChunkCrcStore::ChunkCrcSize;
    return entry;
}

void ChunkCrcGenerator::appendChunk(const char* data, size_t size)
{
    checkChunkSize(size);
    storeBigEndian(_reserveEntry(), orvik::crc32(0, data, size));
}

void ChunkCrcGenerator::appendCrc(const char* crc)
{
    std::memcpy(_reserveEntry(), crc, ChunkCrcStore::ChunkCrcSize);
}

std::pair<size_t, uint32_t> ChunkCrcGenerator::flush() const
{
    return {_curSize, orvik::crc32(0, _pExternalData, _curSize)};
}

// The generator gets the raw pointer of _pData, which therefore has to be declared, and so built,
// before it.
ChunkCrcStore::ChunkCrcStore()
    : _pData(std::make_unique<char[]>(_DataBufferSize)), _generator(_pData.get(), _DataBufferSize)
{}

std::tuple<std::unique_ptr<char[]>, size_t, uint32_t> ChunkCrcStore::flush() const
{
    const auto [length, crc] = _generator.flush();
    auto table = std::make_unique_for_overwrite<char[]>(length);
    std::memcpy(table.get(), _pData.get(), length);
    return {std::move(table), length, crc};
}

// The buffer starts zeroed, which the XOR needs: the first chunk of a stripe then lands unchanged.
ParityStore::ParityStore() : _pData(std::make_unique<char[]>(_DataBufferSize)) {}

void ParityStore::add(uint32_t ckIdx, const char* data, size_t size)
{
    checkChunkSize(size);
    const size_t stripe = ckIdx % StripeNum;
    calculateParity(data, size, _pData.get() + stripe * StripeSize);
    // Chunks 1 and 33 share stripe 1; with 3000 and 1200 bytes its length is 3000.
    if (_sizeArr[stripe] < size) {
        _sizeArr[stripe] = size;
    }
}

std::pair<std::unique_ptr<char[]>, size_t> ParityStore::flush() const
{
    size_t total = 0;
    for (const uint64_t length : _sizeArr) {
        total += length;
    }
    auto stripes = std::make_unique_for_overwrite<char[]>(total);
    size_t offset = 0;
    for (size_t stripe = 0; stripe < StripeNum; ++stripe) {
        std::memcpy(stripes.get() + offset, _pData.get() + stripe * StripeSize, _sizeArr[stripe]);
        offset += _sizeArr[stripe];
    }
    return {std::move(stripes), total};
}

} // namespace DedupEngine
