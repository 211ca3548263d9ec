#pragma once

#include <stdio.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/utility"
#include "palisor/testing/file_io.h"

namespace agent_test {

// The status a worker publishes once its control socket listens.
inline constexpr const char* RunningWorkerStatus =
    R"({"pid":4242,"cmd":"PalisorProxy","ctrl_socket":"/tmp/zelmdedup-engine/vyre_bkp_worker-control.sock"})";

inline std::string statusFileOf(const std::string& root)
{
    return root + "/stream_worker.status";
}

// Puts `text` in place whole, by rename, as the worker replaces its status file.
inline void publishStatusText(const std::string& root, const std::string& text)
{
    const std::string temporary = statusFileOf(root) + ".new";
    palisor::testing::writeFile(temporary, text);
    if (::rename(temporary.c_str(), statusFileOf(root).c_str()) != 0) {
        throw std::runtime_error("cannot publish " + statusFileOf(root));
    }
}

// While alive, every sleep of the core returns at once and is recorded; the `atSleep`-th one
// publishes `text` as the status file of `root`, as a worker finishing its start-up meanwhile.
class StatusPublishedOnSleep {
public:
    StatusPublishedOnSleep(std::string root, std::string text, size_t atSleep)
    {
        std::lock_guard lock(state().mutex);
        state().sleeps.clear();
        state().root = std::move(root);
        state().text = std::move(text);
        state().atSleep = atSleep;
        _previous = orvik::setSleepHook(&onSleep);
    }
    ~StatusPublishedOnSleep() { orvik::setSleepHook(_previous); }
    StatusPublishedOnSleep(const StatusPublishedOnSleep&) = delete;
    StatusPublishedOnSleep& operator=(const StatusPublishedOnSleep&) = delete;

    // The requested sleeps in microseconds, oldest first.
    std::vector<uint32_t> requested() const
    {
        std::lock_guard lock(state().mutex);
        return state().sleeps;
    }

private:
    struct State {
        std::mutex mutex;
        std::string root;
        std::string text;
        size_t atSleep = 0;
        std::vector<uint32_t> sleeps;
    };
    static State& state()
    {
        static State s;
        return s;
    }
    static void onSleep(uint32_t microseconds)
    {
        std::lock_guard lock(state().mutex);
        state().sleeps.push_back(microseconds);
        if (state().sleeps.size() == state().atSleep) {
            publishStatusText(state().root, state().text);
        }
    }

    orvik::SleepHook _previous = nullptr;
};

} // namespace agent_test
