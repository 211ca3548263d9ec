// What each event id and each fatal backup exception stands for: level, log type and the coordinates of its
// message text. Read-only after static initialisation; no lock needed.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

enum EventLevel : int32_t {
    EVENT_LEVEL_INFO = 0,
    EVENT_LEVEL_WARNING = 1,
    EVENT_LEVEL_ERROR = 2,
};

struct ErrorEventInfo {
    ErrorEventInfo(std::string section, std::string key, std::string category, std::string product,
                   std::string language, Json::Value params, bool flag)
        : section(std::move(section)), product(std::move(product)), category(std::move(category)), key(std::move(key)),
          language(std::move(language)), params(std::move(params)), flag(flag)
    {}

    std::string section;
    std::string product;
    std::string category;
    std::string key;
    std::string language;
    Json::Value params;
    bool flag;
};

struct EventIdEntry {
    EventIdEntry(int32_t level, ErrorEventInfo info, std::string logType)
        : level(level), logType(std::move(logType)), info(std::move(info))
    {}

    int32_t level;
    std::string logType;
    ErrorEventInfo info;
};

// Registered exception type name to the fatal-error message of a failed backup.
extern const std::map<std::string, ErrorEventInfo> EXCEPTION_ERROR_EVENT_MAP;
// Event ids of the protection log; some ids also appear, with another meaning, in EVENT_ID_MAP.
extern const std::map<int32_t, EventIdEntry> PROTECTION_EVENT_ID_MAP;
extern const std::map<int32_t, EventIdEntry> EVENT_ID_MAP;
