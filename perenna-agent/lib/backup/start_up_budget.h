// One bound on every wait of a start-up on a peer that may never go on: its connects, each byte of its answers and the
// pauses between its tries. It runs on the steady clock; while a hook replaces the core sleep it runs on the hook's
// time instead, handed to the hook in steps between short real looks, so that a live peer still ends a wait at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "zelmdedup-engine/worker/peer_wait.h"

namespace DedupAgent::Backup {

class StartUpBudget {
public:
    // `spent` is called once nothing is left, and throws.
    StartUpBudget(std::chrono::milliseconds total, std::function<void()> spent);
    StartUpBudget(const StartUpBudget&) = delete;
    StartUpBudget& operator=(const StartUpBudget&) = delete;

    // `limit` bounded by the budget as well: each wait lasts what the less of the two leaves. Used while the budget
    // lives.
    Worker::WaitLimit bound(Worker::WaitLimit limit);

    // A pause between tries, spent from the budget, and no longer than what it leaves.
    void pause(std::chrono::milliseconds pause);

private:
    // What a wait may last now, once a step of the hook's time has gone where one is due.
    int64_t left();
    // What the budget leaves, the hook's time taken into account; calls `spent` at 0.
    int64_t remaining();

    const bool _hooked;
    const std::chrono::steady_clock::time_point _deadline;
    const std::function<void()> _spent;
    int64_t _hookedLeft;
    bool _looked = false;
};

} // namespace DedupAgent::Backup
