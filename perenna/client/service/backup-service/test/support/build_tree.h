// The build tree, seen inside a presented host (a private root) at its own path, so that the agent library still
// starts its worker from the directory of the running program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace service_test {

// The build tree, where the agent library starts its worker from and the worker finds its libraries: a detached
// copy of its mount, taken before the host is presented and attached at its own path there (over a scratch file
// system, not the backed-up volume).
class BuildTree {
public:
    BuildTree()
        : _path(std::filesystem::canonical("/proc/self/exe")
                    .parent_path()
                    .parent_path()
                    .parent_path()
                    .parent_path()
                    .parent_path()),
          _tree(::open_tree(AT_FDCWD, _path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE))
    {
        EXPECT_GE(_tree, 0) << _path << ": " << std::strerror(errno);
    }
    ~BuildTree() { ::close(_tree); }
    BuildTree(const BuildTree&) = delete;
    BuildTree& operator=(const BuildTree&) = delete;

    // Where the host is presented.
    void show() const
    {
        if (std::filesystem::exists(_path)) {
            // Under a directory the presented host shares with the machine (a build in /tmp): a tmpfs over its top
            // would hide the test's own files there.
            return;
        }
        const std::filesystem::path top = std::filesystem::path("/") / *_path.relative_path().begin();
        std::filesystem::create_directories(top);
        ASSERT_EQ(::mount("build", top.c_str(), "tmpfs", 0, "mode=0755"), 0) << top;
        std::filesystem::create_directories(_path);
        ASSERT_EQ(::move_mount(_tree, "", AT_FDCWD, _path.c_str(), MOVE_MOUNT_F_EMPTY_PATH), 0)
            << _path << ": " << std::strerror(errno);
    }

private:
    std::filesystem::path _path;
    int _tree;
};

} // namespace service_test
