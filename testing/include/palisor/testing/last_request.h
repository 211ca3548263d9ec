// The last request the loopback backup server received for a method.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "palisor/testing/loopback_backup_server.h"

namespace palisor::testing {

// The request `server` last received for `method`, parsed as `Request`; a failure when none came
// or it does not parse.
template <typename Request>
Request lastRequest(const palisor::testing::LoopbackBackupServer& server, const std::string& method)
{
    const auto calls = server.callsOf(method);
    Request request;
    EXPECT_FALSE(calls.empty()) << method;
    if (!calls.empty()) {
        EXPECT_TRUE(calls.back().parseRequest(request)) << method;
    }
    return request;
}

} // namespace palisor::testing
