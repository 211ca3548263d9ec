#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace agentbackuputils {

// A failed call as a private helper reports it, instead of logging it: the caller that handles
// the failure logs it once, in its own words.
struct Failure {
    const char* call; // what failed, short: "fork", "open", "blkid probe"
    int error;        // errno, or the library's own code
};

// The value a private helper produces, or the failure that prevented it. Result<> carries no value.
template <typename T = std::monostate> class [[nodiscard]] Result {
public:
    Result() requires std::is_same_v<T, std::monostate>
    = default;
    Result(T value) : _state(std::move(value)) {}
    Result(Failure failure) : _state(failure) {}

    explicit operator bool() const { return _state.index() == 0; }
    T& operator*() { return std::get<0>(_state); }
    const T& operator*() const { return std::get<0>(_state); }
    T* operator->() { return &std::get<0>(_state); }
    const Failure& failure() const { return std::get<1>(_state); }

private:
    std::variant<T, Failure> _state;
};

} // namespace agentbackuputils
