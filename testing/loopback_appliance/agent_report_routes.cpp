#include "agent_report_routes.h"

#include <json/value.h>

#include <ctime>
#include <string>

namespace palisor::testing {

void serveAgentReports(LoopbackManagementRest& management, uint64_t deviceId)
{
    management.respond("GET", "/agent-backup/v1/agent/time", [](const LoopbackManagementRest::Request&) {
        Json::Value answer;
        answer["data"]["server_epoch"] = static_cast<Json::Int64>(std::time(nullptr));
        return LoopbackManagementRest::json(answer);
    });
    const auto accepted = LoopbackManagementRest::json(Json::Value(Json::objectValue));
    management.setStanding("PATCH", std::string(LoopbackManagementRest::DevicePath) + "/" + std::to_string(deviceId),
                           accepted);
    management.setStanding("POST", "/agent-api/v1/agent/upload-log", accepted);
    management.setStanding("POST", "/agent-api/v1/agent/upload-detail-log", accepted);
}

} // namespace palisor::testing
