/*
 * Names chunk types and tells which of them carry an address or a fingerprint.
 */
#include "zelmdedup-engine/util/chunk_type.h"

#include "orvik/exception/throw.h"

namespace DedupEngine {

namespace {

[[noreturn]] void throwInvalidType(ChunkType type)
{
    ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunk type[%u]", static_cast<unsigned>(type));
}

} // namespace

// SHA-256 of 4096 zero bytes.
const Fingerprint Fingerprint::ZeroFingerprintData = {{
    0xad, 0x7f, 0xac, 0xb2, 0x58, 0x6f, 0xc6, 0xe9, 0x66, 0xc0, 0x04, 0xd7, 0xd1, 0xd1, 0x6b, 0x02,
    0x4f, 0x58, 0x05, 0xff, 0x7c, 0xb4, 0x7c, 0x7a, 0x85, 0xda, 0xbd, 0x8b, 0x48, 0x89, 0x2c, 0xa7,
}};

// A value outside the enumeration gives "Unknown" here, whereas has_address throws for it.
const char* chunkTypeName(ChunkType type)
{
    switch (type) {
    case ChunkType::Raw:
        return "Raw";
    case ChunkType::New:
        return "New";
    case ChunkType::Dup:
        return "Dup";
    case ChunkType::Zero:
        return "Zero";
    case ChunkType::ShortDup:
        return "ShortDup";
    case ChunkType::ShortZero:
        return "ShortZero";
    case ChunkType::Hole:
        return "Hole";
    }
    return "Unknown";
}

// Raw falls to the default and throws, as does a value outside the enumeration. ShortZero has an
// address although Zero has none.
bool has_address(ChunkType type)
{
    switch (type) {
    case ChunkType::New:
    case ChunkType::Dup:
    case ChunkType::ShortDup:
    case ChunkType::ShortZero:
        return true;
    case ChunkType::Zero:
    case ChunkType::Hole:
        return false;
    default:
        throwInvalidType(type);
    }
}

// Does not throw: Raw and unknown values simply give false. Dup has an address but no fingerprint,
// while ShortDup has both.
bool has_fingerprint(ChunkType type)
{
    return type == ChunkType::New || type == ChunkType::ShortDup || type == ChunkType::ShortZero;
}

} // namespace DedupEngine
