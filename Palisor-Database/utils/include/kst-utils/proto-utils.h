// Conversions between protocol enum values and the texts Oracle reports.
#pragma once

#include <agent-backup-utils/utils/exception.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <oracle.pb.h>

#include <functional>
#include <string>
#include <typeinfo>

namespace KSTUtils::protoUtils {

// The descriptor of a generated protocol enum.
template <typename E> const google::protobuf::EnumDescriptor* EnumDescriptor()
{
    return google::protobuf::GetEnumDescriptor<E>();
}

// The text under which Oracle reports the value: its custom_string when set and not empty, else its name.
template <typename E> std::string EnumToString(int value)
{
    const google::protobuf::EnumValueDescriptor* found = EnumDescriptor<E>()->FindValueByNumber(value);
    if (found == nullptr) {
        throw agentbackuputils::exception::InvalidArgument("invalid proto enum int, value: %d, type: %s", value,
                                                           typeid(E).name());
    }
    const std::string& text = found->options().GetExtension(oracle::custom_string);
    return text.empty() ? found->name() : text;
}

// The value whose name, or else (in declaration order) whose custom_string, is `text`.
template <typename E> E StringToEnum(const std::string& text)
{
    const google::protobuf::EnumDescriptor* descriptor = EnumDescriptor<E>();
    if (const google::protobuf::EnumValueDescriptor* byName = descriptor->FindValueByName(text)) {
        return static_cast<E>(byName->number());
    }
    for (int i = 0; i < descriptor->value_count(); ++i) {
        const google::protobuf::EnumValueDescriptor* value = descriptor->value(i);
        const google::protobuf::EnumValueOptions& options = value->options();
        if (options.HasExtension(oracle::custom_string) && options.GetExtension(oracle::custom_string) == text) {
            return static_cast<E>(value->number());
        }
    }
    throw agentbackuputils::exception::InvalidArgument("invalid proto enum string [%s], type: %s", text.c_str(),
                                                       typeid(E).name());
}

template <typename T> using FieldModifier = std::function<void(T*, const google::protobuf::FieldDescriptor*)>;

// Calls `modifier` on every sub-message of `message`, at any depth, whose type is `target_type_name`: each
// element of a repeated field, a singular one only when set. The sub-messages are reached for change.
template <typename T>
void iterateProtobufFields(google::protobuf::Message* message, const std::string& target_type_name,
                           const FieldModifier<T>& modifier)
{
    if (message == nullptr) {
        return;
    }
    const google::protobuf::Descriptor* descriptor = message->GetDescriptor();
    const google::protobuf::Reflection* reflection = message->GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const google::protobuf::FieldDescriptor* field = descriptor->field(i);
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
            continue;
        }
        const bool target = field->message_type()->full_name() == target_type_name;
        const auto visit = [&](google::protobuf::Message* sub) {
            if (!target) {
                iterateProtobufFields<T>(sub, target_type_name, modifier);
            } else if (T* typed = dynamic_cast<T*>(sub)) {
                modifier(typed, field);
            }
        };
        if (field->is_repeated()) {
            for (int j = 0; j < reflection->FieldSize(*message, field); ++j) {
                visit(reflection->MutableRepeatedMessage(message, field, j));
            }
        } else if (reflection->HasField(*message, field)) {
            visit(reflection->MutableMessage(message, field));
        }
    }
}

// The same for the sub-messages of T's own type.
template <typename T> void iterateProtobufFields(google::protobuf::Message* message, const FieldModifier<T>& modifier)
{
    iterateProtobufFields<T>(message, T::descriptor()->full_name(), modifier);
}

} // namespace KSTUtils::protoUtils
