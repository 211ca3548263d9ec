#include "output/reply_fields.h"

namespace reply {

namespace {

const Json::Value kNull;

} // namespace

const Json::Value& member(const Json::Value& object, const char* key)
{
    if (!object.isObject()) {
        return kNull;
    }
    const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
    return found != nullptr ? *found : kNull;
}

std::string text(const Json::Value& value)
{
    return value.isString() ? value.asString() : std::string();
}

int64_t integer(const Json::Value& value)
{
    return value.isInt64() ? value.asInt64() : 0;
}

uint64_t unsignedInteger(const Json::Value& value)
{
    return value.isUInt64() ? value.asUInt64() : 0;
}

bool flag(const Json::Value& value)
{
    return value.isBool() && value.asBool();
}

int statusClass(const Json::Value& reply)
{
    return static_cast<int>(integer(member(reply, "status")) & 0xF000);
}

} // namespace reply
