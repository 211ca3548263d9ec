/*
 * Writes timed scopes to a file as trace-event JSON. An InstrumentationTimer notes the time when
 * built and, when destroyed, hands its name, start and end to the shared Instrumentor.
 * beginSession opens the file and writes the header, writeProfile adds one event, and endSession
 * adds the brackets that complete the document, so a session has to be ended before the next one
 * begins. _mutex guards the file and the event count.
 */
#include "profiling/profiler.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cinttypes>

#include "orvik/dir_util.h"
#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/util/sprintf.h"

namespace orvik::profiling {
namespace {

constexpr const char* Header = "{\"otherData\": {},\"traceEvents\":[";
constexpr const char* Footer = "]}";

// Double quotes become single quotes; backslashes and control characters are escaped so that the
// file stays JSON.
std::string eventName(const std::string& name)
{
    std::string text;
    text.reserve(name.size());
    for (const char c : name) {
        if (c == '"') {
            text += '\'';
        } else if (c == '\\') {
            text += "\\\\";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The unsigned cast in the test keeps bytes from 0x80 up, as in UTF-8 text, from
            // counting as negative, and so as control characters, where char is signed.
            text += util::sprintf("\\u%04x", static_cast<unsigned>(c));
        } else {
            text += c;
        }
    }
    return text;
}

int64_t GetMicrosecondsSinceEpoch(std::chrono::system_clock::time_point timepoint)
{
    // Each time is cut to whole microseconds by itself: 1,999 ns and 2,001 ns become 1 and 2, so a
    // scope of 2 ns is shown as lasting 1.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(timepoint.time_since_epoch()).count() / 1000;
}

} // namespace

Instrumentor& Instrumentor::Get()
{
    static Instrumentor instance;
    return instance;
}

void Instrumentor::beginSession(const std::string& filePath)
{
    const Path path = prepareDir(Path::exePath().dirname(), Path(filePath));
    // Opened before _outputFd is replaced: if this throws, the member keeps what it had.
    auto file = std::make_unique<ScopedFd>(ScopedFd::ownRegularFile(path, O_RDWR | O_TRUNC, 0644));
    {
        const std::lock_guard lock(_mutex);
        _outputFd = std::move(file);
        _profileCount = 0;
    }
    writeHeader();
}

void Instrumentor::endSession()
{
    writeFooter();
    const std::lock_guard lock(_mutex);
    _outputFd.reset();
    _profileCount = 0;
}

void Instrumentor::writeProfile(const std::string& name, int64_t start, int64_t end)
{
    const std::lock_guard lock(_mutex);
    _checkOutputFd();
    // One write per event: other writers of the file never land inside it.
    std::string event = _profileCount++ != 0 ? "," : "";
    event += util::sprintf("{\"cat\":\"function\",\"dur\":%" PRId64 ",\"name\":\"%s\",\"ph\":\"X\",\"pid\":%d,"
                           "\"tid\":%lu,\"ts\":%" PRId64 "}",
                           end - start, eventName(name).c_str(), static_cast<int>(::getpid()),
                           static_cast<unsigned long>(::pthread_self()), start);
    _writeToOutputFd(event);
}

void Instrumentor::writeHeader()
{
    const std::lock_guard lock(_mutex);
    _checkOutputFd();
    _writeToOutputFd(Header);
}

void Instrumentor::writeFooter()
{
    const std::lock_guard lock(_mutex);
    _checkOutputFd();
    _writeToOutputFd(Footer);
}

// The caller holds _mutex and has called _checkOutputFd, since the pointer is used here without a
// test.
void Instrumentor::_writeToOutputFd(const std::string& text)
{
    _outputFd->write(text.data(), text.size());
}

void Instrumentor::_checkOutputFd()
{
    if (!_outputFd) {
        ORVIK_LOG_WARNING(
            "Trying to output profiling results without initializing session, interrupting by exception...");
        ORVIK_THROW(exception::FileNotExist, "No proper output fd for Instrumentor");
    }
}

InstrumentationTimer::InstrumentationTimer(const char* name)
    : _name(name), _startTimepoint(std::chrono::system_clock::now())
{}

InstrumentationTimer::~InstrumentationTimer()
{
    if (_isStopped) {
        return;
    }
    // Destructors are noexcept by default, so an exception leaving this one would end the process;
    // writeProfile throws when no session is open.
    try {
        _stop();
    } catch (...) {
        exception::handleException(exception::HandleType::Ignore, "~InstrumentationTimer");
    }
}

void InstrumentationTimer::_stop()
{
    // Taken first, so that waiting for the mutex and writing the event do not count towards the
    // scope's time.
    const auto end = std::chrono::system_clock::now();
    Instrumentor::Get().writeProfile(_name, GetMicrosecondsSinceEpoch(_startTimepoint), GetMicrosecondsSinceEpoch(end));
    _isStopped = true;
}

} // namespace orvik::profiling
