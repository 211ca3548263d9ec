#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent_destination.h"
#include "palisor/testing/last_request.h"
#include "palisor/testing/loopback_backup_server.h"
#include "zelmdedup-agent/grpc/backup_api.h"

namespace agent_test {

// A backup API on a loopback backup server; `method` gives the full name of a call of the service under test.
template <std::string (*method)(const std::string&)> class BackupCallsFixture : public ::testing::Test {
protected:
    template <typename Request> Request lastRequest(const std::string& rpc)
    {
        return palisor::testing::lastRequest<Request>(server, method(rpc));
    }

    palisor::testing::LoopbackBackupServer server;
    DedupAgent::Grpc::BackupApi api{krtDestination(server.port()), nullptr};
};

} // namespace agent_test
