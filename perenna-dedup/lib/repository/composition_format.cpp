/*
 * Defines how compositions are laid out on disk: the header, the lengths of a record's parts, and
 * the directories and names of sub-files. Paths come from get_comp_dir and get_comp_path, which
 * the getComposition and prepareComposition functions call with fixed flags.
 * parseCompositionDirPath turns a directory path back into stream and session, so a change to the
 * naming has to be made on both sides.
 */
#include "zelmdedup-engine/repository/composition_format.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <vector>

#include "orvik/dir_util.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "repository/record_head.h"
#include "util/redundancy.h"
#include "util/util.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

// Ten bits put up to 1024 consecutive ids under the same parent directory.
constexpr int LayerShift = 10;

// The non-zero values of id >> 10k, k = 1, 2, ..., largest k first.
std::vector<std::string> layerNames(uint64_t id)
{
    std::vector<std::string> layers;
    // For id 1048577 the shifts give 1024 and then 1, and inserting at the front yields 1, 1024.
    // An id below 1024 has no layers.
    for (uint64_t layer = id >> LayerShift; layer != 0; layer >>= LayerShift) {
        layers.insert(layers.begin(), std::to_string(layer));
    }
    return layers;
}

} // namespace

std::string CompAddress::str() const
{
    return "streamID:[" + std::to_string(streamID) + "], sessionID:[" + std::to_string(sessionID) + "], compOffset:[" +
           std::to_string(offset) + "]";
}

uint16_t CompositionVersion::_codeMinor(uint16_t major) const
{
    switch (major) {
    case 0:
        return 0;
    case 1:
        return MINOR;
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid compostion major[%u]", unsigned{major});
    }
}

CompositionHeader::CompositionHeader()
    : IndexHeader(COMPOSITION_MAGIC, CompositionVersion::MAJOR, CompositionVersion::MINOR)
{
    _setField<uint32_t>(OFF_SUB_SIZE, static_cast<uint32_t>(COMP_SUB_FILE_SIZE));
}

CompositionHeader::CompositionHeader(const orvik::ScopedIo& io, OpenAction action)
    : IndexHeader(io, COMPOSITION_MAGIC, CompositionVersion(), action)
{
    // Offsets are split into sub-files by COMP_SUB_FILE_SIZE, so a composition written with
    // another size would be read at the wrong places.
    const uint32_t subSize = _getField<uint32_t>(OFF_SUB_SIZE);
    if (subSize != COMP_SUB_FILE_SIZE) {
        ORVIK_THROW(engine_error::DedupException, "sub file size not matches[%" PRIu64 "][%u]", COMP_SUB_FILE_SIZE,
                    subSize);
    }
}

uint64_t get_map_length(CompMajor major)
{
    switch (major) {
    case CompMajor::Advance:
        return COMP_MAP_LENGTH;
    case CompMajor::Basic:
        ORVIK_THROW(engine_error::NotSupportOlderVersion, "Older format not support[%u]", 0u);
    default:
        ORVIK_THROW(engine_error::DedupException, "Invalid major [%u]", static_cast<unsigned>(major));
    }
}

// Parity is sized from the maps alone; the attributes are not counted.
uint64_t get_comp_parity_length(uint64_t mapCount)
{
    return Redundancy::getSize(mapCount * COMP_MAP_LENGTH, COMP_REDUNDANCY_COVERAGE);
}

// Length of what follows a record's head: maps, attributes, then parity if the head says there is
// any. The head itself is left out, so callers looking for the record's end add COMP_HEAD_LENGTH.
uint64_t get_comp_content_length(CompMajor major, const RecordHead& head)
{
    const uint64_t maps = get_map_length(major) * head.getMapNum();
    const uint64_t parity = head.hasRedundancy() ? get_comp_parity_length(head.getMapNum()) : 0;
    return maps + head.getAttrLeng() + parity;
}

// Stream 2 and session 5000 give 2/4/5000 plus COM_SUFFIX, as 5000 >> 10 is 4. Without blPrepare
// the path is only put together, and blMkdir has no effect.
orvik::Path get_comp_dir(const orvik::Path& compPath, uint8_t streamID, uint64_t sessID, bool blPrepare, bool blMkdir)
{
    orvik::Path relative(std::to_string(unsigned{streamID}));
    for (const auto& layer : layerNames(sessID)) {
        relative.join(layer);
    }
    relative.join(std::to_string(sessID) + COM_SUFFIX);
    if (blPrepare && blMkdir) {
        return orvik::mkdirRecursive(compPath, relative);
    }
    if (blPrepare) {
        return orvik::prepareDir(compPath, relative);
    }
    return orvik::Path(compPath).join(relative);
}

// Sub-file 3000 becomes 2/c3000 below the composition directory. When preparing, that directory is
// made first, because prepareDir is then given it as the base.
orvik::Path get_comp_path(const orvik::Path& compPath, uint8_t streamID, uint64_t sessID, uint64_t subID,
                          bool blPrepare)
{
    const orvik::Path dir = get_comp_dir(compPath, streamID, sessID, blPrepare, blPrepare);
    orvik::Path relative;
    for (const auto& layer : layerNames(subID)) {
        relative.join(layer);
    }
    relative.join("c" + std::to_string(subID));
    if (blPrepare) {
        return orvik::prepareDir(dir, relative);
    }
    return orvik::Path(dir).join(relative);
}

orvik::Path getCompositionDir(const orvik::Path& repoCompPath, uint8_t streamID, uint64_t sessID)
{
    return get_comp_dir(repoCompPath, streamID, sessID, false, false);
}

orvik::Path prepareCompositionDir(const orvik::Path& repoCompPath, uint8_t streamID, uint64_t sessID)
{
    return get_comp_dir(repoCompPath, streamID, sessID, true, false);
}

orvik::Path getCompositionPath(const orvik::Path& repoCompPath, uint8_t streamID, uint64_t sessID, uint64_t subID)
{
    return get_comp_path(repoCompPath, streamID, sessID, subID, false);
}

orvik::Path prepareCompositionPath(const orvik::Path& repoCompPath, uint8_t streamID, uint64_t sessID, uint64_t subID)
{
    return get_comp_path(repoCompPath, streamID, sessID, subID, true);
}

// Reads the stream from the first component and the session from the last; the layers between them
// are not compared with the session.
std::pair<uint8_t, uint64_t> parseCompositionDirPath(const orvik::Path& repoCompPath,
                                                     const orvik::Path& compositionDirPath)
{
    const std::vector<orvik::Path> parts = compositionDirPath.relative(repoCompPath).split();
    const auto invalid = [&] {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid composition dir path[%s]", compositionDirPath.c_str());
    };
    if (parts.size() < 2 || !parts.back().str().ends_with(COM_SUFFIX)) {
        invalid();
    }
    const auto streamID = static_cast<uint8_t>(orvik::fmt::to_int(parts.front().str()));
    const std::string last = parts.back().str();
    // strtoull would also accept leading blanks and a sign, and would turn a negative number into
    // a huge id. It stops by itself at the suffix.
    if (last.empty() || last[0] < '0' || last[0] > '9') {
        invalid();
    }
    // strtoull leaves errno alone on success, so an older ERANGE would look like an overflow.
    errno = 0;
    char* end = nullptr;
    const unsigned long long sessID = std::strtoull(last.c_str(), &end, 10);
    if (errno == ERANGE) {
        invalid();
    }
    return {streamID, static_cast<uint64_t>(sessID)};
}

// Accepts the names get_comp_path gives to sub-files, such as c3000; a bare c is refused.
bool isCompositionFile(const std::string& name)
{
    return name.size() > 1 && name[0] == 'c' && isNumber(name.c_str() + 1);
}

bool isCompositionDir(const orvik::Path& dirPath)
{
    return dirPath.str().ends_with(COM_SUFFIX);
}

} // namespace DedupEngine
