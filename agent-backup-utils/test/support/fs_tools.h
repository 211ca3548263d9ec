#pragma once

// Test helpers around real file-system images: running the host tools, loop devices, mounts and
// the answers of xfs_bmap (xfs_db's come from the shared testing library).

#include <palisor/testing/command.h>
#include <palisor/testing/loop_device.h>
#include <palisor/testing/xfs_tools.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace abu_test {

using palisor::testing::CommandOutput;
using palisor::testing::LoopDevice;
using palisor::testing::makeSparseFile;
using palisor::testing::runChecked;
using palisor::testing::runCommand;
using palisor::testing::ScopedMount;
using palisor::testing::xfsDbSuperBlock;
using palisor::testing::xfsDbUsedBlocks;

inline bool isRoot()
{
    return ::geteuid() == 0;
}

// A sparse image file of `size` bytes made into XFS with the extra mkfs.xfs options.
inline void makeXfsImage(const std::string& image, uint64_t size, const std::vector<std::string>& options)
{
    makeSparseFile(image, size);
    std::vector<std::string> argv = {"mkfs.xfs", "-q", "-f"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    runChecked(argv);
}

// A file's data blocks by xfs_bmap, as device block numbers in file-offset order.
inline std::vector<uint64_t> xfsBmapBlocks(const std::string& file, uint64_t block_size)
{
    const uint64_t sectors_per_block = block_size / 512;
    std::istringstream lines(runChecked({"xfs_bmap", file}));
    std::string line;
    std::vector<uint64_t> blocks;
    while (std::getline(lines, line)) {
        const size_t ranges = line.find("]: ");
        if (ranges == std::string::npos || line.find("hole", ranges) != std::string::npos) {
            continue;
        }
        uint64_t first = 0;
        uint64_t last = 0;
        if (std::sscanf(line.c_str() + ranges + 3, "%lu..%lu", &first, &last) != 2) {
            throw std::runtime_error("unexpected xfs_bmap line: " + line);
        }
        for (uint64_t b = first / sectors_per_block; b < (last + 1) / sectors_per_block; ++b) {
            blocks.push_back(b);
        }
    }
    return blocks;
}

// Whether the kernel mounts the XFS file system on the device (kernels may leave out version 4).
inline bool kernelMountsXfs(const std::string& device, const std::string& directory)
{
    if (::mount(device.c_str(), directory.c_str(), "xfs", MS_RDONLY, "norecovery") != 0) {
        return false;
    }
    ::umount2(directory.c_str(), 0);
    return true;
}

} // namespace abu_test
