#pragma once

#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/file_io.h>
#include <palisor/testing/temp_dir.h>

#include <string>

namespace abu_test {

// While alive, the "DEFAULT" logger writes to a file the test can read.
class CapturedLog {
public:
    CapturedLog()
    {
        using agentbackuputils::Logger;
        _ok = Logger::Initialize(Logger::FILE_LOGGER, _path, "", "", 50, Logger::ThreadSafe, "DEFAULT") == 0;
    }
    ~CapturedLog() { agentbackuputils::Logger::Destroy(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    bool ready() const { return _ok; }
    std::string text() const { return palisor::testing::readFile(_path); }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    palisor::testing::TempDir _dir;
    std::string _path = _dir / "log.txt";
    bool _ok = false;
};

} // namespace abu_test
