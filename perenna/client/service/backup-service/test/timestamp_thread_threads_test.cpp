// The heartbeat file of the service's lifetime, written by its own thread while the sleep hook moves the waits on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orvik/threads/wall_clock.h"
#include "orvik/utility"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "service_threads.h"

namespace {

constexpr size_t kFullBytes = 3'456'000;
constexpr size_t kKeptBytes = 1'728'000;

std::string records(uint32_t first, size_t count)
{
    std::vector<uint32_t> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = first + static_cast<uint32_t>(i);
    }
    return std::string(reinterpret_cast<const char*>(values.data()), count * 4);
}

class TimestampThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kNow)));
    }
    void TearDown() override { orvik::threads::setWallClock(std::nullopt); }

    // Runs the thread until `until` holds for the current file, then stops it.
    void runUntil(const std::function<bool(const std::string&)>& until)
    {
        const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
        StopSignal stop;
        std::thread thread(runTimestampThread, std::string(dir.path()), std::ref(stop));
        EXPECT_TRUE(palisor::testing::eventually(
            [&] { return std::filesystem::exists(current()) && until(palisor::testing::readFile(current())); }));
        stop.fulfil();
        thread.join();
    }
    std::string current() const { return dir / "timestamp"; }

    static constexpr uint32_t kNow = 1'800'000'000;
    palisor::testing::TempDir dir;
};

TEST_F(TimestampThreadTest, AFullFileKeepsItsLastFifteenDaysBeforeTheNextRecord)
{
    palisor::testing::writeFile(current(), records(7, kFullBytes / 4));
    // Rotated, and two records written since.
    runUntil([](const std::string& text) { return text.size() < kFullBytes && text.size() >= kKeptBytes + 8; });
    const std::string text = palisor::testing::readFile(current());
    EXPECT_EQ(text.substr(0, kKeptBytes), records(7 + (kFullBytes - kKeptBytes) / 4, kKeptBytes / 4));
    uint32_t appended = 0;
    std::memcpy(&appended, text.data() + kKeptBytes, 4);
    EXPECT_EQ(appended, kNow);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "timestamp_old"));
}

TEST_F(TimestampThreadTest, ANewFileIsReadableByAllAndGetsTheTimeOfEachPeriod)
{
    runUntil([](const std::string& text) { return text.size() >= 8; });
    struct stat info {};
    ASSERT_EQ(::stat(current().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(palisor::testing::readFile(current()).substr(0, 8), records(kNow, 1) + records(kNow, 1));
}

TEST_F(TimestampThreadTest, APlantedLinkIsNotFollowed)
{
    palisor::testing::writeFile(dir / "victim", "untouched");
    std::filesystem::create_symlink(dir / "victim", current());
    const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    StopSignal stop;
    std::thread thread(runTimestampThread, std::string(dir.path()), std::ref(stop));
    EXPECT_TRUE(palisor::testing::eventually([&] { return sleeps.requested().size() >= 3; }));
    stop.fulfil();
    thread.join();
    EXPECT_EQ(palisor::testing::readFile(dir / "victim"), "untouched");
}

} // namespace
