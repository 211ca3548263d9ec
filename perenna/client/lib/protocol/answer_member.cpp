/*
 * Checks that a JSON answer holds a member of a given type at a given path, and throws a response
 * error naming the route, the status and the expected member if it does not.
 */
#include "protocol/answer_member.h"

#include "perenna-client/protocol/errors.h"
#include "perenna-client/protocol/request_service.h"

namespace Vyre {

namespace {

bool hasType(const Json::Value& value, AnswerMember::Type type)
{
    // There is no default case, so a compiler that warns about switches points here when a type is
    // added; typeName needs the same addition.
    switch (type) {
    case AnswerMember::Type::Object:
        return value.isObject();
    case AnswerMember::Type::ObjectOrArray:
        return value.isObject() || value.isArray();
    case AnswerMember::Type::Array:
        return value.isArray();
    case AnswerMember::Type::Integer:
        // Both tests are needed: values above the signed 64-bit maximum pass only isUInt64,
        // negative ones only isInt64.
        return value.isInt64() || value.isUInt64();
    case AnswerMember::Type::UnsignedInteger:
        return value.isUInt64();
    case AnswerMember::Type::PositiveInteger:
        return value.isInt64() && value.asInt64() > 0;
    case AnswerMember::Type::Text:
        return value.isString() && !value.asString().empty();
    }
    return false;
}

const char* typeName(AnswerMember::Type type)
{
    switch (type) {
    case AnswerMember::Type::Object:
        return "an object";
    case AnswerMember::Type::ObjectOrArray:
        return "an object or an array";
    case AnswerMember::Type::Array:
        return "an array";
    case AnswerMember::Type::Integer:
    case AnswerMember::Type::UnsignedInteger:
        return "an integer";
    case AnswerMember::Type::PositiveInteger:
        return "an integer above 0";
    case AnswerMember::Type::Text:
        return "a text that is not empty";
    }
    return "";
}

} // namespace

void requireAnswerMember(const Http::Request& request, int64_t status, const Json::Value& answer,
                         const AnswerMember& member)
{
    const Json::Value* value = &answer;
    for (const std::string& name : member.path) {
        // Once a step finds no object or no member, the pointer stays null for the remaining
        // names. An empty path would test the answer itself.
        value = value != nullptr && value->isObject() ? value->find(name.data(), name.data() + name.size()) : nullptr;
    }
    if (value != nullptr && hasType(*value, member.type)) {
        return;
    }
    std::string names;
    for (const std::string& name : member.path) {
        // The path {"data", "running_tasks"} is written as "data"."running_tasks", with each name
        // in its own quotes.
        names += (names.empty() ? "\"" : ".\"") + name + "\"";
    }
    throwNotTheServersAnswer(request, status, names + " as " + typeName(member.type));
}

void throwNotTheServersAnswer(const Http::Request& request, int64_t status, const std::string& missing)
{
    // The message is passed as an argument of "%s", so a percent sign in the request path is not
    // taken for a format directive.
    throw Http::ResponseError(static_cast<int>(status), Http::requestToJson(request), "%s",
                              (Http::methodName(request.method) + " " + request.path + ": HTTP " +
                               std::to_string(status) + " without " + missing)
                                  .c_str());
}

} // namespace Vyre
