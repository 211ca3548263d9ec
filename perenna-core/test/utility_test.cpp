/*
 * Checks the helper functions of orvik against fixed tables, fixed strings and real clock
 * readings. Pure helpers such as alignment, backoff and paths are compared with literal values,
 * while clock checks accept a range because time moves between two calls. Sleeps are observed
 * through a replaceable hook, which lasts as long as the recorder object in the test's inner
 * scope. The ToolTimer tests follow its order of calls: start() must come before end(), each such
 * pair adds one interval, and a call out of order throws but leaves the timer as it was.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/utility"
#include "palisor/testing/environment.h"
#include "palisor/testing/sleep_recorder.h"

namespace {

using orvik::ToolTimer;

TEST(AlignmentTest, RoundsOnTheChunkSize)
{
    struct Case {
        uint64_t offset;
        bool aligned;
        uint64_t left;
        uint64_t right;
    };
    // The chunk is 4096 bytes. An aligned offset maps to itself both ways, while 8193 goes down to
    // 8192 and up to 12288. The values one below and one above a border catch off-by-one errors.
    const std::vector<Case> cases = {
        {0, true, 0, 0},          {1, false, 0, 4096},      {4095, false, 0, 4096},
        {4096, true, 4096, 4096}, {8192, true, 8192, 8192}, {8193, false, 8192, 12288},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvik::isAligned(c.offset), c.aligned) << c.offset;
        EXPECT_EQ(orvik::leftAlign(c.offset), c.left) << c.offset;
        EXPECT_EQ(orvik::rightAlign(c.offset), c.right) << c.offset;
    }
}

TEST(RetryBackoffTest, DoublesUpTo257Seconds)
{
    // From count 1 on the delay is 2^(count-1) + 1, so count 4 gives 8 + 1 = 9 and count 9 gives
    // 256 + 1 = 257. Higher counts stay at 257; the huge last count would go wrong if it were used
    // directly as a shift width.
    const std::vector<std::pair<unsigned, unsigned>> cases = {
        {0, 1}, {1, 2}, {2, 3}, {3, 5}, {4, 9}, {8, 129}, {9, 257}, {10, 257}, {4000000000u, 257},
    };
    for (const auto& [count, seconds] : cases) {
        EXPECT_EQ(orvik::exponential_retry_seconds(count), seconds) << count;
    }
}

TEST(TimestampTest, FormatsLocalTimeWithoutNanoseconds)
{
    // The format uses local time, so without a pinned zone the expected strings would depend on
    // the machine running the test.
    palisor::testing::ScopedTimeZone utc("UTC");
    // The result is month, day and HHMMSS without a year. A fraction just short of a full second
    // is dropped, not rounded up to 000001.
    EXPECT_EQ(orvik::strTimestamp(timespec{0, 999999999}), "01-01-000000");
    EXPECT_EQ(orvik::strTimestamp(timespec{1700000000, 0}), "11-14-221320");
}

TEST(TimestampTest, ClocksAreSplitIntoSecondsAndNanoseconds)
{
    // Read before the other clocks so that it is a lower bound; the two seconds of slack allow for
    // a tick or a slow machine between the calls.
    const time_t before = ::time(nullptr);
    const timespec wall = orvik::getSystemTimestamp();
    const uint64_t seconds = orvik::getSystemTimeSeconds();
    EXPECT_GE(wall.tv_sec, before);
    EXPECT_LE(wall.tv_sec, before + 2);
    EXPECT_GE(seconds, static_cast<uint64_t>(before));
    EXPECT_LE(seconds, static_cast<uint64_t>(before) + 2);

    const timespec first = orvik::getSteadyTimestamp();
    const timespec second = orvik::getSteadyTimestamp();
    for (const timespec& t : {wall, first, second}) {
        EXPECT_GE(t.tv_nsec, 0);
        EXPECT_LT(t.tv_nsec, 1000000000);
    }
    // Compares seconds first and nanoseconds only on a tie, because tv_nsec starts again from zero
    // at every new second. Equal readings are allowed.
    EXPECT_TRUE(second.tv_sec > first.tv_sec || (second.tv_sec == first.tv_sec && second.tv_nsec >= first.tv_nsec));
}

TEST(SleepTest, EverySleepGoesThroughTheReplaceableHook)
{
    {
        palisor::testing::SleepRecorder<orvik::setSleepHook> recorder;
        orvik::msleep(250);
        orvik::sleep(3);
        orvik::msleep(-5);
        // The hook receives microseconds: 250 ms becomes 250000 and 3 s becomes 3000000. A
        // negative duration arrives as 0 instead of wrapping to a huge unsigned value.
        EXPECT_EQ(recorder.requested(), (std::vector<uint32_t>{250000, 3000000, 0}));
    }
    // The real sleep is back once the recorder is gone.
    const timespec start = orvik::getSteadyTimestamp();
    orvik::msleep(2);
    const timespec end = orvik::getSteadyTimestamp();
    // The nanosecond difference may be negative when a second boundary lies between the readings,
    // and the seconds term makes up for it: 5.999 s to 6.001 s gives 1000000000 - 998000000 =
    // 2000000.
    const int64_t elapsedNs = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    EXPECT_GE(elapsedNs, 2000000);
}

// Matches `expected` as a part of the message, so callers may pass just a fragment. An exception
// of a type not derived from orvik's Exception is not caught here and fails the test by itself.
template <typename Call> void expectTimerWarning(Call call, const std::string& expected)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << expected;
    } catch (const orvik::exception::Exception& e) {
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        EXPECT_EQ(e.getExceptionName(), orvik::exception::Exception::GetExceptionName());
    }
}

TEST(ToolTimerTest, AccumulatesIntervalsAndCountsThem)
{
    ToolTimer timer;
    timer.setMessage("scan");
    int64_t totalMicros = 0;
    for (int round = 0; round < 2; ++round) {
        timer.start();
        // Starting from -1 makes the checks below fail if end() leaves an output untouched.
        int64_t sec = -1;
        int64_t micro = -1;
        timer.end(sec, micro);
        EXPECT_GE(sec, 0);
        EXPECT_GE(micro, 0);
        EXPECT_LT(micro, 1000000);
        totalMicros += sec * 1000000 + micro;
    }
    int64_t sec = 0;
    int64_t micro = 0;
    int counts = 0;
    timer.getAcc(sec, micro, counts);
    EXPECT_EQ(counts, 2);
    // Compared as total microseconds because the accumulated value may carry into seconds: 600000
    // + 700000 is reported as 1 s and 300000 us.
    EXPECT_EQ(sec * 1000000 + micro, totalMicros);
    EXPECT_EQ(timer.getAcc(), std::make_pair(sec, micro));
    EXPECT_DOUBLE_EQ(timer.getAccVal(), static_cast<double>(sec) + static_cast<double>(micro) / 1e6);
}

TEST(ToolTimerTest, MisuseThrowsWithTheTitleAndKeepsTheState)
{
    ToolTimer timer;
    timer.setMessage("phase-x");
    expectTimerWarning([&] { timer.end(); },
                       "Timer Warning: the timer (for phase-x) has NOT been started reset the timer");
    timer.start();
    // The refused start() must not stop the running interval; the plain end() further down would
    // throw if it did.
    expectTimerWarning([&] { timer.start(); },
                       "Timer Warning: the timer (for phase-x) has been started without End(); the current restart "
                       "will reset the timer.");
    timer.resetAcc(); // keeps it running
    timer.end();
    expectTimerWarning([&] { timer.end(); }, "has NOT been started");
    int64_t sec = 0;
    int64_t micro = 0;
    int counts = 0;
    timer.getAcc(sec, micro, counts);
    // One interval was closed. Neither the refused start() nor the two refused end() calls may add
    // to the count.
    EXPECT_EQ(counts, 1);
}

TEST(ToolTimerTest, MessageAndCombination)
{
    ToolTimer fresh;
    EXPECT_EQ(fresh.getMessage(), "'s time cost: 0.000000 seconds");

    ToolTimer a;
    ToolTimer b;
    a.setMessage("scan");
    b.setMessage("other");
    a.start();
    a.end();
    b.start();
    b.end();
    b.start();
    b.end();
    const auto [aSec, aMicro] = a.getAcc();
    const auto [bSec, bMicro] = b.getAcc();
    a.start();
    a += b;
    a.end(); // still running after +=
    int64_t sec = 0;
    int64_t micro = 0;
    int counts = 0;
    a.getAcc(sec, micro, counts);
    // One interval of a, two taken over from b, and the one still open during += make 1 + 2 + 1 =
    // 4.
    EXPECT_EQ(counts, 4);
    // Only a lower bound is known, since the last interval of a adds an unknown time of zero or
    // more.
    EXPECT_GE(sec * 1000000 + micro, aSec * 1000000 + aMicro + bSec * 1000000 + bMicro);
    EXPECT_EQ(a.getMessageTitle(), "scan");

    char expected[64];
    // Microseconds are padded to six digits; without the padding, 42 us would read as .42 instead
    // of .000042.
    std::snprintf(expected, sizeof expected, "scan's time cost: %ld.%06ld seconds", static_cast<long>(sec),
                  static_cast<long>(micro));
    EXPECT_EQ(a.getMessage(), expected);

    ToolTimer longTitle;
    longTitle.setMessage(std::string(300, 't'));
    // The whole message is limited to 255 characters, so a title this long pushes out the time
    // text completely.
    EXPECT_EQ(longTitle.getMessage(), std::string(255, 't'));
}

TEST(WellKnownPathsTest, FixedLocations)
{
    EXPECT_EQ(orvik::getDataVolumeRootPath().str(), "/pv");
    EXPECT_EQ(orvik::getDataVolumeTmpPath().str(), "/pv/tmp");
    EXPECT_EQ(orvik::getIndexVolumeRootPath().str(), "/pv_index");
    EXPECT_EQ(orvik::getServerRepoRoot("123").str(), "/pv/123");
    EXPECT_EQ(orvik::getPackageInfoPath().str(), "/pv/package_info");
    EXPECT_EQ(orvik::getRecoveryMapPath().str(), "/pv/package_info/recovery_map.json");
    EXPECT_EQ(orvik::getTmpParamRootPath().str(), "/tmp/perenna_param");
    EXPECT_EQ(orvik::getServiceVersionPath().str(), "/api_version");
}

TEST(WellKnownPathsTest, AccountIdMustStayOneDirectoryBelowTheDataVolume)
{
    // The id becomes a single path component. An empty id or "." would name the volume itself,
    // ".." its parent, and an id with a slash would leave the one-level layout.
    for (const char* bad : {"", ".", "..", "a/b", "../etc", "/etc"}) {
        EXPECT_THROW(orvik::getServerRepoRoot(bad), orvik::exception::InvalidArgument) << bad;
    }
}

} // namespace
