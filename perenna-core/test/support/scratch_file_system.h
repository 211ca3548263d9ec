// Fresh file systems of a chosen kind for one test, mounted inside the private mount namespace of
// palisor::testing::runInPrivateMounts so that nothing outlives the test's child process.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "palisor/testing/command.h"

namespace orvik::test {

enum class ScratchFileSystem {
    Ramfs,          // no extended attributes at all
    Vfat,           // no "user." attributes; a loop image
    Ext4TinyXattrs, // 1 KiB blocks, 128-byte inodes: one 1000-byte attribute fills the space
};

inline const char* scratchName(ScratchFileSystem kind)
{
    switch (kind) {
    case ScratchFileSystem::Ramfs:
        return "ramfs";
    case ScratchFileSystem::Vfat:
        return "vfat";
    case ScratchFileSystem::Ext4TinyXattrs:
        return "ext4";
    }
    return "unknown";
}

inline bool kernelHasFileSystem(const std::string& type)
{
    std::ifstream table("/proc/filesystems");
    std::string line;
    while (std::getline(table, line)) {
        const size_t tab = line.rfind('\t');
        if (line.substr(tab == std::string::npos ? 0 : tab + 1) == type) {
            return true;
        }
    }
    return false;
}

// Mounts a fresh file system of `kind` on the new directory `workDir`/mnt and returns that path;
// an image file goes to `workDir`. Empty after a failure or a skip (the kernel lacks the type):
// the caller returns at once.
inline std::string mountScratch(ScratchFileSystem kind, const std::string& workDir)
{
    const std::string mountDir = workDir + "/mnt";
    const std::string image = workDir + "/image";
    if (!kernelHasFileSystem(scratchName(kind))) {
        [kind] { GTEST_SKIP() << "this kernel has no " << scratchName(kind) << " file system"; }();
        return {};
    }
    if (::mkdir(mountDir.c_str(), 0755) != 0) {
        ADD_FAILURE() << "mkdir " << mountDir << ": " << std::strerror(errno);
        return {};
    }
    if (kind == ScratchFileSystem::Ramfs) {
        if (::mount("ramfs", mountDir.c_str(), "ramfs", 0, nullptr) != 0) {
            ADD_FAILURE() << "mount ramfs: " << std::strerror(errno);
            return {};
        }
        return mountDir;
    }
    const palisor::testing::CommandOutput made =
        kind == ScratchFileSystem::Vfat
            ? palisor::testing::runCommand({"/usr/sbin/mkfs.vfat", "-C", image, "4096"})
            : palisor::testing::runCommand({"/usr/sbin/mkfs.ext4", "-q", "-F", "-b", "1024", "-I", "128", image, "4M"});
    if (made.status != 0) {
        ADD_FAILURE() << "making the " << scratchName(kind) << " image failed: " << made.err;
        return {};
    }
    // A loop mount made by mount(8) frees its loop device when unmounted, at the latest when the
    // test's mount namespace goes away.
    const palisor::testing::CommandOutput mounted =
        palisor::testing::runCommand({"/usr/bin/mount", "-o", "loop", image, mountDir});
    if (mounted.status != 0) {
        ADD_FAILURE() << "loop mount of the " << scratchName(kind) << " image failed: " << mounted.err;
        return {};
    }
    return mountDir;
}

} // namespace orvik::test
