// Local commands that read and replace the stored proxy record and the local bandwidth limit.
#pragma once

#include "perenna-client/base/service_handler.h"

class ServiceGetProxyHandler : public ClonableServiceHandler<ServiceGetProxyHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};

class ServiceSetProxyHandler : public ClonableServiceHandler<ServiceSetProxyHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};

class ServiceGetBandwidthControlHandler : public ClonableServiceHandler<ServiceGetBandwidthControlHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};

class ServiceSetBandwidthControlHandler : public ClonableServiceHandler<ServiceSetBandwidthControlHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};
