// The stored JSON form of the snapshot tool's protobuf messages.
#pragma once

#include <json/value.h>

namespace google::protobuf {
class FieldDescriptor;
class Message;
} // namespace google::protobuf

namespace Snapshot {

// The stored JSON form of a message: fields marked all_skip or ksr_skip are left out, 64-bit
// fields marked as STRING are decimal text, enums are numbers, an empty map is null.
Json::Value getJson(const google::protobuf::Message& message);
Json::Value getJson(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field);
Json::Value getRepeatedJsonValue(const google::protobuf::Message& message,
                                 const google::protobuf::FieldDescriptor* field, int index);
Json::Value getJsonMap(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field);

} // namespace Snapshot
