// Local command "get_backup_policy": the server's plan for this device, stored as the current plan.
#pragma once

#include "perenna-client/base/service_handler.h"

class ServiceGetBackupPolicyHandler : public ClonableServiceHandler<ServiceGetBackupPolicyHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};
