#pragma once

#include <json/value.h>

#include <cstdint>

namespace orvik {

// Classes of a JSON value as the merge compares them.
enum class JsonValueType : int32_t {
    Null = 0,
    Number = 1,
    String = 2,
    Boolean = 3,
    Array = 4,
    Object = 5,
};

// Deep merge: `overwrite` wins, objects merge member by member, everything else (arrays too) is
// replaced whole. Classes must match unless the value in `src` is null; a mismatch throws
// InvalidArgument naming the dotted path. The arguments are never changed.
Json::Value mergeJson(const Json::Value& src, const Json::Value& overwrite);

} // namespace orvik
