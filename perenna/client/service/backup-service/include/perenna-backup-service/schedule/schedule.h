// The schedule of a plan task ("sched_content"), its weekly backup-window mask and the next backup time it gives.
#pragma once

#include <json/value.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

class Schedule {
public:
    // One character per hour of the week, index weekday * 24 + hour; "0" marks a closed hour.
    static constexpr size_t kWindowMaskLength = 168;

    Schedule();

    // std::invalid_argument "Failed to parse schedule content" when `content` is not JSON, else as fromJson.
    static Schedule parse(const std::string& content, const std::string& windowMask);
    // std::invalid_argument "sched_content must not be null or empty" when isValidContent fails.
    static Schedule fromJson(const Json::Value& root, const std::string& windowMask);
    static bool isValidContent(const Json::Value& root);
    // The schedule types that carry a run time (1 and 3).
    static bool isTimed(int32_t settingType);

    int32_t getSettingType() const { return _settingType; }
    int32_t getRepeatType() const { return _repeatType; }
    int32_t getRunHour() const { return _runHour; }
    int32_t getRunMinute() const { return _runMinute; }
    int32_t getRepeatHour() const { return _repeatHour; }
    // Weekday 0 Sunday ... 6 Saturday; any other number is no run day.
    bool isRunWeekday(int weekday) const;
    bool hasRunWeekday() const;
    // Only a mask of exactly kWindowMaskLength characters replaces the current one.
    void setWindowMask(const std::string& mask);
    // A mask of another length is open at every hour; the index wraps around the week.
    bool isInWindow(int weekday, int hour) const;

    // Next trigger time (seconds since the epoch) after `now`, 0 when there is none. `offset` (seconds east of UTC)
    // gives the plan's calendar with `followServer`; without it the times are those the agent's local clock shows.
    int64_t computeNextTime(int64_t now, int32_t offset, bool followServer, bool checkWindow) const;
    // The next backup time of one task as stored beside `previousOffset` and `previousNext` (0 = none) at the last
    // computation; `clockShift` is the server clock minus the agent clock.
    int64_t getNextBackupTime(int64_t now, int32_t offset, int32_t previousOffset, int64_t previousNext,
                              bool followServer, bool checkWindow, int64_t clockShift) const;

private:
    // First run after `now`, from the day of the calendar fields `r`, which end as the run's fields. `instantOf`
    // turns a calendar time (as seconds of a UTC calendar) into the instant it names.
    int64_t searchNext(struct tm& r, int64_t now, bool checkWindow,
                       const std::function<int64_t(int64_t)>& instantOf) const;

    int32_t _settingType = 0;
    int32_t _repeatType = 1;
    int32_t _runHour = 1;
    int32_t _runMinute = 0;
    std::array<bool, 7> _runWeekdays{};
    std::string _windowMask;
    int32_t _repeatHour = 0;
};

namespace ScheduleUtil {

// `time` in the process's local time zone; at most 49 characters. Next backup times use "%Y%m%d %H:%M:%S".
std::string formatTime(int64_t time, const std::string& format);
bool isTimeSchedule(int32_t settingType);
bool isEventSchedule(int32_t settingType);
int32_t selectTimeOffset(int32_t planOffset, int32_t localOffset, bool useControllerTimezone);

} // namespace ScheduleUtil
