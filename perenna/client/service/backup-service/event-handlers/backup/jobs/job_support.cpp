#include "job_support.h"

#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"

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

} // namespace JobSupport
