#pragma once

#include <agent-backup-utils/utils/exception.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <oracle.pb.h>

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

} // namespace KSTUtils::protoUtils
