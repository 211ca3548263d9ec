/*
 * Counts the restored bytes in an atomic and prints them both from the writers calling add and
 * from a printer thread, with the mutex keeping the two from printing at once.
 */
#include "restore_progress.h"

#include <algorithm>
#include <cstdio>

// _printer is the last member, so its thread starts only after the mutex, the condition and the
// counters exist.
RestoreProgress::RestoreProgress(uint64_t total) : _total(total), _printer([this] { printEachSecond(); }) {}

RestoreProgress::~RestoreProgress()
{
    {
        const orvik::threads::MutexLock lock(_mutex);
        _stopped = true;
    }
    _stop.notify_all();
    _printer.join();
}

void RestoreProgress::add(uint64_t bytes)
{
    // With a total of 1000, going from 150 to 250 moves the tenth from 1 to 2 and prints a line;
    // going on to 290 stays in 2 and prints none.
    const uint64_t before = _done.fetch_add(bytes);
    // The writer that crosses a tenth shows its own count, so the tenths' lines do not wait for the printer thread.
    if (_total != 0 && before * 10 / _total != (before + bytes) * 10 / _total) {
        const orvik::threads::MutexLock lock(_mutex);
        show(before + bytes);
    }
}

void RestoreProgress::show(uint64_t done)
{
    _shown = std::max(_shown, done);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - _started).count();
    std::printf("%6.1fs  restored %.1f of %.1f MiB (%llu%%), %.1f MiB/s\n", seconds,
                static_cast<double>(_shown) / 1048576, static_cast<double>(_total) / 1048576,
                static_cast<unsigned long long>(_total == 0 ? 100 : _shown * 100 / _total),
                seconds > 0 ? static_cast<double>(_shown) / 1048576 / seconds : 0.0);
    std::fflush(stdout);
}

void RestoreProgress::printEachSecond()
{
    orvik::threads::WaitableMutexLock lock(_mutex);
    while (
        !_stop.wait_for(lock.native(), std::chrono::seconds(1), [this]() ORVIK_REQUIRES(_mutex) { return _stopped; })) {
        show(_done);
    }
}
