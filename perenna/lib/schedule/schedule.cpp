#include "perenna-backup-service/schedule/schedule.h"

#include <json/reader.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "perenna-client/base/component_log.h"

namespace {

constexpr const char* kLog = "default_component";
// The search gives up after this many steps; the last candidate stands.
constexpr int kMaxPasses = 10000;
constexpr int64_t kDay = 86400;

bool isOptionalInt(const Json::Value& object, const char* name)
{
    return !object.isMember(name) || object[name].isInt();
}

bool isValidEvent(const Json::Value& event)
{
    if (!event.isObject() || !event["interval"].isInt() || !event["unit"].isInt() || !event["types"].isArray()) {
        return false;
    }
    for (const Json::Value& type : event["types"]) {
        if (!type.isInt()) {
            return false;
        }
    }
    return true;
}

bool isValidTime(const Json::Value& time)
{
    return time.isObject() && time["repeat_type"].isInt() && time["repeat_hour"].isInt() &&
           time["run_weekday"].isArray() && isOptionalInt(time, "run_hour") && isOptionalInt(time, "run_min");
}

struct tm utcFields(int64_t time)
{
    const time_t value = static_cast<time_t>(time);
    struct tm fields {};
    ::gmtime_r(&value, &fields);
    return fields;
}

struct tm localFields(int64_t time)
{
    const time_t value = static_cast<time_t>(time);
    struct tm fields {};
    ::localtime_r(&value, &fields);
    return fields;
}

int64_t localOffsetAt(int64_t time)
{
    return localFields(time).tm_gmtoff;
}

// The instant at which the local clock shows `wall` (a local time as seconds of a UTC calendar): its last showing
// when the clocks go back over it, the first instant after the gap when they skip it.
int64_t localInstant(int64_t wall)
{
    // Offsets span less than a day, so the offsets a day either side are those before and after any change near it.
    const int64_t early = wall - localOffsetAt(wall - kDay);
    const int64_t late = wall - localOffsetAt(wall + kDay);
    const bool earlyShows = early + localOffsetAt(early) == wall;
    const bool lateShows = late + localOffsetAt(late) == wall;
    if (earlyShows && lateShows) {
        return std::max(early, late);
    }
    if (earlyShows || lateShows) {
        return earlyShows ? early : late;
    }
    // Skipped: the change lies between the two readings, and the clock resumes at its instant.
    int64_t before = std::min(early, late);
    int64_t after = std::max(early, late);
    const int64_t offsetAfter = localOffsetAt(after);
    while (after - before > 1) {
        const int64_t middle = before + (after - before) / 2;
        (localOffsetAt(middle) == offsetAfter ? after : before) = middle;
    }
    return after;
}

void logLocalRun(int64_t now, int64_t next, const struct tm& found)
{
    PERENNA_LOG_INFO(kLog, "Follow by agent, result_tm.tm_wday: %d, trigger_hour: %d, trigger_min: %d", found.tm_wday,
                     found.tm_hour, found.tm_min);
    const bool nowInDst = localFields(now).tm_isdst > 0;
    const bool nextInDst = localFields(next).tm_isdst > 0;
    if (!nowInDst && !nextInDst) {
        PERENNA_LOG_INFO(kLog, "follow by agent, agent not in dst");
        return;
    }
    PERENNA_LOG_INFO(kLog, "DST case, next_backup_time: %lld", static_cast<long long>(next));
    if (!nextInDst) {
        PERENNA_LOG_INFO(kLog, "Agent next backup time is 'leave' dst case");
    } else if (nowInDst) {
        PERENNA_LOG_INFO(kLog, "Agent next backup time is 'inside' dst case");
    } else {
        PERENNA_LOG_INFO(kLog, "Agent next backup time is 'enter' dst case");
    }
}

} // namespace

Schedule::Schedule() : _windowMask(kWindowMaskLength, '1') {}

Schedule Schedule::parse(const std::string& content, const std::string& windowMask)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    if (!reader->parse(content.data(), content.data() + content.size(), &root, nullptr)) {
        throw std::invalid_argument("Failed to parse schedule content");
    }
    return fromJson(root, windowMask);
}

Schedule Schedule::fromJson(const Json::Value& root, const std::string& windowMask)
{
    if (!isValidContent(root)) {
        throw std::invalid_argument("sched_content must not be null or empty");
    }
    Schedule schedule;
    if (root.isMember("schedule_setting_type")) {
        schedule._settingType = root["schedule_setting_type"].asInt();
    }
    if (!root.isMember("time")) {
        return schedule;
    }
    const Json::Value& time = root["time"];
    schedule._repeatType = time["repeat_type"].asInt();
    if (schedule._repeatType == 1) {
        schedule._runWeekdays.fill(true);
    }
    for (const Json::Value& weekday : time["run_weekday"]) {
        // Numbers outside the week would index past the seven flags.
        if (weekday.isInt() && weekday.asInt() >= 0 && weekday.asInt() < 7) {
            schedule._runWeekdays[static_cast<size_t>(weekday.asInt())] = true;
        }
    }
    schedule._runHour = time.get("run_hour", 0).asInt();
    schedule._runMinute = time.get("run_min", 0).asInt();
    schedule.setWindowMask(windowMask);
    schedule._repeatHour = time["repeat_hour"].asInt();
    return schedule;
}

bool Schedule::isValidContent(const Json::Value& root)
{
    if (!root.isObject() || root.empty() || (!root.isMember("event") && !root.isMember("time"))) {
        return false;
    }
    if (root.isMember("event") && !isValidEvent(root["event"])) {
        return false;
    }
    return !root.isMember("time") || isValidTime(root["time"]);
}

bool Schedule::isRunWeekday(int weekday) const
{
    return weekday >= 0 && weekday < 7 && _runWeekdays[static_cast<size_t>(weekday)];
}

bool Schedule::hasRunWeekday() const
{
    for (const bool selected : _runWeekdays) {
        if (selected) {
            return true;
        }
    }
    return false;
}

void Schedule::setWindowMask(const std::string& mask)
{
    if (mask.size() == kWindowMaskLength) {
        _windowMask = mask;
    }
}

bool Schedule::isInWindow(int weekday, int hour) const
{
    if (_windowMask.size() != kWindowMaskLength) {
        return true;
    }
    constexpr int length = static_cast<int>(kWindowMaskLength);
    int index = weekday * 24 + hour;
    while (index < 0) {
        index += length;
    }
    return _windowMask[static_cast<size_t>(index % length)] != '0';
}

int64_t Schedule::computeNextTime(int64_t now, int32_t offset, bool followServer, bool checkWindow) const
{
    if (!ScheduleUtil::isTimeSchedule(_settingType) || !hasRunWeekday()) {
        return 0;
    }
    if (followServer) {
        struct tm fields = utcFields(now + offset);
        return searchNext(fields, now, checkWindow, [offset](int64_t wall) { return wall - offset; });
    }
    // The agent's times are what its clock shows, so the search runs on the local calendar, whatever the offset now.
    struct tm fields = localFields(now);
    const int64_t next = searchNext(fields, now, checkWindow, localInstant);
    logLocalRun(now, next, fields);
    return next;
}

int64_t Schedule::searchNext(struct tm& r, int64_t now, bool checkWindow,
                             const std::function<int64_t(int64_t)>& instantOf) const
{
    const int step = _repeatHour != 0 ? 1 : 24;
    r.tm_hour = _runHour;
    r.tm_min = _runMinute;
    r.tm_sec = 0;
    int64_t candidate = 0;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        candidate = instantOf(::timegm(&r));
        if (!isRunWeekday(r.tm_wday)) {
            r.tm_hour = _runHour + 24;
            r.tm_min = _runMinute;
        } else if (r.tm_hour < _runHour) {
            r.tm_hour = _runHour;
        } else if (checkWindow && !isInWindow(r.tm_wday, r.tm_hour)) {
            r.tm_hour += step;
        } else if (candidate > now) {
            break;
        } else {
            r.tm_hour += step;
        }
    }
    return candidate;
}

int64_t Schedule::getNextBackupTime(int64_t now, int32_t offset, int32_t previousOffset, int64_t previousNext,
                                    bool followServer, bool checkWindow, int64_t clockShift) const
{
    if (followServer) {
        now += clockShift;
    }
    const auto adjust = [&](int64_t time) { return followServer ? time - clockShift : time; };
    const int64_t next = computeNextTime(now, offset, followServer, checkWindow);
    if (!followServer) {
        return next;
    }
    const int64_t diff = static_cast<int64_t>(offset) - previousOffset;
    if (diff <= 0 || diff > 10800 || previousNext == 0) {
        return adjust(next);
    }
    if (previousNext < next && previousNext < now + diff) {
        // The plan's offset grew and skipped the hour of the stored time: due now when this hour runs.
        PERENNA_LOG_INFO(kLog, "Follow By Server, time diff: %lld, check backup window",
                         static_cast<long long>(next - previousNext));
        struct tm current = utcFields(now);
        current.tm_hour += offset / 3600;
        current.tm_min += (offset % 3600) / 60;
        ::timegm(&current);
        if (!isRunWeekday(current.tm_wday)) {
            PERENNA_LOG_INFO(kLog, "Not in schedule day");
            return adjust(next);
        }
        if (checkWindow && !isInWindow(current.tm_wday, current.tm_hour)) {
            PERENNA_LOG_INFO(kLog, "Not in schedule time");
            return adjust(next);
        }
        return adjust(now);
    }
    return adjust(next);
}

bool Schedule::isTimed(int32_t settingType)
{
    return ScheduleUtil::isTimeSchedule(settingType);
}

namespace ScheduleUtil {

std::string formatTime(int64_t time, const std::string& format)
{
    const struct tm local = localFields(time);
    char buffer[50] = {};
    const size_t length = std::strftime(buffer, sizeof buffer, format.c_str(), &local);
    return std::string(buffer, length);
}

bool isTimeSchedule(int32_t settingType)
{
    return settingType == 1 || settingType == 3;
}

bool isEventSchedule(int32_t settingType)
{
    return settingType == 2 || settingType == 3;
}

int32_t selectTimeOffset(int32_t planOffset, int32_t localOffset, bool useControllerTimezone)
{
    return useControllerTimezone ? planOffset : localOffset;
}

} // namespace ScheduleUtil
