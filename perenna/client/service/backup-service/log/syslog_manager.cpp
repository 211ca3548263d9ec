#include "log/syslog_manager.h"

#include <syslog.h>

#include <vector>

#include "log/syslog_event_table.h"
#include "orvik/logger.h"
#include "perenna-backup-service/platform/linux-str-table.h"
#include "perenna-client/domain_ipc.h"
#include "records/json_text.h"

namespace {

constexpr int CbtEvent = 7012;
constexpr int TriggeredBackupEvent = 1115;

// A string unchanged, a number or boolean in decimal or as "true"/"false", anything else empty.
std::string formatFieldText(const Json::Value& field)
{
    if (field.isArray() || field.isObject()) {
        return "";
    }
    return field.asString();
}

// A string unchanged, a number or boolean as its compact JSON text, anything else empty.
std::string namedFieldText(const Json::Value& field)
{
    if (field.isString()) {
        return field.asString();
    }
    if (field.isNumeric() || field.isBool()) {
        return jsonToString(field);
    }
    return "";
}

Json::Value member(const Json::Value& event, const char* name)
{
    return event.isObject() ? event.get(name, Json::Value()) : Json::Value();
}

// False unless a boolean or a number that is not zero.
bool asFlag(const Json::Value& value)
{
    return (value.isBool() || value.isNumeric()) && value.asBool();
}

// 0, an unknown trigger, unless a number that fits.
int asTrigger(const Json::Value& value)
{
    return value.isInt() ? value.asInt() : 0;
}

} // namespace

SyslogManager& SyslogManager::instance()
{
    static SyslogManager manager;
    return manager;
}

std::string SyslogManager::getTriggerEventText(int triggerEvent) const
{
    int stringId = 196;
    switch (triggerEvent) {
    case 1:
        stringId = 261;
        break;
    case 2:
        stringId = 153;
        break;
    case 3:
        stringId = 154;
        break;
    default:
        break;
    }
    return LinuxStrTable::getFormat(static_cast<LinuxStrTable::StringID>(stringId));
}

std::string SyslogManager::formatWithFields(int stringId, const Json::Value& event) const
{
    const std::string text =
        LinuxStrTable::getString(LinuxStrTable::getTable(), static_cast<LinuxStrTable::StringID>(stringId));
    return replacePlaceholders(text,
                               [&](const std::string& name) { return namedFieldText(member(event, name.c_str())); });
}

std::string SyslogManager::buildFormatLine(const SyslogEventRow& row, const Json::Value& event) const
{
    std::string format = LinuxStrTable::getFormat(static_cast<LinuxStrTable::StringID>(row.stringId));
    if (row.eventId == CbtEvent && asFlag(member(event, "cbt"))) {
        format += " [CBT]";
    }
    std::vector<std::string> arguments;
    for (const char* field : row.fields) {
        if (field == nullptr) {
            break;
        }
        arguments.push_back(row.eventId == TriggeredBackupEvent ? getTriggerEventText(asTrigger(member(event, field)))
                                                                : formatFieldText(member(event, field)));
    }
    // Filled by text, never as a printf format: a UI text may hold a bare "%".
    return LinuxStrTable::render(format, arguments);
}

int SyslogManager::insertEvent(int eventId, const std::string& eventText)
{
    Json::Value event;
    if (!tryParseJson(eventText, event)) {
        ORVIK_LOG_ERROR("Parse event to json failed, stop insert syslog");
        return -1;
    }
    const SyslogEventRow* row = findSyslogEventRow(eventId);
    if (row == nullptr) {
        ORVIK_LOG_WARNING("unknown log type: %d", eventId);
        return -1;
    }
    const std::string line = row->build == SyslogEventRow::Build::Named ? formatWithFields(row->stringId, event)
                                                                        : buildFormatLine(*row, event);
    ::syslog(row->priority, "%s", line.c_str());
    return 0;
}
