// Local commands handed to the process-wide dispatcher as the command socket hands them over.
#pragma once

#include <json/value.h>

#include "perenna-client/base/service_handler.h"

namespace palisor::testing {

struct LocalCommands {
    static int run(const Json::Value& request, Json::Value& response)
    {
        response = Json::Value();
        return ServiceCommandDispatcher::getInstance().handleRequest(request, response);
    }
    static Json::Value action(const char* name)
    {
        Json::Value request;
        request["action"] = name;
        return request;
    }
};

} // namespace palisor::testing
