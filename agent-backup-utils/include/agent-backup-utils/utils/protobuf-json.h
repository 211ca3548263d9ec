// Conversions between protobuf messages and JSON trees.
#pragma once

#include <json/value.h>

namespace google::protobuf {
class Message;
}

namespace agentbackuputils::JsonUtils {

// Parses with protobuf's JSON mapping, unknown keys ignored; on failure logs and clears `message`.
bool parseJsonIntoMessage(const Json::Value& json, google::protobuf::Message& message);
// Prints with protobuf's JSON mapping: field names kept, default values printed.
Json::Value printMessageAsJson(const google::protobuf::Message& message, bool always_print_enums_as_ints);

// A fresh message parsed from the tree; empty when the tree does not fit the message.
template <typename T> T jsonToProtobuf(const Json::Value& json)
{
    T message;
    parseJsonIntoMessage(json, message);
    return message;
}

template <typename T> Json::Value protobufToJson(const T& message, bool always_print_enums_as_ints)
{
    return printMessageAsJson(message, always_print_enums_as_ints);
}

} // namespace agentbackuputils::JsonUtils
