// The loopback appliance program answers as the server does: a finish with the status the agent reported, and a server
// event again at every pull until the agent reports it done.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "palisor/testing/eventually.h"
#include "palisor/testing/temp_dir.h"
#include "records/json_text.h"
#include "support/appliance_requests.h"

namespace {

using service_test::ApplianceProgram;
using service_test::askAppliance;

constexpr const char* kEventPath = "/agent-backup/v2/event";

class LoopbackAppliance : public ::testing::Test {
protected:
    Json::Value pull() { return askAppliance(appliance, "POST", kEventPath, Json::Value(Json::objectValue)).body; }

    palisor::testing::TempDir dir;
    ApplianceProgram appliance{dir / "appliance"};
};

TEST_F(LoopbackAppliance, AnswersAFinishAndGivesTheTaskResultWithTheStatusTheAgentReported)
{
    for (const int reported : {4, 2, 5, 3}) {
        SCOPED_TRACE(reported);
        Json::Value finish;
        finish["client_status"] = reported;
        finish["version_uuid"] = "version-1";
        const service_test::ApplianceAnswer answer =
            askAppliance(appliance, "POST", "/agent-backup/v1/backup/finish", finish);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body["data"]["backup_status"], reported) << jsonToString(answer.body);
        EXPECT_TRUE(palisor::testing::eventually([&] {
            return askAppliance(appliance, "GET", "/agent-backup/v1/agent/running-task/result/")
                       .body["data"]["backup_result"]["last_backup_status"] == reported;
        })) << "the version's result is what its finish said";
    }
}

TEST_F(LoopbackAppliance, DeliversAPulledEventAgainUntilTheAgentReportsItDone)
{
    appliance.run("backup-now", "sent");
    const Json::Value first = pull()["data"]["events"];
    ASSERT_EQ(first.size(), 1u) << jsonToString(first);
    EXPECT_EQ(first[0]["web_ui_event"]["action"], "backup_now_async");
    const Json::Value again = pull()["data"]["events"];
    EXPECT_EQ(again, first) << "pulled, never reported done: delivered again";
    EXPECT_EQ(appliance.count("events"), 1u);

    Json::Value unknown;
    unknown["event_ids"].append(first[0]["event_id"].asUInt64() + 100);
    EXPECT_EQ(askAppliance(appliance, "DELETE", "/agent-backup/v1/event", unknown).status, 200);
    EXPECT_EQ(pull()["data"]["events"], first) << "a report of another event leaves it";

    Json::Value done;
    done["event_ids"].append(first[0]["event_id"]);
    EXPECT_EQ(askAppliance(appliance, "DELETE", "/agent-backup/v1/event", done).status, 200);
    EXPECT_EQ(pull()["data"]["events"].size(), 0u);
    EXPECT_EQ(appliance.count("events"), 0u);
}

} // namespace
