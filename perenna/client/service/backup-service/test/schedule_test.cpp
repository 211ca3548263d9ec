#include "perenna-backup-service/schedule/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/logger.h"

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

// The instant a local time text ("YYYY-MM-DD HH:MM", one that occurs once) names in `zone`.
int64_t localSeconds(const std::string& zone, const std::string& localTime)
{
    const ScopedTimeZone scope(zone);
    struct tm fields {};
    if (std::sscanf(localTime.c_str(), "%d-%d-%d %d:%d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                    &fields.tm_hour, &fields.tm_min) != 5) {
        ADD_FAILURE() << "not a local time: " << localTime;
        return -1;
    }
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    fields.tm_isdst = -1;
    return ::mktime(&fields);
}

constexpr int64_t kDay = 86400;

// Without the zone's file the C library falls back to UTC silently, and every local case would be wrong for that.
bool hasZone(const std::string& zone)
{
    return std::filesystem::exists("/usr/share/zoneinfo/" + zone);
}

std::string maskOpenAt(const std::vector<int>& hours)
{
    if (hours.empty()) {
        return "";
    }
    std::string mask(Schedule::kWindowMaskLength, '0');
    for (int weekday = 0; weekday < 7; ++weekday) {
        for (const int hour : hours) {
            mask[static_cast<size_t>(weekday * 24 + hour)] = '1';
        }
    }
    return mask;
}

int32_t localOffset(int64_t time)
{
    const time_t value = static_cast<time_t>(time);
    struct tm local {};
    ::localtime_r(&value, &local);
    return static_cast<int32_t>(local.tm_gmtoff);
}

std::string localText(int64_t time)
{
    const time_t value = static_cast<time_t>(time);
    struct tm local {};
    ::localtime_r(&value, &local);
    char text[64] = {};
    std::strftime(text, sizeof text, "%a %Y-%m-%d %H:%M:%S %Z", &local);
    return std::to_string(time) + " (" + text + ")";
}

// The next backup time of an agent-time-zone plan as the bookkeeping asks for it: with the local offset at `now`.
int64_t agentNextTime(const Schedule& schedule, int64_t now, int32_t previousOffset, int64_t previousNext)
{
    return schedule.getNextBackupTime(now, localOffset(now), previousOffset, previousNext, false, true, 0);
}

// What the local clock shows at each minute of a span: the reference the local run times are read from.
struct ClockScan {
    int64_t start = 0;
    // The wall time at start + 60 * i, in minutes of a UTC calendar.
    std::vector<int64_t> wallMinutes;
    // Instants at which the local offset changes.
    std::vector<int64_t> changes;
};

ClockScan scanLocalClock(int64_t start, int64_t end)
{
    ClockScan scan;
    scan.start = start;
    long previousOffset = 0;
    for (int64_t time = start; time < end; time += 60) {
        const time_t value = static_cast<time_t>(time);
        struct tm local {};
        ::localtime_r(&value, &local);
        if (time != start && local.tm_gmtoff != previousOffset) {
            scan.changes.push_back(time);
        }
        previousOffset = local.tm_gmtoff;
        scan.wallMinutes.push_back(::timegm(&local) / 60);
    }
    return scan;
}

// Lowers the service's component to warnings for one scope: a year of computations would bury a failure in INFO lines.
class QuietScheduleLog {
public:
    QuietScheduleLog() : _level(Logger::GetCompLevel(Logger::DEFAULT_FLAG, Logger::DEFAULT_COMPONENT))
    {
        Logger::SetCompLevel(Logger::DEFAULT_FLAG, Logger::DEFAULT_COMPONENT, Logger::L_WARNING);
    }
    ~QuietScheduleLog() { Logger::SetCompLevel(Logger::DEFAULT_FLAG, Logger::DEFAULT_COMPONENT, _level); }
    QuietScheduleLog(const QuietScheduleLog&) = delete;
    QuietScheduleLog& operator=(const QuietScheduleLog&) = delete;

private:
    int _level;
};

struct LocalPlan {
    const char* name;
    bool sundaysOnly;
    int hour;
    int minute;
    bool hourly;
    std::vector<int> openHours; // empty: always open

    std::string content() const
    {
        return timeContent(sundaysOnly ? 2 : 1, sundaysOnly ? "[0]" : "[]", hour, minute, hourly ? 1 : 0);
    }

    // Whether the plan names this wall time (minutes of a UTC calendar) as a run time.
    bool names(int64_t wallMinute) const
    {
        const int64_t day = wallMinute / (24 * 60);
        const int weekday = static_cast<int>((day + 4) % 7); // 1970-01-01 was a Thursday
        const int hourOfDay = static_cast<int>(wallMinute / 60 % 24);
        const int minuteOfHour = static_cast<int>(wallMinute % 60);
        const bool open =
            openHours.empty() || std::find(openHours.begin(), openHours.end(), hourOfDay) != openHours.end();
        return (!sundaysOnly || weekday == 0) && minuteOfHour == minute &&
               (hourly ? hourOfDay >= hour : hourOfDay == hour) && open;
    }
};

// Each wall time the plan names runs at the last instant the clock shows it (the second one when the clocks go back);
// one the clocks skip runs at the first instant after the gap.
std::vector<int64_t> expectedRuns(const ClockScan& scan, const LocalPlan& plan)
{
    std::map<int64_t, int64_t> lastShown;
    for (size_t index = 0; index < scan.wallMinutes.size(); ++index) {
        const int64_t wall = scan.wallMinutes[index];
        const int64_t time = scan.start + 60 * static_cast<int64_t>(index);
        const bool jumped = index > 0 && wall > scan.wallMinutes[index - 1] + 1;
        for (int64_t minute = jumped ? scan.wallMinutes[index - 1] + 1 : wall; minute <= wall; ++minute) {
            if (plan.names(minute)) {
                lastShown[minute] = time;
            }
        }
    }
    std::set<int64_t> runs;
    for (const auto& [wall, time] : lastShown) {
        runs.insert(time);
    }
    return {runs.begin(), runs.end()};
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
        {"the plan's fixed offset holds over a change of the agent's clock", timeContent(1, "[]", 2, 30, 0), "",
         utc(2025, 3, 8, 12, 0), -18000, utc(2025, 3, 9, 7, 30)},
    };
    // The controller's calendar does not depend on the agent's zone.
    for (const char* zoneName : {"UTC", "America/New_York"}) {
        const ScopedTimeZone zone(zoneName);
        for (const auto& entry : cases) {
            const Schedule schedule = Schedule::parse(entry.content, entry.mask);
            EXPECT_EQ(schedule.computeNextTime(entry.now, entry.offset, true, true), entry.expected)
                << entry.name << " in " << zoneName;
        }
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
        const int64_t now = localSeconds(entry.zone, entry.now);
        const int64_t expected = localSeconds(entry.zone, entry.expected);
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
    const int64_t now = localSeconds("Europe/Berlin", "2026-03-28 12:00");
    const int64_t expected = localSeconds("Europe/Berlin", "2026-03-30 10:00");
    const ScopedTimeZone zone("Europe/Berlin");
    EXPECT_EQ(schedule.computeNextTime(now, 3600, false, true), expected);
}

TEST(ScheduleTest, AgentTimeZonePlansNextToDaylightSavingChanges)
{
    const struct {
        const char* zone;
        int64_t now;
        int runHour;
        int runMinute;
        int repeatHour;
        std::vector<int> openHours;
        int64_t expected;
    } cases[] = {
        // Mar 9 2025, 03:01 EDT; daily 03:00 in a window open only at hour 3: Mar 10, 03:00 EDT.
        {"America/New_York", 1741503660, 3, 0, 0, {3}, 1741590000},
        // Apr 5, 22:31 AEDT; hourly from 00:30: Apr 5, 23:30.
        {"Australia/Sydney", 1743852660, 0, 30, 1, {}, 1743856200},
        // Mar 8, 23:31 EST; daily 23:30: Mar 9, 23:30 EDT.
        {"America/New_York", 1741494660, 23, 30, 0, {}, 1741577400},
        // Oct 26, 01:01 CEST; daily 01:00: Oct 27, 01:00 CET.
        {"Europe/Berlin", 1761433260, 1, 0, 0, {}, 1761523200},
        // Mar 9, 03:01 EDT; daily 02:30: Mar 10, 02:30 EDT.
        {"America/New_York", 1741503660, 2, 30, 0, {}, 1741588200},
        // Oct 5, 00:31 AEST; daily 00:30: Oct 6, 00:30 AEDT.
        {"Australia/Sydney", 1759588260, 0, 30, 0, {}, 1759671000},
        // Mar 9, 03:01 EDT; daily 12:00: Mar 9, 12:00 EDT.
        {"America/New_York", 1741503660, 12, 0, 0, {}, 1741536000},
    };
    for (const auto& entry : cases) {
        ASSERT_TRUE(hasZone(entry.zone)) << entry.zone << ": the tests need the tzdata package";
        const ScopedTimeZone zone(entry.zone);
        const Schedule schedule = Schedule::parse(
            timeContent(1, "[]", entry.runHour, entry.runMinute, entry.repeatHour), maskOpenAt(entry.openHours));
        EXPECT_EQ(localText(agentNextTime(schedule, entry.now, localOffset(entry.now), 0)), localText(entry.expected))
            << entry.zone << " at " << localText(entry.now);
    }
}

// Over a year of each zone, every run comes from the one before it (computed a minute after it fired), and fresh
// computations every ten minutes around each change agree with it.
TEST(ScheduleTest, AgentTimeZonePlansOverAYearOfChanges)
{
    const std::vector<int> changeHours = {1, 2, 3};
    std::vector<LocalPlan> plans;
    for (const int hour : {0, 1, 2, 3, 12, 23}) {
        const int minute = hour == 3 || hour == 12 ? 0 : 30;
        plans.push_back({"daily", false, hour, minute, false, {}});
        plans.push_back({"daily in a window of its hour", false, hour, minute, false, {hour}});
    }
    plans.push_back({"hourly", false, 0, 30, true, {}});
    plans.push_back({"hourly in a window of the change hours", false, 0, 30, true, changeHours});
    plans.push_back({"Sundays", true, 2, 15, false, {}});
    plans.push_back({"Sundays in a window of its hour", true, 2, 15, false, {2}});

    const int64_t start = utc(2025, 1, 1, 0, 0);
    const int64_t end = utc(2026, 1, 1, 0, 0);
    const QuietScheduleLog quiet;
    const struct {
        const char* name;
        bool changesClocks;
    } zones[] = {{"America/New_York", true},
                 {"Europe/Berlin", true},
                 {"Australia/Sydney", true},
                 {"Australia/Lord_Howe", true},
                 {"Asia/Tokyo", false}};
    for (const auto& [zoneName, changesClocks] : zones) {
        ASSERT_TRUE(hasZone(zoneName)) << zoneName << ": the tests need the tzdata package";
        const ScopedTimeZone zone(zoneName);
        const ClockScan scan = scanLocalClock(start, end);
        ASSERT_EQ(scan.changes.size(), changesClocks ? 2U : 0U) << zoneName;
        for (const LocalPlan& plan : plans) {
            char runTime[8] = {};
            std::snprintf(runTime, sizeof runTime, "%02d:%02d", plan.hour, plan.minute);
            SCOPED_TRACE(std::string(zoneName) + ", " + plan.name + " at " + runTime);
            const Schedule schedule = Schedule::parse(plan.content(), maskOpenAt(plan.openHours));
            const std::vector<int64_t> runs = expectedRuns(scan, plan);
            ASSERT_FALSE(runs.empty());

            int64_t now = start;
            int64_t previousNext = 0;
            int32_t previousOffset = localOffset(now);
            for (const int64_t expected : runs) {
                const int64_t next = agentNextTime(schedule, now, previousOffset, previousNext);
                if (next != expected) {
                    ADD_FAILURE() << "in the chain, computed at " << localText(now) << ": " << localText(next)
                                  << ", expected " << localText(expected);
                    break;
                }
                previousOffset = localOffset(now);
                previousNext = next;
                now = next + 60;
            }

            for (const int64_t change : scan.changes) {
                for (int64_t time = change - kDay; time <= change + kDay; time += 600) {
                    const auto expected = std::upper_bound(runs.begin(), runs.end(), time);
                    const auto stored = std::upper_bound(runs.begin(), runs.end(), time - 3600);
                    ASSERT_NE(expected, runs.end());
                    const int64_t next = agentNextTime(schedule, time, localOffset(time - 3600), *stored);
                    if (next != *expected) {
                        ADD_FAILURE() << "computed at " << localText(time) << ": " << localText(next) << ", expected "
                                      << localText(*expected);
                        break;
                    }
                }
            }
        }
    }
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
