// Redundancy block: a trailer that protects a run of data bytes with the cumulative CRC-32 at the
// end of every step of `coverage` bytes and an XOR parity over two alternating halves (even steps
// fold into the first half, odd steps into the second). With it, damage that stays within two
// consecutive steps can be located and repaired.
//
// Block layout (big-endian): "RD", version u16, coverage u32, data size u64, one u32 step CRC per
// step, then the first min(data size, 2 x coverage) parity bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>

namespace orvik {
class Path;
}

namespace DedupEngine {

// Reads up to `length` bytes at `offset` into `buf`; returns the count read.
using RedunReadFn = std::function<size_t(char* buf, size_t length, uint64_t offset)>;

// One step CRC as it is stored.
struct StepCrc {
    explicit StepCrc(uint32_t crc);
    uint32_t toUint32() const;
    bool operator==(const StepCrc&) const = default;

    std::array<char, 4> stCrc;
};

// Bytes to write at `offset` from the start of the data; an empty patch has length 0.
struct RecoverPatch {
    uint64_t offset = 0;
    uint32_t length = 0;
    std::unique_ptr<char[]> pData;
};

class Redundancy {
public:
    static constexpr uint32_t MIN_COVERAGE = 128;
    static constexpr size_t OFF_MAGIC = 0;
    static constexpr size_t OFF_VERSION = 2;
    static constexpr size_t OFF_COVERAGE = 4;
    static constexpr size_t OFF_DATA_LENG = 8;
    static constexpr size_t HEAD_LENGTH = 16;
    static constexpr std::array<char, 2> REDUNDANCY_MAGIC{'R', 'D'};
    static constexpr uint16_t VERSION = 0;

    // Coverage, parity and step CRCs of one block.
    class Format;

    // An empty accumulator; a coverage below MIN_COVERAGE is refused.
    explicit Redundancy(uint32_t coverage);
    // Resumes the block stored at `startOff` for `dataSize` bytes with CRC `dataCrc`, so that data
    // appended later continues it; its coverage must be `coverage`.
    Redundancy(uint32_t coverage, const RedunReadFn& readFn, uint64_t startOff, uint64_t dataSize, uint32_t dataCrc,
               const orvik::Path& logPath);
    Redundancy(const Redundancy&) = delete;
    Redundancy& operator=(const Redundancy&) = delete;
    ~Redundancy();

    // Adds data; scanning bytes in one call or in many gives the same block.
    void scan(const char* data, size_t length);
    // (block, block size, data size, data CRC); the accumulator is empty afterwards.
    std::tuple<std::unique_ptr<char[]>, size_t, uint64_t, uint32_t> flush();
    uint32_t getDataCrc() const { return _dataCrc; }
    void reset();

    static uint64_t getSize(uint64_t dataSize, uint32_t coverage);
    // Continues `crc` over `dataSize` bytes read at `startOff`; a short read is DataCorrupt.
    static uint32_t calculate_crc(uint32_t crc, uint64_t dataSize, const RedunReadFn& readFn, uint64_t startOff,
                                  const orvik::Path& logPath);

private:
    std::unique_ptr<Format> _pf;
    uint64_t _dataSize = 0;
    uint32_t _dataCrc = 0;
    const int _uncaughtAtStart;
};

// Checks `dataSize` bytes at `dataStartOff` against their block at `redunStartOff` and returns the
// patch that repairs them (empty when they are intact). Only damage within the first bad step and
// the one after it can be repaired; anything else throws. Nothing is written.
RecoverPatch dataRecover(uint64_t dataSize, uint32_t dataCrc, const RedunReadFn& dataReadFn, uint64_t dataStartOff,
                         const RedunReadFn& redunReadFn, uint64_t redunStartOff, const orvik::Path& logPath);

} // namespace DedupEngine
