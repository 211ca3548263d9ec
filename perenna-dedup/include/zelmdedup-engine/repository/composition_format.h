// A composition: per backed-up file, one record of the chunk maps that make up the file. The
// records of one backup session form one logical byte stream, kept in 16 MiB sub-files c0, c1, ...
// of a directory "<session>.com" in a layered tree under the repository's composition root. This
// header fixes the addresses, the header and version rules, the record length rule and the paths.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/index_header.h"

namespace DedupEngine {

class RecordHead;

// One record: composition (stream, session) and the logical offset of the record head.
struct CompAddress {
    uint8_t streamID = 0;
    uint64_t sessionID = 0;
    uint64_t offset = 0;

    auto operator<=>(const CompAddress&) const = default;
    std::string str() const;
};

// One composition.
struct CompAddrID {
    uint8_t streamID = 0;
    uint64_t sessID = 0;

    auto operator<=>(const CompAddrID&) const = default;
};

enum class CompMajor : int { Basic = 0, Advance = 1 };
enum class CompositionStatus : uint16_t { Complete = 0, Interrupted = 1 };

inline constexpr uint64_t COMP_SUB_FILE_SIZE = 0x1000000;
inline constexpr uint64_t COMP_HEAD_LENGTH = 32;
inline constexpr uint64_t COMP_MAP_LENGTH = 20;
inline constexpr uint32_t COMP_REDUNDANCY_COVERAGE = 8192;
// 2048 map records: the unit in which maps are written and read.
inline constexpr size_t COMP_BUF_SIZE = 40960;
inline constexpr uint64_t COMP_FIRST_RECORD_OFFSET = IndexHeader::LENGTH;
inline constexpr MagicType COMPOSITION_MAGIC = makeMagic("cMpS");
inline constexpr const char* RECORD_HEAD_MAGIC = "Mu";
inline constexpr const char* COM_SUFFIX = ".com";

// The sub-file that holds logical offset `offset` when positioning there: a non-zero multiple of
// the sub-file size is the end of the preceding sub-file unless that next sub-file is created.
constexpr uint64_t compSubFileOf(uint64_t offset, bool blCreate)
{
    const uint64_t sub = offset / COMP_SUB_FILE_SIZE;
    return (!blCreate && offset != 0 && offset % COMP_SUB_FILE_SIZE == 0) ? sub - 1 : sub;
}
// The last sub-file touched by a range that ends at `end`.
constexpr uint64_t compLastSubFileOf(uint64_t end)
{
    return compSubFileOf(end, false);
}

class CompositionVersion : public IndexVersion {
public:
    static constexpr uint16_t MAJOR = 1;
    static constexpr uint16_t MINOR = 1;

protected:
    uint16_t _codeMajor() const override { return MAJOR; }
    uint16_t _codeMinor(uint16_t major) const override;
};

class CompositionHeader : public IndexHeader {
public:
    static constexpr size_t OFF_SUB_SIZE = 8;

    // A new header of version 1.1.
    CompositionHeader();
    // Reads and checks the header at the current position of `io` (offset 0 of c0).
    CompositionHeader(const orvik::ScopedIo& io, OpenAction action);

    CompMajor getMajor() const { return static_cast<CompMajor>(getVer().first); }
};

// Bytes of one map record of a major.
uint64_t get_map_length(CompMajor major);
// Bytes of a record after its head: maps, attribute and, with the redundancy mode, the parity.
uint64_t get_comp_content_length(CompMajor major, const RecordHead& head);
// Bytes of the parity block over `mapCount` maps.
uint64_t get_comp_parity_length(uint64_t mapCount);

orvik::Path get_comp_dir(const orvik::Path& compPath, uint8_t streamID, uint64_t sessID, bool blPrepare, bool blMkdir);
orvik::Path get_comp_path(const orvik::Path& compPath, uint8_t streamID, uint64_t sessID, uint64_t subID,
                          bool blPrepare);
orvik::Path getCompositionDir(const orvik::Path& repoCompPath, uint8_t streamID, uint64_t sessID);
// Creates the missing parents of the composition directory, not the directory itself.
orvik::Path prepareCompositionDir(const orvik::Path& repoCompPath, uint8_t streamID, uint64_t sessID);
orvik::Path getCompositionPath(const orvik::Path& repoCompPath, uint8_t streamID, uint64_t sessID, uint64_t subID);
// Creates the composition directory and the sub-file's parents.
orvik::Path prepareCompositionPath(const orvik::Path& repoCompPath, uint8_t streamID, uint64_t sessID, uint64_t subID);
// (stream id, session id) of a composition directory under the root.
std::pair<uint8_t, uint64_t> parseCompositionDirPath(const orvik::Path& repoCompPath,
                                                     const orvik::Path& compositionDirPath);
bool isCompositionFile(const std::string& name);
bool isCompositionDir(const orvik::Path& dirPath);

} // namespace DedupEngine
