#include <perenna-client/base/component_log.h>

#include <cerrno>
#include <string_view>

#include "error-handlers/base_error_handler.h"
#include "error-handlers/error_handler_log.h"
#include "services/client-log-service.h"
#include "state/backup_context.h"

namespace {

struct RunningTaskLog {
    std::string_view exception;
    int logId;
    bool queue;
};

// Compared by class name in this order: a subclass matches only when listed itself.
constexpr RunningTaskLog kLogs[] = {
    {"orvik::exception::TimeSkewError", 7085, true},
    {"orvik::exception::FsReadonly", 8004, true},
    {"orvik::exception::IOError", 8005, true},
    {"orvik::exception::DataCorrupt", 8006, true},
    {"orvik::exception::NetworkError", 8016, true},
    {"orvik::exception::NoSuchAddress", 8017, true},
    {"orvik::exception::Unauthorized", 8019, false},
    {"orvik::exception::RequestTimeout", 8018, true},
    {"orvik::exception::QuotaExceeded", 8014, true},
    {"orvik::exception::NotEnoughMemory", 8015, true},
    {"orvik::exception::NoSpace", 8001, true},
    {"orvik::exception::server::ServerNoSpace", 8001, true},
    {"Vyre::Agent::ServerDiskFull", 8001, true},
    {"orvik::exception::NoQuota", 8003, true},
    {"orvik::exception::NoPerm", 8002, true},
    {"orvik::exception::server::AgentCapabilitiesNotSupported", 8020, true},
    {"Vyre::Agent::SecureTokenAccessFailed", 7098, true},
    {"orvik::exception::SslVerifyFailed", 8022, true},
};

constexpr std::string_view kAccountSuspended = "orvik::exception::AccountSuspended";

} // namespace

int CollectBackupErrorHandler::handle(BackupContext* context, const orvik::exception::Exception& exception,
                                      int errorNumber)
{
    BackupErrorInfo info;
    info.error_no = errorNumber != 0 ? errorNumber : errno;
    info.error_msg = exception.what();
    info.exception = exception.getExceptionName();
    context->setErrorInfo(info);

    if (info.exception == kAccountSuspended) {
        return 0;
    }
    for (const auto& row : kLogs) {
        if (row.exception == info.exception) {
            ClientLogService::getInstance().insertRunningTaskLog(row.logId, Json::Value(), context->getEvent(),
                                                                 row.queue, true);
            return 0;
        }
    }
    PERENNA_LOG_ERROR(kErrorHandlerComponent, "internal error excetion");
    return 0;
}
