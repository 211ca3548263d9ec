// Big-endian load and store of unsigned integers at unaligned addresses: every integer the engine
// puts on disk or on the wire is big-endian.
#pragma once

#include <bit>
#include <concepts>
#include <cstring>

namespace DedupEngine {

template <std::unsigned_integral T> constexpr T byteSwap(T value)
{
    if constexpr (sizeof(T) == 1) {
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

// Between this machine's byte order and `Order`, both ways.
template <std::endian Order, std::unsigned_integral T> constexpr T inByteOrder(T value)
{
    if constexpr (std::endian::native == Order) {
        return value;
    } else {
        return byteSwap(value);
    }
}

template <std::endian Order, std::unsigned_integral T> T loadInByteOrder(const void* source)
{
    T value;
    std::memcpy(&value, source, sizeof(T));
    return inByteOrder<Order>(value);
}

template <std::endian Order, std::unsigned_integral T> void storeInByteOrder(void* target, T value)
{
    const T stored = inByteOrder<Order>(value);
    std::memcpy(target, &stored, sizeof(T));
}

template <std::unsigned_integral T> T loadBigEndian(const void* source)
{
    return loadInByteOrder<std::endian::big, T>(source);
}

template <std::unsigned_integral T> void storeBigEndian(void* target, T value)
{
    storeInByteOrder<std::endian::big>(target, value);
}

} // namespace DedupEngine
