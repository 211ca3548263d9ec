#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "orvik/logger.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"

namespace core_test {

// While alive, the default logger writes to `path`, where the test reads it back.
class CapturedCoreLog {
public:
    explicit CapturedCoreLog(std::string path) : _path(std::move(path))
    {
        _ready =
            Logger::Initialize(Logger::FILE_LOGGER, _path, "", "", 50, Logger::ThreadSafe, Logger::DEFAULT_FLAG) == 0;
    }
    ~CapturedCoreLog() { Logger::Destroy(Logger::DEFAULT_FLAG); }
    CapturedCoreLog(const CapturedCoreLog&) = delete;
    CapturedCoreLog& operator=(const CapturedCoreLog&) = delete;

    bool ready() const { return _ready; }
    const std::string& path() const { return _path; }
    std::string text() const { return palisor::testing::readFile(_path); }
    std::vector<std::string> lines() const { return palisor::testing::readLines(_path); }

private:
    std::string _path;
    bool _ready = false;
};

// A test with a scratch directory that also holds its default log.
class CoreLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_log.ready()) << "cannot log to " << _log.path(); }

    palisor::testing::TempDir _dir;
    CapturedCoreLog _log{_dir / "test.log"};
};

} // namespace core_test
