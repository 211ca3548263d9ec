// Big-endian load and store of unsigned integers at unaligned addresses: every integer the engine
// puts on disk or on the wire is big-endian.
#pragma once

#include <bit>
#include <concepts>
#include <cstring>

namespace DedupEngine {

template <std::unsigned_integral T> constexpr T byteSwapIfLittle(T value)
{
    if constexpr (std::endian::native == std::endian::big || sizeof(T) == 1) {
        return value;
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(value));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(value));
    } else {
        static_assert(sizeof(T) == 8);
        return static_cast<T>(__builtin_bswap64(value));
    }
}

template <std::unsigned_integral T> T loadBigEndian(const void* source)
{
    T value;
    std::memcpy(&value, source, sizeof(T));
    return byteSwapIfLittle(value);
}

template <std::unsigned_integral T> void storeBigEndian(void* target, T value)
{
    const T stored = byteSwapIfLittle(value);
    std::memcpy(target, &stored, sizeof(T));
}

} // namespace DedupEngine
