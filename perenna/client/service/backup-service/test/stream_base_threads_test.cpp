// The callbacks of a repository stream are installed by a backup's upload thread while the stream's operations
// read them on another.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/state_only_stream.h"

namespace {

TEST(StreamBaseThreads, CallbacksInstalledWhileAnotherThreadReadsThem)
{
    service_test::StateOnlyStream stream("a", "t", "k", "d");
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reported{0};
    std::thread installer([&] {
        for (int i = 0; i < 2000; ++i) {
            stream.setStopCondition([i] { return i % 2 == 0; });
            stream.setProgressCallback([&reported](uint64_t total, uint64_t) { reported += total; });
        }
        done = true;
    });
    while (!done) {
        stream.stopRequested();
        stream.reportProgress(1, 0);
    }
    installer.join();
    stream.reportProgress(1, 0);
    EXPECT_GT(reported.load(), 0u);
    EXPECT_FALSE(stream.stopRequested()) << "the last condition installed says go on";
}

} // namespace
