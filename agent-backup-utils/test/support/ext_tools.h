#pragma once

// Test helpers around ext2/3/4 images: making them with mke2fs, writing files with debugfs and
// reading back what dumpe2fs and debugfs report.

#include "fs_tools.h"

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace abu_test {

// A sparse image file of `size` bytes made into a file system by `program` (mkfs.ext2/3/4).
inline void makeExtImage(const std::string& image, uint64_t size, const std::string& program,
                         const std::vector<std::string>& options)
{
    makeSparseFile(image, size);
    std::vector<std::string> argv = {program, "-q", "-F"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    runChecked(argv);
}

// Runs debugfs commands, one a line, on the image (writable when `write` is set) and returns what
// it prints. debugfs exits with 0 whatever its commands did, so anything on standard error but
// its banner counts as failure.
inline std::string debugfs(const std::string& image, const std::vector<std::string>& commands, bool write = true)
{
    const std::string script = image + ".debugfs";
    {
        std::ofstream out(script, std::ios::trunc);
        for (const std::string& command : commands) {
            out << command << '\n';
        }
    }
    std::vector<std::string> argv = {"debugfs"};
    if (write) {
        argv.push_back("-w");
    }
    argv.insert(argv.end(), {"-f", script, image});
    CommandOutput result = runCommand(argv);
    ::unlink(script.c_str());
    std::istringstream errors(result.err);
    std::string line;
    bool failed = result.status != 0;
    while (std::getline(errors, line)) {
        failed = failed || line.rfind("debugfs ", 0) != 0;
    }
    if (failed) {
        throw std::runtime_error("debugfs failed: " + result.err);
    }
    return result.out;
}

// The header fields of dumpe2fs -h, by label without the colon.
inline std::map<std::string, std::string> dumpe2fsHeader(const std::string& image)
{
    std::istringstream lines(runChecked({"dumpe2fs", "-h", image}));
    std::map<std::string, std::string> fields;
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const size_t value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

// Used blocks by dumpe2fs: every block of the file system but the free ranges it lists per
// group. With clusters, a range ends at the first block of its last free cluster.
inline std::vector<bool> dumpe2fsUsedBlocks(const std::string& image)
{
    const auto header = dumpe2fsHeader(image);
    const uint64_t total = std::stoull(header.at("Block count"));
    const uint64_t block_size = std::stoull(header.at("Block size"));
    const uint64_t cluster_size = header.count("Cluster size") ? std::stoull(header.at("Cluster size")) : block_size;
    const uint64_t ratio = cluster_size / block_size;
    std::vector<bool> used(total, true);
    std::istringstream lines(runChecked({"dumpe2fs", image}));
    std::string line;
    const std::string marker = "  Free blocks: ";
    while (std::getline(lines, line)) {
        if (line.rfind(marker, 0) != 0) {
            continue;
        }
        std::istringstream ranges(line.substr(marker.size()));
        std::string range;
        while (std::getline(ranges, range, ',')) {
            uint64_t first = 0;
            uint64_t last = 0;
            const int fields = std::sscanf(range.c_str(), " %lu-%lu", &first, &last);
            if (fields < 1) {
                continue;
            }
            last = (fields == 2 ? last : first) + ratio - 1;
            for (uint64_t b = first; b <= last && b < total; ++b) {
                used[b] = false;
            }
        }
    }
    return used;
}

struct DumpedGroup {
    bool super_block = false;
    bool descriptors = false;
    bool block_uninit = false;
};

// Per group, what dumpe2fs lists: a super block copy, descriptor blocks, the BLOCK_UNINIT flag.
inline std::vector<DumpedGroup> dumpe2fsGroups(const std::string& image)
{
    std::istringstream lines(runChecked({"dumpe2fs", image}));
    std::vector<DumpedGroup> groups;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Group ", 0) == 0 && line.size() > 6 && std::isdigit(static_cast<unsigned char>(line[6]))) {
            groups.emplace_back();
            groups.back().block_uninit = line.find("BLOCK_UNINIT") != std::string::npos;
        } else if (!groups.empty() && line.rfind("  ", 0) == 0) {
            groups.back().super_block |= line.find("superblock at") != std::string::npos;
            groups.back().descriptors |= line.find("Group descriptor") != std::string::npos;
        }
    }
    return groups;
}

inline uint64_t debugfsInodeNumber(const std::string& image, const std::string& path)
{
    const std::string out = debugfs(image, {"stat " + path}, false);
    uint64_t inode = 0;
    const size_t at = out.find("Inode: ");
    if (at == std::string::npos || std::sscanf(out.c_str() + at, "Inode: %lu", &inode) != 1) {
        throw std::runtime_error("no inode for " + path + ": " + out);
    }
    return inode;
}

// What "blocks" prints for a file, less the tree and indirect blocks that "stat" names
// ((IND), (DIND), (TIND), (ETBn)): the file's data blocks in file order.
inline std::vector<uint64_t> debugfsDataBlocks(const std::string& image, const std::string& path)
{
    std::vector<uint64_t> metadata;
    const std::string stat = debugfs(image, {"stat " + path}, false);
    for (size_t at = stat.find("(", stat.find("\nBLOCKS:") == std::string::npos ? stat.find("\nEXTENTS:")
                                                                                : stat.find("\nBLOCKS:"));
         at != std::string::npos; at = stat.find("(", at + 1)) {
        const bool is_metadata = stat.compare(at, 4, "(IND") == 0 || stat.compare(at, 5, "(DIND") == 0 ||
                                 stat.compare(at, 5, "(TIND") == 0 || stat.compare(at, 4, "(ETB") == 0;
        uint64_t block = 0;
        const size_t colon = stat.find("):", at);
        if (is_metadata && colon != std::string::npos && std::sscanf(stat.c_str() + colon + 2, "%lu", &block) == 1) {
            metadata.push_back(block);
        }
    }
    std::istringstream words(debugfs(image, {"blocks " + path}, false));
    std::vector<uint64_t> blocks;
    std::string word;
    while (words >> word) {
        if (word.find_first_not_of("0123456789") != std::string::npos) {
            continue; // the banner
        }
        const uint64_t block = std::stoull(word);
        bool skip = false;
        for (uint64_t m : metadata) {
            skip = skip || m == block;
        }
        if (!skip) {
            blocks.push_back(block);
        }
    }
    return blocks;
}

} // namespace abu_test
