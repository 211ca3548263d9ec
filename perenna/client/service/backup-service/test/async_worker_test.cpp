// How an async worker settles an event by its handler's outcome, driven by the management service stand-in's answers
// to a pull: the server's refusals stop the background work with their reason and code, transient failures come
// back later, other failures are held while the connection is down and dropped while it is up.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "event-handlers/long_poll_handler.h"
#include "event-handlers/pull_event_handler.h"
#include "support/management_fixture.h"
#include "threads/async_worker.h"
#include "utility/control_utility.h"
#include "utility/notification_helper.h"

namespace {

constexpr const char* kEventRoute = "/agent-backup/v2/event";

// A handler whose work fails with `Error`, for the refusals that no server answer of these handlers carries.
template <typename Error> class FailingHandler : public AsyncHandler {
public:
    // The text given here is the exception's message. Tests look for it in the worker's log lines,
    // so changing it breaks those searches.
    void handle(const AsyncEvent&) override { throw Error("refused by the handler"); }
};

// Runs the worker through `runEvent` on the test's own thread, so a result can be checked as soon
// as the call returns. Service state, event list and clock are process-wide singletons, which is
// why `takeNew` resets them before an event is run.
class AsyncWorkerTest : public palisor::testing::ManagementFixture {
protected:
    void SetUp() override
    {
        ManagementFixture::SetUp();
        NotificationHelper::getInstance().initialize();
        // The incompatibility is logged once per process until rearmed. Without this, a test that
        // expects activity log 7155 would depend on which test ran before it.
        ControlUtility::rearmVersionIncompatibleLog();
    }
    void TearDown() override
    {
        NotificationHelper::getInstance().initialize();
        ManagementFixture::TearDown();
    }

    // A fresh service state and one running event of the type.
    AsyncEvent takeNew(const std::string& type, bool unique = false)
    {
        // `expectAborted` reads the stop flag, the reason and the status detail. Values left by an
        // earlier row would let the next one pass without the worker having done anything, so they
        // are cleared first.
        BackupDataManager::getInstance().setStopRequested(false, 0);
        BackupDataManager::getInstance().setStatus(kStatusIdle, Json::Value());
        // With an empty list, the pop below can return nothing but the event added here.
        AsyncEventList::getInstance().clear();
        setClock(kNow);
        AsyncEvent event;
        // The type matters as much as the handler: the worker settles the same exception
        // differently for `update_agent` than for `pull_event`.
        event.type = type;
        event.unique = unique;
        AsyncEventList::getInstance().addEvent(event);
        // Popping moves the event from the queue to the running ones and fills in the stored copy
        // with its id. EXPECT is used because gtest's ASSERT macros need a function that returns
        // void.
        EXPECT_TRUE(AsyncEventList::getInstance().popEvent(event));
        return event;
    }

    // One pull answered with `answer`.
    AsyncEvent pullAnswered(const Rest::Answer& answer)
    {
        const AsyncEvent event = takeNew("pull_event");
        // The list holds one answer, for the one request a single pull makes. Tests that pull
        // repeatedly use `setStanding` instead.
        rest.script("POST", kEventRoute, {answer});
        PullEventHandler handler;
        worker.runEvent(event, handler);
        return event;
    }

    // Due times follow this settable clock, so back-offs of seconds, or a wait of a whole day, are
    // tested without sleeping.
    static void setClock(int64_t seconds)
    {
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(seconds)));
    }

    // The event comes back no sooner than `low` and no later than `high` seconds after `from`.
    static AsyncEvent expectDueBetween(int64_t from, int low, int high)
    {
        AsyncEvent event;
        // One second before the window nothing may be due. With `from` = kNow, `low` = 1 and
        // `high` = 3, the list is asked at kNow + 0 and again at kNow + 3, which leaves room for a
        // varying delay in between.
        setClock(from + low - 1);
        EXPECT_FALSE(AsyncEventList::getInstance().popEvent(event)) << "due before " << low << " s";
        setClock(from + high);
        // The successful pop makes the event a running one again and carries its back-off count,
        // so the caller can hand the returned event straight to the next `runEvent`. The clock
        // stays at `from + high`.
        EXPECT_TRUE(AsyncEventList::getInstance().popEvent(event)) << "not due after " << high << " s";
        return event;
    }

    // `reason` is what the stop request records and `code` is what the status shows. They are
    // numbered independently, so a refusal has to be checked for both.
    static void expectAborted(int reason, int code)
    {
        BackupDataManager& data = BackupDataManager::getInstance();
        EXPECT_TRUE(data.isStopRequested());
        EXPECT_EQ(data.getStopReason(), reason);
        int status = 0;
        Json::Value detail;
        data.getStatus(status, detail);
        EXPECT_EQ(status, 0xF000);
        Json::Value expected;
        expected["error"]["code"] = code;
        // Comparing the whole object also rejects additional keys in the detail, not just a wrong
        // code.
        EXPECT_EQ(detail, expected);
    }

    static Json::Value statusDetail()
    {
        int status = 0;
        Json::Value detail;
        BackupDataManager::getInstance().getStatus(status, detail);
        return detail;
    }

    // Neither done nor back in the queue.
    static void expectLeftRunning(const AsyncEvent& event)
    {
        // An id that is still known rules out a finished event, and the failed pop rules out one
        // that is due now. What remains is an event kept among the running ones.
        EXPECT_FALSE(AsyncEventList::getInstance().hasNoEventWithId(event.id));
        AsyncEvent next;
        EXPECT_FALSE(AsyncEventList::getInstance().popEvent(next));
    }

    // The number is the worker's own id, which it puts in its log lines. No thread is started for
    // it here.
    AsyncWorker worker{2};
};

TEST_F(AsyncWorkerTest, TheServersRefusalsStopTheServiceWithTheirReasonAndCode)
{
    // A 403 alone does not decide the outcome: with an empty body it gives reason 6 and code 8,
    // while with server error 28673 it gives reason 4 and code 10. A message about the blacklist
    // is settled like a 401, with 5 and 16.
    const struct Row {
        const char* name;
        Rest::Answer answer;
        int reason;
        int code;
        const char* line;
    } rows[] = {
        {"unauthorized", Rest::text(401, ""), 5, 16, "Unauthorized: Unauthorized"},
        {"suspended", Rest::forbiddenMessage("public key is in blacklist"), 5, 16, "AccountSuspended: "},
        {"forbidden", Rest::text(403, ""), 6, 8, "Forbidden: Forbidden"},
        {"token not found", Rest::backupServerError(404, 28674), 3, 11, "encounter token not found error"},
        {"device removed", Rest::backupServerError(403, 28673), 4, 10, "encounter device removed error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const AsyncEvent event = pullAnswered(row.answer);
        expectAborted(row.reason, row.code);
        expectLeftRunning(event);
        // The log keeps growing over the rows, so this search proves something because the
        // expected lines differ from row to row.
        EXPECT_NE(log().find(row.line), std::string::npos);
    }
    // `dump` writes the stored notifications to the log. A size of 1 after five refusals shows
    // that the other four added none.
    NotificationHelper::getInstance().dump();
    EXPECT_NE(log().find("notis size: 1"), std::string::npos);
    EXPECT_NE(log().find("\"type\" : 10"), std::string::npos) << "the device-removed notification";

    {
        SCOPED_TRACE("service abort: a long poll without a stored connection");
        // The connection is removed before the handler runs, so the failure comes from the
        // client's own state and not from an answer of the server. ASSERT, because the rest of the
        // block means nothing if a connection is still stored.
        ASSERT_EQ(resetConnectionInfo(getConnectionInfoMutex()), 0);
        const AsyncEvent event = takeNew("long_poll");
        LongPollHandler handler;
        worker.runEvent(event, handler);
        expectAborted(9, 3);
        expectLeftRunning(event);
        EXPECT_NE(log().find("Failed to get connection info"), std::string::npos);
    }
    {
        SCOPED_TRACE("plan invalid, read");
        FailingHandler<Vyre::Authentication::PlanInvalidRead> handler;
        const AsyncEvent event = takeNew("update_task");
        worker.runEvent(event, handler);
        expectAborted(7, 23);
        expectLeftRunning(event);
    }
    {
        SCOPED_TRACE("role invalid");
        FailingHandler<Vyre::Authentication::RoleInvalid> handler;
        // The comparison below is on the whole list, so entries from the refusals above must go
        // first.
        activityLogs.clear();
        worker.runEvent(takeNew("update_task"), handler);
        expectAborted(8, 26);
        EXPECT_EQ(activityLogs, std::vector<int32_t>{8300});
    }
}

// The same two exceptions stop the service when a pull raises them, with reasons 5 and 6. Here the
// event type makes the difference: a refused `update_agent` is finished and the service goes on.
TEST_F(AsyncWorkerTest, ARefusedAgentUpdateIsDroppedAndTheServiceRuns)
{
    FailingHandler<Vyre::Http::Unauthorized> unauthorized;
    FailingHandler<Vyre::Http::Forbidden> forbidden;
    // The two handlers are different instantiations of the template, so the loop goes over
    // pointers to their common base.
    for (AsyncHandler* handler : std::initializer_list<AsyncHandler*>{&unauthorized, &forbidden}) {
        const AsyncEvent event = takeNew("update_agent", true);
        worker.runEvent(event, *handler);
        EXPECT_FALSE(BackupDataManager::getInstance().isStopRequested());
        EXPECT_TRUE(AsyncEventList::getInstance().hasNoEventWithId(event.id));
        AsyncEvent next;
        next.type = "update_agent";
        next.unique = true;
        AsyncEventList::getInstance().addEvent(next);
        // A unique event is not queued while another of its type is in the list, and its id then
        // stays 0. A non-zero id therefore shows that the refused update has left the list.
        EXPECT_NE(next.id, 0u) << "a later agent update is queued again";
    }
    EXPECT_NE(log().find("Unauthorized: refused by the handler"), std::string::npos);
    EXPECT_NE(log().find("Forbidden: refused by the handler"), std::string::npos);
}

TEST_F(AsyncWorkerTest, AClockSkewComesBackAfterThirtySecondsWithCode17)
{
    // The wording of the server's message selects this path. The blacklist message, built with the
    // same helper, stops the service instead.
    pullAnswered(Rest::forbiddenMessage("request at an invalid date string, rejected"));
    EXPECT_FALSE(BackupDataManager::getInstance().isStopRequested());
    EXPECT_EQ(statusDetail(), parseJsonOrNull(R"({"error": {"code": 17}})"));
    // Equal bounds pin the delay exactly: nothing at 29 seconds, due at 30.
    expectDueBetween(kNow, 30, 30);
}

// A 503, and a JSON object of whatever answers in the server's place, which brings none of the server's events.
TEST_F(AsyncWorkerTest, RetryableErrorsBackOffOneTwoAndFourSeconds)
{
    for (const Rest::Answer& answer : {Rest::text(503, ""), Rest::json(parseJsonOrNull(R"({"status": "ok"})"))}) {
        SCOPED_TRACE(answer.body);
        // A standing answer serves every pull of the loop below, where a scripted one would be
        // used up by the first.
        rest.setStanding("POST", kEventRoute, answer);
        AsyncEvent event = takeNew("pull_event");
        int64_t from = kNow;
        for (const int base : {1, 2, 4}) {
            SCOPED_TRACE(base);
            PullEventHandler handler;
            worker.runEvent(event, handler);
            event = expectDueBetween(from, base, base + 2);
            // Follows the clock that `expectDueBetween` left behind. The windows are kNow + 1 to
            // 3, then from kNow + 3 the seconds 5 to 7, then from kNow + 7 the seconds 11 to 13.
            from += base + 2;
        }
        // The count travels inside the event, which is why the loop goes on with the popped event
        // and not with the first copy.
        EXPECT_EQ(event.backoff_times, 3);
        EXPECT_FALSE(BackupDataManager::getInstance().isStopRequested());
    }
    EXPECT_EQ(log().find("ignore failed event"), std::string::npos) << log();
}

TEST_F(AsyncWorkerTest, AnOutdatedAgentShowsTheDownloadLinkLogsOnceAndRetries)
{
    Json::Value tooOld;
    // The version and model type sent with the 426 come back in the installer link, as
    // `linux?version=0212`.
    tooOld["error_data"]["server_version"] = "0212";
    tooOld["error_data"]["model_type"] = "linux";
    rest.setStanding("POST", kEventRoute, Rest::json(tooOld, 426));
    activityLogs.clear();
    AsyncEvent event = takeNew("pull_event");
    for (int round = 0; round < 2; ++round) {
        PullEventHandler handler;
        worker.runEvent(event, handler);
        const Json::Value detail = statusDetail();
        EXPECT_EQ(detail["error"]["code"].asInt(), 6);
        EXPECT_NE(detail["error"]["installer_url"].asString().find("linux?version=0212"), std::string::npos)
            << detail.toStyledString();
        // The delay doubles with the round: 1 to 3 seconds after kNow, then 2 to 4 seconds after
        // kNow + 10.
        event = expectDueBetween(kNow + round * 10, 1 << round, (1 << round) + 2);
        // The check above moved the clock to the end of its window. It is set to the start of the
        // next round so that the next delay counts from a known time.
        setClock(kNow + (round + 1) * 10);
    }
    EXPECT_EQ(activityLogs, std::vector<int32_t>{7155}) << "the incompatibility is logged once";
}

TEST_F(AsyncWorkerTest, OtherFailuresAreHeldWhileDisconnectedAndDroppedWhileConnected)
{
    ConnectionState::instance().setDisconnected(true);
    const AsyncEvent held = pullAnswered(Rest::text(404, ""));
    AsyncEvent next;
    // A full day exceeds the retry delays tested in this suite, so an event that still does not
    // come back is being held and not merely postponed.
    setClock(kNow + 86400);
    EXPECT_FALSE(AsyncEventList::getInstance().popEvent(next)) << "held, not retried";
    AsyncEventList::getInstance().releaseEvents();
    ASSERT_TRUE(AsyncEventList::getInstance().popEvent(next));
    // The same id shows that the held event itself returned, not a new one of its type.
    EXPECT_EQ(next.id, held.id);

    ConnectionState::instance().setDisconnected(false);
    // The same 404 as above; the connection state alone changes the outcome from held to dropped.
    const AsyncEvent dropped = pullAnswered(Rest::text(404, ""));
    EXPECT_TRUE(AsyncEventList::getInstance().hasNoEventWithId(dropped.id));
    EXPECT_NE(log().find("ignore failed event pull_event"), std::string::npos);
    EXPECT_FALSE(BackupDataManager::getInstance().isStopRequested());
}

TEST_F(AsyncWorkerTest, HandlersThatAskForLaterOrFailOutsideTheHierarchySettleTheirEvent)
{
    FailingHandler<Vyre::Agent::RetryEventLater> notReady;
    worker.runEvent(takeNew("backup_now_async"), notReady);
    EXPECT_NE(log().find("event backup_now_async not ready (refused by the handler), retry in 3 seconds"),
              std::string::npos);
    // Here the delay is fixed, without the spread of the back-off: nothing at 2 seconds, due at 3.
    expectDueBetween(kNow, 3, 3);

    // An exception from the standard library finishes the event with a log line. It is neither
    // retried nor allowed to leave `runEvent`.
    FailingHandler<std::runtime_error> broken;
    const AsyncEvent event = takeNew("get_log");
    worker.runEvent(event, broken);
    EXPECT_TRUE(AsyncEventList::getInstance().hasNoEventWithId(event.id));
    EXPECT_NE(log().find("unknown exception, event: get_log, exception: refused by the handler"), std::string::npos);
}

TEST_F(AsyncWorkerTest, AFinishedEventIsRemovedAndClearsAnErrorOtherThanAVersionError)
{
    ConnectionState::instance().setDisconnected(false);
    // An empty list of events lets the pull succeed without adding work, so a change of the status
    // detail can come only from settling the event.
    rest.setStanding("POST", kEventRoute, Rest::events(Json::Value(Json::arrayValue)));
    // Code 17 is cleared by a finished pull, while 6 and 7 stay. The second string of each pair is
    // the detail expected afterwards.
    for (const auto& [detail, after] : {std::pair{R"({"error": {"code": 17}})", "null"},
                                        std::pair{R"({"error": {"code": 6}})", R"({"error": {"code": 6}})"},
                                        std::pair{R"({"error": {"code": 7}})", R"({"error": {"code": 7}})"}}) {
        SCOPED_TRACE(detail);
        const AsyncEvent event = takeNew("pull_event");
        // Has to follow `takeNew`, which sets the detail back to null.
        BackupDataManager::getInstance().setStatusDetail(parseJsonOrNull(detail));
        PullEventHandler handler;
        worker.runEvent(event, handler);
        EXPECT_TRUE(AsyncEventList::getInstance().hasNoEventWithId(event.id));
        EXPECT_EQ(statusDetail(), parseJsonOrNull(after));
    }

    // A finished task update clears a version error and lets the next one be logged again.
    ControlUtility::logVersionIncompatibleOnce();
    // The call above uses up the once-only log and its entry is dropped here. The single 7155
    // expected at the end can therefore come only from the call after the update, which shows that
    // finishing the update rearmed it.
    activityLogs.clear();
    const AsyncEvent update = takeNew("update_task");
    BackupDataManager::getInstance().setStatusDetail(parseJsonOrNull(R"({"error": {"code": 6}})"));
    // The base handler can be run as it is and finishes without an error, which is all this case
    // needs.
    AsyncHandler finishing;
    worker.runEvent(update, finishing);
    // A finished pull leaves code 6 in place, as the loop above shows; a finished `update_task`
    // removes it.
    EXPECT_EQ(statusDetail(), Json::Value());
    ControlUtility::logVersionIncompatibleOnce();
    EXPECT_EQ(activityLogs, std::vector<int32_t>{7155});
    EXPECT_TRUE(isTaskUpdateEvent("get_running_task_result"));
}

} // namespace
