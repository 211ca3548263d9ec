/*
 * The event's "subaction" selects a runner, which then occupies the calling thread until the
 * service stops. Both runners give their work to repeatEvery, which sleeps in one-second slices so
 * that a stop is noticed soon. The clock watch remembers the offset it last applied and publishes
 * new ones through BackupDataManager, while the device report leaves its work to ControlUtility.
 */
#include "event-handlers/routine_handler.h"

#include <cstdlib>
#include <exception>

#include "orvik/threads/wall_clock.h"
#include "orvik/utility"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "state/backup_data_manager.h"
#include "utility/control_utility.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kAgentInfoSteps = 3600;
constexpr int kTimeCheckSteps = 180;
// A smaller move of the offset is left alone.
constexpr int64_t kApplyOffsetAbove = 180;
constexpr int kServerTimeTries = 10;

bool stopRequested()
{
    return BackupDataManager::getInstance().isStopRequested();
}

} // namespace

void Runner::sleepSeconds(int seconds)
{
    // The flag is read before each slice, so a stop is held up by one sleep at most; zero or
    // negative seconds return at once.
    for (int step = 0; step < seconds && !stopRequested(); ++step) {
        orvik::msleep(1000);
    }
}

void Runner::repeatEvery(int period, const std::function<void()>& step)
{
    // Zero makes the first pass run the step without a wait.
    int countdown = 0;
    while (!stopRequested()) {
        if (countdown > 0) {
            --countdown;
            sleepSeconds(1);
            continue;
        }
        // The step's own duration comes on top of the period: with 180 and a step that takes 5 s,
        // the starts lie about 185 s apart.
        countdown = period;
        step();
    }
}

void AgentInfoRunner::run()
{
    PERENNA_LOG_INFO(kComponent, "AgentInfoRunner: start to run");
    // Only the facts that changed since the stored row are sent.
    repeatEvery(kAgentInfoSteps, [] { ControlUtility::updateDeviceInfo(false); });
    PERENNA_LOG_INFO(kComponent, "AgentInfoRunner: stop to run");
}

void TimeCheckingRunner::run()
{
    PERENNA_LOG_INFO(kComponent, "TimeCheckingRunner: start to run");
    int64_t lastApplied = 0;
    repeatEvery(kTimeCheckSteps, [&lastApplied] {
        // Caught inside the step, because an exception leaving it would end repeatEvery and with
        // it the watch; a failed check just waits for the next round.
        try {
            const int64_t before = orvik::threads::wallClockSeconds();
            Json::Value answer;
            Vyre::ApiService::getServerTimeWithRetry(Json::Value(), answer, kServerTimeTries,
                                                     Vyre::Http::SendOptions());
            const int64_t after = orvik::threads::wallClockSeconds();
            const int64_t server = answer["data"]["server_epoch"].asInt64();
            // The middle of the call stands for the moment the server read its clock. Sent at 1000
            // and back at 1004 with a server time of 1302, the client time is 1002 and the offset
            // 300.
            const int64_t client = (before + after) / 2;
            const int64_t diff = server - client;
            // Measured against the offset last applied, not the last one seen, so slow drift adds
            // up until it counts. After 300 was applied, 480 is left alone and 481 is stored. At
            // the start the comparison is with 0.
            if (std::llabs(lastApplied - diff) > kApplyOffsetAbove) {
                PERENNA_LOG_INFO(kComponent, "TimeCheckingRunner: server time: %lld, client time: %lld, diff: %lld",
                                 static_cast<long long>(server), static_cast<long long>(client),
                                 static_cast<long long>(diff));
                BackupDataManager::getInstance().setTimeOffset(diff);
                lastApplied = diff;
            }
        } catch (const std::exception& error) {
            // A call cut short by the service stop is no error and is not logged as one.
            if (!Vyre::endedByStop(error)) {
                PERENNA_LOG_ERROR(kComponent, "Failed to get server time: [%s]", error.what());
            }
        }
    });
    PERENNA_LOG_INFO(kComponent, "TimeCheckingRunner: stop to run");
}

void RoutineHandler::handle(const AsyncEvent& event)
{
    const Json::Value& subaction = event.content["subaction"];
    // A missing or non-string sub-action becomes an empty name, which selects no runner, so a
    // fresh handler logs its two lines and returns.
    const std::string name = subaction.isString() ? subaction.asString() : std::string();
    const auto id = static_cast<unsigned long long>(event.id);
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): RoutineHandler(%s) start", workerId, id, name.c_str());
    if (name == "agent_info") {
        _runner = std::make_unique<AgentInfoRunner>(workerId);
    } else if (name == "time_checking") {
        _runner = std::make_unique<TimeCheckingRunner>(workerId);
    }
    if (_runner) {
        _runner->run();
    }
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): RoutineHandler(%s) stop", workerId, id, name.c_str());
}
