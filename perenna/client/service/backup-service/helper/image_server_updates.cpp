// The image helper's management-server calls: each retried with back-off until it succeeds, the server rejects it
// for good, or the service stops.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "helper/image_files.h"
#include "orvik/exception/exception"
#include "orvik/utility"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "services/client-log-service.h"
#include "state/backup_data_manager.h"

namespace ImageHelper {

namespace {

constexpr const char* kComponent = "default_component";
constexpr int32_t kMaxBackoffExponent = 10;
constexpr int kActivityPlanInvalid = 8200;
constexpr int kActivityPlanInvalidRead = 8201;
constexpr int kActivityPlanInvalidView = 8202;

bool stopRequested()
{
    return BackupDataManager::getInstance().isStopRequested();
}

int planInvalidLogType(const std::string& exceptionName)
{
    if (exceptionName == Vyre::Authentication::PlanInvalidRead::_ExceptionName) {
        return kActivityPlanInvalidRead;
    }
    if (exceptionName == Vyre::Authentication::PlanInvalidView::_ExceptionName) {
        return kActivityPlanInvalidView;
    }
    return kActivityPlanInvalid;
}

enum class CallKind { Rename, UploadSpec };

// Runs the call until it succeeds (true), fails for good or the service stops (false).
bool callWithBackoff(CallKind kind, const std::function<void()>& call)
{
    for (int32_t retry = 0;; ++retry) {
        if (stopRequested()) {
            return false;
        }
        try {
            call();
            return true;
        } catch (const Vyre::Authentication::TimeSkew&) {
            PERENNA_LOG_ERROR(kComponent, "encounter time skew error");
        } catch (const Vyre::Agent::RunningTaskNotFound& e) {
            if (kind == CallKind::UploadSpec) {
                PERENNA_LOG_ERROR(kComponent, "running task not found, might been canceled or some error occured");
                return false;
            }
            PERENNA_LOG_ERROR(kComponent, "exception: %s", e.what());
        } catch (const Vyre::Authentication::PlanInvalid& e) {
            const std::string name = e.getExceptionName();
            PERENNA_LOG_ERROR(kComponent, "plan invalid, exception: %s", name.c_str());
            if (kind == CallKind::Rename) {
                ClientLogService::getInstance().insertActivityLog(planInvalidLogType(name), Json::Value(), false, true);
            }
            return false;
        } catch (const Vyre::Authentication::RoleInvalid&) {
            PERENNA_LOG_ERROR(kComponent, "role invaild");
            return false;
        } catch (const orvik::exception::AccountSuspended&) {
            PERENNA_LOG_ERROR(kComponent, "account been suspended");
            return false;
        } catch (const Vyre::Http::UpgradeRequired& e) {
            PERENNA_LOG_ERROR(kComponent, "agent version too low: %s", e.what());
            return false;
        } catch (const Vyre::Agent::ServerVersionTooLow& e) {
            PERENNA_LOG_ERROR(kComponent, "backup server version too low: %s", e.what());
            return false;
        } catch (const Vyre::Http::Exception& e) {
            // Ended by the stop: no failure, and nothing can be sent any more.
            if (Vyre::endedByStop(e)) {
                return false;
            }
            PERENNA_LOG_ERROR(kComponent, "exception: %s", e.what());
            if (Vyre::isRequestRejectedError(e)) {
                return false;
            }
        } catch (const orvik::exception::Exception& e) {
            PERENNA_LOG_ERROR(kComponent, "exception: %s", e.what());
        }
        backoffSleep(retry);
    }
}

} // namespace

void backoffSleep(int32_t retry)
{
    const int32_t exponent = std::min(retry + 1, kMaxBackoffExponent);
    const int32_t seconds = (1 << exponent) + std::rand() % 3;
    for (int32_t step = 0; step < seconds; ++step) {
        if (stopRequested()) {
            return;
        }
        orvik::msleep(1000);
    }
}

bool renameImageOnServer(const std::string& versionUuid, const std::string& oldImagePath,
                         const std::string& newImagePath)
{
    Json::Value payload(Json::objectValue);
    payload["version_uuid"] = versionUuid;
    payload["uuid"] = oldImagePath;
    payload["renamed_uuid"] = newImagePath;
    return callWithBackoff(CallKind::Rename, [&] {
        Json::Value answer;
        Vyre::ApiService::instance().updateTargetObject(payload, answer, Vyre::Http::SendOptions{});
    });
}

bool uploadSnapshotInfo(uint64_t runningTaskId, const Json::Value& mssqlInfo, const Json::Value& oracleInfo,
                        const Json::Value& snapshotInfo)
{
    Json::Value payload(Json::objectValue);
    payload["running_task_id"] = Json::UInt64(runningTaskId);
    payload["snapshot_info"] = snapshotInfo;
    payload["db_info"]["mssql_info"] = mssqlInfo;
    payload["db_info"]["oracle_info"] = oracleInfo;
    return callWithBackoff(CallKind::UploadSpec, [&] {
        Json::Value answer;
        Vyre::ApiService::instance().uploadDeviceSpec(payload, answer, Vyre::Http::SendOptions{});
    });
}

} // namespace ImageHelper
