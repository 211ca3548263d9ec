// The long poll on a worker thread against the management service's notify route: the first connection
// re-synchronises, answers queue pulls, quiet polls queue nothing, and failures mark the connection down and wait for
// a connection test each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "event-handlers/long_poll_handler.h"
#include "event-handlers/pull_event_handler.h"
#include "event-handlers/update_task_handler.h"
#include "orvik/threads/annotated_mutex.h"
#include "orvik/threads/wall_clock.h"
#include "palisor/testing/connect_proxy.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/plain_listener.h"
#include "perenna-client/utility.h"
#include "state/plan_store_failures.h"
#include "state/test_connection_manager.h"
#include "support/connection_tester.h"
#include "support/management_fixture.h"

namespace {

using namespace std::chrono_literals;
using palisor::testing::PlainListener;

// The service's sender with every whole-transfer limit cut to a second, the long poll's 200 s among them, so that a
// poll that the server holds ends within the test.
class ShortLimitSender : public Vyre::Http::Sender {
public:
    explicit ShortLimitSender(const std::string& caFile) : _sender(0, {200})
    {
        _sender.setCaFile(caFile);
        _sender.setDefaultTimeout(kLimit);
    }
    int send(const Vyre::Http::Request& request, Vyre::Http::Response& response, std::string* error,
             Vyre::Http::SendOptions options) override
    {
        return _sender.send(request, response, error, shortened(options));
    }
    int sendWithRetry(const Vyre::Http::Request& request, Vyre::Http::Response& response, std::string* error,
                      Vyre::Http::SendOptions options) override
    {
        return _sender.sendWithRetry(request, response, error, shortened(options));
    }

private:
    static constexpr std::chrono::seconds kLimit{1};
    static Vyre::Http::SendOptions shortened(Vyre::Http::SendOptions options)
    {
        options.timeout = options.timeout == 0 ? 0 : std::min<int64_t>(options.timeout, kLimit.count());
        return options;
    }
    Vyre::Http::CurlSender _sender;
};

constexpr const char* kSubRoute = "/agent-notify/v1/sub";
constexpr const char* kDoneRoute = "/agent-notify/v1/done";
constexpr const char* kDeviceRoute = "/agent-backup/v1/device/56";
constexpr const char* kTestRoute = "/agent-backup/v1/connection/test";
constexpr const char* kPlanRoute = "/agent-backup/v1/device/56/backup-plan";

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

class LongPollHandlerTest : public palisor::testing::ManagementFixture {
protected:
    void SetUp() override
    {
        ManagementFixture::SetUp();
        // A quiet server: every poll ends in the server's time-out.
        Rest::Answer quiet = Rest::text(408, "");
        quiet.delay = 5ms;
        rest.setStanding("POST", kSubRoute, quiet);
        rest.setStanding("POST", kDoneRoute, Rest::json(Json::Value(Json::objectValue)));
        rest.setStanding("PATCH", kDeviceRoute, Rest::json(Json::Value(Json::objectValue)));
    }
    void TearDown() override
    {
        service_test::stopConnectionTester();
        ManagementFixture::TearDown();
    }

    // Polls on a thread of its own until the service stops.
    static std::thread startPolling()
    {
        return std::thread([] {
            LongPollHandler handler;
            handler.setWorkerId(3);
            AsyncEvent event;
            event.id = 9;
            EXPECT_NO_THROW(handler.handle(event));
        });
    }
    // Every poll before the last has then been dealt with completely.
    void waitForPolls(size_t polls) const
    {
        while (rest.requestsTo("POST", kSubRoute).size() < polls) {
            ::usleep(1000);
        }
    }
    static void stopPolling(std::thread& poller)
    {
        BackupDataManager::getInstance().setStopRequested(true, 1);
        poller.join();
    }
    void pollUntil(size_t polls)
    {
        std::thread poller = startPolling();
        waitForPolls(polls);
        stopPolling(poller);
    }

    // The connection test's candidate is the stand-in, pinned by its key.
    void testConnectionsFindTheStandIn()
    {
        Cache::KVService::getInstance().set("dp_pub_key", rest.publicKeyPin());
        Json::Value list;
        list["data_ips"].append(address());
        Cache::KVService::getInstance().set("dp_ip_list", list.toStyledString());
    }

    // Polls go to `pollAddress` through the short-limit sender; connection tests find the stand-in.
    void pollThroughShortLimits(const std::string& pollAddress)
    {
        Vyre::ApiService::instance().init(
            Vyre::createRequestService(std::make_shared<ShortLimitSender>(rest.caFile()), 0),
            ServiceUrls{pollAddress, pollAddress, pollAddress});
        ConnectionState::followServerAnswers();
        testConnectionsFindTheStandIn();
        rest.setStanding("GET", kTestRoute, Rest::json(Json::Value(Json::objectValue)));
        TestConnectionManager::instance().start();
    }

    // Connected, as after the first contact: nothing is owed to a reconnection, the plan and the running tasks are
    // read.
    static void connectedAndSynchronised()
    {
        ConnectionState::instance().setDisconnected(false);
        ConnectionState::instance().takeResynchronisation();
        BackupDataManager::getInstance().setTaskUpdated(true);
        BackupDataManager::getInstance().setRunningTaskUpdated(true);
    }

    static Json::Value subjectBody()
    {
        Json::Value body;
        body["subject"] = kSubject;
        return body;
    }
};

TEST_F(LongPollHandlerTest, TheFirstConnectionResynchronisesAndMakesWaitingEventsDueOnce)
{
    AsyncEvent held;
    held.type = "get_log";
    AsyncEventList::getInstance().addEvent(held);
    ASSERT_TRUE(AsyncEventList::getInstance().popEvent(held));
    AsyncEventList::getInstance().holdEvent(held);
    BackupRestoreEvent retried;
    retried.event_type = 1;
    retried.task_uuid = "task-1";
    retried.next_retry_time = static_cast<uint32_t>(kNow + 600);
    BackupRestoreEventList::getInstance().addEvent(retried);
    BackupRestoreEvent due;
    ASSERT_FALSE(BackupRestoreEventList::getInstance().peekNextEvent(due));
    rest.script("POST", kSubRoute, {Rest::json(Json::Value(Json::objectValue))});

    pollUntil(3);

    EXPECT_EQ(typesOf(takeReadyEvents()),
              (std::vector<std::string>{"get_log", "pull_event", "update_task", "update_running_task", "pull_event"}))
        << "the held event is released; the answer adds the second pull";
    EXPECT_TRUE(BackupRestoreEventList::getInstance().peekNextEvent(due)) << "the waiting backup is due";
    EXPECT_FALSE(ConnectionState::instance().isDisconnected());
    const std::string text = log();
    EXPECT_EQ(countOf(text, "Long poll connected to Vyre notify service, add event to sync with Vyre API service"), 1u);
    EXPECT_EQ(countOf(text, "checkMissSchedule start"), 1u);
    EXPECT_NE(text.find("AsyncWorker (3) (9): LongPollHandler"), std::string::npos);
    EXPECT_NE(text.find("Stop LongPollHandler"), std::string::npos);
}

// A re-synchronisation whose reads failed is owed until they pass, and so is a pull that failed: the next poll's
// connection makes the read or the pull waiting out its back-off due (the back-off kept, so that the polls pace it) and
// queues a read that no longer waits. A plan read but not stored is no failed read: it waits out the store's back-off,
// so that a failing store is not written at every poll, until a later read of it fails.
TEST_F(LongPollHandlerTest, WhatFailedIsTakenAgainAtTheNextPollWhateverItsBackOff)
{
    const struct {
        const char* name;
        const char* waiting;
        bool readsFailed;
        std::function<void()> plan;
        std::vector<std::string> due;
    } rows[] = {
        {"the reads failed", "update_task", true, [] {}, {"update_task", "update_running_task"}},
        {"the plan read but not stored",
         "update_task",
         true,
         [] { PlanStoreFailures::instance().add("disk I/O error"); },
         {"update_running_task"}},
        {"the plan not stored, then its read failed",
         "update_task",
         true,
         [this] {
             PlanStoreFailures::instance().add("disk I/O error");
             rest.script("GET", kPlanRoute, {Rest::text(502, "{}")});
             EXPECT_ANY_THROW(UpdateTaskHandler().handle(AsyncEvent()));
         },
         {"update_task", "update_running_task"}},
        {"a pull failed", "pull_event", false, [] {}, {"pull_event"}},
    };
    BackupDataManager& data = BackupDataManager::getInstance();
    size_t polls = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        connectedAndSynchronised();
        data.setTaskUpdated(!row.readsFailed);
        data.setRunningTaskUpdated(!row.readsFailed);
        AsyncEvent waiting;
        waiting.type = row.waiting;
        AsyncEventList::getInstance().addEvent(waiting);
        ASSERT_TRUE(AsyncEventList::getInstance().popEvent(waiting));
        waiting.backoff_times = 8;
        AsyncEventList::getInstance().retryEventLater(waiting, 256);
        row.plan();
        ASSERT_TRUE(takeReadyEvents().empty());

        data.setStopRequested(false, 0);
        pollUntil(polls += 2);

        const std::vector<AsyncEvent> ready = takeReadyEvents();
        ASSERT_EQ(typesOf(ready), row.due);
        if (row.due.front() == row.waiting) {
            EXPECT_EQ(ready[0].id, waiting.id) << "the waiting one, not a second one";
            EXPECT_EQ(ready[0].backoff_times, 8);
        } else {
            EXPECT_FALSE(AsyncEventList::getInstance().hasNoEventWithId(waiting.id)) << "it waits its back-off";
            AsyncEventList::getInstance().removeEvent(waiting.id);
        }
        PlanStoreFailures::instance().clear();
    }

    data.setTaskUpdated(true);
    data.setRunningTaskUpdated(true);
    data.setStopRequested(false, 0);
    pollUntil(polls + 2);
    EXPECT_TRUE(takeReadyEvents().empty()) << "nothing is owed once the reads and the pull passed";
}

TEST_F(LongPollHandlerTest, AnAnsweredPollQueuesOnePullAndReportsDoneUnderTheDeviceSubject)
{
    connectedAndSynchronised();
    rest.script("POST", kSubRoute, {Rest::json(Json::Value(Json::objectValue))});

    pollUntil(2);

    EXPECT_EQ(typesOf(takeReadyEvents()), std::vector<std::string>{"pull_event"});
    EXPECT_EQ(bodiesTo("POST", kDoneRoute), std::vector<Json::Value>{subjectBody()});
    for (const Json::Value& body : bodiesTo("POST", kSubRoute)) {
        EXPECT_EQ(body, subjectBody());
    }
    Json::Value name;
    name["device_name"] = Utility::getHostName();
    EXPECT_EQ(bodiesTo("PATCH", kDeviceRoute), std::vector<Json::Value>{name})
        << "the device name goes once after the first contact";
    EXPECT_EQ(countOf(log(), "Long poll connected"), 0u);
}

TEST_F(LongPollHandlerTest, AServerEventSentWhileAPollWaitsEndsItAtOnce)
{
    connectedAndSynchronised();
    rest.serveServerEvents(std::chrono::minutes(1));
    std::thread poller = startPolling();
    waitForPolls(1);
    const auto sent = std::chrono::steady_clock::now();
    rest.sendServerEvent("update_task");
    waitForPolls(2);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(30)) << "the poll waited out its minute";
    rest.releaseDelayed();
    stopPolling(poller);

    const std::vector<std::string> queued = typesOf(takeReadyEvents());
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.front(), "pull_event");
}

TEST_F(LongPollHandlerTest, TheDeviceNameGoesAgainOnceThePollsHaveLastedAnHour)
{
    connectedAndSynchronised();
    Rest::Answer slow = Rest::json(Json::Value(Json::objectValue));
    slow.delay = 300ms;
    rest.script("POST", kSubRoute, {Rest::json(Json::Value(Json::objectValue)), slow});

    std::thread poller = startPolling();
    waitForPolls(2);
    orvik::threads::advanceWallClock(std::chrono::seconds(3600));
    waitForPolls(4);
    stopPolling(poller);

    EXPECT_EQ(rest.requestsTo("PATCH", kDeviceRoute).size(), 2u)
        << "after the first answer, and after the second poll's hour; not after the quiet polls";
}

// The waits between polls are the poller's sleeps: each moves the wall clock on by as much.
std::atomic<std::thread::id> pacedPoller;
void passPollerSleepsOnTheWallClock(uint32_t microseconds)
{
    if (std::this_thread::get_id() == pacedPoller.load()) {
        orvik::threads::advanceWallClock(std::chrono::microseconds(microseconds));
    }
    ::usleep(100);
}

// Behind something that ends every poll at once (a proxy's 408), the polls go once every 10 s: the hour is counted on
// the loop's whole time, those waits included, not only on the polls' time on the wire.
TEST_F(LongPollHandlerTest, TheDeviceNameGoesAgainAfterAnHourOfPollsPacedByWhatAnswersThemAtOnce)
{
    connectedAndSynchronised();
    rest.script("POST", kSubRoute, {Rest::json(Json::Value(Json::objectValue))});
    rest.setStanding("POST", kSubRoute, Rest::text(408, ""));
    struct Updates {
        orvik::threads::Mutex mutex;
        std::vector<int64_t> at ORVIK_GUARDED_BY(mutex);
    } updates;
    rest.respond("PATCH", kDeviceRoute, [&](const Rest::Request&) {
        orvik::threads::MutexLock lock(updates.mutex);
        updates.at.push_back(orvik::threads::wallClockSeconds());
        return Rest::json(Json::Value(Json::objectValue));
    });
    const auto updated = [&] {
        orvik::threads::MutexLock lock(updates.mutex);
        return updates.at;
    };
    const orvik::SleepHook previous = orvik::setSleepHook(&passPollerSleepsOnTheWallClock);

    std::thread poller = startPolling();
    pacedPoller = poller.get_id();
    const bool twice = palisor::testing::eventually([&] { return updated().size() >= 2; }, 60s);
    stopPolling(poller);
    orvik::setSleepHook(previous);

    ASSERT_TRUE(twice) << rest.requestsTo("POST", kSubRoute).size() << " polls, the device name " << updated().size()
                       << " times";
    const std::vector<int64_t> at = updated();
    EXPECT_GE(at[1] - at[0], 3600);
    EXPECT_LE(at[1] - at[0], 3600 + 10) << "the device name went again well after the hour";
}

TEST_F(LongPollHandlerTest, AQuietPollQueuesNothingAndPollsAgain)
{
    connectedAndSynchronised();

    pollUntil(3);

    EXPECT_TRUE(takeReadyEvents().empty());
    EXPECT_TRUE(rest.requestsTo("POST", kDoneRoute).empty());
    EXPECT_FALSE(ConnectionState::instance().isDisconnected());
}

TEST_F(LongPollHandlerTest, FailedPollsAreLoggedFiveTimesAndEachWaitsForAConnectionTest)
{
    connectedAndSynchronised();
    BackupDataManager::getInstance().setTaskUpdated(true);
    BackupDataManager::getInstance().setRunningTaskUpdated(true);
    testConnectionsFindTheStandIn();
    rest.setStanding("GET", kTestRoute, Rest::json(Json::Value(Json::objectValue)));
    rest.script("POST", kSubRoute, std::vector<Rest::Answer>(6, Rest::text(502, "")));
    TestConnectionManager::instance().start();

    pollUntil(8);

    const std::string text = log();
    EXPECT_EQ(countOf(text, "failed to connect to the notify server: ["), 5u);
    EXPECT_EQ(countOf(text, "trigger test connection"), 5u) << "the sixth failure's test is quiet";
    EXPECT_EQ(countOf(text, "Complete test connection: has_connection: true"), 6u) << "a test that finds it says so";
    EXPECT_EQ(rest.requestsTo("GET", kTestRoute).size(), 6u);
    EXPECT_EQ(countOf(text, "Long poll reached the notify server again after 6 failed polls in "), 1u);
    EXPECT_FALSE(ConnectionState::instance().isDisconnected()) << "the next established poll reconnected";
    // Each poll after the first failure met the connection marked down and re-synchronised: the synchronisation
    // events are unique, and no worker took the first pull, which serves every later reconnection.
    EXPECT_EQ(typesOf(takeReadyEvents()),
              (std::vector<std::string>{"pull_event", "update_task", "update_running_task"}))
        << "a failure cleared both synchronisation flags";
}

// What the poller thread has handed to the sleep hook so far: its waits, on the clock of timed waits. Other threads'
// sleeps last a millisecond for real and are not counted.
std::atomic<std::thread::id> pollerThread;
std::atomic<int64_t> pollerSleptMs{0};
void countPollerSleeps(uint32_t microseconds)
{
    if (std::this_thread::get_id() == pollerThread.load()) {
        pollerSleptMs += microseconds / 1000;
    }
    ::usleep(1000);
}

// Polls that come back answered soon after they went out, as from something in front of the server that answers every
// request at once, go at most once every 10 s; the first one answered that soon after a poll held longer, or after a
// failure, is followed by the next at once, so that an event close behind another is not delayed.
TEST_F(LongPollHandlerTest, PollsAnsweredAtOnceGoOnceEveryTenSecondsButTheFirstAfterAHeldOrFailedPollGoesAtOnce)
{
    enum class Next { AtOnce, Paced, Unchecked };
    const struct {
        const char* name;
        int status;
        std::chrono::milliseconds hold;
        Next next;
    } polls[] = {
        {"held", 200, 10500ms, Next::AtOnce},
        {"answered at once after a held poll", 200, 0ms, Next::AtOnce},
        {"answered at once again", 200, 0ms, Next::Paced},
        {"failed: its back-off paces the next", 502, 0ms, Next::Unchecked},
        {"answered at once after a failure", 200, 0ms, Next::AtOnce},
        {"answered at once again", 200, 0ms, Next::Paced},
        {"quiet at once", 408, 0ms, Next::Paced},
    };
    connectedAndSynchronised();
    testConnectionsFindTheStandIn();
    rest.setStanding("GET", kTestRoute, Rest::json(Json::Value(Json::objectValue)));
    TestConnectionManager::instance().start();
    struct Arrivals {
        orvik::threads::Mutex mutex;
        std::vector<int64_t> sleptMs ORVIK_GUARDED_BY(mutex);
    } arrivals;
    rest.respond("POST", kSubRoute, [&](const Rest::Request&) {
        orvik::threads::MutexLock lock(arrivals.mutex);
        const size_t index = arrivals.sleptMs.size();
        arrivals.sleptMs.push_back(pollerSleptMs.load());
        Rest::Answer answer = index < std::size(polls) ? Rest::text(polls[index].status, "{}") : Rest::text(408, "");
        answer.delay = index < std::size(polls) ? polls[index].hold : 5ms;
        return answer;
    });
    const orvik::SleepHook previous = orvik::setSleepHook(&countPollerSleeps);

    std::thread poller = startPolling();
    pollerThread = poller.get_id();
    waitForPolls(std::size(polls) + 1);
    stopPolling(poller);
    orvik::setSleepHook(previous);

    // Copied out: the stand-in holds its own lock while it takes this one.
    const std::vector<int64_t> sleptMs = [&] {
        orvik::threads::MutexLock lock(arrivals.mutex);
        return arrivals.sleptMs;
    }();
    ASSERT_GT(sleptMs.size(), std::size(polls));
    for (size_t i = 0; i < std::size(polls); ++i) {
        SCOPED_TRACE(polls[i].name);
        const int64_t waited = sleptMs[i + 1] - sleptMs[i];
        if (polls[i].next == Next::AtOnce) {
            EXPECT_LT(waited, 1000) << "the next poll waited";
        } else if (polls[i].next == Next::Paced) {
            EXPECT_GE(waited, 9000) << "the next poll went before 10 s had passed since this one went out";
        }
    }
    EXPECT_EQ(rest.requestsTo("POST", kDoneRoute).size(), 5u) << "each answered poll reports done";
    EXPECT_EQ(countOf(log(), "failed to connect to the notify server: [Bad gateway]"), 1u);
}

// The appliance announces a backup's steps one after another: each poll is answered soon after it went out, and the
// pull after it brings the server's news, an event newer than any before. The next poll then goes at once however
// many came before it; one whose pull brought nothing new (the same events again, or nothing, as from something in
// front of the server) is paced as before, and its paced wait ends as soon as a pull brings news.
TEST_F(LongPollHandlerTest, APollAnsweredWithTheServersNewsIsFollowedAtOnceAndOneWithNothingNewIsPaced)
{
    const auto events = [](std::vector<uint64_t> ids) {
        Json::Value list(Json::arrayValue);
        for (const uint64_t id : ids) {
            Json::Value event;
            event["event_id"] = Json::UInt64(id);
            event["action"] = "update_running_task";
            list.append(event);
        }
        return list;
    };
    const struct {
        const char* name;
        // What the pull of this poll's answer brings.
        Json::Value pulled;
        bool pacedAfter;
        // What a pull brings after the poll came back, before its paced wait.
        Json::Value pulledLate = Json::Value();
    } polls[] = {
        {"answered at once with nothing", events({}), false},
        {"answered at once with nothing again", events({}), true},
        {"the backup-now", events({41}), false},
        {"its running task, the one before delivered again", events({41, 42}), false},
        {"its token", events({43}), false},
        {"its result", events({44}), false},
        {"the same event again", events({44}), true},
        {"an event older than the newest", events({40}), true},
        {"nothing new by its return, news before its next poll", events({}), false, events({45})},
    };
    connectedAndSynchronised();
    rest.setStanding("GET", "/agent-backup/v1/agent/running-task", Rest::json(Json::Value(Json::objectValue)));
    Rest::Answer held = Rest::json(Json::Value(Json::objectValue));
    held.delay = std::chrono::hours(1);
    rest.script("POST", kSubRoute, std::vector<Rest::Answer>(std::size(polls), held));
    const orvik::SleepHook previous = orvik::setSleepHook(&countPollerSleeps);
    std::thread poller = startPolling();
    pollerThread = poller.get_id();

    std::vector<int64_t> sleptMs;
    for (size_t i = 0; i < std::size(polls); ++i) {
        waitForPolls(i + 1);
        sleptMs.push_back(pollerSleptMs.load());
        // The pull runs while the poll is out, as the async worker's does: the poll's return then finds its news.
        rest.script("POST", "/agent-backup/v2/event", {Rest::events(polls[i].pulled)});
        PullEventHandler().handle(AsyncEvent());
        if (polls[i].pulledLate.isNull()) {
            rest.releaseDelayed();
            continue;
        }
        // The done report, which goes after the pace was reckoned, is held until the late pull has come back.
        const size_t doneBefore = rest.requestsTo("POST", kDoneRoute).size();
        rest.script("POST", kDoneRoute, {held});
        rest.releaseDelayed();
        while (rest.requestsTo("POST", kDoneRoute).size() == doneBefore) {
            ::usleep(1000);
        }
        rest.script("POST", "/agent-backup/v2/event", {Rest::events(polls[i].pulledLate)});
        PullEventHandler().handle(AsyncEvent());
        rest.releaseDelayed();
    }
    waitForPolls(std::size(polls) + 1);
    sleptMs.push_back(pollerSleptMs.load());
    stopPolling(poller);
    orvik::setSleepHook(previous);

    for (size_t i = 0; i < std::size(polls); ++i) {
        SCOPED_TRACE(polls[i].name);
        const int64_t waited = sleptMs[i + 1] - sleptMs[i];
        if (polls[i].pacedAfter) {
            EXPECT_GE(waited, 9000) << "the next poll went before 10 s had passed since this one went out";
        } else {
            EXPECT_LT(waited, 1000) << "the next poll waited";
        }
    }
}

// A quiet appliance holds a poll for as long as it has nothing to say: a poll it took and never answered is a quiet
// one, even when the poll's own time-out ends it.
TEST_F(LongPollHandlerTest, APollTheServerTookAndNeverAnsweredIsQuiet)
{
    connectedAndSynchronised();
    Rest::Answer held = Rest::json(Json::Value(Json::objectValue));
    held.delay = std::chrono::hours(1);
    rest.setStanding("POST", kSubRoute, held);
    pollThroughShortLimits(address());

    pollUntil(3);

    const std::string text = log();
    for (const char* line : {"failed to send request", "failed to connect to the notify server",
                             "trigger test connection", "Long poll reached the notify server again"}) {
        EXPECT_EQ(countOf(text, line), 0u) << line << " in:\n" << text;
    }
    EXPECT_TRUE(rest.requestsTo("GET", kTestRoute).empty()) << "no connection test";
    EXPECT_FALSE(ConnectionState::instance().isDisconnected());
    EXPECT_TRUE(takeReadyEvents().empty()) << "a quiet poll queues no pull";
}

// The other side: a poll that times out before its connection is made (no answer to its handshake, as when the
// appliance's packets are lost) is a failed poll.
TEST_F(LongPollHandlerTest, APollWhoseConnectionIsNeverMadeFails)
{
    connectedAndSynchronised();
    BackupDataManager::getInstance().setTaskUpdated(true);
    const PlainListener unanswering("127.0.0.1", 0, PlainListener::Reply::Unaccepted);
    pollThroughShortLimits(unanswering.hostPort());

    std::thread poller = startPolling();
    const bool tested = palisor::testing::eventually(
        [&] { return countOf(log(), "Complete test connection: has_connection: true") > 0; }, 30s);
    stopPolling(poller);

    ASSERT_TRUE(tested) << log();
    const std::string text = log();
    EXPECT_NE(text.find("failed to connect to the notify server: [operation timedout]"), std::string::npos) << text;
    EXPECT_NE(text.find("trigger test connection"), std::string::npos);
    EXPECT_FALSE(BackupDataManager::getInstance().isTaskUpdated()) << "the failure marked the connection lost";
    EXPECT_TRUE(rest.requestsTo("POST", kSubRoute).empty()) << "no poll was taken";
}

// A site's proxy that closes the tunnels it finds idle ends a held poll with no answer at all. After a hold of 10 s or
// more the poll was quiet when a connection test, through the same proxy, finds the appliance, and nothing of it is
// logged, the request layer's failure least of all; a tunnel closed sooner is a failed poll, paced as one and logged
// with what the request layer saw.
TEST_F(LongPollHandlerTest, APollWhoseTunnelAProxyClosedIsQuietOnlyAfterAHoldOfTenSecondsAndAPassingTest)
{
    const struct {
        const char* name;
        std::chrono::milliseconds idleClose;
        bool quiet;
    } cases[] = {
        {"closed after 10.5 s", 10500ms, true},
        {"closed after a second", 1000ms, false},
    };
    Rest::Answer held = Rest::json(Json::Value(Json::objectValue));
    held.delay = std::chrono::hours(1);
    rest.setStanding("POST", kSubRoute, held);
    rest.setStanding("GET", kTestRoute, Rest::json(Json::Value(Json::objectValue)));
    testConnectionsFindTheStandIn();
    TestConnectionManager::instance().start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const palisor::testing::ConnectProxy proxy(
            {{"HTTP/1.1 200 Connection established\r\n\r\n"}, true, {}, c.idleClose});
        ConnectionInfo connection;
        ProxyInfo proxyInfo;
        ASSERT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxyInfo), 0);
        proxyInfo.use_proxy = true;
        proxyInfo.url = "127.0.0.1";
        proxyInfo.port = proxy.port();
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, proxyInfo), 0);
        connectedAndSynchronised();
        const size_t polls = rest.requestsTo("POST", kSubRoute).size();
        const size_t tests = rest.requestsTo("GET", kTestRoute).size();
        const size_t logBefore = log().size();

        // The first poll ends when the proxy closes its tunnel; the next one is held.
        std::thread poller = startPolling();
        waitForPolls(polls + 2);
        const bool disconnected = ConnectionState::instance().isDisconnected();
        const std::string text = log().substr(logBefore);
        BackupDataManager::getInstance().setStopRequested(true, 1);
        rest.releaseDelayed();
        poller.join();
        BackupDataManager::getInstance().setStopRequested(false, 0);
        takeReadyEvents();

        EXPECT_EQ(rest.requestsTo("GET", kTestRoute).size(), tests + 1) << text;
        EXPECT_EQ(countOf(text, "failed to connect to the notify server: [http request failed]"), c.quiet ? 0u : 1u)
            << text;
        EXPECT_EQ(countOf(text, "failed to send request: curl easy perform failed: "), c.quiet ? 0u : 1u) << text;
        EXPECT_EQ(countOf(text, "trigger test connection"), c.quiet ? 0u : 1u) << text;
        if (c.quiet) {
            EXPECT_FALSE(disconnected);
            EXPECT_EQ(countOf(text, "test connection"), 0u) << "the test writes nothing:\n" << text;
        }
    }
}

// An appliance whose notify and connection-test routes both fail: the first five failures are logged with their
// tests and requests, the rest of the run writes nothing until a poll reaches the server again.
TEST_F(LongPollHandlerTest, ARunOfFailuresWhoseTestsFailTooIsLoggedFiveTimesThenOnceWhenItEnds)
{
    testConnectionsFindTheStandIn();
    rest.setStanding("GET", kTestRoute, Rest::text(502, "bad gateway"));
    rest.script("POST", kSubRoute, std::vector<Rest::Answer>(8, Rest::text(502, "")));
    TestConnectionManager::instance().start();

    std::thread poller = startPolling();
    waitForPolls(3);
    // A wall clock set back an hour during the run leaves its length as it is.
    orvik::threads::advanceWallClock(-std::chrono::hours(1));
    waitForPolls(10);
    stopPolling(poller);

    const std::string text = log();
    EXPECT_EQ(rest.requestsTo("GET", kTestRoute).size(), 8u) << "each failure still asks for a test";
    for (const char* line :
         {"failed to connect to the notify server: [", "trigger test connection",
          "tryConnect failed: ", "Failed to test connection", "===>Url: ", "Test connection completed, dp_ip: ",
          "Complete test connection: has_connection: false", "send [GET](/agent-backup/v1/connection/test)"}) {
        EXPECT_EQ(countOf(text, line), 5u) << line;
    }
    const std::string reached = "Long poll reached the notify server again after 8 failed polls in ";
    ASSERT_EQ(countOf(text, reached), 1u);
    long long seconds = -1;
    std::istringstream(text.substr(text.find(reached) + reached.size())) >> seconds;
    // At least the waits after the eight failures, 1 + 2 + 4 + 8 + 16 + 32 + 60 + 60 s, as the sleep hook passed them.
    EXPECT_GE(seconds, 183);
}

} // namespace
