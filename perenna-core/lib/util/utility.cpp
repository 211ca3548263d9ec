/*
 * Holds process-wide helpers: clocks, replaceable sleeping, retry delays, an accumulating
 * stopwatch and fixed paths. The sleep functions share one atomic hook; msleep and sleep go
 * through it at all times, sleepNanoseconds only when it has been replaced. ToolTimer alternates
 * between start() and end(), and each completed interval is added to a total that the getters
 * read.
 */
#include "orvik/utility"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "orvik/exception/throw.h"
#include "orvik/plain_name.h"

namespace orvik {

namespace {

void realSleep(uint32_t microseconds)
{
    ::usleep(microseconds); // EINTR just ends the sleep early
}

// Never null, because setSleepHook replaces null by realSleep, so it can be called unchecked.
// Atomic, as one thread may swap it while another is about to sleep.
std::atomic<SleepHook> sleepHook{&realSleep};

timespec clockNow(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return now;
}

} // namespace

timespec getSystemTimestamp()
{
    return clockNow(CLOCK_REALTIME);
}

// The monotonic clock does not jump when the system time is set, so it suits measuring intervals;
// its value is not a calendar time.
timespec getSteadyTimestamp()
{
    return clockNow(CLOCK_MONOTONIC);
}

uint64_t getSystemTimeSeconds()
{
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (seconds < 0) {
        ORVIK_THROW(orvik::exception::Exception, "system_clock returned negative epoch");
    }
    return static_cast<uint64_t>(seconds);
}

// Local time without the year: 14:25:30 on 9 March becomes "03-09-142530".
std::string strTimestamp(const timespec& timestamp)
{
    tm local{};
    ::localtime_r(&timestamp.tv_sec, &local);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%m-%d-%H%M%S", &local);
    return std::string(text, length);
}

// Returns the previous hook so that the caller can put it back; null restores the real sleep.
SleepHook setSleepHook(SleepHook hook)
{
    return sleepHook.exchange(hook ? hook : &realSleep);
}

bool isSleepHooked()
{
    return sleepHook.load() != &realSleep;
}

void msleep(int milliseconds)
{
    // The count is 32-bit by contract; a negative request is no sleep, not a 71-minute one.
    const uint32_t microseconds = static_cast<uint32_t>(std::max(milliseconds, 0)) * 1000u;
    sleepHook.load()(microseconds);
}

void sleep(int seconds)
{
    msleep(seconds * 1000);
}

void sleepNanoseconds(uint64_t nanoseconds)
{
    if (isSleepHooked()) {
        // Rounds up so that a short wait does not vanish: 1 ns becomes 1 microsecond, 1500 ns
        // become 2.
        uint64_t microseconds = (nanoseconds + 999) / 1000;
        while (microseconds > 0) {
            // The hook takes a 32-bit count, so a long wait is split: 5000000000 microseconds
            // arrive as 4294967295 and then 705032705.
            const auto piece = static_cast<uint32_t>(std::min<uint64_t>(microseconds, UINT32_MAX));
            sleepHook.load()(piece);
            microseconds -= piece;
        }
        return;
    }
    timespec remaining{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
    // nanosleep writes back the time not yet slept, so after a signal the loop sleeps only the
    // rest. Any other error ends the wait.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

unsigned int exponential_retry_seconds(unsigned int retry_count)
{
    // Handled apart because the subtraction below would wrap around for 0.
    if (retry_count == 0) {
        return BaseRetrySleepSec;
    }
    // The delay doubles and then levels off: the part added to the base is 1 for count 1, 8 for
    // count 4, and 256 from count 9 on.
    const unsigned int doublings = std::min(retry_count, 9u) - 1;
    return (1u << doublings) + BaseRetrySleepSec;
}

void ToolTimer::start()
{
    // The throw comes before _startT is written, so the first interval keeps running and can still
    // be ended.
    if (_state == STATE_START) {
        ORVIK_THROW(orvik::exception::Exception,
                    "Timer Warning: the timer (for %s) has been started without End(); the current restart will "
                    "reset the timer.",
                    _message.c_str());
    }
    _startT = std::chrono::steady_clock::now();
    _state = STATE_START;
}

// Gives the length of this interval only, split as 2500000 microseconds into 2 and 500000; getAcc
// has the total. If the timer is not running it throws and leaves the outputs and the total
// untouched.
void ToolTimer::end(int64_t& sec, int64_t& microsec)
{
    if (_state != STATE_START) {
        ORVIK_THROW(orvik::exception::Exception,
                    "Timer Warning: the timer (for %s) has NOT been started reset the timer", _message.c_str());
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - _startT);
    const int64_t micros = elapsed.count();
    ++_counts;
    _accMicroSec += micros;
    sec = micros / 1000000;
    microsec = micros % 1000000;
    _state = STATE_END;
}

void ToolTimer::end()
{
    int64_t sec = 0;
    int64_t microsec = 0;
    end(sec, microsec);
}

void ToolTimer::getAcc(int64_t& sec, int64_t& microsec) const
{
    sec = _accMicroSec / 1000000;
    microsec = _accMicroSec % 1000000;
}

void ToolTimer::getAcc(int64_t& sec, int64_t& microsec, int& counts) const
{
    getAcc(sec, microsec);
    counts = static_cast<int>(_counts);
}

std::pair<int64_t, int64_t> ToolTimer::getAcc() const
{
    std::pair<int64_t, int64_t> acc;
    getAcc(acc.first, acc.second);
    return acc;
}

double ToolTimer::getAccVal() const
{
    const auto [sec, microsec] = getAcc();
    return static_cast<double>(sec) + static_cast<double>(microsec) / 1000000.0;
}

// Leaves the state and start time alone, so an interval already running is still counted in full
// when it ends.
void ToolTimer::resetAcc()
{
    _accMicroSec = 0;
    _counts = 0;
}

// Adds completed intervals only: one still running in rhs is not included, and this timer's own
// state does not change.
ToolTimer& ToolTimer::operator+=(const ToolTimer& rhs)
{
    _counts += rhs._counts;
    _accMicroSec += rhs._accMicroSec;
    return *this;
}

std::string ToolTimer::getMessage() const
{
    const auto [sec, microsec] = getAcc();
    char text[256];
    // The fraction is padded to six digits, so 1 second and 2500 microseconds print as 1.002500.
    const int length = std::snprintf(text, sizeof text, "%s's time cost: %lu.%06lu seconds", _message.c_str(),
                                     static_cast<unsigned long>(sec), static_cast<unsigned long>(microsec));
    // snprintf returns the length the full text would need, so a long message is clamped to the
    // 255 characters the buffer really holds.
    return std::string(text, std::min<size_t>(static_cast<size_t>(std::max(length, 0)), sizeof text - 1));
}

Path getDataVolumeRootPath()
{
    return Path("/pv");
}

Path getDataVolumeTmpPath()
{
    return getDataVolumeRootPath().join(DATA_VOLUME_TMP_DIR);
}

Path getIndexVolumeRootPath()
{
    return Path("/pv_index");
}

Path getServerRepoRoot(const std::string& accountId)
{
    // The id comes from outside; it must stay one directory below the data volume.
    if (!detail::isPlainName(accountId)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid account id[%s]", accountId.c_str());
    }
    return getDataVolumeRootPath().join(accountId);
}

Path getPackageInfoPath()
{
    return getDataVolumeRootPath().join("package_info");
}

Path getRecoveryMapPath()
{
    return getPackageInfoPath().join("recovery_map.json");
}

Path getTmpParamRootPath()
{
    return Path("/tmp").join("perenna_param");
}

Path getServiceVersionPath()
{
    return Path("/api_version");
}

} // namespace orvik
