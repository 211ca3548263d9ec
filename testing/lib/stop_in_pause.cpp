#include "palisor/testing/stop_in_pause.h"

#include <gtest/gtest.h>

#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "palisor/testing/eventually.h"

namespace palisor::testing {

StoppedPause stopInPause(const std::function<void()>& call, const std::function<size_t()>& tries,
                         const std::function<void()>& stop, std::chrono::milliseconds pause)
{
    auto running = std::async(std::launch::async, [&call] {
        std::string error;
        try {
            call();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "(no message)";
        }
        return std::make_pair(std::move(error), std::chrono::steady_clock::now());
    });
    EXPECT_TRUE(eventually([&] { return tries() > 0; })) << "the call tried nothing";
    const auto firstTry = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(firstTry + pause / 5);
    stop();
    auto [error, returned] = running.get();
    return {std::move(error), returned - firstTry, tries()};
}

} // namespace palisor::testing
