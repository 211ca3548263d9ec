// The 32-byte head of a composition record (big-endian): magic "Mu", status, hot id, map count,
// map CRC, mode, attribute length and CRC, and the CRC of the 28 bytes before it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/composition_format.h"

namespace DedupEngine {

class CompositionFile;

class RecordHead {
public:
    enum Mode : uint16_t { Redundancy = 1 };

    static constexpr size_t LENGTH = COMP_HEAD_LENGTH;
    static constexpr size_t OFF_MAGIC = 0;
    static constexpr size_t OFF_STATUS = 2;
    static constexpr size_t OFF_HOT_ID = 4;
    static constexpr size_t OFF_MAPNUM = 6;
    static constexpr size_t OFF_MAPCRC = 14;
    static constexpr size_t OFF_MODE = 18;
    static constexpr size_t OFF_ATTR_LENG = 20;
    static constexpr size_t OFF_ATTR_CRC = 24;
    static constexpr size_t OFF_CUR_HEADCRC = 28;
    static constexpr size_t OFF_CUR_HEADCRC_LENG = 4;

    // Reads the head at `headOff` (positioning with `flag`) and checks the major, then the magic and
    // the CRC. A head may straddle two sub-files.
    RecordHead(CompMajor major, uint64_t headOff, CompositionFile& file, int flag);
    // A new head with its CRC.
    static std::array<char, LENGTH> build(CompositionStatus status, uint64_t mapNum, uint32_t mapCrc, uint16_t mode,
                                          uint32_t attrLeng, uint32_t attrCrc);

    CompMajor getMajor() const { return _major; }
    uint16_t getStatus() const;
    uint64_t getMapNum() const;
    uint32_t getMapCrc() const;
    uint16_t getMode() const;
    bool hasRedundancy() const { return (getMode() & Redundancy) != 0; }
    uint32_t getAttrLeng() const;
    uint32_t getAttrCrc() const;

private:
    static void _checkMajor(CompMajor major);
    void _validate(uint64_t headOff, const orvik::Path& path) const;

    const CompMajor _major;
    std::array<char, LENGTH> _stHead{};
};

} // namespace DedupEngine
