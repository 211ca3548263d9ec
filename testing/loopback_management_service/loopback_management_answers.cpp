/*
 * Builds ready-made answers: a backup server's error with its code as a string and a status the
 * caller picks, a 403 with a message, and an event list under data.events, with json making the
 * final answer of each.
 */
#include <string>

#include "palisor/testing/loopback_management_rest.h"

namespace palisor::testing {

LoopbackManagementRest::Answer LoopbackManagementRest::backupServerError(int status, int errorCode)
{
    Json::Value body;
    body["service"] = "ksr-bkp-srv";
    body["error_code"] = std::to_string(errorCode);
    body["error_desc"] = "refused by the stand-in";
    return json(body, status);
}

LoopbackManagementRest::Answer LoopbackManagementRest::forbiddenMessage(const std::string& message)
{
    Json::Value body;
    body["message"] = message;
    return json(body, 403);
}

LoopbackManagementRest::Answer LoopbackManagementRest::events(const Json::Value& events)
{
    Json::Value body;
    body["data"]["events"] = events;
    return json(body);
}

} // namespace palisor::testing
