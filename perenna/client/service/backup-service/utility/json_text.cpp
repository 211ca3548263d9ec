/*
 * Converts JSON values to text and back through JsonUtils; both parsing functions share one helper
 * that resets the output to null on failure, so they differ only in whether the parser's errors
 * are collected and logged.
 */
#include "utility/json_text.h"

#include <agent-backup-utils/utils/utils.h>

#include "orvik/logger.h"

namespace JsonUtils = agentbackuputils::JsonUtils;

std::string jsonToString(const Json::Value& value)
{
    return JsonUtils::ToString(value);
}

namespace {

bool parseStrict(const std::string& text, Json::Value& out, std::string* errors)
{
    if (JsonUtils::FromString(text, &out, errors)) {
        return true;
    }
    // Discards whatever a failed parse may have left in the value.
    out = Json::Value();
    return false;
}

} // namespace

Json::Value parseJson(const std::string& text)
{
    Json::Value value;
    std::string errors;
    if (!parseStrict(text, value, &errors)) {
        ORVIK_LOG_ERROR("Failed to parse json string: [%s]", errors.c_str());
    }
    return value;
}

Json::Value parseJsonOrNull(const std::string& text)
{
    Json::Value value;
    parseStrict(text, value, nullptr);
    return value;
}
