#include "utils/json_read.h"

#include <cstdlib>

namespace JsonRead {

int64_t decimalPrefix(const Json::Value& value)
{
    return std::strtoll(value.asString().c_str(), nullptr, 10);
}

uint64_t autoBasePrefix(const Json::Value& value)
{
    return std::strtoull(value.asString().c_str(), nullptr, 0);
}

} // namespace JsonRead
