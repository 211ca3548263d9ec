#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/temp_dir.h"

namespace core_test {

// While alive, the core library's default log writes to `path`, where the test reads it back.
class CapturedCoreLog : public palisor::testing::CapturedLog<Logger> {
public:
    explicit CapturedCoreLog(std::string path) : CapturedLog(std::move(path), Logger::DEFAULT_FLAG) {}
};

// A test with a scratch directory that also holds its default log.
class CoreLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_log.ready()) << "cannot log to " << _log.path(); }

    palisor::testing::TempDir _dir;
    CapturedCoreLog _log{_dir / "test.log"};
};

} // namespace core_test
