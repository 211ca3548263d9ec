// CRC-32 of byte ranges, continued piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>

// Standard CRC-32 (reflected polynomial 0xEDB88320, initial and final inversion), chained the way
// zlib chains it: start with 0, pass the previous result to continue with the next piece.
namespace orvik {

// The one to call (libdeflate's). Running value first, unlike the variants below.
uint32_t crc32(uint32_t previousCrc32, const void* data, size_t length);

// Same values by other methods, kept for comparison and benchmarking.
uint32_t crc32_bitwise(const void* data, size_t length, uint32_t previousCrc32);
uint32_t crc32_halfbyte(const void* data, size_t length, uint32_t previousCrc32);
uint32_t crc32_1byte(const void* data, size_t length, uint32_t previousCrc32);
uint32_t crc32_1byte_tableless(const void* data, size_t length, uint32_t previousCrc32);
uint32_t crc32_1byte_tableless2(const void* data, size_t length, uint32_t previousCrc32);
uint32_t crc32_8bytes(const void* data, size_t length, uint32_t previousCrc32);
uint32_t crc32_4x8bytes(const void* data, size_t length, uint32_t previousCrc32);
uint32_t crc32_16bytes(const void* data, size_t length, uint32_t previousCrc32);
uint32_t crc32_16bytes_prefetch(const void* data, size_t length, uint32_t previousCrc32, size_t prefetchAhead);

} // namespace orvik
