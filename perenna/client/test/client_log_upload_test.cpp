// Queued client logs sent to the management service's REST stand-in in two batches, and put back when a batch fails;
// each list holds only its newest logs while the service refuses them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "api_service_fixture.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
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

// One list of the queue with the route that takes it and the member of the batch that holds its logs.
struct QueueList {
    const char* name;
    const char* route;
    const char* member;
    void (ClientLogQueue::*push)(const ClientLog&);
};

constexpr QueueList kQueueLists[] = {
    {"running-task", DetailRoute, "result_details", &ClientLogQueue::pushRunningTaskLog},
    {"activity", ActivityRoute, "logs", &ClientLogQueue::pushActivityLog},
};

// The logs that the queue's drop lines in `logFile`, its rotated files included, say went.
size_t droppedLogs(const std::string& logFile, const std::string& list)
{
    const std::string marker = "Dropped ";
    const std::string tail = " oldest " + list + " logs";
    size_t dropped = 0;
    for (const auto& file : std::filesystem::directory_iterator(std::filesystem::path(logFile).parent_path())) {
        for (const std::string& line : palisor::testing::readLines(file.path())) {
            const size_t at = line.find(marker);
            size_t count = 0;
            if (at != std::string::npos && line.find(tail, at) != std::string::npos &&
                std::sscanf(line.c_str() + at + marker.size(), "%zu", &count) == 1) {
                dropped += count;
            }
        }
    }
    return dropped;
}

class ClientLogBoundTest : public ClientLogUploadTest {
protected:
    palisor::testing::CapturedLog<Logger> log;
};

TEST_F(ClientLogBoundTest, ARefusedListKeepsItsNewestLogsAndSendsThemOnceTheRouteAnswers)
{
    ASSERT_TRUE(log.ready());
    constexpr size_t bound = ClientLogQueue::kMaxHeldLogs;
    constexpr size_t pushed = bound + bound / 2;
    constexpr size_t attemptEvery = 600;
    for (const QueueList& list : kQueueLists) {
        SCOPED_TRACE(list.name);
        rest.setStanding("POST", list.route, Rest::json(parseJson(R"({"error":"no route"})"), 404));
        for (size_t i = 1; i <= pushed; ++i) {
            (queue().*list.push)(logOf(1101, static_cast<int64_t>(i), R"({"running_task_id":5})"));
            if (i % attemptEvery == 0) {
                EXPECT_FALSE(uploadClientLogs());
            }
        }
        EXPECT_FALSE(uploadClientLogs());
        const std::vector<Json::Value> refused = bodiesTo(list.route);
        ASSERT_EQ(refused.size(), pushed / attemptEvery + 1);
        for (size_t i = 0; i < refused.size(); ++i) {
            EXPECT_LE(refused[i][list.member].size(), bound) << "attempt " << i;
        }
        EXPECT_EQ(droppedLogs(log.path(), list.name), pushed - bound);

        rest.setStanding("POST", list.route, Rest::json(Json::Value(Json::objectValue)));
        EXPECT_TRUE(uploadClientLogs());
        const std::vector<Json::Value> bodies = bodiesTo(list.route);
        ASSERT_EQ(bodies.size(), refused.size() + 1);
        std::vector<uint64_t> sentTimes;
        for (const Json::Value& sent : bodies.back()[list.member]) {
            sentTimes.push_back(sent["log_time"].asUInt64());
        }
        std::vector<uint64_t> newest;
        for (size_t time = pushed - bound + 1; time <= pushed; ++time) {
            newest.push_back(time);
        }
        EXPECT_EQ(sentTimes, newest) << "the newest logs, oldest first";

        EXPECT_TRUE(uploadClientLogs());
        EXPECT_EQ(bodiesTo(list.route).size(), bodies.size()) << "nothing is left to send";
        EXPECT_FALSE(queue().hasPending());
    }
}

TEST_F(ClientLogUploadTest, ALogQueuedWhileItsBatchIsRefusedComesAfterTheBatch)
{
    for (const QueueList& list : kQueueLists) {
        SCOPED_TRACE(list.name);
        drain();
        (queue().*list.push)(logOf(1101, 1, R"({"running_task_id":5})"));
        (queue().*list.push)(logOf(1102, 2, R"({"running_task_id":5})"));
        rest.respond("POST", list.route, [&list](const Rest::Request&) {
            (queue().*list.push)(logOf(1103, 3, R"({"running_task_id":5})"));
            return Rest::json(Json::Value(Json::objectValue), 500);
        });
        EXPECT_FALSE(uploadClientLogs());
        std::list<ClientLog> queued;
        queue().takeRunningTaskLogs(queued);
        queue().takeActivityLogs(queued);
        EXPECT_EQ(typesOf(queued), (std::vector<int>{1101, 1102, 1103})) << "oldest first";
    }
}

} // namespace
