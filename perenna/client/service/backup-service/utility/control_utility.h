// Small helpers of the local command handlers.
#pragma once

#include <json/value.h>

#include <string>

#include "orvik/exception/exception_base.h"

namespace ControlUtility {

// Appends the comma-separated items of `text`, each trimmed of blanks, to `array` as texts.
void splitToJsonArray(const std::string& text, Json::Value& array);
// "error"."server_version" and "error"."model_type" from the exception's parameters (each when not empty) and, with
// both, "error"."installer_url": the agent download page of that model and version.
void addAgentDownloadLink(const orvik::exception::Exception& error, Json::Value& response);

} // namespace ControlUtility
