/*
 * Merges one JSON document over another by recursion on a private copy. mergeJson copies the
 * source, and merge_json descends through the object members both sides share, comparing value
 * classes at each level and extending the path used in errors. A mismatch throws midway, and only
 * the copy is left half merged.
 */
#include "util/json_merge.h"

#include <string>

#include "orvik/exception/throw.h"

namespace orvik {

namespace {

JsonValueType get_json_value_type(const Json::Value& value)
{
    if (value.isNull()) {
        return JsonValueType::Null;
    }
    // Integers and reals share one class, so 1 may be replaced by 1.5.
    if (value.isNumeric()) {
        return JsonValueType::Number;
    }
    if (value.isString()) {
        return JsonValueType::String;
    }
    if (value.isBool()) {
        return JsonValueType::Boolean;
    }
    if (value.isArray()) {
        return JsonValueType::Array;
    }
    if (value.isObject()) {
        return JsonValueType::Object;
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "merge json failed. Unknown type: %d",
                static_cast<int>(value.type()));
}

const char* get_json_value_type_str(JsonValueType type)
{
    switch (type) {
    case JsonValueType::Null:
        return "Null";
    case JsonValueType::Number:
        return "Number";
    case JsonValueType::String:
        return "String";
    case JsonValueType::Boolean:
        return "Boolean";
    case JsonValueType::Array:
        return "Array";
    case JsonValueType::Object:
        return "Object";
    }
    return "Unknown";
}

void merge_json(Json::Value& src, const Json::Value& overwrite, const std::string& depth)
{
    const JsonValueType srcType = get_json_value_type(src);
    const JsonValueType overwriteType = get_json_value_type(overwrite);
    // The exception for null works one way: {"a": null} accepts a new "a" of any class, but {"a":
    // 1} merged with {"a": null} throws.
    if (srcType != overwriteType && srcType != JsonValueType::Null) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "merge json failed [%s] type mismatch. src:%s overwrite:%s",
                    depth.c_str(), get_json_value_type_str(srcType), get_json_value_type_str(overwriteType));
    }
    if (srcType != JsonValueType::Object) {
        // A null source also ends here, so an object laid over it is taken whole.
        src = overwrite;
        return;
    }
    for (const auto& name : overwrite.getMemberNames()) {
        if (src.isMember(name)) {
            // The root has an empty path, which is why it gets no leading dot: member b inside a
            // is reported as "a.b".
            merge_json(src[name], overwrite[name], depth.empty() ? name : depth + "." + name);
        } else {
            src[name] = overwrite[name];
        }
    }
}

} // namespace

Json::Value mergeJson(const Json::Value& src, const Json::Value& overwrite)
{
    Json::Value merged = src;
    merge_json(merged, overwrite, "");
    return merged;
}

} // namespace orvik
