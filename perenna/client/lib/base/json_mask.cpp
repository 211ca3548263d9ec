#include "orvik/fmt/json.h"
#include "perenna-client/base/pobject.h"

void maskJsonMember(const std::string& key, Json::Value& value)
{
    if (value.isObject()) {
        if (value.isMember(key)) {
            // The text form of any member, so an object or array under the key is masked too instead of throwing.
            value[key] = std::string(orvik::fmt::to_weak_type_string(value[key]).size(), '*');
        }
        for (const std::string& name : value.getMemberNames()) {
            maskJsonMember(key, value[name]);
        }
    } else if (value.isArray()) {
        for (Json::Value& element : value) {
            maskJsonMember(key, element);
        }
    }
}
