/*
 * Helpers the backup jobs share for reading the stored connection, sorting server failures into
 * outcomes and dealing with records that could not be stored.
 */
#include "job_support.h"

#include <cerrno>

#include "error-handlers/error_handler_factory.h"
#include "orvik/exception/exception"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "utility/data_folder_space.h"

namespace JobSupport {

bool loadStoredConnection(ConnectionInfo& connection)
{
    ProxyInfo proxy;
    // The proxy settings are loaded along with the connection and dropped here; callers receive
    // just the connection.
    if (loadConnectionInfo(getConnectionInfoMutex(), connection, proxy) < 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get main account id");
        return false;
    }
    return true;
}

JobOutcome serverFailureOutcome(const orvik::exception::Exception& error)
{
    // Tested before the HTTP case, so a suspended account is a refusal whatever else the exception
    // is.
    if (dynamic_cast<const orvik::exception::AccountSuspended*>(&error) != nullptr) {
        PERENNA_LOG_ERROR(kComponent, "account been suspend");
        return JOB_REFUSED;
    }
    if (const auto* http = dynamic_cast<const Vyre::Http::Exception*>(&error)) {
        // A request the stop ended is no failure; the request layer logged that it ended.
        if (!Vyre::endedByStop(*http)) {
            PERENNA_LOG_ERROR(kComponent, "exception: %s", http->what());
        }
        return Vyre::isRequestRejectedError(*http) ? JOB_REFUSED : JOB_SERVER_CALL_FAILED;
    }
    return JOB_SERVER_CALL_FAILED;
}

bool storeEvent(BackupContext* context, const BackupRestoreEvent& event)
{
    if (context->setEvent(event, true) == 0) {
        return true;
    }
    PERENNA_LOG_ERROR(kComponent, "Failed to update event");
    // A full data folder is handled first; the general IOError is raised only when that was not
    // the cause, so one failure is not handled twice.
    if (!DataFolderSpace::failRunIfFull(context, "update event")) {
        ErrorHandlerFactory::handleException(
            context, "update event", orvik::exception::IOError(std::string("the backup event could not be stored")),
            EIO);
    }
    return false;
}

// Returns JOB_FAILED whether or not the folder is full, so callers can return its result directly.
// Unlike storeEvent it does not call the error handler itself.
JobOutcome storeFailed(BackupContext* context, const char* failure)
{
    PERENNA_LOG_ERROR(kComponent, "%s", failure);
    DataFolderSpace::failRunIfFull(context, failure);
    return JOB_FAILED;
}

} // namespace JobSupport
