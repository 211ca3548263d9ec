/*
 * Runs /bin/true a hundred times, alternating call() and pipe(), while eight threads keep
 * allocating and freeing memory. A child stuck between fork and exec would stall the loop.
 */
#include <agent-backup-utils/platform/unix/process.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using agentbackuputils::process::SubProcess;

// Other threads hold allocator and library locks at any moment; a child that took one after fork would hang.
TEST(SubProcessThreads, StartsFromABusyProcessNeverHang)
{
    std::atomic<bool> stop{false};
    std::atomic<size_t> sink{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < 8; ++i) {
        busy.emplace_back([&stop, &sink] {
            while (!stop.load()) {
                // A string of 100 characters exceeds the usual in-object buffer, so each pass goes
                // to the heap many times.
                std::vector<std::string> garbage(64, std::string(100, 'x'));
                sink += garbage.back().size();
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        SubProcess child({"/bin/true"});
        if (i % 2 == 0) {
            EXPECT_EQ(child.call(), 0) << i;
        } else {
            const auto [toChild, fromChild] = child.pipe(true, true, false);
            EXPECT_GE(toChild, 0);
            char byte;
            // The program prints nothing, so the read returns 0 once the child's end closes.
            EXPECT_EQ(::read(fromChild, &byte, 1), 0) << i;
            EXPECT_EQ(child.close(), 0) << i;
        }
    }
    stop = true;
    for (std::thread& thread : busy) {
        thread.join();
    }
}
