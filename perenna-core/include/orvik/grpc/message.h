// Conversion of protobuf messages to and from JSON and wire bytes.
#pragma once

#include <list>
#include <string>

namespace Json {
class Value;
}
namespace google::protobuf {
class Message;
}

// The one conversion of protobuf messages to and from JSON and wire bytes. JSON text is compact,
// prints every primitive field, enums as numbers and field names as the .proto file writes them;
// parsing refuses unknown fields and matches enum names exactly.
namespace orvik::Grpc {

bool messageEqual(const google::protobuf::Message& lhs, const google::protobuf::Message& rhs);

// InvalidArgument naming the text and the message type when the text does not parse.
void JsonStrToMessage(const std::string& jsonStr, google::protobuf::Message& msg);
void JsonToMessage(const Json::Value& json, google::protobuf::Message& msg);
std::string MessageToString(const google::protobuf::Message& msg);
Json::Value MessageToJson(const google::protobuf::Message& msg);

// Wire format; InvalidArgument for a null message or a failed (de)serialisation.
std::string SerializeFromMessage(const google::protobuf::Message* msg);
bool DeserializeToMessage(google::protobuf::Message* msg, const std::string& data);

// InvalidArgument "member [name] doesn't exist" for the first name that is no field of the
// message or names a field that is not set.
void throwIfMemberNoSet(const google::protobuf::Message& msg, const std::list<std::string>& memberNames);

} // namespace orvik::Grpc
