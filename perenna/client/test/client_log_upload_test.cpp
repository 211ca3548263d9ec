// Queued client logs sent to the management service's REST stand-in in two batches, and put back when a batch fails.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "api_service_fixture.h"
#include "queues/client_log_queue.h"
#include "records/json_text.h"
#include "services/client-log-upload.h"

namespace {

constexpr const char* DetailRoute = "/agent-api/v1/agent/upload-detail-log";
constexpr const char* ActivityRoute = "/agent-api/v1/agent/upload-log";

ClientLog logOf(int type, int64_t time, const std::string& body)
{
    ClientLog log;
    log.type = type;
    log.time = time;
    log.body = parseJson(body);
    return log;
}

std::vector<int> typesOf(const std::list<ClientLog>& logs)
{
    std::vector<int> types;
    for (const ClientLog& log : logs) {
        types.push_back(log.type);
    }
    return types;
}

class ClientLogUploadTest : public ApiServiceTest {
protected:
    void SetUp() override
    {
        ApiServiceTest::SetUp();
        drain();
        rest.setStanding("POST", DetailRoute, Rest::json(Json::Value(Json::objectValue)));
        rest.setStanding("POST", ActivityRoute, Rest::json(Json::Value(Json::objectValue)));
    }
    void TearDown() override
    {
        drain();
        ApiServiceTest::TearDown();
    }
    static void drain()
    {
        std::list<ClientLog> ignored;
        queue().takeRunningTaskLogs(ignored);
        queue().takeActivityLogs(ignored);
    }
    static ClientLogQueue& queue() { return ClientLogQueue::instance(); }
    std::vector<Json::Value> bodiesTo(const char* route) const
    {
        std::vector<Json::Value> bodies;
        for (const auto& request : rest.requestsTo("POST", route)) {
            bodies.push_back(parseJson(request.body));
        }
        return bodies;
    }
};

TEST_F(ClientLogUploadTest, AnEmptyQueueSendsNothing)
{
    EXPECT_TRUE(uploadClientLogs());
    EXPECT_TRUE(rest.requests().empty());
}

TEST_F(ClientLogUploadTest, EachListIsOneBatchInQueueOrder)
{
    ASSERT_EQ(Cache::KVService::getInstance().set("device_uuid", "uuid-7"), 0);
    queue().pushRunningTaskLog(logOf(1101, 1700000001, R"({"running_task_id":12,"id":3})"));
    queue().pushRunningTaskLog(logOf(1102, 1700000002, R"({"running_task_id":0})"));
    queue().pushRunningTaskLog(logOf(1103, 1700000003, R"({"running_task_id":13})"));
    queue().pushActivityLog(logOf(7016, 1700000004, R"({"task_id":77})"));
    queue().pushActivityLog(logOf(7010, 1700000005, R"({"task_id":"plan-1"})"));
    queue().pushActivityLog(logOf(7009, 1700000006, "null"));
    EXPECT_TRUE(uploadClientLogs());

    const std::vector<Json::Value> details = bodiesTo(DetailRoute);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(jsonToString(details[0]), R"({"result_details":[)"
                                        R"({"device_uuid":"uuid-7","log_time":1700000001,"log_type":1101,)"
                                        R"("other_params":{"id":3,"running_task_id":12},"running_task_id":12},)"
                                        R"({"device_uuid":"uuid-7","log_time":1700000003,"log_type":1103,)"
                                        R"("other_params":{"running_task_id":13},"running_task_id":13}]})");
    const std::vector<Json::Value> activity = bodiesTo(ActivityRoute);
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(jsonToString(activity[0]),
              R"({"logs":[)"
              R"({"log_time":1700000004,"log_type":7016,"other_params":{"task_id":77},"task_id":"77","user":"SYSTEM"},)"
              R"({"log_time":1700000005,"log_type":7010,"other_params":{"task_id":"plan-1"},"task_id":"plan-1",)"
              R"("user":"SYSTEM"},)"
              R"({"log_time":1700000006,"log_type":7009,"other_params":null,"task_id":"","user":"SYSTEM"}]})");

    // The log without a running task stays queued and was not sent.
    std::list<ClientLog> left;
    queue().takeRunningTaskLogs(left);
    EXPECT_TRUE(left.empty());
    queue().takeActivityLogs(left);
    EXPECT_TRUE(left.empty());
    // Nothing would ever send it, so it does not hold a wait for pending logs.
    EXPECT_FALSE(queue().hasPending());
}

TEST_F(ClientLogUploadTest, OnlyActivityLogsMakeOneRequestWithoutADeviceUuid)
{
    queue().pushActivityLog(logOf(7016, 5, "{}"));
    EXPECT_TRUE(uploadClientLogs());
    EXPECT_EQ(bodiesTo(ActivityRoute).size(), 1u);
    EXPECT_TRUE(bodiesTo(DetailRoute).empty());
}

TEST_F(ClientLogUploadTest, AFailedFirstBatchIsRequeuedInOrderWhileTheSecondIsSent)
{
    rest.setStanding("POST", DetailRoute, Rest::json(Json::Value(Json::objectValue), 500));
    queue().pushRunningTaskLog(logOf(1101, 1, R"({"running_task_id":5})"));
    queue().pushRunningTaskLog(logOf(1102, 2, R"({"running_task_id":6})"));
    queue().pushActivityLog(logOf(7016, 3, "{}"));
    EXPECT_FALSE(uploadClientLogs());
    EXPECT_EQ(bodiesTo(DetailRoute).size(), 1u);
    EXPECT_EQ(bodiesTo(ActivityRoute).size(), 1u);

    std::list<ClientLog> requeued;
    queue().takeRunningTaskLogs(requeued);
    EXPECT_EQ(typesOf(requeued), (std::vector<int>{1101, 1102}));
    std::list<ClientLog> activity;
    queue().takeActivityLogs(activity);
    EXPECT_TRUE(activity.empty());

    // The next call sends them again.
    rest.setStanding("POST", DetailRoute, Rest::json(Json::Value(Json::objectValue)));
    for (const ClientLog& log : requeued) {
        queue().pushRunningTaskLog(log);
    }
    EXPECT_TRUE(uploadClientLogs());
    EXPECT_EQ(bodiesTo(DetailRoute).size(), 2u);
}

} // namespace
