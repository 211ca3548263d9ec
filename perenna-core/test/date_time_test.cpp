/*
 * Checks how Datetime turns calendar parts, text and time values into each other, which input it
 * refuses, and how it compares. The time zone is a setting of the whole process, so the fixture
 * fixes it to UTC before each test and expected time values can be plain numbers. Two tests switch
 * to a zone with daylight saving midway; a Datetime built before the switch keeps the hour it had.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "orvik/exception/exception"
#include "palisor/testing/environment.h"
#include "util/date_time.h"

namespace {

using orvik::Datetime;
using orvik::exception::InvalidArgument;
using testing::EndsWith;
using testing::ThrowsMessage;

// Runs a test under a fixed time zone and puts the process's own setting back afterwards.
class DatetimeInZone : public testing::Test {
protected:
    void SetUp() override { useZone("UTC0"); }

    void useZone(const char* zone)
    {
        // The old guard is gone, and the process's own setting back in place, before the new guard
        // saves what it will restore.
        _zone.reset();
        _zone.emplace(zone);
    }

private:
    std::optional<palisor::testing::ScopedTimeZone> _zone;
};

TEST_F(DatetimeInZone, CalendarPartsAreValidatedStrictly)
{
    // One part per row is out of range. The C function mktime would carry 2023-2-29 over to 1
    // March; here it must fail.
    const struct {
        int year, month, day, hour, minute, second;
        const char* text;
    } invalid[] = {
        {2023, 2, 29, 0, 0, 0, "2023-2-29 0:0:0"}, {2024, 1, 1, 24, 0, 0, "2024-1-1 24:0:0"},
        {2024, 1, 1, 0, 0, 60, "2024-1-1 0:0:60"}, {2024, 13, 1, 0, 0, 0, "2024-13-1 0:0:0"},
        {2024, 4, 31, 0, 0, 0, "2024-4-31 0:0:0"}, {2024, 1, 0, 0, 0, 0, "2024-1-0 0:0:0"},
        {2024, 1, 1, 0, -1, 0, "2024-1-1 0:-1:0"},
    };
    for (const auto& c : invalid) {
        EXPECT_THAT([&] { Datetime(c.year, c.month, c.day, c.hour, c.minute, c.second); },
                    ThrowsMessage<InvalidArgument>(EndsWith(std::string("Invalid datetime [") + c.text + "]")))
            << c.text;
    }

    const Datetime leap(2024, 2, 29, 23, 59, 59);
    // One second before 2024-03-01 00:00:00 UTC.
    EXPECT_EQ(leap.getTime(), 1709251199);
    EXPECT_EQ(leap.getYear(), 2024);
    EXPECT_EQ(leap.getMonth(), 2);
    EXPECT_EQ(leap.getDay(), 29);
    EXPECT_EQ(leap.getHour(), 23);
    EXPECT_EQ(leap.getMinute(), 59);
    EXPECT_EQ(leap.getSecond(), 59);
}

TEST_F(DatetimeInZone, ParseAndFormatRoundTrip)
{
    const std::string format = "%Y-%m-%d %H:%M:%S";
    const Datetime parsed = Datetime::Strptime("2024-01-02 03:04:05", format);
    EXPECT_EQ(parsed, Datetime(2024, 1, 2, 3, 4, 5));
    EXPECT_EQ(parsed.strftime(format), "2024-01-02 03:04:05");
    EXPECT_EQ(Datetime(std::time_t{86400 + 3661}).strftime(format), "1970-01-02 01:01:01");
    EXPECT_EQ(Datetime().getTime(), 0);
}

TEST_F(DatetimeInZone, ParseFailures)
{
    EXPECT_THAT([] { Datetime::Strptime("2024/01/02", "%Y-%m-%d"); },
                ThrowsMessage<InvalidArgument>(EndsWith("Invalid datetime string [2024/01/02]")));
    // The format sets no date, so zeroed fields show through: year 0 + 1900, month 0 + 1, and day
    // 0, which is invalid.
    EXPECT_THAT([] { Datetime::Strptime("03:04", "%H:%M"); },
                ThrowsMessage<InvalidArgument>(EndsWith("Invalid datetime [1900-1-0 3:4:0]")));
    EXPECT_THAT([] { Datetime::Strptime("2023-02-30 00:00:00", "%Y-%m-%d %H:%M:%S"); },
                ThrowsMessage<InvalidArgument>(EndsWith("Invalid datetime [2023-2-30 0:0:0]")));
}

TEST_F(DatetimeInZone, WallClockInsideDaylightSavingIsRejected)
{
    useZone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_THROW(Datetime(2024, 7, 1, 12, 0, 0), InvalidArgument);
    const Datetime winter(2024, 1, 1, 12, 0, 0);
    // 12:00 CET is 11:00 UTC. The summer instant below is 10:00 UTC, the same wall clock that was
    // refused for 1 July.
    EXPECT_EQ(winter.getTime(), 1704106800);
    // Built from a time value, a summer instant breaks down with daylight saving in effect.
    EXPECT_EQ(Datetime(std::time_t{1719828000}).strftime("%H:%M %Z"), "12:00 CEST");
}

TEST_F(DatetimeInZone, ComparisonUsesTheTimeValueAlone)
{
    const Datetime utc(std::time_t{1700000000});
    useZone("CET-1CEST,M3.5.0,M10.5.0/3");
    const Datetime cet(std::time_t{1700000000});
    // One instant, 22:13:20 UTC: hour 22 in the first object, 23 in the second.
    EXPECT_NE(utc.getHour(), cet.getHour());
    EXPECT_TRUE(utc == cet);
    EXPECT_FALSE(utc < cet);
    EXPECT_TRUE(Datetime(std::time_t{1}) < Datetime(std::time_t{2}));
    EXPECT_TRUE(Datetime(std::time_t{2}) > Datetime(std::time_t{1}));
    EXPECT_FALSE(Datetime(std::time_t{1}) > Datetime(std::time_t{1}));
    const Datetime now = Datetime::GetCurrentDatetime();
    EXPECT_FALSE(now < utc);
}

} // namespace
