#pragma once

#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/captured_log.h>

namespace abu_test {

// While alive, the "DEFAULT" logger writes to a file the test can read.
using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;

} // namespace abu_test
