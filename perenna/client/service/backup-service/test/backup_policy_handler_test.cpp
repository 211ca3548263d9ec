// "get_backup_policy" through the real dispatcher against the management service's REST stand-in.
#include "service-handlers/backup_policy_handler.h"

#include <gtest/gtest.h>

#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/sender.h"
#include "records/json_text.h"
#include "support/control_fixture.h"

namespace {

using Rest = palisor::testing::LoopbackManagementRest;
// The 7 is the device id of the stored connection; the console link expected below ends with it
// too.
constexpr const char* kPlanRoute = "/agent-backup/v1/device/7/backup-plan";

// Connects the real request service to a local TLS server and runs the handler by its command
// name. The tests choose the server's answer first and then look at the response, the database and
// the cached plan.
class BackupPolicyHandlerTest : public palisor::testing::ControlFixture {
protected:
    void SetUp() override
    {
        ControlFixture::SetUp();
        CredentialStoreService::instance().set(CacheKey::AccessToken, "access-token-1");
        auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
        sender->setCaFile(rest.caFile());
        // The short time-out lets the case with the delayed answer fail quickly instead of holding
        // up the test.
        sender->setDefaultTimeout(std::chrono::milliseconds(100));
        address = "127.0.0.1:" + std::to_string(rest.port());
        // The three service addresses all point at the one local server, so the expected console
        // link can be built from the same address.
        Vyre::ApiService::instance().init(Vyre::createRequestService(sender, 0),
                                          ServiceUrls{address, address, address});
        ServiceCommandDispatcher::getInstance().registerHandler("get_backup_policy",
                                                                std::make_unique<ServiceGetBackupPolicyHandler>());
    }
    void TearDown() override
    {
        // The request service is shared by the process and would otherwise keep a sender aimed at
        // a server that goes away with this fixture.
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        ControlFixture::TearDown();
    }

    static Json::Value planJson(const std::string& uuid)
    {
        BackupPlan plan;
        plan.uuid = uuid;
        plan.name = "plan " + uuid;
        return plan.toJson();
    }
    // Gives an empty text when no plan can be read, so a comparison with an expected uuid fails
    // visibly.
    static std::string storedPlanUuid()
    {
        BackupPlan plan;
        return SystemDB::getBackupPlan(plan) == 0 ? plan.uuid : "";
    }

    Rest rest;
    std::string address;
};

TEST_F(BackupPolicyHandlerTest, StoresTheFirstOfTwoPlansAndAddsTheConsoleLink)
{
    storeConnection();
    Json::Value answer;
    // Both plans reach the caller in the response, but only the first is stored.
    answer["data"]["backup_plans"].append(planJson("first"));
    answer["data"]["backup_plans"].append(planJson("second"));
    rest.setStanding("GET", kPlanRoute, Rest::json(answer));
    Json::Value response;
    ASSERT_EQ(run(action("get_backup_policy"), response), 0) << jsonToString(response);
    EXPECT_EQ(response["data"]["backup_plans"].size(), 2u);
    EXPECT_EQ(response["data"]["web_console_link"], address + "/on-premises/endpoint/7");
    EXPECT_EQ(storedPlanUuid(), "first");
    BackupPlan cached;
    // The plan must reach the cached copy as well as the database, or the running service would go
    // on with the old one.
    ASSERT_EQ(BackupDataManager::getInstance().getBackupPlan(cached), 0);
    EXPECT_EQ(cached.uuid, "first");
}

TEST_F(BackupPolicyHandlerTest, AnEmptyPlanListSucceedsAndKeepsTheStoredPlan)
{
    storeConnection();
    // Stores "plan-1" beforehand, so an answer that wrongly erased or replaced the plan would be
    // noticed at the end.
    cachePlan({});
    Json::Value answer;
    answer["data"]["backup_plans"] = Json::Value(Json::arrayValue);
    rest.setStanding("GET", kPlanRoute, Rest::json(answer));
    Json::Value response;
    ASSERT_EQ(run(action("get_backup_policy"), response), 0);
    EXPECT_EQ(response["data"]["web_console_link"], address + "/on-premises/endpoint/7");
    EXPECT_TRUE(capturedLog.contains("no valid plan from server")) << log();
    EXPECT_EQ(storedPlanUuid(), "plan-1");
}

TEST_F(BackupPolicyHandlerTest, FailuresAnswerACodeAndKeepTheStoredPlan)
{
    Json::Value response;
    // This has to run before storeConnection. Without a connection the handler answers code 5 and
    // sends no request.
    ASSERT_EQ(run(action("get_backup_policy"), response), -1);
    EXPECT_EQ(jsonToString(response), R"({"error":{"code":5}})");
    EXPECT_TRUE(rest.requests().empty()) << "no server call without a connection";

    storeConnection();
    cachePlan({});
    // Past the client's time-out of every try: the server never answers in time.
    Rest::Answer held = Rest::json(planJson("late"));
    // Thirty seconds is far beyond the client's 100 ms, so the outcome does not depend on how fast
    // the machine is.
    held.delay = std::chrono::seconds(30);
    struct Case {
        Rest::Answer answer;
        int code;
        std::string logLine;
    };
    // Code 4 means that a plan came but could not be read, here because its name is an object.
    // Code 20 covers an answer without a plan list, an error status and a time-out.
    const Case cases[] = {
        {Rest::text(200, R"({"data":{"backup_plans":[{"uuid":"bad","name":{"x":1}}]}})"), 4,
         "Failed to read the backup plan of the answer"},
        // Not the server's answer: whatever stands in front of it answered in its place.
        {Rest::text(200, R"({"data":{"other":1}})"), 20, "Failed to get backup plan\n"},
        {Rest::text(200, R"({"data":[1]})"), 20, "Failed to get backup plan\n"},
        {Rest::text(503, R"({"error":"unavailable"})"), 20, "Failed to get backup plan\n"},
        {held, 20, "Failed to get backup plan: [operation timedout]"},
    };
    for (const Case& c : cases) {
        // Several rows expect the same line, so the search starts where the log ended before this
        // row. Otherwise a line from an earlier row would satisfy it.
        const size_t logBefore = log().size();
        rest.setStanding("GET", kPlanRoute, c.answer);
        ASSERT_EQ(run(action("get_backup_policy"), response), -1) << c.answer.body;
        EXPECT_EQ(response["error"]["code"], c.code) << c.answer.body;
        EXPECT_EQ(storedPlanUuid(), "plan-1") << c.answer.body;
        EXPECT_NE(log().find(c.logLine, logBefore), std::string::npos) << c.answer.body << "\n" << log();
    }
}

} // namespace
