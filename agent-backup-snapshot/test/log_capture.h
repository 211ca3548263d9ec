#pragma once

#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/file_io.h>
#include <palisor/testing/temp_dir.h>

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

    std::string log() const { return palisor::testing::readFile(logPath); }

    palisor::testing::TempDir dir;
    const std::string logPath = dir / "snapshot_log.txt";
};

} // namespace snapshot_test
