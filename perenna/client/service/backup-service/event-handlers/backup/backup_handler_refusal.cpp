// A finish report the server refused for good: it is not sent again, and the backup's local outcome follows what the
// server holds of it. A report sent again for a backup the server already took, once the server has ended its task,
// is refused so; the server's result of the version then still tells the outcome it took.
#include "event-handlers/backup/backup_handler.h"
#include "event-handlers/get_running_task_result_handler.h"
#include "orvik/exception/exception"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/errors.h"
#include "queues/backup_restore_event_list.h"
#include "utils/json_read.h"

namespace {

constexpr const char* kComponent = "running_task_backup";

// A number the server may also give as text; 0 for anything else.
int64_t integerOf(const Json::Value& value)
{
    return value.isIntegral() || value.isString() ? JsonRead::decimalPrefix(value) : 0;
}

// The server's word on the backup whose snapshot it took at `snapshotStart` (the server's clock): empty when its last
// backup result is of an earlier backup, or when there is none.
std::string heldStatusWord(const Json::Value& answer, uint64_t snapshotStart)
{
    const Json::Value& data = answer["data"];
    if (!data.isObject() || !data["backup_result"].isObject() || snapshotStart == 0) {
        return "";
    }
    const Json::Value& result = data["backup_result"];
    if (integerOf(result["last_backup_time"]) < static_cast<int64_t>(snapshotStart)) {
        return "";
    }
    const int64_t status = integerOf(result["last_backup_status"]);
    return status >= 2 && status <= 5 ? backupStatusWord(static_cast<int>(status)) : "";
}

} // namespace

bool saysTheTaskIsGone(const orvik::exception::Exception& error)
{
    return dynamic_cast<const Vyre::Agent::RunningTaskNotFound*>(&error) != nullptr ||
           dynamic_cast<const Vyre::Agent::InvalidPlanTask*>(&error) != nullptr ||
           dynamic_cast<const Vyre::Agent::DeviceRemoved*>(&error) != nullptr ||
           dynamic_cast<const Vyre::Agent::TokenNotFound*>(&error) != nullptr;
}

int BackupHandler::endRefusedReport(const BackupRestoreEvent& event, SnapshotInfo& snapshot, const Json::Value& request,
                                    const orvik::exception::Exception& refusal)
{
    const auto runningTask = static_cast<unsigned long long>(event.running_task_id);
    const std::string answer = refusal.getExceptionName() + ": " + refusal.what();
    std::string held;
    try {
        held = heldStatusWord(GetRunningTaskResultHandler::fetchResult(event.version_uuid),
                              snapshot.device_spec.snapshot_start_time);
    } catch (const orvik::exception::Exception& error) {
        if (Vyre::endedByStop(error)) {
            return ABORT_REASON_RETRY;
        }
    }
    if (held.empty()) {
        PERENNA_LOG_ERROR(kComponent,
                          "The server refused the finish report of running task '%llu' for good (%s) and holds no "
                          "outcome of the backup: the report is not sent again, and the backup is the base of no "
                          "later one",
                          runningTask, answer.c_str());
        return ABORT_REASON_DONE;
    }
    PERENNA_LOG_WARNING(kComponent,
                        "The server refused the finish report of running task '%llu' (%s) and holds the backup's "
                        "outcome '%s': the report is not sent again",
                        runningTask, answer.c_str(), held.c_str());
    recordBackupFinish(event, snapshot, request, held);
    return ABORT_REASON_NONE;
}
