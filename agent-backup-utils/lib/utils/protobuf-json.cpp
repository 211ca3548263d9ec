/*
 * Converts between Json::Value and protobuf messages by way of JSON text, logging a failed
 * conversion.
 */
#include <agent-backup-utils/utils/protobuf-json.h>
#include <agent-backup-utils/utils/utils.h>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

namespace agentbackuputils::JsonUtils {

bool parseJsonIntoMessage(const Json::Value& json, google::protobuf::Message& message)
{
    const std::string text = ToString(json);
    google::protobuf::util::JsonParseOptions options;
    // Keys the message does not define are skipped, but enum names must match in exact case.
    options.ignore_unknown_fields = true;
    options.case_insensitive_enum_parsing = false;
    if (google::protobuf::util::JsonStringToMessage(text, &message, options).ok()) {
        return true;
    }
    ErrMsg("jsonToProtobuf failed, json: %s", text.c_str());
    // A failed parse may have filled some fields already, so the caller gets an empty message
    // instead of a partial one.
    message.Clear();
    return false;
}

Json::Value printMessageAsJson(const google::protobuf::Message& message, bool always_print_enums_as_ints)
{
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = true;
    // Fields holding 0, false or "" are printed too, and names stay as in the .proto, such as
    // disk_id rather than diskId.
    options.always_print_primitive_fields = true;
    options.always_print_enums_as_ints = always_print_enums_as_ints;
    options.preserve_proto_field_names = true;
    std::string text;
    if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok()) {
        ErrMsg("protobufToJson failed, object: %s", message.DebugString().c_str());
    }
    return FromString(text);
}

} // namespace agentbackuputils::JsonUtils
