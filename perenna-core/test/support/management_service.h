#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "orvik/env_settings.h"
#include "orvik/utility"
#include "palisor/testing/environment.h"
#include "palisor/testing/loopback_management_service.h"
#include "palisor/testing/sleep_recorder.h"

namespace core_test {

// The metadata the caller chose, without what the transport adds.
inline std::set<std::string> applicationMetadataOf(const palisor::testing::CapturedCall& call)
{
    std::set<std::string> keys;
    for (const auto& [key, value] : call.metadata) {
        if (key.rfind("grpc-", 0) != 0 && key != "user-agent" && key != "te" && key != "content-type" &&
            key.front() != ':') {
            keys.insert(key);
        }
    }
    return keys;
}

// The management service stand-in, named by the environment as the service to call; retries
// wait no time. Every call a test makes must say it comes from this host and carry nothing else.
class ManagementServiceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const palisor::testing::CapturedCall& call : management.calls()) {
            SCOPED_TRACE(call.method);
            EXPECT_EQ(applicationMetadataOf(call), std::set<std::string>{"x-real-ip"});
            EXPECT_EQ(call.metadataValue("x-real-ip"), "127.0.0.1");
        }
    }

    static std::string connectionMethod(const std::string& rpc)
    {
        return palisor::testing::LoopbackManagementService::method("StorageConnectionService", rpc);
    }

    palisor::testing::LoopbackManagementService management;
    palisor::testing::ScopedEnv ovxAddress{orvik::OvxServerAddressEnvKey, management.address()};
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
};

} // namespace core_test
