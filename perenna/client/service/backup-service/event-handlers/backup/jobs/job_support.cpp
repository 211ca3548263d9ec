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
    if (loadConnectionInfo(getConnectionInfoMutex(), connection, proxy) < 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get main account id");
        return false;
    }
    return true;
}

int httpFailureCode(const Vyre::Http::Exception& error)
{
    PERENNA_LOG_ERROR(kComponent, "exception: %s", error.what());
    return Vyre::isRequestRejectedError(error) ? 2 : 5;
}

bool storeEvent(BackupContext* context, const BackupRestoreEvent& event)
{
    if (context->setEvent(event, true) == 0) {
        return true;
    }
    PERENNA_LOG_ERROR(kComponent, "Failed to update event");
    if (DataFolderSpace::isFull()) {
        ErrorHandlerFactory::handleException(context, "update event",
                                             orvik::exception::NoSpace(std::string("no space left in the data folder")),
                                             ENOSPC);
    } else {
        ErrorHandlerFactory::handleException(
            context, "update event", orvik::exception::IOError(std::string("the backup event could not be stored")),
            EIO);
    }
    return false;
}

} // namespace JobSupport
