// The loopback appliance program answers as the server does: a finish with the status the agent reported (a version's
// finish sent again too, the version's result then following it), and a server event again at every pull until the
// agent reports it done. It starts on a port free on both its addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/private_network.h"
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
    const struct {
        const char* version;
        int reported;
        int answered;
        int result;
    } rows[] = {
        {"version-1", 4, 4, 4},
        {"version-2", 2, 2, 2},
        {"version-3", 5, 5, 5},
        {"version-4", 3, 3, 3},
        // Sent again by an agent that never saw the answer: the last finished version's result stays.
        {"version-2", 2, 2, 3},
        // The last finished version reported again with another outcome: its result follows.
        {"version-4", 5, 5, 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.version) + " reported " + std::to_string(row.reported));
        Json::Value finish;
        finish["client_status"] = row.reported;
        finish["version_uuid"] = row.version;
        const service_test::ApplianceAnswer answer =
            askAppliance(appliance, "POST", "/agent-backup/v1/backup/finish", finish);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body["data"]["backup_status"], row.answered) << jsonToString(answer.body);
        EXPECT_TRUE(palisor::testing::eventually([&] {
            return askAppliance(appliance, "GET", "/agent-backup/v1/agent/running-task/result/")
                       .body["data"]["backup_result"]["last_backup_status"] == row.result;
        })) << "the last finished version's result is what its latest finish said";
    }
}

// The running task is created with the start's answer: listed from then on with no token until the agent asks for one,
// with that token after, and gone once the finish is answered.
TEST_F(LoopbackAppliance, ListsABackupsRunningTaskFromItsStartUntilItsFinish)
{
    const auto listed = [&] {
        return askAppliance(appliance, "GET", "/agent-backup/v1/agent/running-task").body["data"]["running_tasks"];
    };
    ASSERT_EQ(listed(), Json::Value(Json::arrayValue));
    const Json::Value started =
        askAppliance(appliance, "POST", "/agent-backup/v1/backup/start", Json::Value(Json::objectValue)).body["data"];
    const Json::Value atStart = listed();
    ASSERT_EQ(atStart.size(), 1u) << jsonToString(atStart);
    EXPECT_EQ(atStart[0]["id"], started["running_task_id"]);
    EXPECT_EQ(atStart[0]["result_uuid"], started["result_uuid"]);
    EXPECT_EQ(atStart[0]["status"], 1);
    EXPECT_EQ(atStart[0]["dedup_stream_token"], "");

    askAppliance(appliance, "POST", "/agent-backup/v1/backup/dedup-token", Json::Value(Json::objectValue));
    EXPECT_TRUE(palisor::testing::eventually([&] { return listed()[0]["dedup_stream_token"] != ""; }))
        << jsonToString(listed());
    EXPECT_EQ(listed()[0]["id"], started["running_task_id"]);

    Json::Value finish;
    finish["client_status"] = 2;
    askAppliance(appliance, "POST", "/agent-backup/v1/backup/finish", finish);
    EXPECT_EQ(listed(), Json::Value(Json::arrayValue));
}

// Refused finish reports: with "resent" those of a version the appliance took already, its later ones taken as ever;
// otherwise each of the current backup, whose task is dropped at the first, so that the next start gets a new one.
TEST_F(LoopbackAppliance, RefusesTheFinishReportsItIsToldTo)
{
    const auto start = [&] {
        return askAppliance(appliance, "POST", "/agent-backup/v1/backup/start", Json::Value(Json::objectValue))
            .body["data"];
    };
    const auto listed = [&] {
        return askAppliance(appliance, "GET", "/agent-backup/v1/agent/running-task").body["data"]["running_tasks"];
    };
    const auto finish = [&](const Json::Value& started) {
        Json::Value report;
        report["client_status"] = 2;
        report["version_uuid"] = started["version_uuid"];
        return askAppliance(appliance, "POST", "/agent-backup/v1/backup/finish", report);
    };
    const Json::Value first = start();
    ASSERT_EQ(finish(first).status, 200);
    EXPECT_EQ(appliance.run("refuse POST /agent-backup/v1/backup/finish 400 8193 resent", "refusing"),
              std::vector<std::string>{"refusing"});
    const service_test::ApplianceAnswer again = finish(first);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body["error_code"], "8193") << jsonToString(again.body);
    Json::Value second;
    ASSERT_TRUE(palisor::testing::eventually([&] {
        return (second = start())["version_uuid"] != first["version_uuid"];
    })) << "the next backup has a version of its own";
    EXPECT_EQ(finish(second).status, 200) << "a version's first report is taken";

    Json::Value third;
    ASSERT_TRUE(
        palisor::testing::eventually([&] { return (third = start())["version_uuid"] != second["version_uuid"]; }));
    ASSERT_EQ(listed().size(), 1u);
    appliance.run("refuse POST /agent-backup/v1/backup/finish 409", "refusing");
    EXPECT_EQ(finish(third).status, 409);
    EXPECT_EQ(listed(), Json::Value(Json::arrayValue)) << "the refused backup's task is gone";
    EXPECT_EQ(finish(third).status, 409) << "each report of it is refused";
    Json::Value fourth;
    ASSERT_TRUE(
        palisor::testing::eventually([&] { return (fourth = start())["version_uuid"] != third["version_uuid"]; }));
    EXPECT_NE(fourth["running_task_id"], third["running_task_id"]);
    EXPECT_EQ(finish(fourth).status, 200);
    EXPECT_EQ(appliance.run("refuse POST /agent-backup/v1/backup/start 400", "unknown"),
              std::vector<std::string>{"unknown command refuse POST /agent-backup/v1/backup/start 400"});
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

TEST_F(LoopbackAppliance, AnswersTheRoutesAConnectedServiceCallsOnItsOwnAndKeepsWhatTheyCarry)
{
    struct Call {
        const char* method;
        const char* path;
        const char* body;
    };
    const Call calls[] = {
        {"GET", "/agent-backup/v1/agent/time", "null"},
        {"PATCH", "/agent-backup/v1/device/7", R"({"device_name":"host-marker-1"})"},
        {"POST", "/agent-api/v1/agent/upload-log", R"({"logs":[{"log_type":7016,"task_id":"marker-2"}]})"},
        {"POST", "/agent-api/v1/agent/upload-detail-log",
         R"({"result_details":[{"log_type":1101,"running_task_id":31,"device_uuid":"marker-3"}]})"},
        // Asked at the service's start, before any backup finished.
        {"GET", "/agent-backup/v1/agent/running-task/result/", "null"},
    };
    const auto before = static_cast<Json::Int64>(std::time(nullptr));
    for (const Call& call : calls) {
        SCOPED_TRACE(std::string(call.method) + " " + call.path);
        const service_test::ApplianceAnswer answer =
            askAppliance(appliance, call.method, call.path, parseJson(call.body));
        EXPECT_EQ(answer.status, 200) << jsonToString(answer.body);
        EXPECT_TRUE(answer.body.isObject()) << jsonToString(answer.body);
    }
    const Json::Value time = askAppliance(appliance, "GET", "/agent-backup/v1/agent/time").body["data"]["server_epoch"];
    ASSERT_TRUE(time.isInt64()) << jsonToString(time);
    EXPECT_GE(time.asInt64(), before);
    EXPECT_LE(time.asInt64(), static_cast<Json::Int64>(std::time(nullptr)));
    const Json::Value result = askAppliance(appliance, "GET", "/agent-backup/v1/agent/running-task/result/").body;
    EXPECT_EQ(result["data"], Json::Value(Json::objectValue)) << "no backup result yet: " << jsonToString(result);

    EXPECT_EQ(appliance.count("requests PATCH /agent-backup/v1/device/7 host-marker-1"), 1u);
    EXPECT_EQ(appliance.count("requests POST /agent-api/v1/agent/upload-log marker-2"), 1u);
    EXPECT_EQ(appliance.count("requests POST /agent-api/v1/agent/upload-detail-log marker-3"), 1u);
    EXPECT_EQ(appliance.run("unrouted", "end"), std::vector<std::string>{"end"});
}

// The plan's daily task runs half a day from the appliance's start: a scheduled backup never comes in the midst of a
// test's or the demo's own backups, whatever the time of day they run at.
TEST_F(LoopbackAppliance, ThePlansDailyTaskRunsHalfADayFromItsStart)
{
    const Json::Value plans = askAppliance(appliance, "GET", "/agent-backup/v1/device/7/backup-plan").body;
    const Json::Value& time = plans["data"]["backup_plans"][0]["task"][0]["sched_content"]["time"];
    ASSERT_TRUE(time["run_hour"].isInt() && time["run_min"].isInt()) << jsonToString(plans);
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    constexpr int Day = 24 * 60;
    const int fromNow =
        ((time["run_hour"].asInt() * 60 + time["run_min"].asInt()) - (utc.tm_hour * 60 + utc.tm_min) + Day) % Day;
    EXPECT_GE(std::min(fromNow, Day - fromNow), 11 * 60) << "minutes between now and the daily run";
}

TEST_F(LoopbackAppliance, NamesEachRouteItAnsweredWithNoRouteOnce)
{
    for (const char* path :
         {"/agent-backup/v1/not-served", "/agent-backup/v1/also-not-served", "/agent-backup/v1/not-served"}) {
        const service_test::ApplianceAnswer answer =
            askAppliance(appliance, "POST", path, Json::Value(Json::objectValue));
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body["error"], "no route");
    }
    EXPECT_EQ(askAppliance(appliance, "GET", "/agent-backup/v1/certificate").status, 200);
    EXPECT_EQ(appliance.run("unrouted", "end"),
              (std::vector<std::string>{"unrouted POST /agent-backup/v1/not-served",
                                        "unrouted POST /agent-backup/v1/also-not-served", "end"}));
}

// A port another program's listener holds on one address, without port reuse.
class HeldPort {
public:
    HeldPort(const char* address, int port) : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &at.sin_addr);
        const bool held =
            _fd >= 0 && ::bind(_fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(_fd, 1) == 0;
        EXPECT_TRUE(held) << address << ":" << port << ": " << std::strerror(errno);
    }
    ~HeldPort() { ::close(_fd); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

private:
    int _fd;
};

// The system chooses the shared port free on one address only. In a network of the test's own whose ports for the
// system to choose are 40000 to 40063, the one free on both addresses is 40000: the others are held on 127.0.0.2 up
// to 40007 and on 127.0.0.1 from 40008 on.
TEST(LoopbackApplianceStart, TakesThePortFreeOnBothAddressesWhereOtherListenersHoldEachOtherPortOnOne)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    const palisor::testing::PrivateNetwork network;
    network.run([] {
        palisor::testing::writeFile("/proc/sys/net/ipv4/ip_local_port_range", "40000 40063");
        std::list<HeldPort> held;
        for (int port = 40001; port <= 40063; ++port) {
            held.emplace_back(port <= 40007 ? "127.0.0.2" : "127.0.0.1", port);
        }
        const palisor::testing::TempDir dir;
        ApplianceProgram appliance(dir / "appliance");
        held.clear();
        EXPECT_EQ(appliance.address("management"), "https://127.0.0.1:40000");
        EXPECT_EQ(appliance.address("backup"), "127.0.0.2:40000");
        EXPECT_EQ(askAppliance(appliance, "GET", "/agent-backup/v1/agent/time").status, 200);
    });
}

} // namespace
