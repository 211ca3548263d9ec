// Waiting in tests for what another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls until `condition` holds; false when it still does not after ten seconds.
inline bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
