// A service stop that comes while the stand-in snapshot tool runs one action: the call is held, and a thread of its own
// raises the stop once the call has begun, as a stop that ends a tool that hangs there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "palisor/testing/eventually.h"
#include "snaptool_stand_in.h"
#include "state/backup_data_manager.h"

namespace palisor::testing {

class StopDuringToolCall {
public:
    // The stop comes during the `nth` call of `action` from now on. Should that call not come within 30 s, the stop
    // comes all the same, so that the test ends, and fails.
    StopDuringToolCall(SnaptoolStandIn& snaptool, const std::string& action, size_t nth = 1)
        : _thread([&snaptool, action, number = snaptool.holdCall(action, nth)] {
              EXPECT_TRUE(eventually([&] { return snaptool.callsOf(action) >= number; }, std::chrono::seconds(30)))
                  << "call " << number << " of " << action;
              BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
          })
    {}
    ~StopDuringToolCall() { _thread.join(); }
    StopDuringToolCall(const StopDuringToolCall&) = delete;
    StopDuringToolCall& operator=(const StopDuringToolCall&) = delete;

private:
    std::thread _thread;
};

} // namespace palisor::testing
