// Sleeps that return at once and are recorded, for tests of retry paths.
#pragma once

#include <mutex>
#include <vector>

namespace palisor::testing {

namespace detail {

template <typename Hook> struct HookArgument;
template <typename Unit> struct HookArgument<void (*)(Unit)> {
    using type = Unit;
};

} // namespace detail

// While alive, every sleep that goes through the hook `SetHook` installs (a library's
// `Hook setSleepHook(Hook)`, Hook being `void (*)(Unit)`) returns at once and is recorded, so retry
// paths run in no time and a test can check the waits they asked for. One recorder per hook at a
// time. The test names the hook, so this library needs none of its owner's headers.
template <auto SetHook> class SleepRecorder {
public:
    using Hook = decltype(SetHook(nullptr));
    using Unit = typename detail::HookArgument<Hook>::type;

    SleepRecorder()
    {
        std::lock_guard lock(mutex());
        requests().clear();
        _previous = SetHook(&record);
    }
    ~SleepRecorder()
    {
        SetHook(_previous);
        std::lock_guard lock(mutex());
        requests().clear();
    }
    SleepRecorder(const SleepRecorder&) = delete;
    SleepRecorder& operator=(const SleepRecorder&) = delete;

    // The requested sleeps in the hook's unit, oldest first.
    std::vector<Unit> requested() const
    {
        std::lock_guard lock(mutex());
        return requests();
    }

private:
    static void record(Unit amount)
    {
        std::lock_guard lock(mutex());
        requests().push_back(amount);
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<Unit>& requests()
    {
        static std::vector<Unit> r;
        return r;
    }

    Hook _previous = nullptr;
};

} // namespace palisor::testing
