// One range of a read result: zero or backed by data, and where the data comes from.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace DedupEngine {

struct CBT {
    enum class Source : uint32_t { None = 0, LastVersion = 1, BackupComposition = 2, BackupTemp = 3 };

    uint64_t offset = 0;
    uint64_t len = 0;
    bool isZero = false;
    Source src = Source::None;

    bool operator==(const CBT&) const = default;

    // "offset[4096], end offset[12288], is_zero[0], source from[LastVersion]"; an unknown source
    // gives an empty name.
    std::string str() const;
};

using CBTList = std::list<CBT>;

} // namespace DedupEngine
