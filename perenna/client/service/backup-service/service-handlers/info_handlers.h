// Read-only local commands: "get_status", "get_portal_link" and "get_connection_info".
#pragma once

#include <json/value.h>

#include <string>

#include "perenna-client/base/service_handler.h"
#include "perenna-client/protocol/connection_info.h"

class ServiceGetStatusHandler : public ClonableServiceHandler<ServiceGetStatusHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;

private:
    static void fillConnection(Json::Value& response);
};

class ServiceGetPortalLinkHandler : public ClonableServiceHandler<ServiceGetPortalLinkHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};

class ServiceGetConnectionInfoHandler : public ClonableServiceHandler<ServiceGetConnectionInfoHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};

// The members of a stored connection that the local commands show; no proxy and no secret.
Json::Value connectionToJson(const ConnectionInfo& connection);
// "on-premises" device kind of the cached plan: "endpoint", "server" or empty.
std::string getPortalDeviceKind();
// The region label before ".vyre" in the domain of an e-mail address; false when there is none.
bool extractVyreSite(const std::string& text, std::string& site);
// {"error": {"code": 4}} for a request member of the wrong JSON type.
int refuseMemberType(Json::Value& response);
