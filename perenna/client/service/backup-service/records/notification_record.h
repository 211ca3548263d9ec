// A notification the service queues and posts to the management server.
#pragma once

#include <json/value.h>

#include <cstdint>

struct NotificationRecord {
    NotificationRecord() = default;
    void reset() { *this = NotificationRecord(); }

    Json::Value toJson() const;
    // Reads the members; a missing one gives 0, false or null.
    void fromJson(const Json::Value& json);

    // -1 for a record not stored yet.
    int64_t id = -1;
    int type = 0;
    Json::Value data;
    int action_type = 0;
    bool noti_vyreuser = false;
};
