/*
 * Registers the answers to an agent's own reports and checks on the management service. Replies
 * that are the same for each request are standing answers, while the clock, the upgrade check and
 * the upgrading flag go through handlers that run per request. The flag is the one piece of state
 * kept here: the PATCH handler writes it and upgrading() reads it, both under the mutex.
 */
#include "agent_report_routes.h"

#include <json/value.h>

#include <ctime>
#include <string>

#include "request_body.h"

namespace palisor::testing {

namespace {

constexpr const char* UpgradeInfoPath = "/agent-api/v1/upgrade-info";
// The agent names its version, "<version>-<build>", in every request (header names are kept in lower case).
constexpr const char* AgentVersionHeader = "xagentversion";

std::string agentBuild(const LoopbackManagementRest::Request& request)
{
    const auto version = request.headers.find(AgentVersionHeader);
    // The last dash counts, so a version that has dashes itself still works: "7.2-beta-1234" gives
    // "1234". A missing header or a value without a dash gives an empty build, which the upgrade
    // route answers with 400.
    const size_t dash = version == request.headers.end() ? std::string::npos : version->second.rfind('-');
    return dash == std::string::npos ? std::string() : version->second.substr(dash + 1);
}

} // namespace

AgentReportRoutes::AgentReportRoutes(LoopbackManagementRest& management, uint64_t deviceId)
{
    management.respond("GET", "/agent-backup/v1/agent/time", [](const LoopbackManagementRest::Request&) {
        Json::Value answer;
        answer["data"]["server_epoch"] = static_cast<Json::Int64>(std::time(nullptr));
        return LoopbackManagementRest::json(answer);
    });
    const auto accepted = LoopbackManagementRest::json(Json::Value(Json::objectValue));
    const std::string devicePath = std::string(LoopbackManagementRest::DevicePath) + "/" + std::to_string(deviceId);
    management.setStanding("PATCH", devicePath, accepted);
    management.setStanding("POST", "/agent-api/v1/agent/upload-log", accepted);
    management.setStanding("POST", "/agent-api/v1/agent/upload-detail-log", accepted);
    management.respond("GET", UpgradeInfoPath, [](const LoopbackManagementRest::Request& request) {
        const std::string build = agentBuild(request);
        if (build.empty()) {
            Json::Value refusal;
            refusal["error"] = "no agent version";
            return LoopbackManagementRest::json(refusal, 400);
        }
        Json::Value answer;
        answer["data"]["version"]["build_number"] = build;
        return LoopbackManagementRest::json(answer);
    });
    management.respond("PATCH", devicePath + "/upgrading", [this](const LoopbackManagementRest::Request& request) {
        const Json::Value body = bodyOf(request);
        // The type is checked first because JsonCpp throws when a member is looked up by name in
        // an array or a scalar. A refused body leaves the stored flag as it was.
        if (!body.isObject() || !body["updating"].isBool()) {
            Json::Value refusal;
            refusal["error"] = "updating is not a boolean";
            return LoopbackManagementRest::json(refusal, 400);
        }
        orvik::threads::MutexLock lock(_mutex);
        _upgrading = body["updating"].asBool();
        return LoopbackManagementRest::json(Json::Value(Json::objectValue));
    });
}

std::optional<bool> AgentReportRoutes::upgrading() const
{
    orvik::threads::MutexLock lock(_mutex);
    return _upgrading;
}

} // namespace palisor::testing
