// The check part of a bucket file, built while its chunks are written: either the per-chunk CRC
// table (a big-endian CRC-32 per non-empty chunk) or 32 parity stripes, stripe s being the XOR of
// every chunk whose index is s modulo 32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>

namespace DedupEngine {

// Writes CRC entries into a buffer it does not own.
class ChunkCrcGenerator {
public:
    ChunkCrcGenerator(char* externalData, size_t capacity) : _pExternalData(externalData), _capacity(capacity) {}

    // Appends the big-endian CRC-32 of a stored chunk of at most 4096 bytes.
    void appendChunk(const char* data, size_t size);
    // Appends a stored 4-byte entry unchanged.
    void appendCrc(const char* crc);
    // (table length, CRC-32 of the table)
    std::pair<size_t, uint32_t> flush() const;
    size_t size() const { return _curSize; }

private:
    char* _reserveEntry();

    char* const _pExternalData;
    const size_t _capacity;
    size_t _curSize = 0;
};

class ChunkCrcStore {
public:
    static constexpr size_t ChunkCrcSize = 4;
    static constexpr size_t _DataBufferSize = 32768;

    ChunkCrcStore();

    void appendChunk(const char* data, size_t size) { _generator.appendChunk(data, size); }
    void appendCrc(const char* crc) { _generator.appendCrc(crc); }
    // (copy of the table, its length, its CRC-32)
    std::tuple<std::unique_ptr<char[]>, size_t, uint32_t> flush() const;

private:
    std::unique_ptr<char[]> _pData;
    ChunkCrcGenerator _generator;
};

class ParityStore {
public:
    static constexpr size_t StripeNum = 32;
    static constexpr size_t StripeSize = 4096;
    static constexpr size_t _DataBufferSize = StripeNum * StripeSize;

    ParityStore();

    // XORs a stored chunk of at most 4096 bytes into stripe ckIdx mod 32, from its first byte.
    void add(uint32_t ckIdx, const char* data, size_t size);
    // (the stripes in order, each cut to the longest chunk it received; their total length)
    std::pair<std::unique_ptr<char[]>, size_t> flush() const;

private:
    std::unique_ptr<char[]> _pData;
    std::array<uint64_t, StripeNum> _sizeArr{};
};

} // namespace DedupEngine
