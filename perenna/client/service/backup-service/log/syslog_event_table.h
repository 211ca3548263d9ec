// Which client log events reach the system log, and how each line is built.
#pragma once

#include <array>

struct SyslogEventRow {
    enum class Build {
        // The UI string's format, its slots filled in text order with `fields`.
        Format,
        // The raw UI string, each "{name}" replaced by the event's field of that name.
        Named,
    };

    int eventId;
    int stringId;
    int priority; // LOG_INFO, LOG_WARNING or LOG_ERR
    Build build;
    std::array<const char*, 4> fields; // Format rows; unused slots null
};

// nullptr for an event that is not forwarded.
const SyslogEventRow* findSyslogEventRow(int eventId);
