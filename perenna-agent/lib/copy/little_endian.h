// Little-endian load and store of unsigned integers at unaligned addresses, for the formats of
// repository copies, which are little-endian where the engine's own files are big-endian.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstring>

namespace DedupAgent::Copy {

template <std::unsigned_integral T> constexpr T byteSwapIfBig(T value)
{
    if constexpr (std::endian::native == std::endian::little) {
        return value;
    } else {
        T swapped = 0;
        for (size_t i = 0; i < sizeof(T); ++i, value >>= 8) {
            swapped = static_cast<T>((swapped << 8) | (value & 0xff));
        }
        return swapped;
    }
}

template <std::unsigned_integral T> T loadLittleEndian(const void* source)
{
    T value;
    std::memcpy(&value, source, sizeof(T));
    return byteSwapIfBig(value);
}

template <std::unsigned_integral T> void storeLittleEndian(void* target, T value)
{
    const T stored = byteSwapIfBig(value);
    std::memcpy(target, &stored, sizeof(T));
}

} // namespace DedupAgent::Copy
