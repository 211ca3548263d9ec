/*
 * Converts a protobuf message to JSON by walking its descriptor and reading the fields through
 * reflection, so a new field of a supported type needs no code here. Maps become objects, repeated
 * fields become arrays, and nested messages go through the same walk again. Field options can
 * leave a field out or turn a 64-bit integer into text. Presence is not checked, so unset fields
 * appear with their defaults.
 */
#include <Snapshot/proto-util.h>

#include <agent-backup-utils/utils/log.h>

#include "common.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

namespace Snapshot {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Only the presence of an option is tested, so a field is skipped whatever value the option was
// given.
bool isSkipped(const FieldDescriptor* field)
{
    const auto& options = field->options();
    return options.HasExtension(common::all_skip) || options.HasExtension(common::ksr_skip);
}

// Consulted for singular 64-bit integers only; elements of repeated fields are written as numbers.
// For a map, the options read are those of the entry's own key and value fields, not those of the
// map field.
bool writesAsText(const FieldDescriptor* field)
{
    return field->options().GetExtension(common::type) == common::STRING;
}

} // namespace

Json::Value getJson(const Message& message)
{
    // Starts as null and becomes an object with the first member, so a message without any written
    // field gives null and not {}.
    Json::Value result;
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        if (isSkipped(field)) {
            continue;
        }
        // Has to be tested before is_repeated(), which is true for map fields as well.
        if (field->is_map()) {
            result[field->name()] = getJsonMap(message, field);
        } else if (field->is_repeated()) {
            // The explicit array type makes an empty repeated field come out as [] and not as
            // null.
            Json::Value elements(Json::arrayValue);
            const int size = reflection->FieldSize(message, field);
            for (int k = 0; k < size; ++k) {
                elements.append(getRepeatedJsonValue(message, field, k));
            }
            result[field->name()] = std::move(elements);
        } else {
            result[field->name()] = getJson(message, field);
        }
    }
    return result;
}

// Reads one singular field; reflection getters require that the field belongs to the message and
// is not repeated. An unset submessage reads as its default instance and is written out with
// defaults, so a message type must not contain itself through singular fields, or the recursion
// would not end.
Json::Value getJson(const Message& message, const FieldDescriptor* field)
{
    const auto* reflection = message.GetReflection();
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
        return getJson(reflection->GetMessage(message, field));
    case FieldDescriptor::CPPTYPE_INT64: {
        const int64_t value = reflection->GetInt64(message, field);
        // Text keeps all digits for readers that hold numbers as doubles, where 9007199254740993
        // would turn into 9007199254740992.
        return writesAsText(field) ? Json::Value(std::to_string(value)) : Json::Value(Json::Int64(value));
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
        const uint64_t value = reflection->GetUInt64(message, field);
        return writesAsText(field) ? Json::Value(std::to_string(value)) : Json::Value(Json::UInt64(value));
    }
    case FieldDescriptor::CPPTYPE_INT32:
        return Json::Value(reflection->GetInt32(message, field));
    case FieldDescriptor::CPPTYPE_UINT32:
        return Json::Value(reflection->GetUInt32(message, field));
    case FieldDescriptor::CPPTYPE_BOOL:
        return Json::Value(reflection->GetBool(message, field));
    case FieldDescriptor::CPPTYPE_STRING:
        return Json::Value(reflection->GetString(message, field));
    case FieldDescriptor::CPPTYPE_ENUM:
        // Enums are written as their number, not their name.
        return Json::Value(reflection->GetEnumValue(message, field));
    // Float and double fields end up here: they are logged and written as null.
    default:
        AB_LOG_ERR("default_component", "Unsupported field type: %d", static_cast<int>(field->type()));
        return Json::Value();
    }
}

// Counterpart of getJson for one element of a repeated field, as reflection has separate getters
// for these. The index must be below the field's size.
Json::Value getRepeatedJsonValue(const Message& message, const FieldDescriptor* field, int index)
{
    const auto* reflection = message.GetReflection();
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
        return getJson(reflection->GetRepeatedMessage(message, field, index));
    case FieldDescriptor::CPPTYPE_INT64:
        return Json::Value(Json::Int64(reflection->GetRepeatedInt64(message, field, index)));
    case FieldDescriptor::CPPTYPE_UINT64:
        return Json::Value(Json::UInt64(reflection->GetRepeatedUInt64(message, field, index)));
    case FieldDescriptor::CPPTYPE_INT32:
        return Json::Value(reflection->GetRepeatedInt32(message, field, index));
    case FieldDescriptor::CPPTYPE_UINT32:
        return Json::Value(reflection->GetRepeatedUInt32(message, field, index));
    case FieldDescriptor::CPPTYPE_BOOL:
        return Json::Value(reflection->GetRepeatedBool(message, field, index));
    case FieldDescriptor::CPPTYPE_STRING:
        return Json::Value(reflection->GetRepeatedString(message, field, index));
    case FieldDescriptor::CPPTYPE_ENUM:
        return Json::Value(reflection->GetRepeatedEnumValue(message, field, index));
    default:
        AB_LOG_ERR("default_component", "Unsupported repeated field type: %d", static_cast<int>(field->type()));
        return Json::Value();
    }
}

// Reflection presents a map as a repeated field of entry messages, each holding a key and a value,
// so both can be read as singular fields. An empty map gives null.
Json::Value getJsonMap(const Message& message, const FieldDescriptor* field)
{
    Json::Value result;
    const auto* reflection = message.GetReflection();
    const int size = reflection->FieldSize(message, field);
    for (int i = 0; i < size; ++i) {
        const Message& entry = reflection->GetRepeatedMessage(message, field, i);
        const Json::Value key = getJson(entry, field->message_type()->map_key());
        // JSON member names are strings, so an integer key 7 becomes "7" and a boolean key becomes
        // "true" or "false".
        result[key.asString()] = getJson(entry, field->message_type()->map_value());
    }
    return result;
}

} // namespace Snapshot
