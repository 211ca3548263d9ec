// Per-file flags that the stream API hands to the worker with each opened file.
#pragma once

#include <cstdint>

namespace DedupEngine {

class FileExtraFlag {
public:
    enum Bit : uint8_t { NONE = 0, DELETE_REF_FILE = 1, REF_DELTA_ONLY = 2, FORCE_REF = 3 };

    FileExtraFlag() = default;
    explicit FileExtraFlag(uint64_t bits) : _bits(bits) {}

    bool test(Bit bit) const { return (_bits >> bit) & 1U; }
    void set(Bit bit) { _bits |= uint64_t{1} << bit; }
    uint64_t toUInt64() const { return _bits; }

private:
    uint64_t _bits = 0;
};

} // namespace DedupEngine
