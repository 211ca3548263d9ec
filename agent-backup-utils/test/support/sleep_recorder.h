#pragma once

#include <agent-backup-utils/platform/process-util.h>

#include <palisor/testing/sleep_recorder.h>

namespace abu_test {

// While alive, the library's pauses return at once and are recorded in milliseconds.
using SleepRecorder = palisor::testing::SleepRecorder<agentbackuputils::setSleepHook>;

} // namespace abu_test
