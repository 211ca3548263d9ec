#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "palisor/testing/forked_child.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "private_mount_point.h"
#include "trees_below.h"

namespace palisor::testing {

namespace {

constexpr mode_t kNewMountPointMode = 0755;

// The tmpfs root gets the mode of the directory it covers, so /tmp stays sticky and world-writable. A missing mount
// point is made inside the namespace only. One of the product's fixed names in /tmp becomes a fresh folder of /tmp's
// file system instead, as the product never uses one that something is mounted at.
bool mountFreshTmpfs(const std::string& path, PrivateMountPoints& mountPoints)
{
    if (isProductTmpName(path)) {
        return mountPoints.makeFresh(path, kNewMountPointMode);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
            return false;
        }
        if (!mountPoints.make(path)) {
            return false;
        }
        st.st_mode = S_IFDIR | kNewMountPointMode;
    }
    if (!S_ISDIR(st.st_mode)) {
        ADD_FAILURE() << path << " is not a directory";
        return false;
    }
    char options[32];
    std::snprintf(options, sizeof options, "mode=%04o", static_cast<unsigned>(st.st_mode & 07777));
    // The checkout and its build may lie below the path (a clone under /tmp).
    const TreesBelow projectTreesBelow(path, projectTrees());
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options) != 0) {
        ADD_FAILURE() << "mount tmpfs on " << path << ": " << std::strerror(errno);
        return false;
    }
    if (::stat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "stat " << path << ": " << std::strerror(errno);
        return false;
    }
    mountPoints.adopt(st.st_dev);
    if (const std::string error = projectTreesBelow.bindBack(); !error.empty()) {
        ADD_FAILURE() << error;
        return false;
    }
    return true;
}

// Skips the test when no namespace can be had; fails it when the namespace cannot be kept private. True when the
// caller may go on.
bool enterPrivateMountNamespace()
{
    if (::unshare(CLONE_NEWNS) != 0) {
        [] { GTEST_SKIP() << "cannot create a mount namespace: " << std::strerror(errno); }();
        return false;
    }
    // Nothing mounted here may propagate back to the machine. The outcome is this call's, not the test's so far: a
    // test that failed before must still get its private mounts, never the machine's paths.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ADD_FAILURE() << "cannot make the mount namespace private: " << std::strerror(errno);
        return false;
    }
    return true;
}

// `scratch` is a tmpfs of this namespace; the upper and work layers of `path` go below it.
bool mountOverlay(const std::string& path, const std::string& scratch, size_t index)
{
    const std::string upper = scratch + "/upper" + std::to_string(index);
    const std::string work = scratch + "/work" + std::to_string(index);
    std::filesystem::create_directories(upper);
    std::filesystem::create_directories(work);
    const std::string options = "lowerdir=" + path + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", path.c_str(), "overlay", 0, options.c_str()) != 0) {
        ADD_FAILURE() << "mount overlay on " << path << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

// Runs `mount_all` and then `body` in a forked child with a private mount namespace.
void runWithOwnMounts(const std::function<void()>& mount_all, const std::function<void()>& body)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    runInForkedChild(
        [&mount_all] {
            if (enterPrivateMountNamespace()) {
                mount_all();
            }
        },
        body);
}

} // namespace

void runInPrivateOverlays(const std::vector<std::string>& paths, const std::function<void()>& body)
{
    // Made (and removed) by this process; inside the child it only carries the namespace's tmpfs.
    const TempDir scratch;
    runWithOwnMounts(
        [&paths, &scratch] {
            ASSERT_EQ(::mount("tmpfs", scratch.path().c_str(), "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
            for (size_t i = 0; i < paths.size(); ++i) {
                if (!mountOverlay(paths[i], scratch.path(), i)) {
                    return;
                }
            }
        },
        body);
}

void runInPrivateMounts(const std::vector<std::string>& paths, const std::function<void()>& body)
{
    runWithOwnMounts(
        [&paths] {
            PrivateMountPoints mountPoints;
            for (const std::string& path : paths) {
                if (!mountFreshTmpfs(path, mountPoints)) {
                    return;
                }
            }
        },
        body);
}

void runWithReadOnlyPaths(const std::vector<std::string>& paths, const std::function<void()>& body)
{
    runWithOwnMounts(
        [&paths] {
            for (const std::string& path : paths) {
                // A bind mount takes the read-only flag only on its remount.
                ASSERT_EQ(::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0)
                    << path << ": " << std::strerror(errno);
                ASSERT_EQ(::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
                    << path << ": " << std::strerror(errno);
            }
        },
        body);
}

} // namespace palisor::testing
