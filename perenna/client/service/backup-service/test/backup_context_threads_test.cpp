// The pipeline's stages and the job thread call one context at once: each operation keeps the state whole.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "palisor/testing/temp_dir.h"
#include "state/backup_context.h"
#include "system-db/system_db.h"

TEST(BackupContextThreadsTest, ConcurrentProgressCheckpointsAndErrorsStayConsistent)
{
    palisor::testing::TempDir dir;
    ASSERT_EQ(SystemDB::initialize(dir / "system.db"), 0);
    BackupContext context;
    SnapshotInfo snapshot;
    for (const char* name : {"D(a).img", "D(b).img"}) {
        DiskImage image;
        image.image_name = name;
        snapshot.disk_images.push_back(image);
    }
    ASSERT_EQ(context.setSnapshotInfo(snapshot, false), 0);
    BackupRestoreEvent event;
    event.running_task_id = 4;
    ASSERT_EQ(context.setEvent(event, false), 0);
    ASSERT_TRUE(context.initResumeInfo());
    context.setTotalSize(1000000);

    constexpr int kSteps = 60;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 1; i <= kSteps; ++i) {
            context.updateTransferProgress(static_cast<uint64_t>(i) * 10);
            context.updateDeltaProgress(static_cast<uint64_t>(i));
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kSteps; ++i) {
            const double progress = context.getProgress()["total_progress"].asDouble();
            EXPECT_GE(progress, 0.0);
            EXPECT_LE(progress, 100.0);
            context.setPipelineStatus(i % 2 == 0 ? "" : "pause");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kSteps; ++i) {
            context.setErrorInfo({i, "error " + std::to_string(i), "orvik::exception::IOError"});
            EXPECT_TRUE(context.openImage(i % 2 == 0 ? "D(a)" : "D(b)"));
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(context.getProgress()["delta_size"].asUInt64(), static_cast<uint64_t>(kSteps));
    EXPECT_DOUBLE_EQ(context.getProgress()["total_progress"].asDouble(), kSteps * 10 * 100.0 / 1000000);
    const ResumeInfo resume = context.getResumeInfo();
    EXPECT_EQ(resume.image_info_map.at("D(a)").open_number + resume.image_info_map.at("D(b)").open_number, kSteps - 2);
    EXPECT_EQ(context.getErrorInfo().error_no, kSteps - 1);
    SystemDB::deinitialize();
}
