#include <agent-backup-utils/platform/linux/network.h>
#include <agent-backup-utils/platform/process-util.h>
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/paths.h>

#include "support/captured_log.h"

#include <palisor/testing/isolation.h>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>

namespace abu = agentbackuputils;

namespace {

TEST(Paths, FixedDirectories)
{
    const abu::Paths& paths = abu::Paths::getInstance();
    EXPECT_EQ(&paths, &abu::Paths::getInstance());
    EXPECT_EQ(paths.getAppFolderPath(), "/opt/Zelmora/Palisor");
    EXPECT_EQ(paths.getWorkingSpacePath(), "/opt/Zelmora/Palisor/data");
    EXPECT_EQ(paths.getTmpPath(), "/tmp");
}

TEST(ProcessUtil, ExecutablePathAndSystemError)
{
    const std::string exe = abu::getExePath();
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "agent-backup-utils-test");
    errno = ENOSPC;
    EXPECT_EQ(abu::getSystemErrorCode(), ENOSPC);

    palisor::testing::runInPrivateMounts({}, [] {
        // getExePath reads a link below /proc, so taking /proc away makes its readlink fail.
        // MNT_DETACH lets the unmount succeed while the mount is still in use.
        ASSERT_EQ(::umount2("/proc", MNT_DETACH), 0) << std::strerror(errno);
        try {
            abu::getExePath();
            ADD_FAILURE() << "no exception";
        } catch (const abu::exception::InternalError& e) {
            EXPECT_STREQ(e.what(), "readlink failed");
        }
    });
}

// The hook lambda captures nothing, so it reaches its record through this function-local static.
std::vector<int>& hookedWaits()
{
    static std::vector<int> waits;
    return waits;
}

TEST(ProcessUtil, SleepWaitsOrGoesThroughTheHook)
{
    const auto start = std::chrono::steady_clock::now();
    abu::sleep(20);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

    const abu::SleepHook hook = [](int ms) { hookedWaits().push_back(ms); };
    const abu::SleepHook previous = abu::setSleepHook(hook);
    abu::sleep(300);
    // setSleepHook returns the hook it replaces, so this one call both restores the earlier hook
    // and proves that ours was installed.
    EXPECT_EQ(abu::setSleepHook(previous), hook);
    EXPECT_EQ(hookedWaits(), std::vector<int>{300});
}

TEST(Network, MacAddressesOfRealAdapters)
{
    abu_test::CapturedLog log;
    const std::vector<std::string> macs = abu::network::getMAC();
    const std::regex form("([0-9A-F]{2}:){5}[0-9A-F]{2}");
    for (const std::string& mac : macs) {
        EXPECT_TRUE(std::regex_match(mac, form)) << mac;
        EXPECT_NE(mac, "00:00:00:00:00:00");
        for (const char* prefix :
             {"00:05:69", "00:0C:29", "00:50:56", "00:1C:42", "00:03:FF", "00:0F:4B", "00:16:3E", "08:00:27"}) {
            EXPECT_NE(mac.substr(0, 8), prefix) << mac;
        }
        EXPECT_TRUE(log.contains("found MAC: " + mac)) << log.text();
    }

    const uint8_t zero[6] = {};
    const uint8_t nonzero[6] = {0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(abu::network::is_all_zero(zero, 6));
    EXPECT_FALSE(abu::network::is_all_zero(nonzero, 6));
    // The only nonzero byte is at index 5, so a length of 5 stops just before it and shows that
    // the length is honoured.
    EXPECT_TRUE(abu::network::is_all_zero(nonzero, 5));
}

} // namespace
