#pragma once

#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/captured_log.h>

namespace abu_test {

// A test with a scratch directory (`dir`) whose "DEFAULT" logger writes to a file it can read
// (`log()`).
using CapturedLogTest = palisor::testing::CapturedLogTest<agentbackuputils::Logger>;

} // namespace abu_test
