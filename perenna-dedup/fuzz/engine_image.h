// The fix-ups by which the engine's fuzz targets make a hostile image CRC-valid before the reader
// sees it: every checksum the format keeps is recomputed over the bytes it covers, so the
// mutations reach the parsing behind the checks.
#pragma once

#include <cstdint>
#include <string>

#include "palisor/fuzz/fuzz_target.h"
#include "zelmdedup-engine/repository/index_header.h"
#include "zelmdedup-engine/util/big_endian.h"

namespace engine_fuzz {

// A big-endian header field of the image; 0 where the image is too short to hold it.
template <typename T> T field(const std::string& image, size_t offset)
{
    return image.size() >= offset + sizeof(T) ? DedupEngine::loadBigEndian<T>(image.data() + offset) : T{0};
}

// The CRC of the 64-byte header itself; last, after every other field is final.
inline void fixHeaderCrc(std::string& image)
{
    palisor::fuzz::storeCrc(image, DedupEngine::IndexHeader::OFF_HEADER_CRC, 0,
                            DedupEngine::IndexHeader::OFF_HEADER_CRC);
}

// Header and body CRC of a JSON or text file behind a header with a data CRC at 8 and its size at 12.
inline void fixJsonFileImage(std::string& image)
{
    constexpr uint64_t Body = DedupEngine::IndexHeader::LENGTH;
    const uint64_t size = field<uint64_t>(image, 12);
    palisor::fuzz::storeCrc(image, 8, Body, size > image.size() ? image.size() : Body + size);
    fixHeaderCrc(image);
}

inline std::string bytesOf(const uint8_t* data, size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace engine_fuzz
