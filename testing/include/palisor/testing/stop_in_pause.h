// A stop that comes while a retrying call pauses between two tries, for the tests of what the stop cuts short.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace palisor::testing {

// What a call did once the stop came into its pause.
struct StoppedPause {
    // What it threw; empty when it returned.
    std::string error;
    // From its first try, as `tries` saw it, to its return.
    std::chrono::steady_clock::duration tookAfterFirstTry{};
    // Its tries in all.
    size_t tries = 0;
};

// Runs `call` on a thread of its own. Once `tries` counts its first try, `stop` comes a fifth of `pause` later, inside
// the pause that follows the try, and the call is awaited to its end. What `stop` switches usually lasts for the
// process's life: run this in a forked child.
StoppedPause stopInPause(const std::function<void()>& call, const std::function<size_t()>& tries,
                         const std::function<void()>& stop, std::chrono::milliseconds pause);

} // namespace palisor::testing
