// A one-slot hand-over of values between threads, with time-outs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <stdexcept>

#include "orvik/threads/annotated_mutex.h"

namespace KSTUtils {

// One-slot rendezvous between threads: a writer hands over one value and waits until a reader has taken it.
// Every time-out is a std::runtime_error "timeout"; a writer that gives up withdraws its value.
// Any number of writers and readers may call at once; each waits under the one lock.
template <typename T> class Channel {
public:
    // `timeout` (seconds) covers both the wait for a free slot and the wait for a reader.
    void write(T data, int timeout)
    {
        orvik::threads::WaitableMutexLock lock(buffer_mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
        if (!write_cond.wait_until(lock.native(), deadline,
                                   [this]() ORVIK_REQUIRES(buffer_mutex) { return !data_avail && !wait_writer_end; })) {
            throw std::runtime_error("timeout");
        }
        buffer = data;
        data_avail = true;
        wait_writer_end = true;
        read_cond.notify_one();
        if (!write_end_cond.wait_until(lock.native(), deadline,
                                       [this]() ORVIK_REQUIRES(buffer_mutex) { return !data_avail; })) {
            data_avail = false;
            wait_writer_end = false;
            write_cond.notify_one();
            throw std::runtime_error("timeout");
        }
        wait_writer_end = false;
        write_cond.notify_one();
    }

    T read(int timeout)
    {
        orvik::threads::WaitableMutexLock lock(buffer_mutex);
        if (!read_cond.wait_for(lock.native(), std::chrono::seconds(timeout),
                                [this]() ORVIK_REQUIRES(buffer_mutex) { return data_avail; })) {
            throw std::runtime_error("timeout");
        }
        data_avail = false;
        write_end_cond.notify_one();
        return buffer;
    }

    // Empties the slot without waking anybody; a writer still waiting sees its value as taken.
    void clean()
    {
        orvik::threads::MutexLock lock(buffer_mutex);
        data_avail = false;
    }

private:
    // The three condition variables wait on it.
    orvik::threads::Mutex buffer_mutex;
    T buffer ORVIK_GUARDED_BY(buffer_mutex){};
    std::condition_variable read_cond;
    std::condition_variable write_cond;
    std::condition_variable write_end_cond;
    bool data_avail ORVIK_GUARDED_BY(buffer_mutex) = false;
    bool wait_writer_end ORVIK_GUARDED_BY(buffer_mutex) = false;
};

// The process-wide notification: blockNotify returns true once another thread has taken it.
class Communicator {
public:
    static Communicator& getInstance();

    bool blockNotify(int timeout);
    bool wait(int timeout);
    void clean();

private:
    Communicator() = default;

    Channel<bool> m_ch;
};

} // namespace KSTUtils
