#include "output/view_text.h"

#include <ctime>
#include <vector>

#include "agent-backup-utils/utils/utils.h"
#include "output/reply_fields.h"
#include "output/ui_text.h"
#include "perenna-backup-service/schedule/schedule.h"

namespace {

constexpr char kClipboardEscape[] = "\x1b]52;c;";
constexpr size_t kScopeVolumesShown = 3;

// UI texts of the day names, Sunday first.
constexpr int kWeekdayTextIds[] = {22, 208, 40, 342, 191, 197, 39};

std::string twoDigits(int64_t value)
{
    return agentbackuputils::argReplace("%02lld", static_cast<long long>(value));
}

std::string weekdayList(const Json::Value& days)
{
    std::string list;
    if (!days.isArray()) {
        return list;
    }
    for (const Json::Value& day : days) {
        const int64_t index = reply::integer(day);
        if (index < 0 || index > 6) {
            continue;
        }
        list += (list.empty() ? "" : ", ") + ui::text(kWeekdayTextIds[index]);
    }
    return list;
}

} // namespace

std::string scheduleText(const Json::Value& task)
{
    const Json::Value& schedule = reply::member(task, "schedule");
    const int64_t type = reply::integer(reply::member(schedule, "schedule_type"));
    if (type == 0) {
        return ui::text(98);
    }
    if (!Schedule::isTimed(static_cast<int32_t>(type))) {
        return {};
    }
    const std::string minute = twoDigits(reply::integer(reply::member(schedule, "run_min")));
    const std::string time = twoDigits(reply::integer(reply::member(schedule, "run_hour"))) + ":" + minute;
    if (reply::integer(reply::member(schedule, "repeat_hour")) != 0) {
        return ui::text(137, {minute});
    }
    switch (reply::integer(reply::member(schedule, "repeat_type"))) {
    case 1:
        return ui::text(61, {time});
    case 2:
        return ui::text(343, {weekdayList(reply::member(schedule, "run_weekday")), time});
    default:
        return {};
    }
}

std::string scopeText(const Json::Value& task)
{
    const Json::Value& scope = reply::member(task, "agent_scope");
    switch (reply::integer(reply::member(scope, "source_type"))) {
    case 1:
        return ui::text(reply::flag(reply::member(scope, "enable_backup_external")) ? 72 : 71);
    case 2:
        return ui::text(59);
    case 3: {
        const Json::Value& volumes = reply::member(scope, "custom_volume");
        std::string list;
        const Json::ArrayIndex count = volumes.isArray() ? volumes.size() : 0;
        for (Json::ArrayIndex i = 0; i < count && i < kScopeVolumesShown; ++i) {
            list += (i == 0 ? "" : ", ") + reply::text(volumes[i]);
        }
        if (count > kScopeVolumesShown) {
            list += "...";
        }
        return ui::text(73, {list});
    }
    default:
        return {};
    }
}

std::string certificateDate(const std::string& text)
{
    struct tm parsed {};
    const char* end = ::strptime(text.c_str(), "%b %d %H:%M:%S %Y", &parsed);
    if (end == nullptr) {
        return text;
    }
    char date[16] = {};
    std::strftime(date, sizeof date, "%Y-%m-%d", &parsed);
    return date;
}

std::string stripTerminalEscapes(std::string text)
{
    const std::string escape = kClipboardEscape;
    for (bool removed = true; removed;) {
        removed = false;
        for (size_t at = text.find(escape); at != std::string::npos; at = text.find(escape, at)) {
            text.erase(at, escape.size());
            removed = true;
        }
    }
    return text;
}

void sanitizeJson(Json::Value& value)
{
    if (value.isString()) {
        value = stripTerminalEscapes(value.asString());
    } else if (value.isArray() || value.isObject()) {
        for (Json::Value& inner : value) {
            sanitizeJson(inner);
        }
    }
}
