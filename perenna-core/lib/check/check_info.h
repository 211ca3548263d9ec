/*
 * Defines the result of a check, a two-valued status with free-form JSON detail, and a
 * compile-time table of the status names.
 */
#pragma once

#include <json/value.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvik {

enum class CheckStatus : uint8_t {
    Healthy = 0,
    Corrupt = 1,
};

// values[i] and names[i] belong together, so a new enumerator needs an entry at the same index in
// both and a larger size.
struct CheckStatus_traits {
    static constexpr size_t size = 2;
    static constexpr std::array<CheckStatus, size> values{CheckStatus::Healthy, CheckStatus::Corrupt};
    static constexpr std::array<std::string_view, size> names{"Healthy", "Corrupt"};
};

// A check's verdict and its particulars.
struct CheckInfo {
    CheckStatus status = CheckStatus::Healthy;
    Json::Value detail;

    bool operator==(const CheckInfo& other) const;
};

} // namespace orvik
