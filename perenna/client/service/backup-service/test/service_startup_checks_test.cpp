// The start-up checks of the service over a bind-mounted /proc/uptime and a fixed wall clock: the start-up event of
// a rebooted machine and the next backup time kept over a stop.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>

#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "perenna-client/cache/cache_keys.h"
#include "service_threads.h"
#include "support/control_fixture.h"

namespace {

// The only task of the plan in the start-up test, so the single event expected there belongs to
// it.
constexpr const char* kEventEveryDay =
    R"({"schedule_setting_type": 2, "event": {"interval": 1, "unit": 2, "types": [3]}})";

class StartupChecksTest : public palisor::testing::ControlFixture {};

TEST_F(StartupChecksTest, ARebootSinceTheLastCheckSendsTheStartupEventOnce)
{
    // The mounts over the uptime file are made in here so that the rest of the machine doesn't see
    // them.
    palisor::testing::runInPrivateMounts({"/usr/local/etc"}, [&] {
        // The first number is the seconds since boot, the second the idle time; the expected boot
        // time follows from the first alone.
        palisor::testing::writeFile(dir / "uptime", "100.50 4000.00\n");
        ASSERT_EQ(::mount((dir / "uptime").c_str(), kUptimeFile, nullptr, MS_BIND, nullptr), 0);
        storeConnection();
        cachePlan({palisor::testing::planTask("ev", kEventEveryDay)});
        // Booted 100.5 seconds ago: the boot second is the one before.
        const std::string bootTime = std::to_string(kNow - 101);
        // One event is expected only when the stored boot time is earlier than the current one, as
        // with kNow - 102 against kNow - 101. An empty, equal, later or unreadable value stores
        // none.
        struct Case {
            const char* name;
            std::string stored;
            size_t events;
        };
        const Case cases[] = {
            {"first start", "", 0},
            {"same boot", bootTime, 0},
            {"booted one second later", std::to_string(kNow - 102), 1},
            {"stored time after the boot", std::to_string(kNow - 100), 0},
            {"not a number", "yesterday", 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Events of the row before would otherwise be counted in this one.
            BackupRestoreEventList::getInstance().clearAllEvents();
            ASSERT_EQ(kv->set(CacheKey::LastBootTime, c.stored), 0);
            EXPECT_EQ(checkSystemStartup(), 0);
            // Whatever was stored, the check leaves the current boot time behind, so a second
            // check in the same boot finds equal times and sends nothing.
            EXPECT_EQ(kvText(CacheKey::LastBootTime), bootTime);
            EXPECT_EQ(storedEvents().size(), c.events);
        }
        // The log gathers the lines of all rows, so these checks don't tell which row wrote them.
        EXPECT_TRUE(capturedLog.contains("not system startup")) << log();
        EXPECT_TRUE(capturedLog.contains("strange case last_boot_time: ")) << log();

        kv->failingKeys.insert(CacheKey::LastBootTime);
        // A bind mount stays tied to the file it was made from, so mounting again shows the new
        // text however the file is rewritten.
        ASSERT_EQ(::umount(kUptimeFile), 0);
        palisor::testing::writeFile(dir / "uptime", "no number\n");
        ASSERT_EQ(::mount((dir / "uptime").c_str(), kUptimeFile, nullptr, MS_BIND, nullptr), 0);
        EXPECT_EQ(checkSystemStartup(), -1);
        EXPECT_TRUE(capturedLog.contains("fieled to get boot time")) << log();
    });
}

TEST_F(StartupChecksTest, TheNextBackupTimeOfTheLastRunIsHandedOnUnlessZeroOrIncomplete)
{
    struct Case {
        const char* time;
        const char* offset;
        uint32_t expected;
    };
    // The time is handed on only in the first row. A zero time and an empty offset each leave the
    // manager at 0, the value it has after the reset.
    const Case cases[] = {{"1800000000", "3600", 1800000000}, {"0", "3600", 0}, {"1800000000", "", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time + std::string("/") + c.offset);
        BackupDataManager::getInstance().reset();
        ASSERT_EQ(kv->set(CacheKey::ServerNextBackupTime, c.time), 0);
        ASSERT_EQ(kv->set(CacheKey::NextBackupTimeOffset, c.offset), 0);
        restoreShutdownNextBackupTime();
        uint32_t time = 0;
        int offset = 0;
        BackupDataManager::getInstance().getNextBackupTime(time, offset);
        EXPECT_EQ(time, c.expected);
        // The offset is compared only where a time was handed on; the other rows make no statement
        // about it.
        if (c.expected != 0) {
            EXPECT_EQ(offset, 3600);
        }
    }
}

} // namespace
