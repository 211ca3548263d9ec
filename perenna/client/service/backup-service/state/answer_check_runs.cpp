/*
 * Keeps one flag per call that tells a first failed check from its repeats. fetch() runs the
 * request without the lock and touches the flag only afterwards, through startRun() or endRun(),
 * so a slow request holds up no other call.
 */
#include "state/answer_check_runs.h"

#include <cstddef>
#include <utility>

#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/errors.h"

AnswerCheckRuns& AnswerCheckRuns::instance()
{
    static AnswerCheckRuns runs;
    return runs;
}

void AnswerCheckRuns::fetch(Call call, const char* component, const std::function<void()>& request)
{
    try {
        request();
    } catch (const Vyre::Http::ResponseError& error) {
        // startRun() sets the flag, so it stands behind the check.
        if (isNotTheServersAnswer(error) && startRun(call)) {
            PERENNA_LOG_WARNING(component, "%s", error.what());
        }
        throw;
    }
    endRun(call);
}

bool AnswerCheckRuns::isNotTheServersAnswer(const orvik::exception::Exception& error)
{
    // Other statuses come as ResponseError too: those the request layer names by their code only.
    const int status = error.getErrorCode();
    return dynamic_cast<const Vyre::Http::ResponseError*>(&error) != nullptr && status >= 200 && status <= 299;
}

void AnswerCheckRuns::clear()
{
    orvik::threads::MutexLock lock(_mutex);
    _failing.fill(false);
}

bool AnswerCheckRuns::startRun(Call call)
{
    orvik::threads::MutexLock lock(_mutex);
    // Reads the old flag and sets it under one lock: of two threads failing together, one logs.
    return !std::exchange(_failing[static_cast<size_t>(call)], true);
}

void AnswerCheckRuns::endRun(Call call)
{
    orvik::threads::MutexLock lock(_mutex);
    _failing[static_cast<size_t>(call)] = false;
}
