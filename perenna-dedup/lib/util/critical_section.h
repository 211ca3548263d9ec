// A reader/writer lock with a third, pre-empting kind of holder, taken only through a scoped Guard
// with a time-out in milliseconds. Waiting Preempt requests hold back new Shared and Exclusive
// holders; waiting Exclusive requests do not hold back Shared ones.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

namespace orvik {

struct Wait {
    // Grants only a section that is free now.
    static constexpr int64_t NoneBlock = 0;
    // Waits without limit.
    static constexpr int64_t Perennial = std::numeric_limits<int64_t>::min();
};

// Shared by any number of threads; each Guard belongs to the thread that took it.
class CriticalSection {
public:
    enum class Lock : uint8_t { Shared = 0, Exclusive = 1, Preempt = 2 };

    // Both run with the section's mutex held, so they must not use the same section.
    struct Hook {
        std::function<void()> beforeGuardRelease;
        // (waiting Preempt requests, owned by an Exclusive or Preempt holder)
        std::function<void(uint32_t, bool)> beforeTimeoutThrown;
    };

    class Guard {
    public:
        // Returns holding the section, or throws Timeout; a negative time-out other than
        // Wait::Perennial is refused with InvalidArgument. Either way nothing stays counted.
        Guard(Lock lock, int64_t timeoutMs, CriticalSection& section, const std::optional<Hook>& hook = std::nullopt);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        const Lock _lock;
        CriticalSection& _section;
        std::optional<Hook> _hook;
    };

    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
    bool _grantable(Lock lock) const;
    void _grant(Lock lock);

    // Guards the holders' counts; the condition variable waits on it.
    std::mutex _m;
    std::condition_variable _cv;
    bool _blExcl = false;
    uint32_t _shrCnt = 0;
    uint32_t _pmtCnt = 0;
};

} // namespace orvik
