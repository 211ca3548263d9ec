#include "error-handlers/error_handler_factory.h"

#include <perenna-client/base/component_log.h>

#include "error-handlers/error_handler_log.h"

std::shared_ptr<BaseErrorHandler> ErrorHandlerFactory::create(int kind)
{
    switch (kind) {
    case 1:
        return std::make_shared<CollectBackupErrorHandler>();
    case 2:
        return std::make_shared<SnapshotMissingHandler>();
    case 3:
        return std::make_shared<DeviceSpecInConsistencyHandler>();
    case 4:
        return std::make_shared<AgentVersionIncompatibleHandler>();
    default:
        return nullptr;
    }
}

void ErrorHandlerFactory::handleException(BackupContext* context, const std::string& action,
                                          const std::exception& exception, int errorNumber)
{
    PERENNA_LOG_INFO(kErrorHandlerComponent, "action: %s throw exception: %s", action.c_str(), exception.what());
    const std::shared_ptr<BaseErrorHandler> handler = create(1);
    if (!handler) {
        return;
    }
    if (const auto* own = dynamic_cast<const orvik::exception::Exception*>(&exception)) {
        handler->handle(context, *own, errorNumber);
        return;
    }
    const orvik::exception::Exception wrapped(std::string("std::exception, ") + exception.what());
    handler->handle(context, wrapped, errorNumber);
}
