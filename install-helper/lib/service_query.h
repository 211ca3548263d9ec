// One exchange with the agent service over its command socket.
#pragma once

#include <json/value.h>

#include <string>

// 0 when a reply arrived and parsed into `reply`, else -1 after a syslog line.
int query_service(const Json::Value& request, Json::Value& reply);

// Styled text of a request or reply for a log line, its secrets (connect keys, passwords) masked.
std::string loggableJson(const Json::Value& value);
