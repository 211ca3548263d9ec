/*
 * Sleeps for a given time unless a process-wide hook takes over. setSleepHook swaps the atomic
 * pointer and returns the previous hook for later restoring; null brings real sleeping back.
 */
#include <agent-backup-utils/platform/process-util.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace agentbackuputils {

namespace {
std::atomic<SleepHook> g_sleep_hook{nullptr};
}

void sleep(int milliseconds)
{
    if (const SleepHook hook = g_sleep_hook.load()) {
        hook(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

SleepHook setSleepHook(SleepHook hook)
{
    return g_sleep_hook.exchange(hook);
}

int getSystemErrorCode()
{
    return errno;
}

} // namespace agentbackuputils
