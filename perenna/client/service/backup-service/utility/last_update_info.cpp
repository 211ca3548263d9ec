/*
 * Copies the update state between its struct and a JSON object.
 */
#include "utility/last_update_info.h"

#include "utils/json_read.h"

void LastUpdateInfo::fromJson(const Json::Value& value)
{
    // A null value, such as a failed parse gives, changes nothing; other non-objects must stop
    // here because isMember accepts only an object or null.
    if (!value.isObject()) {
        return;
    }
    if (value.isMember("current_service_build_number")) {
        JsonRead::get(value["current_service_build_number"], current_service_build_number);
    }
    if (value.isMember("updating")) {
        JsonRead::get(value["updating"], updating);
    }
}

Json::Value LastUpdateInfo::toJson() const
{
    Json::Value json;
    json["current_service_build_number"] = current_service_build_number;
    json["updating"] = updating;
    return json;
}
