// One entry of the user's activity feed and of the logs reported to the management server.
#pragma once

#include <json/value.h>

#include <cstdint>

struct ClientLog {
    int64_t id = 0; // the log_table row id of a record read back; 0 otherwise
    int64_t time = 0;
    int32_t type = 1000;
    Json::Value body; // null or an object
};
