// The real palisor-agent-service while something in front of its appliance's management service answers every request
// in its place: a reverse proxy's 502 while the service behind it restarts, a rate limiter's 429, a CDN's 521 page, a
// maintenance page answered "200 OK". Each connection and its handshake succeed, each request fails. Every poll of the
// outage then counts as a failure paced by the back-off and as a reconnection; what each one sends must not grow with
// the outage, the log goes quiet after the fifth failed poll, `-s` says the connection is lost, and once the routes
// answer again the service is connected and backs up. A gateway that takes each connection and answers a while later
// leaves `-s` as lost as one that answers at once, and neither a proxy's 408 at once nor a "200 OK" with an empty body
// or a JSON object of its own is sent again at once. A pull answered in front with a JSON object is tried again, at the
// latest at the next poll, so that an event announced to the poll before it still reaches the service once the
// appliance is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "palisor/testing/eventually.h"
#include "records/json_text.h"
#include "state/backup_data_manager.h"
#include "support/cli_status.h"
#include "support/service_daemon_host.h"
#include "support/service_log.h"
#include "support/simulated_passes.h"
#include "support/timed_requests.h"

namespace {

using namespace std::chrono_literals;
using service_test::ApplianceProgram;
using service_test::ServiceHost;
using service_test::serviceLog;
using service_test::TimedRequest;
using service_test::timedRequests;
using service_test::timesOf;

constexpr const char* kPoll = "POST /agent-notify/v1/sub";
constexpr const char* kPull = "POST /agent-backup/v2/event";
constexpr const char* kServedPolls = "requests POST /agent-notify/v1/sub";
// The poll in flight is answered first; the next ones come after 1, 2, 4, 8 and 16 s, and the seventh 32 s later,
// each after its connection test.
constexpr auto kSeventhFailure = 120s;
// The longest wait between two tries, and time for the poll that ends it.
constexpr auto kBackAgain = 70s;
// The gateway's own connect to the service behind it times out after this.
constexpr int kGatewayConnectSeconds = 3;
// What a poll's reconnection sends goes within this.
constexpr int64_t kBurstMs = 1000;
// A read that fails each time is tried at 0, 1, 3, 7, 15, 31, 63 and 127 s (each wait up to 2 s longer), the next time
// not before 255 s.
constexpr auto kCatchAllWindow = 160s;
// Its own tries after 1, 3 and 7 s, before the first poll's connection takes it, and one more should a failed pull of
// a poll be the one left waiting.
constexpr size_t kPullRetriesIn30s = 4;
// The catch-all's time after the poll: a few tries of the failed pull and two polls answered in front go meanwhile.
constexpr auto kCatchAllAfterThePoll = 20s;
constexpr const char* kPlanReads = "requests GET /agent-backup/v1/device/7/backup-plan";
constexpr const char* kStarts = "requests POST /agent-backup/v1/backup/start";
constexpr const char* kCompleteFinishes = "requests POST /agent-backup/v1/backup/finish \"client_status\":2";
constexpr const char* kRunningTaskReads = "requests GET /agent-backup/v1/agent/running-task";

std::string describe(const std::vector<TimedRequest>& answered)
{
    std::string text;
    for (const TimedRequest& request : answered) {
        text += std::to_string(request.ms) + " ms " + request.route + "\n";
    }
    return text;
}

// The failed polls: the one in flight when the answers in front began, and each answered in front.
size_t failedPolls(ApplianceProgram& appliance)
{
    return 1 + timesOf(timedRequests(appliance, "in-front-requests"), kPoll).size();
}

// The event pulls within a second after each poll answered in front.
std::vector<size_t> burstsOfPulls(const std::vector<TimedRequest>& answered)
{
    std::vector<size_t> bursts;
    for (const int64_t poll : timesOf(answered, kPoll)) {
        bursts.push_back(
            static_cast<size_t>(std::count_if(answered.begin(), answered.end(), [&](const TimedRequest& pull) {
                return pull.route == kPull && pull.ms >= poll && pull.ms < poll + kBurstMs;
            })));
    }
    return bursts;
}

class AnsweredInFront : public ::testing::TestWithParam<int> {};

TEST_P(AnsweredInFront, EachPollFailsPacedSendingLittleTheLogGoesQuietAndABackupPassesOnceItEnds)
{
    const int status = GetParam();
    const auto body = [status](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
        if (!service_test::idleAfterFullBackup(appliance)) {
            return;
        }
        const size_t logBefore = serviceLog().size();

        appliance.run("in-front " + std::to_string(status), "answering " + std::to_string(status));
        ASSERT_TRUE(palisor::testing::eventually([&] { return failedPolls(appliance) >= 6; }, kSeventhFailure))
            << service_test::serviceLogSince(logBefore);
        const size_t logAtSixth = serviceLog().size();
        // Read during the back-off.
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(service_test::cliSaysDisconnected()) << service_test::cliStatus().out;
        ASSERT_TRUE(palisor::testing::eventually([&] { return failedPolls(appliance) >= 7; }, kSeventhFailure))
            << service_test::serviceLogSince(logBefore);
        // What the seventh poll's reconnection sends.
        std::this_thread::sleep_for(5s);
        const std::string quietLog = service_test::serviceLogSince(logAtSixth);
        const std::vector<TimedRequest> answered = timedRequests(appliance, "in-front-requests");
        appliance.run("come-back", "back after");

        // Each poll answered in front waits out the back-off after the one before: 2, 4, 8, 16 and 32 s.
        const std::vector<int64_t> polls = timesOf(answered, kPoll);
        for (size_t i = 1; i < polls.size() && i <= 5; ++i) {
            EXPECT_GE(polls[i] - polls[i - 1], (int64_t{1000} << i) - 50) << "poll " << i << ":\n"
                                                                          << describe(answered);
        }
        // A poll's burst holds the one pull it adds or makes due; the waiting pull's own back-off doubles from 1 s as
        // the poll's does, so that pull may come due a moment before the poll and go beside it. Never more, however
        // many pulls the outage's polls asked for.
        const std::vector<size_t> bursts = burstsOfPulls(answered);
        ASSERT_GE(bursts.size(), 6u);
        EXPECT_LE(*std::max_element(bursts.begin(), bursts.end()), 2u) << "pulls within a second after a poll:\n"
                                                                       << describe(answered);
        // No request of the service logged, in full or at all, and no failure of the poll's.
        for (const char* part : {"===>", "send [", "recv [", "failed to send request", "failed to connect to the"}) {
            EXPECT_EQ(palisor::testing::countOf(quietLog, part), 0u) << part << " in:\n" << quietLog;
        }
        EXPECT_LE(palisor::testing::countOf(quietLog, "\n"), 30u)
            << "lines from the sixth failed poll to after the seventh:\n"
            << quietLog;

        const uint64_t servedPolls = appliance.count(kServedPolls);
        ASSERT_TRUE(
            palisor::testing::eventually([&] { return appliance.count(kServedPolls) > servedPolls; }, kBackAgain))
            << "the service polls again once the routes answer; its log:\n"
            << service_test::serviceLogSince(logBefore);
        service_test::backUpNowFromTheAppliance(host, appliance, stored);
        EXPECT_EQ(palisor::testing::countOf(service_test::serviceLogSince(logBefore),
                                            "Long poll reached the notify server again after "),
                  1u);
    };
    // Its long polls wait as a real appliance's do, so that the idle service sends nothing else.
    service_test::backUpTheSystemDisk(body, {"--poll-wait", "120"});
}

// A reverse proxy's 502, a rate limiter's 429, a CDN's page for a server it cannot reach and a maintenance page.
INSTANTIATE_TEST_SUITE_P(Statuses, AnsweredInFront, ::testing::Values(502, 429, 521, 200));

// Taking the connection is not answering: once `-s` says the connection is lost, it says so until the appliance
// itself answers again, however many polls the gateway takes and ends with its 504.
TEST(AnsweredInFrontAfterAHold, TheConnectionStaysLostUntilTheApplianceAnswersAndIsBackWithinTheBackOff)
{
    const auto body = [](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
        if (!service_test::idleAfterFullBackup(appliance)) {
            return;
        }
        const size_t logBefore = serviceLog().size();
        appliance.run("in-front 504 after " + std::to_string(kGatewayConnectSeconds), "answering 504");
        ASSERT_TRUE(palisor::testing::eventually([] { return service_test::cliSaysDisconnected(); }, kSeventhFailure))
            << service_test::serviceLogSince(logBefore);

        const size_t lostAt = failedPolls(appliance);
        int connectedReadings = 0;
        ASSERT_TRUE(palisor::testing::eventually(
            [&] {
                connectedReadings += service_test::cliSaysDisconnected() ? 0 : 1;
                std::this_thread::sleep_for(500ms);
                return failedPolls(appliance) >= lostAt + 3;
            },
            kSeventhFailure))
            << service_test::serviceLogSince(logBefore);
        EXPECT_EQ(connectedReadings, 0) << "over three polls the gateway took:\n"
                                        << describe(timedRequests(appliance, "in-front-requests"));

        appliance.run("come-back", "back after");
        EXPECT_TRUE(palisor::testing::eventually([] { return !service_test::cliSaysDisconnected(); }, kBackAgain))
            << service_test::serviceLogSince(logBefore);
        service_test::backUpNowFromTheAppliance(host, appliance, stored);
    };
    service_test::backUpTheSystemDisk(body, {"--poll-wait", "120"});
}

// A 2xx with no body or with a JSON object, as a load balancer's fixed answer or a catch-all server block gives once
// the appliance's route is gone, cannot be told from the appliance's answer to a poll: each poll answered so queues a
// pull and reports done. But polls answered at once go once every 10 s, so that the service neither spins nor piles up
// pulls; each pull fails (it has no events), and the one that waits is tried again at its own back-off and at each
// poll's connection. (Any other body is no JSON, a failed poll as a maintenance page is.)
class AnsweredInFrontWith200 : public ::testing::TestWithParam<const char*> {};

TEST_P(AnsweredInFrontWith200, PollsAnsweredAtOnceGoOnceEveryTenSecondsAndABackupPassesOnceItEnds)
{
    const std::string answer = GetParam();
    const auto body = [&answer](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
        if (!service_test::idleAfterFullBackup(appliance)) {
            return;
        }
        const size_t logBefore = serviceLog().size();
        appliance.run("in-front 200 " + answer, "answering 200");
        std::this_thread::sleep_for(30s);
        const std::vector<TimedRequest> answered = timedRequests(appliance, "in-front-requests");
        appliance.run("come-back", "back after");

        const size_t polls = timesOf(answered, kPoll).size();
        EXPECT_LE(polls, 5u) << describe(answered);
        const size_t pulls = timesOf(answered, kPull).size();
        EXPECT_LE(pulls, 2 * polls + 1 + kPullRetriesIn30s)
            << "for each poll answered its own pull and the waiting one, the one in flight, the waiting one's tries:\n"
            << describe(answered);
        // The waiting pull goes at each poll's connection, beside the one that poll adds; never more.
        const std::vector<size_t> bursts = burstsOfPulls(answered);
        EXPECT_LE(bursts.empty() ? 0 : *std::max_element(bursts.begin(), bursts.end()), 2u)
            << "pulls within a second after a poll:\n"
            << describe(answered);
        EXPECT_TRUE(palisor::testing::eventually([] { return !service_test::cliSaysDisconnected(); }, kBackAgain))
            << service_test::serviceLogSince(logBefore);
        service_test::backUpNowFromTheAppliance(host, appliance, stored);
    };
    service_test::backUpTheSystemDisk(body, {"--poll-wait", "120"});
}

// An empty body, a JSON object of the answering server's own.
INSTANTIATE_TEST_SUITE_P(Bodies, AnsweredInFrontWith200, ::testing::Values("empty", "json"));

// One failed poll marks the connection lost; then a catch-all answers every route with a JSON object of its own, so
// that each read of the re-synchronisation fails its check, for longer than that read's back-off has grown to minutes;
// then the appliance answers again. The plan and the running tasks are read at the next poll, not once that back-off
// has passed, and a backup asked for then runs within a minute.
TEST(AnsweredInFrontByACatchAllAfterAFailedPoll, TheReSynchronisationIsTakenAtTheNextPollAndABackupRunsWithinAMinute)
{
    const auto body = [](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
        if (!service_test::idleAfterFullBackup(appliance)) {
            return;
        }
        const size_t logBefore = serviceLog().size();
        appliance.run("in-front 502", "answering 502");
        ASSERT_TRUE(palisor::testing::eventually([&] { return failedPolls(appliance) >= 2; }, kSeventhFailure))
            << service_test::serviceLogSince(logBefore);
        appliance.run("in-front 200 json", "answering 200");
        std::this_thread::sleep_for(kCatchAllWindow);
        const uint64_t plans = appliance.count(kPlanReads);
        const uint64_t tasks = appliance.count(kRunningTaskReads);
        appliance.run("come-back", "back after");

        // Polls answered at once go once every 10 s.
        EXPECT_TRUE(palisor::testing::eventually(
            [&] { return appliance.count(kPlanReads) > plans && appliance.count(kRunningTaskReads) > tasks; }, 15s))
            << service_test::serviceLogSince(logBefore);
        const auto asked = std::chrono::steady_clock::now();
        stored = service_test::backUpNow(appliance);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 60s) << service_test::serviceLogSince(logBefore);
        EXPECT_EQ(host.stop(), 0);
    };
    service_test::backUpTheSystemDisk(body, {"--poll-wait", "120"});
}

// How long the catch-all stays after the poll it came behind, and how long the appliance holds a quiet poll.
struct CatchAllBehindThePoll {
    const char* name;
    std::chrono::seconds after;
    const char* pollWait;
};

void PrintTo(const CatchAllBehindThePoll& row, std::ostream* out)
{
    *out << row.name;
}

// The appliance announces each event once, to the poll that waits. A catch-all takes its port from the moment it
// answered the poll that told of a backup-now, so that the pull this poll queued gets the catch-all's JSON object of
// its own: that pull failed, and it is tried again as a failed pull is. Once the appliance answers again, the backup
// starts within a minute, not once the next poll, a quiet one, has been held, nor once the failed pull's back-off has
// passed, where the appliance holds its quiet polls past the service's own time-out.
class AnsweredInFrontOnceThePollIsAnswered : public ::testing::TestWithParam<CatchAllBehindThePoll> {};

TEST_P(AnsweredInFrontOnceThePollIsAnswered, ThePullIsTriedAgainAndTheBackupStartsWithinAMinuteOfTheAppliancesReturn)
{
    const CatchAllBehindThePoll& row = GetParam();
    const auto body = [&row](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
        if (!service_test::idleAfterFullBackup(appliance)) {
            return;
        }
        const size_t logBefore = serviceLog().size();
        const uint64_t starts = appliance.count(kStarts);
        const uint64_t finishes = appliance.count(kCompleteFinishes);
        appliance.run(std::string("in-front 200 json once-answered ") + kPoll, "answering 200");
        appliance.run("backup-now", "sent");
        ASSERT_TRUE(palisor::testing::eventually(
            [&] { return !timesOf(timedRequests(appliance, "in-front-requests"), kPull).empty(); }, 30s))
            << service_test::serviceLogSince(logBefore);
        std::this_thread::sleep_for(row.after);
        const std::vector<TimedRequest> answered = timedRequests(appliance, "in-front-requests");
        appliance.run("come-back", "back after");

        EXPECT_TRUE(palisor::testing::eventually([&] { return appliance.count(kStarts) > starts; }, 60s))
            << "answered in front:\n"
            << describe(answered) << service_test::serviceLogSince(logBefore);
        const Json::Value status = parseJson(R"({"action": "get_status"})");
        EXPECT_TRUE(palisor::testing::eventually(
            [&] {
                return appliance.count(kCompleteFinishes) > finishes &&
                       service_test::askJson(status)["status"].asInt() == kStatusIdle;
            },
            120s))
            << service_test::serviceLogSince(logBefore);
        stored = appliance.lastStoredVersion();
        EXPECT_EQ(host.stop(), 0);
    };
    service_test::backUpTheSystemDisk(body, {"--poll-wait", row.pollWait});
}

// The next poll answered quietly as the demo's appliance does; or held past the service's 200 s, the catch-all there
// until the failed pull's next try is more than a minute after the appliance's return.
INSTANTIATE_TEST_SUITE_P(
    Rows, AnsweredInFrontOnceThePollIsAnswered,
    ::testing::Values(CatchAllBehindThePoll{"TheNextPollAnsweredQuietly", kCatchAllAfterThePoll, "120"},
                      CatchAllBehindThePoll{"QuietPollsHeldPastTheServicesTimeOut", kCatchAllWindow, "230"}),
    [](const ::testing::TestParamInfo<CatchAllBehindThePoll>& row) { return std::string(row.param.name); });

// A 408 is a quiet poll: the connection stays, and one answered at once waits until it would have been held 10 s.
TEST(AnsweredInFrontAtOnce, A408IsAQuietPollSentAgainOnlyOnceTenSecondsHavePassed)
{
    const auto body = [](ServiceHost& host, ApplianceProgram& appliance, std::string& stored) {
        if (!service_test::idleAfterFullBackup(appliance)) {
            return;
        }
        const size_t logBefore = serviceLog().size();
        appliance.run("in-front 408", "answering 408");
        int disconnectedReadings = 0;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            disconnectedReadings += service_test::cliSaysDisconnected() ? 1 : 0;
            std::this_thread::sleep_for(1s);
        }
        const std::vector<TimedRequest> answered = timedRequests(appliance, "in-front-requests");
        appliance.run("come-back", "back after");

        EXPECT_LE(timesOf(answered, kPoll).size(), 4u) << describe(answered);
        EXPECT_EQ(disconnectedReadings, 0) << service_test::serviceLogSince(logBefore);
        service_test::backUpNowFromTheAppliance(host, appliance, stored);
    };
    service_test::backUpTheSystemDisk(body, {"--poll-wait", "120"});
}

} // namespace
