#include "event-handlers/long_poll_handler.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "event-handlers/poll_pace.h"
#include "orvik/threads/wait_clock.h"
#include "orvik/threads/wall_clock.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/errors.h"
#include "perenna-client/utility.h"
#include "queues/backup_restore_event_list.h"
#include "state/answer_check_runs.h"
#include "state/backup_data_manager.h"
#include "state/connection_state.h"
#include "state/plan_store_failures.h"
#include "state/server_news.h"
#include "state/test_connection_manager.h"
#include "state/thread_signals.h"
#include "utility/control_utility.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr int64_t kDeviceInfoPeriodSeconds = 3600;
constexpr int kDeviceInfoTries = 10;
constexpr std::chrono::milliseconds kTestPoll{1000};
constexpr int32_t kReturnedForRetry = 2;
// A CDN's own time-out waiting for the server behind it.
constexpr int kCdnTimeout = 524;

// When the pre-request step let the poll in flight on this thread go out, on the real clock: how long the network held
// it. The handler polls one at a time.
thread_local std::optional<PollPace::Clock::time_point> pollSentAt;

bool stopRequested()
{
    return BackupDataManager::getInstance().isStopRequested();
}

// Asks for a connection test and returns once it has completed, or on a stop.
void runConnectionTest(TestConnectionManager::Logging logging)
{
    TestConnectionManager& tester = TestConnectionManager::instance();
    tester.trigger(logging);
    while (!stopRequested() && !tester.waitCompleted(kTestPoll)) {
    }
}

void queueAsyncEvent(const char* type, bool unique)
{
    AsyncEvent event;
    event.type = type;
    event.unique = unique;
    AsyncEventList::getInstance().addEvent(event);
}

// Retried backups and held async events become due while the server is reachable.
void releaseWaitingEvents()
{
    BackupRestoreEventList::getInstance().resetRetryTime([](const BackupRestoreEvent& event) {
        return event.running_task_status == kReturnedForRetry && event.next_retry_time != kEventPausedRetryTime;
    });
    AsyncEventList::getInstance().releaseEvents([](const AsyncEvent& event) { return event.redo_reason == 1; });
}

// A re-synchronisation stays owed until the plan and the running tasks have been read. Each poll's connection takes
// what is owed again, whatever its back-off, so that it follows the server's return at once and never goes faster
// than the polls while something answers in the server's place. A plan read but not stored is not owed: it waits
// out the store's back-off, so that a failing store is not written at every poll.
void takeOwedSynchronisation()
{
    BackupDataManager& data = BackupDataManager::getInstance();
    const bool planRead = data.isTaskUpdated() || PlanStoreFailures::instance().holdsUnstoredPlan();
    const std::pair<const char*, bool> reads[] = {{"update_task", planRead},
                                                  {"update_running_task", data.isRunningTaskUpdated()}};
    bool owed = false;
    for (const auto& [type, read] : reads) {
        if (read) {
            continue;
        }
        owed = true;
        if (!AsyncEventList::getInstance().makeDue(type)) {
            queueAsyncEvent(type, true);
        }
    }
    if (owed) {
        ThreadSignals::instance().notifyAsyncWorker();
    }
}

// A failed pull waits out its back-off, and the server announces each event once, to the poll that waits: each poll's
// connection takes the pull again, so that an event announced before something answered in the server's place is
// pulled once the server is back, whatever it then does with its polls. Its back-off is kept: the polls pace it.
void takeOwedPull()
{
    if (AsyncEventList::getInstance().makeDue("pull_event")) {
        ThreadSignals::instance().notifyAsyncWorker();
    }
}

// A status the request layer names by its code only: a CDN's own time-out, or a 2xx that is no answer of the server's
// API (a web page, or any other body that is no JSON).
bool answeredInTheServersPlace(const orvik::exception::Exception& error)
{
    return AnswerCheckRuns::isNotTheServersAnswer(error) ||
           (dynamic_cast<const Vyre::Http::ResponseError*>(&error) != nullptr && error.getErrorCode() == kCdnTimeout);
}

// The whole seconds since `countedTo`, which moves on to now: each second of the loop is counted once, the waits
// between polls included.
int64_t secondsCounted(int64_t& countedTo)
{
    const int64_t now = orvik::threads::wallClockSeconds();
    const int64_t seconds = now - countedTo;
    countedTo = now;
    return seconds;
}

// Measured on the real clock, waited on the wait clock: a stop ends it, and so does the server's news after
// `newsSeen` when it is given.
void waitUntil(PollPace::Clock::time_point due, std::optional<uint64_t> newsSeen)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - PollPace::Clock::now());
    if (left <= std::chrono::milliseconds(0)) {
        return;
    }
    BackupDataManager::getInstance().waitStopRequested(
        left, [&newsSeen] { return newsSeen && ServerNews::instance().count() != *newsSeen; });
}

} // namespace

void createPullEvent(bool unlessOneWaits)
{
    AsyncEvent pull;
    pull.type = "pull_event";
    AsyncEventList& list = AsyncEventList::getInstance();
    if (!unlessOneWaits) {
        list.addEvent(pull);
    } else if (!list.addEventUnlessWaiting(pull)) {
        return;
    }
    PERENNA_LOG_INFO(kComponent,
                     "Long poll triggered or Nats natsConnection_Subscribe lets callback(createPullEvent) triggered");
    ThreadSignals::instance().notifyAsyncWorker();
}

void LongPollHandler::handle(const AsyncEvent& event)
{
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): LongPollHandler", workerId, (unsigned long long)event.id);
    Vyre::ApiService& api = Vyre::ApiService::instance();
    PERENNA_LOG_INFO(kComponent, "Start long_poll at: %s", Utility::toNotifyUrl(api.getServiceUrl()).c_str());

    std::string privateKey;
    if (CredentialStoreService::instance().get(CacheKey::PrivateKey, privateKey) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get private key");
        throw Vyre::Agent::ServiceAbort("Failed to get private key");
    }
    ConnectionInfo connection;
    ProxyInfo proxy;
    if (loadConnectionInfo(getConnectionInfoMutex(), connection, proxy) < 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get connection info");
        throw Vyre::Agent::ServiceAbort("Failed to get connection info\n");
    }

    Json::Value subject(Json::objectValue);
    subject["subject"] =
        "ZelmId:" + connection.main_account_id + "_" + "DeviceId:" + std::to_string(connection.device_id);
    Vyre::Http::SendOptions pollOptions;
    pollOptions.preRequest = &LongPollHandler::onConnected;
    PollFailures failures(kComponent);
    PollPace pace;
    ServerNews& news = ServerNews::instance();
    news.restart();
    uint64_t newsSeen = news.count();
    int64_t countdown = 0;
    int64_t countedTo = orvik::threads::wallClockSeconds();

    for (;;) {
        if (stopRequested()) {
            PERENNA_LOG_INFO(kComponent, "Stop LongPollHandler");
            return;
        }
        pollOptions.quiet = !failures.logsNext();
        std::optional<PollPace::Clock::time_point> nextPollAt;
        bool answered = false;
        try {
            answered = poll(api, subject, pollOptions);
            const PollPace::Clock::time_point returnedAt = PollPace::Clock::now();
            const uint64_t newsNow = news.count();
            nextPollAt = pace.next(pollSentAt.value_or(returnedAt), returnedAt, answered, newsNow != newsSeen);
            newsSeen = newsNow;
            if (answered) {
                createPullEvent();
                Json::Value doneAnswer;
                api.notifyDone(subject, doneAnswer, Vyre::Http::SendOptions());
            }
            countdown -= secondsCounted(countedTo);
            onPollReached(failures);
        } catch (const Vyre::Http::RequestTimeout&) {
            // The done report's: a time-out there is as quiet as the poll's own.
            countdown -= secondsCounted(countedTo);
            onPollReached(failures);
        } catch (const orvik::exception::Exception& error) {
            if (Vyre::endedByStop(error)) {
                // No failure, and no poll can go any more.
                PERENNA_LOG_INFO(kComponent, "Stop LongPollHandler");
                return;
            }
            pace.failed();
            onPollFailure(failures, error);
            countdown = 0;
            continue;
        }
        releaseWaitingEvents();
        updateDeviceInfoIfDue(countdown, connection.device_id);
        if (nextPollAt) {
            // The pull of an answered poll may yet bring news: the next poll then goes at once.
            waitUntil(*nextPollAt, answered ? std::optional<uint64_t>(newsSeen) : std::nullopt);
        }
    }
}

bool LongPollHandler::poll(Vyre::ApiService& api, const Json::Value& subject, const Vyre::Http::SendOptions& options)
{
    pollSentAt.reset();
    try {
        // Only its arrival counts: it goes before the next answer is read, so one answer is held at a time.
        Json::Value answer;
        api.subscribeNotify(subject, answer, options);
        return true;
    } catch (const Vyre::Http::RequestTimeout&) {
        return false;
    } catch (const orvik::exception::Exception& error) {
        if (!Vyre::endedByStop(error) && endedOnTheWayWhileQuiet(error)) {
            return false;
        }
        throw;
    }
}

bool LongPollHandler::endedOnTheWayWhileQuiet(const orvik::exception::Exception& error)
{
    // A gateway's or a CDN's read time-out, or a proxy closing a tunnel it found idle, shorter than the poll's own.
    // Some gateways answer their read time-out with a 502 or a 503 instead of a 504, or with a page of their own, as
    // often through a redirect to it.
    const bool endedOnTheWay = dynamic_cast<const Vyre::Http::GatewayTimeout*>(&error) != nullptr ||
                               dynamic_cast<const Vyre::Http::BadGateway*>(&error) != nullptr ||
                               dynamic_cast<const Vyre::Http::ServiceUnavailable*>(&error) != nullptr ||
                               dynamic_cast<const Vyre::Http::ConnectionError*>(&error) != nullptr ||
                               answeredInTheServersPlace(error);
    if (!endedOnTheWay || !pollSentAt || PollPace::Clock::now() - *pollSentAt < PollPace::kHeldLongEnough) {
        return false;
    }
    // The same end comes from a server that went away meanwhile: only the test tells them apart.
    runConnectionTest(TestConnectionManager::Logging::None);
    // A stop leaves nothing to report either way.
    return stopRequested() || TestConnectionManager::instance().hasConnection();
}

int LongPollHandler::onConnected(void*, char*, char*, int, int)
{
    // A redirect's request comes here too: the poll went out with the first.
    if (!pollSentAt) {
        pollSentAt = PollPace::Clock::now();
    }
    if (ConnectionState::instance().takeResynchronisation()) {
        syncAfterReconnect();
    } else {
        takeOwedSynchronisation();
        takeOwedPull();
    }
    return 0;
}

void LongPollHandler::syncAfterReconnect()
{
    PERENNA_LOG_INFO(kComponent, "Long poll connected to Vyre notify service, add event to sync with Vyre API service");
    // Each failed poll of an outage past its connection counts as a reconnection: one waiting pull serves them all.
    // A running one may have asked before the server had the events.
    createPullEvent(true);
    takeOwedSynchronisation();
    BackupRestoreEventList::getInstance().resetRetryTime();
    AsyncEventList::getInstance().releaseEvents();
    // Connected again only once the server answers: what is in front of it may take the connection in its place.
    ControlUtility::checkMissSchedule();
}

void LongPollHandler::onPollFailure(PollFailures& failures, const orvik::exception::Exception& error)
{
    const bool logged = failures.logsNext();
    const orvik::threads::WaitClock::time_point failedAt = orvik::threads::waitClockNow();
    const std::chrono::seconds backOff = failures.add(failedAt);
    if (logged) {
        Vyre::ApiService::logPollTransportFailure(error);
        PERENNA_LOG_ERROR(kComponent, "failed to connect to the notify server: [%s]", error.what());
    }
    markDisconnected();
    runConnectionTest(logged ? TestConnectionManager::Logging::All : TestConnectionManager::Logging::FoundOnly);
    // Past the failures it logs, the run speaks for every call of the service until the server answers one.
    if (!failures.logsNext()) {
        Vyre::ApiService::instance().setServerAway(true);
    }
    // Whatever the test found: a server that fails each poll at once is not asked again at once either.
    const auto left = failedAt + backOff - orvik::threads::waitClockNow();
    if (left > std::chrono::milliseconds(0)) {
        BackupDataManager::getInstance().waitStopRequested(std::chrono::ceil<std::chrono::milliseconds>(left));
    }
}

void LongPollHandler::onPollReached(PollFailures& failures)
{
    Vyre::ApiService::instance().setServerAway(false);
    failures.end(orvik::threads::waitClockNow());
}

void LongPollHandler::markDisconnected()
{
    BackupDataManager& data = BackupDataManager::getInstance();
    data.setRunningTaskUpdated(false);
    data.setTaskUpdated(false);
    ConnectionState::instance().setDisconnected(true);
}

void LongPollHandler::updateDeviceInfoIfDue(int64_t& countdown, uint64_t deviceId)
{
    if (countdown > 0) {
        return;
    }
    countdown = kDeviceInfoPeriodSeconds;
    Json::Value request(Json::objectValue);
    request["device_id"] = Json::UInt64(deviceId);
    Json::Value body(Json::objectValue);
    body["device_name"] = Utility::getHostName();
    try {
        Json::Value answer;
        Vyre::ApiService::updateDeviceWithRetry(request, body, answer, kDeviceInfoTries, Vyre::Http::SendOptions());
    } catch (const orvik::exception::Exception& error) {
        if (!Vyre::endedByStop(error)) {
            PERENNA_LOG_ERROR(kComponent, "Failed to update device info: [%s]", error.what());
        }
    }
}
