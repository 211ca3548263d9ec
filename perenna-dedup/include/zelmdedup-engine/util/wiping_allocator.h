// Memory that held key bytes, or texts made from them, is overwritten before it is given back:
// every buffer a string or stream of these types frees on growing or going away is wiped.
#pragma once

#include <string.h>

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>

namespace DedupEngine {

template <class T> struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <class U> WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}

    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept
    {
        ::explicit_bzero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <class U> bool operator==(const WipingAllocator<U>& /*other*/) const noexcept { return true; }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using WipingOStringStream = std::basic_ostringstream<char, std::char_traits<char>, WipingAllocator<char>>;

// A short text lives inside the string object itself, where no allocator sees it.
inline void wipeText(WipingString& text)
{
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

} // namespace DedupEngine
