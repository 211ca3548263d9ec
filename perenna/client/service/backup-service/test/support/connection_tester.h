// The process-wide connection tester, started by a test that needs it and stopped at the test's end.
#pragma once

#include <chrono>

#include "state/test_connection_manager.h"

namespace service_test {

// Stops the tester with no test left pending: one triggered on the way out (by a poll that failed as the service
// stopped) would otherwise run, and log, when the next test of the process starts the tester.
inline void stopConnectionTester()
{
    TestConnectionManager& tester = TestConnectionManager::instance();
    tester.stop();
    if (!tester.isCompleted()) {
        tester.start();
        tester.waitCompleted(std::chrono::seconds(10));
        tester.stop();
    }
}

} // namespace service_test
