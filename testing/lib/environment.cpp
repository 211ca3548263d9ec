#include "palisor/testing/environment.h"

#include <cstdlib>
#include <ctime>
#include <utility>

#include "palisor/testing/forked_child.h"

namespace palisor::testing {

namespace {

void assign(const std::string& name, const std::optional<std::string>& value)
{
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

} // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : _name(std::move(name))
{
    if (const char* previous = std::getenv(_name.c_str())) {
        _previous = previous;
    }
    assign(_name, value);
}

ScopedEnv::~ScopedEnv()
{
    assign(_name, _previous);
}

ScopedTimeZone::ScopedTimeZone(const std::string& zone) : _tz(std::in_place, "TZ", zone)
{
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    _tz.reset();
    ::tzset();
}

void runInEnvironment(const std::vector<std::string>& unset, const std::map<std::string, std::string>& set,
                      const std::function<void()>& body)
{
    runInForkedChild(
        [&] {
            for (const auto& name : unset) {
                ::unsetenv(name.c_str());
            }
            for (const auto& [name, value] : set) {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        },
        body);
}

} // namespace palisor::testing
