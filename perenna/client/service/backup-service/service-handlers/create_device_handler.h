// The "create_device" command: registers this machine with the management server after the appliance login, stores
// the answer as the agent's connection, removes local snapshots of another device and starts the standing events.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

#include "perenna-client/base/service_handler.h"

struct ConnectionInfo;

class ServiceCreateDeviceHandler : public ClonableServiceHandler<ServiceCreateDeviceHandler> {
public:
    // 0, or -1 with "error"."code" for the failures that have one.
    int handle(const Json::Value& request, Json::Value& response) override;
    // Removes every snapshot row, the marked snapshot volumes and the repository cache when the stored connection
    // names another device than `connection`; 0 or -1.
    static int clearSnapshot(const ConnectionInfo& connection);
};

// Derives a device credential for a mass-deployed agent and stores it with its private key; 0 or -1.
int doAuthFork(uint64_t deviceId, const std::string& agentToken);
