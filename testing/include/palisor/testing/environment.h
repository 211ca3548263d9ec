// Environment variables set for the lifetime of a test object.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace palisor::testing {

// Sets one environment variable (unsets it for nullopt) while alive, then puts back what was
// there before.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string _name;
    std::optional<std::string> _previous;
};

// Runs the process in time zone `zone` (a TZ value) while alive.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<ScopedEnv> _tz;
};

// Runs `body` as runInForkedChild does, in a child whose environment has none of `unset` and
// every variable of `set`; nothing reaches the test process.
void runInEnvironment(const std::vector<std::string>& unset, const std::map<std::string, std::string>& set,
                      const std::function<void()>& body);

} // namespace palisor::testing
