#include "records/json_text.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

#include "orvik/logger.h"

std::string jsonToString(const Json::Value& value, JsonLayout layout)
{
    if (layout == JsonLayout::Styled) {
        return Json::StyledWriter().write(value);
    }
    Json::StreamWriterBuilder builder;
    if (layout == JsonLayout::Compact) {
        builder["indentation"] = "";
    }
    return Json::writeString(builder, value);
}

namespace {

// A reader of its own per call: the builders keep no state between calls.
bool parseWhole(const std::string& text, Json::Value& out, std::string* errors)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (reader->parse(text.data(), text.data() + text.size(), &out, errors)) {
        return true;
    }
    out = Json::Value();
    return false;
}

} // namespace

Json::Value parseJson(const std::string& text)
{
    Json::Value value;
    std::string errors;
    if (!parseWhole(text, value, &errors)) {
        ORVIK_LOG_ERROR("Failed to parse json string: [%s]", errors.c_str());
    }
    return value;
}

Json::Value parseJsonOrNull(const std::string& text)
{
    Json::Value value;
    parseWhole(text, value, nullptr);
    return value;
}

bool tryParseJson(const std::string& text, Json::Value& out)
{
    return parseWhole(text, out, nullptr);
}
