/*
 * Runs xfs_db read-only on a device and parses its text output, first the superblock's geometry,
 * then the free extents. The block map combines both: the geometry gives its size and the group
 * offsets, the extents its free blocks.
 */
#include "palisor/testing/xfs_tools.h"

#include <sstream>

#include "palisor/testing/command.h"

namespace palisor::testing {

std::map<std::string, uint64_t> xfsDbSuperBlock(const std::string& device)
{
    const std::string out =
        runChecked({"xfs_db", "-r", "-c", "sb 0", "-c", "print dblocks agblocks agcount blocksize", device});
    std::map<std::string, uint64_t> fields;
    std::istringstream lines(out);
    std::string name;
    std::string equals;
    uint64_t value = 0;
    while (lines >> name >> equals >> value) {
        fields[name] = value;
    }
    return fields;
}

std::vector<bool> xfsDbUsedBlocks(const std::string& device)
{
    std::map<std::string, uint64_t> sb = xfsDbSuperBlock(device);
    // Blocks count as used until an extent frees them; at() throws std::out_of_range if the
    // superblock output gave no dblocks.
    std::vector<bool> used(sb.at("dblocks"), true);
    std::istringstream lines(runChecked({"xfs_db", "-r", "-c", "freesp -d", device}));
    std::string line;
    // The extent lines come first; the histogram that follows starts with its "from" header.
    while (std::getline(lines, line) && line.find("from") == std::string::npos) {
        std::istringstream fields(line);
        uint64_t agno = 0;
        uint64_t agbno = 0;
        uint64_t length = 0;
        if (!(fields >> agno >> agbno >> length)) {
            continue; // the column header
        }
        // Block numbers restart in each allocation group: with agblocks 1000, group 2 and block 5
        // give 2005.
        const uint64_t start = agno * sb.at("agblocks") + agbno;
        for (uint64_t b = start; b < start + length && b < used.size(); ++b) {
            used[b] = false;
        }
    }
    return used;
}

} // namespace palisor::testing
