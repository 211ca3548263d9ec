/*
 * Eight threads poll the stop request and keep updating progress until a ninth raises it, which
 * checks that each poller sees the change and ends.
 */
#include "state/backup_data_manager.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// The stop flag is read by pollers without the manager's mutex while another thread sets it.
TEST(BackupDataManagerThreadsTest, StopFlagPolledWhileSet)
{
    BackupDataManager& manager = BackupDataManager::getInstance();
    manager.setStopRequested(false, 0);
    const std::atomic<bool>* flag = manager.getStopFlagAddress();
    std::atomic<int> stopped{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 8; ++i) {
        pollers.emplace_back([&, i] {
            // Even-numbered pollers read through the raw pointer and odd ones through the method,
            // four of each. One that starts after the stop skips the loop and is still counted.
            while (!(i % 2 == 0 ? flag->load() : manager.isStopRequested())) {
                manager.updateProgress(static_cast<uint64_t>(i) + 1, 100);
                std::this_thread::yield();
            }
            stopped.fetch_add(1);
        });
    }
    std::thread setter([&] {
        manager.setStatus(kStatusBackupRunning, Json::Value());
        manager.setStopRequested(true, kStopReasonServiceStop);
    });
    setter.join();
    for (auto& poller : pollers) {
        poller.join();
    }
    EXPECT_EQ(stopped.load(), 8);
    EXPECT_EQ(manager.getStopReason(), kStopReasonServiceStop);
    // The manager outlives this test, so the raised stop would carry over to others in the
    // process.
    manager.setStopRequested(false, 0);
}
