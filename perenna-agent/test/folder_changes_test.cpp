// The wait for a worker's status: it ends when the status is put in place, lasts its interval while other files of
// the folder change, and is the core's sleep under the sleep hook.
#include "backup/folder_changes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "orvik/utility"
#include "palisor/testing/file_io.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "palisor/testing/thread_state.h"
#include "support/worker_status_file.h"
#include "zelmdedup-agent/backup/stream.h"

namespace {

using namespace std::chrono_literals;
using palisor::testing::TempDir;

// Runs `wait` on this thread while another thread, once this one waits, calls `change`; the time `wait` took.
std::chrono::steady_clock::duration whileWaiting(const std::function<void()>& wait, const std::function<void()>& change)
{
    std::atomic<pid_t> waiter{0};
    std::thread changer([&] {
        if (palisor::testing::reachesItsWait(waiter)) {
            change();
        }
    });
    const auto start = std::chrono::steady_clock::now();
    waiter = palisor::testing::currentThreadId();
    wait();
    const auto took = std::chrono::steady_clock::now() - start;
    changer.join();
    return took;
}

TEST(FolderChanges, TheWorkerIsReadyWhenItsStatusIsPutInPlaceNotAtTheEndOfTheInterval)
{
    const TempDir root;
    DedupAgent::Worker::WorkerLock::Info info;
    const auto took =
        whileWaiting([&] { info = DedupAgent::Backup::wait_worker_ready(root.path()); },
                     [&] { agent_test::publishStatusText(root.path(), agent_test::RunningWorkerStatus); });
    EXPECT_EQ(info.pid, 4242);
    EXPECT_LT(took, 300ms) << "waited out the 400 ms between reads";
}

TEST(FolderChanges, OtherFilesOfTheFolderDoNotEndTheWait)
{
    const TempDir root;
    DedupAgent::Backup::FolderChanges changes(orvik::Path(root.path() + "/stream_worker.status"));
    const auto took = whileWaiting([&] { changes.wait(200); },
                                   [&] {
                                       palisor::testing::writeFile(root.path() + "/other.new", "x");
                                       std::filesystem::rename(root.path() + "/other.new", root.path() + "/other");
                                   });
    EXPECT_GE(took, 200ms);
}

TEST(FolderChanges, UnderTheSleepHookAWaitIsTheCoreSleep)
{
    const TempDir root;
    DedupAgent::Backup::FolderChanges changes(orvik::Path(root.path() + "/stream_worker.status"));
    const palisor::testing::SleepRecorder<&orvik::setSleepHook> sleeps;
    changes.wait(400);
    EXPECT_EQ(sleeps.requested(), std::vector<uint32_t>{400000});
}

} // namespace
