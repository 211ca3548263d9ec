#include "perenna-backup-service/schedule/schedule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

int64_t utc(int year, int month, int day, int hour, int minute)
{
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    return ::timegm(&fields);
}

std::string timeContent(int repeatType, const std::string& weekdays, int runHour, int runMinute, int repeatHour)
{
    return R"({"schedule_setting_type": 1, "time": {"repeat_type": )" + std::to_string(repeatType) +
           R"(, "run_weekday": )" + weekdays + R"(, "run_hour": )" + std::to_string(runHour) + R"(, "run_min": )" +
           std::to_string(runMinute) + R"(, "repeat_hour": )" + std::to_string(repeatHour) + "}}";
}

std::string maskClosedAt(std::initializer_list<int> indexes)
{
    std::string mask(Schedule::kWindowMaskLength, '1');
    for (const int index : indexes) {
        mask[static_cast<size_t>(index)] = '0';
    }
    return mask;
}

// Sets TZ for one scope and restores the previous zone.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone)
    {
        if (const char* previous = std::getenv("TZ")) {
            _previous = previous;
        }
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (_previous) {
            ::setenv("TZ", _previous->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> _previous;
};

// What date(1) makes of a local time text in `zone`: the reference the daylight-saving cases compare with.
int64_t dateSeconds(const std::string& zone, const std::string& localTime)
{
    const std::string command = "TZ='" + zone + "' date -d '" + localTime + "' +%s";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return -1;
    }
    long long seconds = -1;
    if (std::fscanf(pipe, "%lld", &seconds) != 1) {
        ADD_FAILURE() << "no number from " << command;
    }
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return seconds;
}

} // namespace

TEST(ScheduleTest, ContentValidationAndParseErrors)
{
    const struct {
        const char* content;
        bool valid;
    } cases[] = {
        {"{}", false},
        {"[]", false},
        {"null", false},
        {"5", false},
        {R"({"schedule_setting_type": 1})", false},
        {R"({"event": {"interval": 1, "unit": 0, "types": [3]}})", true},
        {R"({"event": {"interval": 1, "unit": 0, "types": [3, "x"]}})", false},
        {R"({"event": {"interval": "1", "unit": 0, "types": []}})", false},
        {R"({"event": 3})", false},
        {R"({"time": {"repeat_type": 2, "repeat_hour": 0, "run_weekday": [1]}})", true},
        {R"({"time": {"repeat_type": 2, "repeat_hour": 0, "run_weekday": [1], "run_hour": "1"}})", false},
        {R"({"time": {"repeat_type": 2, "repeat_hour": 0, "run_weekday": [1], "run_min": 1.5}})", false},
        {R"({"time": {"repeat_type": 2, "run_weekday": [1]}})", false},
        {R"({"time": {"repeat_type": 2, "repeat_hour": 0, "run_weekday": 1}})", false},
        // Weekday elements are not examined by the validation.
        {R"({"time": {"repeat_type": 2, "repeat_hour": 0, "run_weekday": ["x", 9]}})", true},
    };
    for (const auto& entry : cases) {
        if (entry.valid) {
            EXPECT_NO_THROW(Schedule::parse(entry.content, "")) << entry.content;
            continue;
        }
        try {
            Schedule::parse(entry.content, "");
            ADD_FAILURE() << entry.content;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "sched_content must not be null or empty") << entry.content;
        }
    }
    try {
        Schedule::parse("{\"time\": ", "");
        ADD_FAILURE() << "text that is no JSON parsed";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Failed to parse schedule content");
    }
}

TEST(ScheduleTest, FillingFromContent)
{
    const Schedule daily = Schedule::parse(timeContent(1, "[]", 5, 7, 0), "");
    EXPECT_EQ(daily.getRepeatType(), 1);
    EXPECT_EQ(daily.getRunHour(), 5);
    EXPECT_EQ(daily.getRunMinute(), 7);
    for (int weekday = 0; weekday < 7; ++weekday) {
        EXPECT_TRUE(daily.isRunWeekday(weekday)) << weekday;
    }

    // Weekday 9 and a text element are ignored; nothing beyond the seven flags is touched.
    const Schedule listed = Schedule::parse(timeContent(2, R"([1, 9, "x", -1, 3])", 5, 0, 2), "");
    EXPECT_EQ(listed.getRepeatHour(), 2);
    for (int weekday = 0; weekday < 7; ++weekday) {
        EXPECT_EQ(listed.isRunWeekday(weekday), weekday == 1 || weekday == 3) << weekday;
    }
    EXPECT_FALSE(listed.isRunWeekday(9));

    // An absent run hour is 0, not the record's default 1.
    const Schedule noHour = Schedule::parse(R"({"schedule_setting_type": 1, "time": {"repeat_type": 1, "repeat_hour": 0,
                                                                     "run_weekday": []}})",
                                            "");
    EXPECT_EQ(noHour.getRunHour(), 0);
    EXPECT_EQ(noHour.getRunMinute(), 0);
    EXPECT_EQ(Schedule().getRunHour(), 1);
}

TEST(ScheduleTest, WindowMask)
{
    Schedule schedule;
    schedule.setWindowMask("0101");
    EXPECT_TRUE(schedule.isInWindow(0, 0)) << "a mask of another length is kept out";

    const std::string mask = maskClosedAt({0, 167});
    schedule.setWindowMask(mask);
    EXPECT_FALSE(schedule.isInWindow(0, 0));
    EXPECT_FALSE(schedule.isInWindow(0, -1)) << "hour -1 of Sunday is Saturday 23:00";
    EXPECT_FALSE(schedule.isInWindow(6, 23));
    EXPECT_FALSE(schedule.isInWindow(7, 0)) << "the index wraps around the week";
    EXPECT_TRUE(schedule.isInWindow(3, 12));

    // The plan's mask applies to time schedules only.
    const Schedule eventOnly =
        Schedule::parse(R"({"schedule_setting_type": 2, "event": {"interval": 1, "unit": 1, "types": [3]}})", mask);
    EXPECT_TRUE(eventOnly.isInWindow(0, 0));
    EXPECT_EQ(eventOnly.computeNextTime(utc(2026, 12, 21, 10, 0), 0, true, true), 0);
    EXPECT_FALSE(Schedule::parse(timeContent(1, "[]", 0, 0, 0), mask).isInWindow(0, 0));
}

TEST(ScheduleTest, NextTriggerTimes)
{
    // 2026-12-21 is a Monday (weekday 1).
    const int64_t monday2240 = utc(2026, 12, 21, 22, 40);
    const struct {
        const char* name;
        std::string content;
        std::string mask;
        int64_t now;
        int32_t offset;
        int64_t expected;
    } cases[] = {
        {"hourly runs to the end of the day", timeContent(2, "[1, 3]", 22, 30, 1), "", monday2240, 0,
         utc(2026, 12, 21, 23, 30)},
        {"then the run hour of the next selected day", timeContent(2, "[1, 3]", 22, 30, 1), "",
         utc(2026, 12, 21, 23, 30), 0, utc(2026, 12, 23, 22, 30)},
        {"a candidate equal to now is not taken", timeContent(1, "[]", 22, 40, 0), "", monday2240, 0,
         utc(2026, 12, 22, 22, 40)},
        {"daily with an empty list runs every day", timeContent(1, "[]", 8, 0, 0), "", monday2240, 0,
         utc(2026, 12, 22, 8, 0)},
        {"listed weekdays with an empty list never run", timeContent(2, "[]", 8, 0, 0), "", monday2240, 0, 0},
        {"weekday 9 alone never runs", timeContent(2, "[9]", 8, 0, 0), "", monday2240, 0, 0},
        {"closed hours are skipped", timeContent(2, "[2]", 8, 15, 1), maskClosedAt({2 * 24 + 8, 2 * 24 + 9}),
         monday2240, 0, utc(2026, 12, 22, 10, 15)},
        {"the plan's offset shifts the calendar", timeContent(2, "[2]", 1, 0, 0), "", monday2240, 3600,
         utc(2026, 12, 22, 0, 0)},
        {"a negative offset reaches the previous UTC day", timeContent(2, "[2]", 1, 0, 0), "", monday2240, -7200,
         utc(2026, 12, 22, 3, 0)},
    };
    for (const auto& entry : cases) {
        const Schedule schedule = Schedule::parse(entry.content, entry.mask);
        EXPECT_EQ(schedule.computeNextTime(entry.now, entry.offset, true, true), entry.expected) << entry.name;
    }

    // Every hour closed: the search ends and the last candidate stands.
    const Schedule closed = Schedule::parse(timeContent(1, "[]", 0, 0, 1), std::string(168, '0'));
    EXPECT_GT(closed.computeNextTime(monday2240, 0, true, true), monday2240);
    EXPECT_EQ(closed.computeNextTime(monday2240, 0, true, false), utc(2026, 12, 21, 23, 0));
}

TEST(ScheduleTest, LocalTimesAcrossDaylightSaving)
{
    const struct {
        const char* zone;
        const char* now;
        const char* expected;
    } cases[] = {
        {"Europe/Berlin", "2026-03-28 12:00", "2026-03-29 10:00"}, // enters summer time
        {"Europe/Berlin", "2026-10-24 12:00", "2026-10-25 10:00"}, // leaves it
        {"Europe/Berlin", "2026-07-01 12:00", "2026-07-02 10:00"}, // inside it
        {"Europe/Berlin", "2026-01-10 12:00", "2026-01-11 10:00"}, // standard time
        {"America/Sao_Paulo", "2026-03-28 12:00", "2026-03-29 10:00"}, {"UTC", "2026-03-28 12:00", "2026-03-29 10:00"},
    };
    const Schedule schedule = Schedule::parse(timeContent(1, "[]", 10, 0, 0), "");
    for (const auto& entry : cases) {
        const int64_t now = dateSeconds(entry.zone, entry.now);
        const int64_t expected = dateSeconds(entry.zone, entry.expected);
        const ScopedTimeZone zone(entry.zone);
        const time_t nowValue = static_cast<time_t>(now);
        struct tm local {};
        ::localtime_r(&nowValue, &local);
        const auto offset = static_cast<int32_t>(local.tm_gmtoff);
        EXPECT_EQ(schedule.computeNextTime(now, offset, false, false), expected) << entry.zone << " " << entry.now;
        EXPECT_EQ(schedule.getNextBackupTime(now, offset, offset, 0, false, true, 5000), expected)
            << "the agent's own clock ignores the server shift: " << entry.zone;
    }
}

TEST(ScheduleTest, ClosedHourAcrossTheStartOfSummerTime)
{
    // Sunday 10:00 is closed: the run moves to Monday 10:00 local time, the first day of summer time after it.
    const Schedule schedule = Schedule::parse(timeContent(1, "[]", 10, 0, 0), maskClosedAt({10}));
    const int64_t now = dateSeconds("Europe/Berlin", "2026-03-28 12:00");
    const int64_t expected = dateSeconds("Europe/Berlin", "2026-03-30 10:00");
    const ScopedTimeZone zone("Europe/Berlin");
    EXPECT_EQ(schedule.computeNextTime(now, 3600, false, true), expected);
}

TEST(ScheduleTest, NextBackupTimeAfterTheControllerOffsetGrew)
{
    // Daily at 10:00 plan time; the stored time 10:00 UTC came from offset 0.
    const Schedule schedule = Schedule::parse(timeContent(1, "[]", 10, 0, 0), "");
    const int64_t now = utc(2026, 12, 21, 9, 30);
    const int64_t stored = utc(2026, 12, 21, 10, 0);
    const int64_t next = utc(2026, 12, 22, 9, 0);
    ASSERT_EQ(schedule.computeNextTime(now, 3600, true, true), next);

    EXPECT_EQ(schedule.getNextBackupTime(now, 3600, 0, stored, true, true, 0), now) << "the skipped run is due now";
    EXPECT_EQ(schedule.getNextBackupTime(now, 3600, 3600 - 10801, stored, true, true, 0), next);
    EXPECT_EQ(schedule.getNextBackupTime(now, 3600, 3600, stored, true, true, 0), next) << "offset unchanged";
    EXPECT_EQ(schedule.getNextBackupTime(now, 3600, 0, 0, true, true, 0), next) << "nothing stored";

    // A closed current hour (Monday 10:00 plan time) keeps the next run.
    const Schedule closedNow = Schedule::parse(timeContent(1, "[]", 10, 0, 0), maskClosedAt({24 + 10}));
    EXPECT_EQ(closedNow.getNextBackupTime(now, 3600, 0, stored, true, true, 0), next);
    EXPECT_EQ(closedNow.getNextBackupTime(now, 3600, 0, stored, true, false, 0), now);

    // On the server's clock: 100 s ahead of ours, the results come back on the agent's clock.
    EXPECT_EQ(schedule.getNextBackupTime(now - 100, 3600, 0, stored, true, true, 100), now - 100);
    EXPECT_EQ(schedule.getNextBackupTime(now - 100, 3600, 3600, stored, true, true, 100), next - 100);
}

TEST(ScheduleTest, Utilities)
{
    EXPECT_EQ(ScheduleUtil::selectTimeOffset(3600, -7200, true), 3600);
    EXPECT_EQ(ScheduleUtil::selectTimeOffset(3600, -7200, false), -7200);
    const struct {
        int type;
        bool time;
        bool event;
    } types[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {4, false, false}};
    for (const auto& entry : types) {
        EXPECT_EQ(ScheduleUtil::isTimeSchedule(entry.type), entry.time) << entry.type;
        EXPECT_EQ(Schedule::isTimed(entry.type), entry.time) << entry.type;
        EXPECT_EQ(ScheduleUtil::isEventSchedule(entry.type), entry.event) << entry.type;
    }
    const ScopedTimeZone zone("UTC");
    EXPECT_EQ(ScheduleUtil::formatTime(utc(2026, 12, 21, 22, 40), "%Y%m%d %H:%M:%S"), "20261221 22:40:00");
    EXPECT_EQ(ScheduleUtil::formatTime(0, std::string(60, 'x')), "") << "longer than the 50-byte buffer";
}
