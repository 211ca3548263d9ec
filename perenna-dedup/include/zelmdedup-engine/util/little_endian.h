// Little-endian load and store of unsigned integers at unaligned addresses, for the formats that
// are little-endian where the engine's own files are big-endian (repository copies, hash keys).
#pragma once

#include <bit>
#include <concepts>

#include "zelmdedup-engine/util/big_endian.h"

namespace DedupEngine {

template <std::unsigned_integral T> T loadLittleEndian(const void* source)
{
    return loadInByteOrder<std::endian::little, T>(source);
}

template <std::unsigned_integral T> void storeLittleEndian(void* target, T value)
{
    storeInByteOrder<std::endian::little>(target, value);
}

} // namespace DedupEngine
