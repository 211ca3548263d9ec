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

#include "palisor/testing/forked_child.h"
#include "palisor/testing/isolation.h"

namespace palisor::testing {

namespace {

constexpr mode_t kNewMountPointMode = 0755;

// The tmpfs root gets the mode of the directory it covers, so /tmp stays sticky and world-writable.
// A missing mount point is left behind afterwards: another test process may be using it.
bool mountFreshTmpfs(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
            return false;
        }
        std::filesystem::create_directories(path);
        if (::chmod(path.c_str(), kNewMountPointMode) != 0) {
            ADD_FAILURE() << "chmod " << path << ": " << std::strerror(errno);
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
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options) != 0) {
        ADD_FAILURE() << "mount tmpfs on " << path << ": " << std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

void runInPrivateMounts(const std::vector<std::string>& paths, const std::function<void()>& body)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a private mount namespace";
    }
    runInForkedChild(
        [&paths] {
            if (::unshare(CLONE_NEWNS) != 0) {
                GTEST_SKIP() << "cannot create a mount namespace: " << std::strerror(errno);
            }
            // Nothing mounted here may propagate back to the machine.
            ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
            for (const std::string& path : paths) {
                if (!mountFreshTmpfs(path)) {
                    return;
                }
            }
        },
        body);
}

} // namespace palisor::testing
