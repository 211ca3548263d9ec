/*
 * Builds a redundancy block for a stream of data and uses it to repair up to two neighbouring
 * damaged steps. Redundancy cuts the data into steps of coverage bytes; scan folds the steps
 * alternately into two parity halves and records the running CRC at every step end, and flush
 * returns head, step CRCs and parity as one block and starts afresh. A stored block can be loaded
 * again to scan on. dataRecover takes the intact steps out of the parity, rebuilds what is left
 * and returns a patch only after the CRC of the whole data fits.
 */
#include "util/redundancy.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "util/util.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

constexpr size_t CrcPieceSize = 8192;
constexpr uint32_t RecoverPieceSize = 16384;

// 10000 bytes at a coverage of 4096 make 3 steps, the last one partial. Adding the remainder
// separately avoids the overflow that rounding up by coverage - 1 could bring.
uint64_t stepCount(uint64_t dataSize, uint32_t coverage)
{
    return dataSize / coverage + (dataSize % coverage != 0 ? 1 : 0);
}

uint64_t storedParitySize(uint64_t dataSize, uint32_t coverage)
{
    // Data shorter than two steps leaves the parity behind its own length at zero, so those bytes
    // need not be stored. The product is taken in 64 bits because twice a 32-bit coverage may not
    // fit.
    return std::min<uint64_t>(dataSize, 2 * uint64_t{coverage});
}

void readWhole(const RedunReadFn& readFn, char* buf, size_t length, uint64_t offset, const orvik::Path& logPath)
{
    if (readFn(buf, length, offset) != length) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid redundancy format[%s]", logPath.c_str());
    }
}

} // namespace

StepCrc::StepCrc(uint32_t crc)
{
    // Kept in stored byte order, so flush can copy the bytes as they are.
    storeBigEndian(stCrc.data(), crc);
}

uint32_t StepCrc::toUint32() const
{
    return loadBigEndian<uint32_t>(stCrc.data());
}

// The state behind a block: the coverage, two parity halves of coverage bytes each and a CRC for
// every finished step. Each CRC covers the data from its start up to the end of that step, not the
// step alone.
class Redundancy::Format {
public:
    explicit Format(uint32_t coverage) : _coverage(coverage), _pParity(2 * size_t{coverage}) {}

    // Loads a stored block. A resumed block must have the caller's coverage and gets the whole
    // parity to scan on; a block loaded for recovery only needs the parity the data can touch.
    static std::unique_ptr<Format> load(const RedunReadFn& readFn, uint64_t startOff, uint64_t dataSize,
                                        uint32_t dataCrc, const orvik::Path& logPath,
                                        std::optional<uint32_t> resumeCoverage)
    {
        char head[HEAD_LENGTH];
        readWhole(readFn, head, sizeof(head), startOff, logPath);
        if (std::memcmp(head + OFF_MAGIC, REDUNDANCY_MAGIC.data(), REDUNDANCY_MAGIC.size()) != 0) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid redundancy format[%s]", logPath.c_str());
        }
        if (loadBigEndian<uint16_t>(head + OFF_VERSION) != VERSION) {
            ORVIK_THROW(orvik::exception::DedupEngine::NotSupportNewerVersion, "[%s]", logPath.c_str());
        }
        if (loadBigEndian<uint64_t>(head + OFF_DATA_LENG) != dataSize) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "invalid data size[%lu][%s]",
                        static_cast<unsigned long>(dataSize), logPath.c_str());
        }
        // No writer makes a smaller coverage; a tiny one would only blow up the step table.
        const uint32_t coverage = loadBigEndian<uint32_t>(head + OFF_COVERAGE);
        if (coverage < MIN_COVERAGE) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid redundancy format[%s]", logPath.c_str());
        }

        // The private constructor is out of make_unique's reach, hence new. The parity gets its
        // size only after the checks.
        auto format = std::unique_ptr<Format>(new Format(coverage, 0));
        const uint64_t steps = stepCount(dataSize, coverage);
        std::vector<char> crcBytes(steps * sizeof(uint32_t));
        readWhole(readFn, crcBytes.data(), crcBytes.size(), startOff + HEAD_LENGTH, logPath);
        format->_vStepCrc.reserve(steps);
        for (uint64_t i = 0; i < steps; ++i) {
            format->_vStepCrc.emplace_back(loadBigEndian<uint32_t>(crcBytes.data() + i * sizeof(uint32_t)));
        }
        // Step CRCs accumulate, so the last one covers all the data and must equal the caller's
        // CRC.
        if (steps > 0 && format->_vStepCrc.back().toUint32() != dataCrc) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "redundancy data crc not match[%u][%u][%s]",
                        format->_vStepCrc.back().toUint32(), dataCrc, logPath.c_str());
        }
        if (resumeCoverage && *resumeCoverage != coverage) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "Mismatch resume coverage[%u]", *resumeCoverage);
        }

        const uint64_t paritySize = storedParitySize(dataSize, coverage);
        // On resume the bytes behind the stored parity become zero, just as they were before the
        // block was flushed, while scan needs both halves in full length.
        format->_pParity.resize(resumeCoverage ? 2 * size_t{coverage} : paritySize);
        readWhole(readFn, format->_pParity.data(), paritySize, startOff + HEAD_LENGTH + crcBytes.size(), logPath);
        return format;
    }

    const uint32_t _coverage;
    std::vector<char> _pParity;
    std::vector<StepCrc> _vStepCrc;

private:
    Format(uint32_t coverage, size_t paritySize) : _coverage(coverage), _pParity(paritySize) {}
};

Redundancy::Redundancy(uint32_t coverage) : _uncaughtAtStart(std::uncaught_exceptions())
{
    if (coverage < MIN_COVERAGE) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid coverage[%u]", coverage);
    }
    _pf = std::make_unique<Format>(coverage);
}

Redundancy::Redundancy(uint32_t coverage, const RedunReadFn& readFn, uint64_t startOff, uint64_t dataSize,
                       uint32_t dataCrc, const orvik::Path& logPath)
    : _pf(Format::load(readFn, startOff, dataSize, dataCrc, logPath, coverage)), _dataSize(dataSize), _dataCrc(dataCrc),
      _uncaughtAtStart(std::uncaught_exceptions())
{
    // The bytes scanned next complete the partial last step; its CRC is appended again then.
    if (_dataSize % coverage != 0) {
        _pf->_vStepCrc.pop_back();
    }
}

Redundancy::~Redundancy()
{
    // No warning is given while an exception that began after construction is unwinding. Comparing
    // counts instead of testing for zero keeps this right for an object built during another
    // unwinding.
    if (_dataSize > 0 && std::uncaught_exceptions() <= _uncaughtAtStart) {
        ORVIK_LOG_WARNING("destruct Redundancy flush to disk");
    }
}

void Redundancy::scan(const char* data, size_t length)
{
    const uint32_t coverage = _pf->_coverage;
    const uint64_t parityLength = _pf->_pParity.size();
    size_t pos = 0;
    while (pos < length) {
        const uint64_t offset = _dataSize + pos;
        const uint64_t inStep = offset % coverage;
        // A chunk ends at a step end at the latest, so it never runs over the edge of a parity
        // half. At coverage 4096 with 4000 bytes scanned, 5000 more are split into 96, 4096 and
        // 808, placed at parity offsets 4000, 4096 and 0, and the first two each append a CRC.
        const size_t chunk = std::min<uint64_t>(length - pos, coverage - inStep);
        calculateParity(data + pos, chunk, _pf->_pParity.data() + offset % parityLength);
        _dataCrc = orvik::crc32(_dataCrc, data + pos, chunk);
        if (inStep + chunk == coverage) {
            _pf->_vStepCrc.emplace_back(_dataCrc);
        }
        pos += chunk;
    }
    _dataSize += length;
}

std::tuple<std::unique_ptr<char[]>, size_t, uint64_t, uint32_t> Redundancy::flush()
{
    const uint32_t coverage = _pf->_coverage;
    // scan records a CRC only for full steps, so a partial last step gets its CRC here.
    if (_dataSize % coverage != 0) {
        _pf->_vStepCrc.emplace_back(_dataCrc);
    }
    const uint64_t steps = stepCount(_dataSize, coverage);
    if (_pf->_vStepCrc.size() != steps) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid workflow[%u][%lu][%zu]", coverage,
                    static_cast<unsigned long>(_dataSize), _pf->_vStepCrc.size());
    }

    const size_t blockSize = getSize(_dataSize, coverage);
    auto block = std::make_unique<char[]>(blockSize);
    std::memcpy(block.get() + OFF_MAGIC, REDUNDANCY_MAGIC.data(), REDUNDANCY_MAGIC.size());
    storeBigEndian(block.get() + OFF_VERSION, VERSION);
    storeBigEndian(block.get() + OFF_COVERAGE, coverage);
    storeBigEndian(block.get() + OFF_DATA_LENG, _dataSize);
    char* cursor = block.get() + HEAD_LENGTH;
    for (const StepCrc& stepCrc : _pf->_vStepCrc) {
        std::memcpy(cursor, stepCrc.stCrc.data(), stepCrc.stCrc.size());
        cursor += stepCrc.stCrc.size();
    }
    std::memcpy(cursor, _pf->_pParity.data(), storedParitySize(_dataSize, coverage));

    std::tuple<std::unique_ptr<char[]>, size_t, uint64_t, uint32_t> result{std::move(block), blockSize, _dataSize,
                                                                           _dataCrc};
    reset();
    return result;
}

void Redundancy::reset()
{
    _pf = std::make_unique<Format>(_pf->_coverage);
    _dataSize = 0;
    _dataCrc = 0;
}

uint64_t Redundancy::getSize(uint64_t dataSize, uint32_t coverage)
{
    return HEAD_LENGTH + sizeof(uint32_t) * stepCount(dataSize, coverage) + storedParitySize(dataSize, coverage);
}

// Continues from the given crc, so that ranges can be chained; an empty range returns it
// unchanged.
uint32_t Redundancy::calculate_crc(uint32_t crc, uint64_t dataSize, const RedunReadFn& readFn, uint64_t startOff,
                                   const orvik::Path& logPath)
{
    char piece[CrcPieceSize];
    for (uint64_t done = 0; done < dataSize;) {
        const size_t length = std::min<uint64_t>(sizeof(piece), dataSize - done);
        if (readFn(piece, length, startOff + done) != length) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "invalid file size[%s]", logPath.c_str());
        }
        crc = orvik::crc32(crc, piece, length);
        done += length;
    }
    return crc;
}

RecoverPatch dataRecover(uint64_t dataSize, uint32_t dataCrc, const RedunReadFn& dataReadFn, uint64_t dataStartOff,
                         const RedunReadFn& redunReadFn, uint64_t redunStartOff, const orvik::Path& logPath)
{
    const auto format = Redundancy::Format::load(redunReadFn, redunStartOff, dataSize, dataCrc, logPath, std::nullopt);
    const uint32_t coverage = format->_coverage;
    const uint64_t twoSteps = 2 * uint64_t{coverage};
    const size_t stepNum = format->_vStepCrc.size();
    std::vector<char>& parity = format->_pParity;

    // Whole steps per read, about 16 KiB, never more than the data.
    const uint64_t workSize =
        coverage < RecoverPieceSize ? uint64_t{coverage} * (RecoverPieceSize / coverage) : coverage;
    if (dataSize == 0) {
        return {};
    }
    // Reading whole steps makes every step start at a multiple of coverage within the piece;
    // coverage 6000 gives 2 steps, 12000 bytes.
    std::vector<char> piece(std::min(workSize, dataSize));

    // Strip every intact step out of the parity; what stays in the two halves is the first bad
    // step and the one after it as they were written.
    std::optional<size_t> badStep;
    uint32_t crc = 0;
    size_t stepIdx = 0;
    for (uint64_t pos = 0; pos < dataSize;) {
        const size_t length = std::min<uint64_t>(piece.size(), dataSize - pos);
        if (dataReadFn(piece.data(), length, dataStartOff + pos) != length) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "invalid file size[%s]", logPath.c_str());
        }
        for (size_t off = 0; off < length; off += coverage, ++stepIdx) {
            const char* step = piece.data() + off;
            const size_t stepLength = std::min<size_t>(coverage, length - off);
            char* half = parity.data() + (pos + off) % twoSteps;
            if (!badStep) {
                crc = orvik::crc32(crc, step, stepLength);
                if (stepIdx >= stepNum) {
                    ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid step crc idx[%zu][%zu]",
                                stepIdx, stepNum);
                }
                if (crc == format->_vStepCrc[stepIdx].toUint32()) {
                    // Folding the same bytes in again takes them out of the parity.
                    calculateParity(step, stepLength, half);
                } else {
                    // From here on the running CRC is of no use for later steps. The next step
                    // stays in the parity untested, since it may be damaged too, and the ones
                    // behind it count as intact until the CRC of the whole data is checked below.
                    badStep = stepIdx;
                }
            } else if (stepIdx != *badStep + 1) {
                calculateParity(step, stepLength, half);
            }
        }
        pos += length;
    }
    if (!badStep) {
        return {};
    }

    const uint64_t badOffset = uint64_t{*badStep} * coverage;
    const size_t rebuiltLength = std::min(dataSize - badOffset, twoSteps);
    // Computes the CRC of the data as it would be after the patch: the stored part before, the
    // rebuilt bytes, the stored part behind. Damage in a further step shows up as a mismatch, and
    // no patch is returned.
    uint32_t checkCrc = Redundancy::calculate_crc(0, badOffset, dataReadFn, dataStartOff, logPath);
    std::vector<char> current(rebuiltLength);
    if (dataReadFn(current.data(), rebuiltLength, dataStartOff + badOffset) != rebuiltLength) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid file size[%s]", logPath.c_str());
    }
    std::vector<char> rebuilt(rebuiltLength);
    for (size_t k = 0; k < rebuiltLength; ++k) {
        // With coverage 4096 and step 3 bad, badOffset is 12288 and reading starts at parity
        // offset 4096, then goes round to 0 for step 4.
        rebuilt[k] = parity[(badOffset + k) % twoSteps];
    }
    checkCrc = orvik::crc32(checkCrc, rebuilt.data(), rebuilt.size());
    const uint64_t restOffset = badOffset + rebuiltLength;
    checkCrc =
        Redundancy::calculate_crc(checkCrc, dataSize - restOffset, dataReadFn, dataStartOff + restOffset, logPath);
    if (checkCrc != dataCrc) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "failed to recover[%s], dataSize[%lu], crc[%u][%u]", logPath.c_str(),
                    static_cast<unsigned long>(dataSize), dataCrc, checkCrc);
    }

    const auto first = std::mismatch(current.begin(), current.end(), rebuilt.begin());
    // The data already holds the rebuilt bytes, as when only a stored step CRC was damaged, so the
    // patch is empty.
    if (first.first == current.end()) {
        return RecoverPatch{.offset = restOffset, .length = 0, .pData = nullptr};
    }
    const auto last = std::mismatch(current.rbegin(), current.rend(), rebuilt.rbegin());
    const size_t p = first.first - current.begin();
    // Narrows the patch to the bytes from the first to the last difference. With rebuiltLength 10,
    // p = 2 and three equal bytes at the end, q is 10 - 1 - 3 = 6 and the length 5.
    const size_t q = rebuiltLength - 1 - (last.first - current.rbegin());
    RecoverPatch patch{.offset = badOffset + p, .length = static_cast<uint32_t>(q - p + 1), .pData = nullptr};
    patch.pData = std::make_unique<char[]>(patch.length);
    std::memcpy(patch.pData.get(), rebuilt.data() + p, patch.length);
    return patch;
}

} // namespace DedupEngine
