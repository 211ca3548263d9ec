// Local commands that hand work to the background threads: an immediate backup, an arbitrary async event and the
// catch-up of schedules missed while the host slept.
#pragma once

#include "perenna-client/base/service_handler.h"

class ServiceBackupNowHandler : public ClonableServiceHandler<ServiceBackupNowHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};

class ServiceGenerateEventHandler : public ClonableServiceHandler<ServiceGenerateEventHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};

class ServiceSystemResumeHandler : public ClonableServiceHandler<ServiceSystemResumeHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};
