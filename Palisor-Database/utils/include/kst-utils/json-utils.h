// JSON and protocol-message conversions of the Oracle proxy.
#pragma once

#include <agent-backup-utils/utils/protobuf-json.h>
#include <agent-backup-utils/utils/utils.h>

#include <json/value.h>

namespace KSTUtils::JsonUtils {

// Text and JSON-lines files through the calling thread's own reader and writer.
using agentbackuputils::JsonUtils::FromString;
using agentbackuputils::JsonUtils::ReadJSONFromFile;
using agentbackuputils::JsonUtils::ReadOneJSONFromFile;
using agentbackuputils::JsonUtils::ToString;
using agentbackuputils::JsonUtils::WriteJSONToFile;

// Protocol messages in the canonical JSON mapping, with the schema's field names and enumeration names.
using agentbackuputils::JsonUtils::jsonToProtobuf;
template <typename T> Json::Value protobufToJson(const T& message)
{
    return agentbackuputils::JsonUtils::protobufToJson(message, false);
}

} // namespace KSTUtils::JsonUtils
