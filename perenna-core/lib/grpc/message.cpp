#include "orvik/grpc/message.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <json/value.h>

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"

namespace orvik::Grpc {

bool messageEqual(const google::protobuf::Message& lhs, const google::protobuf::Message& rhs)
{
    return google::protobuf::util::MessageDifferencer::Equals(lhs, rhs);
}

void JsonStrToMessage(const std::string& jsonStr, google::protobuf::Message& msg)
{
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    options.case_insensitive_enum_parsing = false;
    if (!google::protobuf::util::JsonStringToMessage(jsonStr, &msg, options).ok()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "parse jsonStr(%s) to message(%s) failed", jsonStr.c_str(),
                    msg.GetTypeName().c_str());
    }
}

void JsonToMessage(const Json::Value& json, google::protobuf::Message& msg)
{
    JsonStrToMessage(orvik::fmt::to_string(json), msg);
}

std::string MessageToString(const google::protobuf::Message& msg)
{
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = false;
    options.always_print_primitive_fields = true;
    options.always_print_enums_as_ints = true;
    options.preserve_proto_field_names = true;
    std::string text;
    if (!google::protobuf::util::MessageToJsonString(msg, &text, options).ok()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "convert to json string failed.");
    }
    return text;
}

Json::Value MessageToJson(const google::protobuf::Message& msg)
{
    return orvik::fmt::to_json(MessageToString(msg));
}

std::string SerializeFromMessage(const google::protobuf::Message* msg)
{
    if (msg == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "empty pointer");
    }
    std::string data;
    if (!msg->SerializeToString(&data)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "parse message(%s) to string failed",
                    msg->GetTypeName().c_str());
    }
    return data;
}

bool DeserializeToMessage(google::protobuf::Message* msg, const std::string& data)
{
    if (msg == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "empty pointer");
    }
    if (!msg->ParseFromString(data)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "parse string to message(%s) failed",
                    msg->GetTypeName().c_str());
    }
    return true;
}

void throwIfMemberNoSet(const google::protobuf::Message& msg, const std::list<std::string>& memberNames)
{
    const google::protobuf::Descriptor* descriptor = msg.GetDescriptor();
    const google::protobuf::Reflection* reflection = msg.GetReflection();
    for (const std::string& name : memberNames) {
        const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByName(name);
        // HasField is only defined for singular fields; a repeated one counts as set when it has elements.
        const bool isSet = field != nullptr && (field->is_repeated() ? reflection->FieldSize(msg, field) > 0
                                                                     : reflection->HasField(msg, field));
        if (!isSet) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "member [%s] doesn't exist", name.c_str());
        }
    }
}

} // namespace orvik::Grpc
