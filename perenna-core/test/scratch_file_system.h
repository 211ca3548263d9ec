// Fresh file systems of a chosen kind for one test, mounted inside the private mount namespace of
// palisor::testing::runInPrivateMounts so that nothing outlives the test's child process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

// Runs a tool by absolute path, without a shell, its output discarded; the exit status.
inline int runTool(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    const int made = kind == ScratchFileSystem::Vfat
                         ? runTool({"/usr/sbin/mkfs.vfat", "-C", image, "4096"})
                         : runTool({"/usr/sbin/mkfs.ext4", "-q", "-F", "-b", "1024", "-I", "128", image, "4M"});
    if (made != 0) {
        ADD_FAILURE() << "making the " << scratchName(kind) << " image failed: " << made;
        return {};
    }
    // A loop mount made by mount(8) frees its loop device when unmounted, at the latest when the
    // test's mount namespace goes away.
    if (runTool({"/usr/bin/mount", "-o", "loop", image, mountDir}) != 0) {
        ADD_FAILURE() << "loop mount of the " << scratchName(kind) << " image failed";
        return {};
    }
    return mountDir;
}

} // namespace orvik::test
