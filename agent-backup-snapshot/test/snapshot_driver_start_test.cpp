#include <Snapshot/platform/linux/snaptool.h>

#include <agent-backup-utils/platform/device-info.h>
#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/captured_log.h>
#include <palisor/testing/fake_snapshot_driver.h>
#include <palisor/testing/isolation.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;

constexpr const char* kDriverDirectory = "/opt/Zelmora/Palisor/lib";

TEST(SnapshotDriverStart, WithoutDriverInformationNothingRuns)
{
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [] {
        CapturedLog log;
        ASSERT_TRUE(log.ready());
        EXPECT_EQ(Snapshot::initSnapshotDriver(), -1);
        EXPECT_TRUE(log.contains("initialize snapshot driver failed"));
        bool ran = false;
        EXPECT_EQ(Snapshot::withSnapshotDriver([&ran] {
                      ran = true;
                      return 0;
                  }),
                  -1);
        EXPECT_FALSE(ran);
    });
}

TEST(SnapshotDriverStart, EveryLoadIsReleasedOnceThrownOrNot)
{
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [] {
        palisor::testing::FakeSnapshotDriver fake(kDriverDirectory);
        fake.writeDriverInfo();

        EXPECT_EQ(Snapshot::withSnapshotDriver([&fake] {
                      EXPECT_EQ(fake.calls(), std::vector<std::string>{"initLib"});
                      return 5;
                  }),
                  5);
        EXPECT_EQ(fake.calls(), (std::vector<std::string>{"initLib", "releaseLib"}));
        // The host facts that the device specification reads are filled.
        EXPECT_GT(agentbackuputils::DeviceInfo::getInstance().getCpuNumber(), 0);

        EXPECT_THROW(Snapshot::withSnapshotDriver([]() -> int { throw std::runtime_error("operation failed"); }),
                     std::runtime_error);
        EXPECT_EQ(fake.calls(), (std::vector<std::string>{"initLib", "releaseLib", "initLib", "releaseLib"}));

        fake.set("initLib", "-3");
        EXPECT_EQ(Snapshot::withSnapshotDriver([] { return 0; }), -1);
        EXPECT_EQ(fake.calls().back(), "initLib");
    });
}

} // namespace
