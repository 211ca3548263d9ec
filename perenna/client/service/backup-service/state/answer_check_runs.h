// The runs of failed checks of the answers that the async events read: the plan, the running-task list, the event pull,
// the running-task result and the update check. Their events are tried again without a line of their own for as long
// as something in the server's place answers them, so the first failed check of a run is logged as a warning and its
// retries are not; an answer ends the run.
#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include "orvik/threads/annotated_mutex.h"

namespace orvik::exception {
class Exception;
}

class AnswerCheckRuns {
public:
    enum class Call { Plan, RunningTasks, Events, RunningTaskResult, UpgradeInfo, Count };

    static AnswerCheckRuns& instance();

    // Runs `request`, which makes `call`. A 2xx that is no answer of the server's (Vyre::Http::ResponseError: an answer
    // without the member the call reads, a web page, a body that is no JSON) is logged under `component` with its text
    // at the first failure of a run, and thrown on; a request that returns ends the run. Other failures pass untouched.
    void fetch(Call call, const char* component, const std::function<void()>& request);
    // Whether `error` is such a 2xx: its warning is fetch()'s, at the first failure of a run.
    static bool isNotTheServersAnswer(const orvik::exception::Exception& error);
    // Every run ends: the connection starts over.
    void clear();

private:
    // True for the first failed check of `call`'s run, the one to log.
    bool startRun(Call call);
    void endRun(Call call);

    orvik::threads::Mutex _mutex;
    std::array<bool, static_cast<size_t>(Call::Count)> _failing ORVIK_GUARDED_BY(_mutex) = {};
};
