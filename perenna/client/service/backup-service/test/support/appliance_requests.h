// Requests to the loopback appliance program's management service as the appliance's clients send them: HTTPS,
// verified against the authority the program wrote.
#pragma once

#include <json/value.h>

#include <string>

#include "service_daemon_host.h"

namespace service_test {

struct ApplianceAnswer {
    long status = 0;
    Json::Value body;
};

// `method` to `path` of the program's management address with a JSON body (none when null).
ApplianceAnswer askAppliance(const ApplianceProgram& appliance, const std::string& method, const std::string& path,
                             const Json::Value& body = Json::Value());

// The paths the base-object route offers as the next backup's bases.
std::vector<std::string> offeredBases(const ApplianceProgram& appliance);

} // namespace service_test
