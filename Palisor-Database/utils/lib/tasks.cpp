#include <kst-utils/tasks.h>

#include <agent-backup-utils/utils/log.h>

#include <chrono>
#include <exception>

namespace KSTUtils {

void abortDecorator(const std::function<int()>& isAborted, const std::function<void()>& task,
                    const std::function<void(std::future<void>&)>& onAbort)
{
    // The future of an asynchronous launch joins the task's thread when it goes away, also when onAbort throws.
    std::future<void> future = std::async(std::launch::async, task);
    for (;;) {
        if (isAborted() != 0) {
            onAbort(future);
            future.get();
            return;
        }
        if (future.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
            future.get();
            return;
        }
    }
}

void abortDecorator(abort_t& abort, const std::function<void()>& task,
                    const std::function<void(std::future<void>&)>& onAbort)
{
    abortDecorator([&abort]() -> int { return abort; }, task, onAbort);
}

void CatchException(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        AB_LOG_WARNING("default_component", "Exception: %s", e.what());
    }
}

} // namespace KSTUtils
