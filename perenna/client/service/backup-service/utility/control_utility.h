// Operations that the service core, the command handlers, the event handlers and the backup jobs share.
#pragma once

#include <json/value.h>

#include <string>

#include "orvik/exception/exception_base.h"

namespace ControlUtility {

// The stored device uuid of this host ("device_uuid" of the key-value cache); false, with an ERROR line, when the
// cache cannot be read.
bool getDeviceIdentifier(std::string& uuid);
// Appends the comma-separated items of `text`, each trimmed of blanks, to `array` as texts.
void splitToJsonArray(const std::string& text, Json::Value& array);
// "error"."server_version" and "error"."model_type" from the exception's parameters (each when not empty) and, with
// both, "error"."installer_url": the agent download page of that model and version.
void addAgentDownloadLink(const orvik::exception::Exception& error, Json::Value& response);

} // namespace ControlUtility
