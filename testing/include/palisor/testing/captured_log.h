// Captures a named log of the tree's loggers into a file the test reads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"

namespace palisor::testing {

// While alive, the named log of `Logger` writes to a file that the test reads back. Any logger
// class with the static Initialize/Destroy of the tree's loggers fits; the test names it, so this
// library needs none of their headers.
template <typename Logger> class CapturedLog {
public:
    // Into a file of a scratch directory of its own.
    explicit CapturedLog(std::string name = "DEFAULT")
        : _ownDir(std::make_unique<TempDir>()), _path(*_ownDir / "log.txt"), _name(std::move(name))
    {
        start();
    }
    // Into `path`.
    CapturedLog(std::string path, std::string name) : _path(std::move(path)), _name(std::move(name)) { start(); }
    ~CapturedLog() { Logger::Destroy(_name); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    bool ready() const { return _ready; }
    const std::string& path() const { return _path; }
    std::string text() const { return readFile(_path); }
    std::vector<std::string> lines() const { return readLines(_path); }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    void start()
    {
        _ready = Logger::Initialize(Logger::FILE_LOGGER, _path, "", "", 50, Logger::ThreadSafe, _name) == 0;
    }

    std::unique_ptr<TempDir> _ownDir;
    std::string _path;
    std::string _name;
    bool _ready = false;
};

// A test with a scratch directory whose "DEFAULT" log of `Logger` it reads back.
template <typename Logger> class CapturedLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(capturedLog.ready()) << "cannot log to " << capturedLog.path(); }

    std::string log() const { return capturedLog.text(); }

    TempDir dir;
    CapturedLog<Logger> capturedLog;
};

} // namespace palisor::testing
