// Wipes a buffer that held secret bytes when the scope ends, also on an exception.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>

namespace DedupEngine {

class ScopedWipe {
public:
    ScopedWipe(void* data, size_t length) : _data(data), _length(length) {}
    // The text as it is when the scope ends: it may be filled after the guard is made.
    explicit ScopedWipe(std::string& text) : _text(&text) {}
    ~ScopedWipe()
    {
        if (_text != nullptr) {
            ::explicit_bzero(_text->data(), _text->size());
        } else {
            ::explicit_bzero(_data, _length);
        }
    }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    void* const _data = nullptr;
    const size_t _length = 0;
    std::string* const _text = nullptr;
};

} // namespace DedupEngine
