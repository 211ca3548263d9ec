// The agent self-update state kept across the installer's restart under the key "agent_update_info".
#pragma once

#include <json/value.h>

#include <string>

struct LastUpdateInfo {
    std::string current_service_build_number;
    bool updating = false;

    // Reads each member that is present; the other field keeps its value.
    void fromJson(const Json::Value& value);
    // {"current_service_build_number", "updating"}.
    Json::Value toJson() const;
};
