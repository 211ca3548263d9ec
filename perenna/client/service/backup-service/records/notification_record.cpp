#include "records/notification_record.h"

#include "utils/json_read.h"

Json::Value NotificationRecord::toJson() const
{
    Json::Value json(Json::objectValue);
    json["id"] = Json::Int64(id);
    json["type"] = type;
    json["data"] = data;
    json["action_type"] = action_type;
    json["noti_vyreuser"] = noti_vyreuser ? 1 : 0;
    return json;
}

void NotificationRecord::fromJson(const Json::Value& json)
{
    JsonRead::get(json["id"], id);
    JsonRead::get(json["type"], type);
    data = json["data"];
    JsonRead::get(json["action_type"], action_type);
    JsonRead::get(json["noti_vyreuser"], noti_vyreuser);
}
