// The upload's progress reports against the management service's REST stand-in: one out at a time on the reports'
// own thread, the next once it has answered and 2 s have passed, and none waited for when the sender goes.
#include "event-handlers/backup/pipeline/progress_report_sender.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvik/logger.h"
#include "orvik/threads/wall_clock.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/cache/store.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "support/rest_api.h"
#include "support/simulated_passes.h"

namespace {

using palisor::testing::countOf;
using Rest = palisor::testing::LoopbackManagementRest;

// The route of the stored device.
constexpr const char* kRoute = "/agent-backup/v1/device/7/progress";

Json::Value report(const std::string& name)
{
    Json::Value body(Json::objectValue);
    body["result_uuid"] = name;
    body["transfer_size"] = Json::UInt64(1) << 40;
    return body;
}

class ProgressReportSenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log.ready());
        Cache::KVService::getInstance().init(new Cache::MemoryStore);
        ConnectionInfo connection;
        connection.device_id = 7;
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, ProxyInfo()), 0);
        palisor::testing::signInTo(rest);
        rest.setStanding("POST", kRoute, Rest::json(Json::Value(Json::objectValue)));
        orvik::threads::setWallClock(orvik::threads::wallClockNow());
    }
    void TearDown() override
    {
        orvik::threads::setWallClock(std::nullopt);
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        Cache::KVService::getInstance().init(nullptr);
    }

    // The first report is held until the test lets it go, longer than any wait of the test.
    void holdFirstReport(int status)
    {
        Rest::Answer answer = Rest::json(Json::Value(Json::objectValue), status);
        answer.delay = std::chrono::seconds(15);
        rest.script("POST", kRoute, {answer});
    }
    size_t arrived() const { return rest.requestsTo("POST", kRoute).size(); }
    Json::Value arrivedBody(size_t index) const
    {
        Json::Value body;
        EXPECT_TRUE(Json::Reader().parse(rest.requestsTo("POST", kRoute).at(index).body, body));
        return body;
    }
    std::string arrivedName(size_t index) const { return arrivedBody(index)["result_uuid"].asString(); }

    palisor::testing::CapturedLog<Logger> log;
    Rest rest;
};

TEST_F(ProgressReportSenderTest, OneIsOutAtATimeAndTheLastMadeMeanwhileGoesOnceItHasAnswered)
{
    const struct {
        const char* name;
        int status;
        bool logged;
    } rows[] = {
        {"accepted", 200, false},
        {"refused", 500, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        holdFirstReport(row.status);
        const size_t before = arrived();
        const size_t logBefore = log.text().size();
        ProgressReportSender sender;
        sender.submit(report("first"));
        ASSERT_TRUE(palisor::testing::eventually([&] { return arrived() == before + 1; }));
        EXPECT_EQ(arrivedBody(before), report("first"));
        orvik::threads::advanceWallClock(std::chrono::seconds(3));
        sender.submit(report("second"));
        sender.submit(report("third"));
        EXPECT_EQ(arrived(), before + 1) << "a report went while one was out";

        rest.releaseDelayed();
        ASSERT_TRUE(palisor::testing::eventually([&] { return arrived() == before + 2; }));
        EXPECT_EQ(arrivedName(before + 1), "third");
        EXPECT_EQ(log.text().find("exception: ", logBefore) != std::string::npos, row.logged) << log.text();

        // Too soon after the last went: it waits, and the next made 3 s on takes its place.
        sender.submit(report("fourth"));
        orvik::threads::advanceWallClock(std::chrono::seconds(3));
        sender.submit(report("fifth"));
        ASSERT_TRUE(palisor::testing::eventually([&] { return arrived() == before + 3; }));
        EXPECT_EQ(arrivedName(before + 2), "fifth");
    }
}

// Reports that fail while the appliance is away are logged as failed polls are: the first five in a row, their
// exchanges included, then none until a report is answered, which one line tells; the next failure starts a new run.
// None is logged while the long poll finds the server away.
TEST_F(ProgressReportSenderTest, FailedReportsLogTheFirstFiveInARowAndTheAnsweredOneAfterThemOneLine)
{
    const struct {
        const char* name;
        int status;
        int reports;
        // Lines the row's reports log.
        size_t failures;
        size_t sends;
        const char* reached;
        // The long poll finds the server away: its own run speaks for every call.
        bool away = false;
    } rows[] = {
        {"eight bad gateways", 502, 8, 5, 5, nullptr},
        {"answered", 200, 1, 0, 0, "after 8 failed reports in "},
        {"a new run of failures", 500, 3, 3, 3, nullptr},
        {"answered again", 200, 1, 0, 1, "after 3 failed reports in "},
        {"failures while the server is away", 502, 2, 0, 0, nullptr, true},
        {"answered after them", 200, 1, 0, 0, "after 2 failed reports in "},
    };
    const std::string reached = "Backup progress reached the server again ";
    ProgressReportSender sender;
    size_t sent = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t logBefore = log.text().size();
        if (row.away) {
            Vyre::ApiService::instance().setServerAway(true);
        }
        rest.script("POST", kRoute, std::vector<Rest::Answer>(row.reports, Rest::text(row.status, "{}")));
        for (int i = 0; i < row.reports; ++i) {
            orvik::threads::advanceWallClock(std::chrono::seconds(3));
            sender.submit(report(row.name));
            ++sent;
            ASSERT_TRUE(palisor::testing::eventually([&] { return arrived() == sent; }));
        }
        // Each report goes once the one before has been dealt with: only the row's last may still write a line.
        const auto text = [&] { return log.text().substr(logBefore); };
        const auto failures = [&] { return countOf(text(), "exception: "); };
        ASSERT_TRUE(palisor::testing::eventually([&] { return failures() >= row.failures; })) << text();
        if (row.reached != nullptr) {
            ASSERT_TRUE(palisor::testing::eventually([&] { return countOf(text(), reached) != 0; })) << text();
        }
        EXPECT_EQ(failures(), row.failures) << text();
        EXPECT_EQ(countOf(text(), std::string("send [POST](") + kRoute + ")"), row.sends) << text();
        EXPECT_EQ(countOf(text(), reached), row.reached == nullptr ? 0u : 1u) << text();
        if (row.reached != nullptr) {
            EXPECT_EQ(countOf(text(), reached + row.reached), 1u) << text();
        }
    }
}

TEST_F(ProgressReportSenderTest, ASenderThatGoesCutsTheReportOutShortAndLogsNoFailure)
{
    holdFirstReport(200);
    auto sender = std::make_unique<ProgressReportSender>();
    sender->submit(report("first"));
    ASSERT_TRUE(palisor::testing::eventually([&] { return arrived() == 1; }));
    orvik::threads::advanceWallClock(std::chrono::seconds(3));
    sender->submit(report("waiting"));
    const size_t logBefore = log.text().size();
    std::atomic<bool> gone{false};
    std::thread owner([&] {
        sender.reset();
        gone = true;
    });
    EXPECT_TRUE(palisor::testing::eventually([&] { return gone.load(); })) << "it waited for the answer";
    rest.releaseDelayed();
    owner.join();
    EXPECT_EQ(arrived(), 1u) << "the waiting one went";
    EXPECT_EQ(log.text().find("[ERROR]", logBefore), std::string::npos) << log.text().substr(logBefore);
}

} // namespace
