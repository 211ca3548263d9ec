// Timed scopes written to one trace file in the trace event format (JSON object form, complete
// events), to be read on a per-thread timeline. A program switches it on with beginSession.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "orvik/scoped_resource/scoped_fd.h"

namespace orvik::profiling {

// Any thread may write events while a session is open; the session calls are serialised with them.
class Instrumentor {
public:
    static Instrumentor& Get();

    // A relative path is placed below the executable's directory. A session still open is closed
    // without its footer.
    void beginSession(const std::string& filePath);
    void endSession();
    // Start and end in microseconds since the epoch.
    void writeProfile(const std::string& name, int64_t start, int64_t end);
    void writeHeader();
    void writeFooter();

private:
    Instrumentor() = default;

    void _writeToOutputFd(const std::string& text);
    void _checkOutputFd();

    // Guards the output file and the session.
    std::mutex _mutex;
    std::unique_ptr<ScopedFd> _outputFd;
    size_t _profileCount = 0;
};

// Writes one event for its own lifetime when destroyed; `name` must outlive it.
class InstrumentationTimer {
public:
    explicit InstrumentationTimer(const char* name);
    ~InstrumentationTimer();
    InstrumentationTimer(const InstrumentationTimer&) = delete;
    InstrumentationTimer& operator=(const InstrumentationTimer&) = delete;

private:
    void _stop();

    const char* _name;
    std::chrono::system_clock::time_point _startTimepoint;
    bool _isStopped = false;
};

} // namespace orvik::profiling
