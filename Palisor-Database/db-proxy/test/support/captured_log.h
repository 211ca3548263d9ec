#pragma once

#include <palisor/testing/captured_log.h>

#include <agent-backup-utils/utils/log.h>

using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;
