#pragma once

#include <agent-backup-utils/utils/log.h>

#include "../../agent-backup-utils/test/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace snapshot_test {

// Sends the "DEFAULT" logger's lines to a file the test can read.
class LogCapture : public testing::Test {
protected:
    void SetUp() override
    {
        using agentbackuputils::Logger;
        ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, logPath, "", "", 50, Logger::ThreadSafe, "DEFAULT"), 0);
    }
    void TearDown() override { agentbackuputils::Logger::Destroy(); }

    std::string log() const { return abu_test::readFile(logPath); }

    abu_test::TempDir dir;
    const std::string logPath = dir.file("snapshot_log.txt");
};

} // namespace snapshot_test
