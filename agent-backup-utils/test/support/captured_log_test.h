#pragma once

#include "captured_log.h"

#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <string>

namespace abu_test {

// A test with a scratch directory whose "DEFAULT" logger writes to a file it can read.
class CapturedLogTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(capturedLog.ready()); }

    std::string log() const { return capturedLog.text(); }

    palisor::testing::TempDir dir;
    CapturedLog capturedLog;
};

} // namespace abu_test
