// Local commands of the agent's own sign-in: a new key pair and the sign-in address, the access token for the
// one-time token, the mass-deployment file and the credential removal that keeps everything.
#pragma once

#include "perenna-client/base/service_handler.h"

class ServiceGetAuthHandler : public ClonableServiceHandler<ServiceGetAuthHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};

class ServiceGetTokenHandler : public ClonableServiceHandler<ServiceGetTokenHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};

class ServiceDumpAuthInfoHandler : public ClonableServiceHandler<ServiceDumpAuthInfoHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};

class RemoveCredentialHandler : public ClonableServiceHandler<RemoveCredentialHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};
