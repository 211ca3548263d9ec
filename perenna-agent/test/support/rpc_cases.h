#pragma once

// Table-driven checks of typed clients against the loopback backup server: each case makes one
// call and compares what the server saw (method path, request bytes) and what the call gave back.

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/loopback_backup_server.h"

namespace agent_test {

inline std::string backupMethod(const std::string& service, const std::string& rpc)
{
    return "/DedupEngine.Grpc.BackupService.V1." + service + "/" + rpc;
}

// Renders of call results for the tables.
inline std::string text(const google::protobuf::Message& message)
{
    return message.ShortDebugString();
}
inline std::string text(uint64_t value)
{
    return std::to_string(value);
}
template <typename T> std::string text(const std::optional<T>& value)
{
    return value ? text(*value) : "none";
}
inline const std::string Done = "done";

struct RpcCase {
    std::string name;
    std::string method;
    palisor::testing::Outcome answer;
    // Makes the call; renders its result.
    std::function<std::string()> call;
    std::string expectedRequest;
    // The rendered result, or "throws <class>".
    std::string expectedResult;
};

// Each case makes exactly one attempt of its method; bytes are compared exactly, so presence of
// optional fields counts.
inline void runRpcCases(palisor::testing::LoopbackBackupServer& server, const std::vector<RpcCase>& cases)
{
    for (const RpcCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.script(c.method, {c.answer});
        const size_t before = server.calls().size();
        std::string result;
        try {
            result = c.call();
        } catch (const orvik::exception::Exception& e) {
            result = "throws " + e.getExceptionName();
        }
        EXPECT_EQ(result, c.expectedResult);
        const auto calls = server.calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().method, c.method);
        EXPECT_EQ(calls.back().requestBytes, c.expectedRequest);
    }
}

// The request bytes a case expects: the message built by `fill`.
template <typename Request, typename Fill> std::string requestBytes(Fill fill)
{
    Request request;
    fill(request);
    return request.SerializeAsString();
}

} // namespace agent_test
