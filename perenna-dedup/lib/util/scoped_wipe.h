// Wipes a buffer that held secret bytes when the scope ends, also on an exception.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <string>

namespace DedupEngine {

class ScopedWipe {
public:
    ScopedWipe(void* data, size_t length) : _data(data), _length(length) {}
    explicit ScopedWipe(std::string& text) : ScopedWipe(text.data(), text.size()) {}
    ~ScopedWipe() { sodium_memzero(_data, _length); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    void* const _data;
    const size_t _length;
};

} // namespace DedupEngine
