// The client log events of the service mirrored into the host's system log, one English line per event, worded
// from the UI string table. Stateless: callable from any thread; each line goes out in one call to the system logger.
#pragma once

#include <json/value.h>

#include <string>

struct SyslogEventRow;

class SyslogManager {
public:
    static SyslogManager& instance();

    // 0 when a line was written; -1 when the text is no JSON or the id is not forwarded (nothing written).
    int insertEvent(int eventId, const std::string& eventText);
    // The raw UI string with each "{name}" replaced by the event's field of that name.
    std::string formatWithFields(int stringId, const Json::Value& event) const;
    // The name of the system event that triggered a backup.
    std::string getTriggerEventText(int triggerEvent) const;

    SyslogManager(const SyslogManager&) = delete;
    SyslogManager& operator=(const SyslogManager&) = delete;

private:
    SyslogManager() = default;

    std::string buildFormatLine(const SyslogEventRow& row, const Json::Value& event) const;
};
