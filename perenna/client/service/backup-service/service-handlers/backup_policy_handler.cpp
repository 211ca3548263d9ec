/*
 * Fetches the backup plan of the connected device and hands its first entry to BackupDataManager.
 * The connection record is read first, because its device id goes into both the query and the
 * console link. The server's answer is written straight into the command's response, so on success
 * the caller gets it with the link added, while a failure replaces it with an error code.
 */
#include "service-handlers/backup_policy_handler.h"

#include <json/writer.h>

#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "state/backup_data_manager.h"

namespace {

constexpr const char* kComponent = "service_get_backup_policy";
constexpr int kTries = 10;
constexpr int kCodeFailed = 20;
constexpr int kCodeBadAnswer = 4;
constexpr int kCodeNotConnected = 5;

int fail(Json::Value& response, int code)
{
    response = Json::Value();
    response["error"]["code"] = code;
    return -1;
}

} // namespace

int ServiceGetBackupPolicyHandler::handle(const Json::Value& /*request*/, Json::Value& response)
{
    ConnectionInfo connection;
    ProxyInfo proxy;
    if (loadConnectionInfo(getConnectionInfoMutex(), connection, proxy) != 0) {
        return fail(response, kCodeNotConnected);
    }
    const std::string link =
        Vyre::ApiService::instance().getServiceUrl() + "/on-premises/endpoint/" + std::to_string(connection.device_id);
    Json::Value params;
    params["device_id"] = static_cast<Json::UInt64>(connection.device_id);
    try {
        Vyre::ApiService::getBackupPlanWithRetry(params, Json::Value(), response, kTries, Vyre::Http::SendOptions());
    } catch (const Vyre::Http::OperationTimedout& e) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get backup plan: [%s]", e.what());
        return fail(response, kCodeFailed);
    } catch (const orvik::exception::Exception& e) {
        // Unanswered all the same, and the command says so; the stop failed nothing.
        if (Vyre::endedByStop(e)) {
            // fail() replaces the whole response, so the stop mark has to be set after it; in the
            // other order the mark would be lost.
            fail(response, kCodeFailed);
            markEndedByStop(response);
            return -1;
        }
        PERENNA_LOG_ERROR(kComponent, "Failed to get backup plan");
        return fail(response, kCodeFailed);
    }
    const Json::Value& plans = response["data"]["backup_plans"];
    if (plans.isArray() && !plans.empty()) {
        BackupPlan plan;
        try {
            // A plan that throws while being read is not stored, and fail() drops the answer in
            // favour of code 4.
            plan.fromJson(plans[0]);
        } catch (const std::exception& e) {
            PERENNA_LOG_ERROR(kComponent, "Failed to read the backup plan of the answer: %s", e.what());
            return fail(response, kCodeBadAnswer);
        }
        BackupDataManager::getInstance().updateBackupPlan(plan);
    } else {
        // A missing or empty plan list is logged but is no failure: no plan is stored and the
        // command still returns 0 with the link.
        PERENNA_LOG_ERROR(kComponent, "no valid plan from server, response: %s",
                          response["data"].toStyledString().c_str());
    }
    response["data"]["web_console_link"] = link;
    return 0;
}
