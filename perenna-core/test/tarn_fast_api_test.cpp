#include <gtest/gtest.h>

#include <memory>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_nas_api.h"
#include "palisor/testing/temp_dir.h"
#include "tarn/fast_api.h"

namespace {

using orvik::tarn::FastApi;
using orvik::tarn::PrivilegeEscalationFastApi;
using palisor::testing::LoopbackNasApi;

Json::Value parse(const char* text)
{
    return orvik::fmt::to_json(text);
}

class TarnFastApi : public ::testing::Test {
protected:
    palisor::testing::TempDir dir;
    LoopbackNasApi nas{dir.path()};
};

TEST_F(TarnFastApi, ShareInfoAndInternalFlag)
{
    struct Case {
        const char* answer;
        uint64_t quota;
        uint64_t used;
        bool internal;
    } cases[] = {
        {R"({"success":true,"data":{"quota_value":1.5,"share_quota_used":2,"is_internal":1}})", 1572864, 2097152, true},
        {R"({"success":true})", 0, 0, false},
        {R"({"success":true,"data":{"is_internal":0}})", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        nas.answerWebApi([&](const Json::Value&) { return parse(c.answer); });
        FastApi api;
        const orvik::tarn::ShareInfo share = api.getShareInfo("photos");
        EXPECT_EQ(share.name, "photos");
        EXPECT_EQ(share.quota, c.quota);
        EXPECT_EQ(share.quotaUsed, c.used);
        EXPECT_EQ(api.isZelmInternal(), c.internal);
    }
    const Json::Value request = nas.webApiRequests().at(0);
    EXPECT_EQ(request, parse(R"({"params":{"api":"ZELM.Core.Share","method":"get","version":1,"name":"photos",
        "additional":["share_quota"]},"runner":{"username":"SYSTEM_ADMIN"}})"));
    EXPECT_EQ(nas.webApiRequests().at(1)["runner"]["username"], "Kasmere");
    EXPECT_TRUE(nas.tokenRequests().empty()) << "the plain client asks for no token";
}

TEST_F(TarnFastApi, FailedAnswers)
{
    FastApi api;
    for (const char* answer : {R"({"success":false})", R"({"data":{}})"}) {
        SCOPED_TRACE(answer);
        nas.answerWebApi([&](const Json::Value&) { return parse(answer); });
        try {
            api.isZelmInternal();
            ADD_FAILURE() << "nothing thrown";
        } catch (const orvik::exception::Exception& e) {
            EXPECT_NE(std::string(e.what()).find("to fastapi failed with response"), std::string::npos) << e.what();
        }
    }
    // An error record in the answer comes back as its own class.
    nas.answerWebApi([](const Json::Value&) {
        return parse(R"({"error":{"name":"orvik::exception::NotFound","error_code":0,"error_msg":"no share"}})");
    });
    EXPECT_THROW(api.getShareInfo("x"), orvik::exception::NotFound);
}

TEST_F(TarnFastApi, TokensAreIssuedOncePerMethodAndRevoked)
{
    {
        PrivilegeEscalationFastApi api;
        api.isZelmInternal();
        api.isZelmInternal();
        api.getShareInfo("a");
        const auto webApi = nas.webApiRequests();
        ASSERT_EQ(webApi.size(), 3u);
        EXPECT_EQ(webApi[0]["token"], "token-1");
        EXPECT_EQ(webApi[1]["token"], "token-1");
        EXPECT_EQ(webApi[2]["token"], "token-2");
    }
    const auto tokens = nas.tokenRequests();
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(tokens[0], parse(R"({"type":"issue","service":"fastapi",
        "payload":[{"api":"ZELM.KasmereCenter.Core","method":"is_zelm_internal"}]})"));
    // Revoked in key order: "ZELM.Core.Share_get" before "ZELM.KasmereCenter.Core_is_zelm_internal".
    EXPECT_EQ(tokens[2], parse(R"({"type":"revoke","token":"token-2","service":"fastapi","payload":null})"));
    EXPECT_EQ(tokens[3]["token"], "token-1");
}

TEST_F(TarnFastApi, TokenIssueFailuresCacheNothing)
{
    nas.answerTokenManager([](const Json::Value& request) {
        return request["type"] == "issue" ? parse(R"({"success":true})") : parse(R"({"success":true})");
    });
    {
        PrivilegeEscalationFastApi api;
        palisor::testing::expectError<orvik::exception::Exception>(
            [&] { api.isZelmInternal(); }, R"(Failed to get token with response [{"success":true}] )");
        nas.answerTokenManager(nullptr);
        EXPECT_FALSE(api.isZelmInternal());
    }
    // Two issues (the first failed), one revocation.
    EXPECT_EQ(nas.tokenRequests().size(), 3u);
}

} // namespace
