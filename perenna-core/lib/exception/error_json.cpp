#include "orvik/exception/error_json.h"

#include <unordered_map>

#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"

namespace orvik::exception {
namespace {

using Thrower = void (*)(int errorCode, const Json::Value& errorParams, const std::string& message, int networkCode);

// No format arguments, so the message is taken as it stands, '%' included.
template <typename Class>
[[noreturn]] void throwAs(int errorCode, const Json::Value& errorParams, const std::string& message, int networkCode)
{
    throw Class(errorCode, networkCode, errorParams, message.c_str());
}

// Every typed class, by the name that travels in the record.
const std::unordered_map<std::string, Thrower>& knownExceptions()
{
#define ORVIK_LOCAL_ROW(Name, Base) {Name::_ExceptionName, &throwAs<Name>},
#define ORVIK_SERVER_ROW(Name, Base) {server::Name::_ExceptionName, &throwAs<server::Name>},
    static const std::unordered_map<std::string, Thrower> table = {
        ORVIK_LOCAL_EXCEPTIONS(ORVIK_LOCAL_ROW) ORVIK_SERVER_STATUS_EXCEPTIONS(ORVIK_SERVER_ROW)
            ORVIK_SERVER_TYPED_EXCEPTIONS(ORVIK_SERVER_ROW){server::ServerException::_ExceptionName,
                                                            &throwAs<server::ServerException>},
    };
#undef ORVIK_LOCAL_ROW
#undef ORVIK_SERVER_ROW
    return table;
}

std::tuple<std::string, int, Json::Value, std::string> readRecord(const Json::Value& record)
{
    const std::string name = fmt::is_member(record, "name") ? fmt::as_string(record, "name") : std::string();
    const auto code = fmt::tryGetJsonMember(record, "error_code");
    const int errorCode = code && code->isInt() ? code->asInt() : 0;
    const auto params = fmt::tryGetJsonMember(record, "error_params");
    const Json::Value errorParams = params && params->isObject() ? *params : Json::Value();
    const std::string message =
        fmt::is_member(record, "error_msg") ? fmt::as_string(record, "error_msg") : std::string();
    return {name, errorCode, errorParams, message};
}

} // namespace

Json::Value Exception::toJson() const
{
    Json::Value record(Json::objectValue);
    record["name"] = getExceptionName();
    record["error_code"] = getErrorCode();
    record["error_params"] = getErrorParams();
    record["error_msg"] = what();
    return record;
}

std::tuple<std::string, int, Json::Value, std::string> parseFromJson(const Json::Value& record)
{
    try {
        return readRecord(record);
    } catch (const std::exception& e) {
        ORVIK_THROW(Exception, "parse json[%s] failed, what [%s]", fmt::to_string(record).c_str(), e.what());
    } catch (...) {
        ORVIK_THROW(Exception, "parse json[%s] failed", fmt::to_string(record).c_str());
    }
}

void throw_known_exception(const std::string& name, const int& errorCode, const Json::Value& errorParams,
                           const std::string& message, int networkCode)
{
    const auto& table = knownExceptions();
    const auto found = table.find(name);
    if (found != table.end()) {
        found->second(errorCode, errorParams, message, networkCode);
    }
}

void throwFromJson(const Json::Value& record, int networkCode)
{
    const auto [name, errorCode, errorParams, message] = parseFromJson(record);
    if (!name.empty()) {
        throw_known_exception(name, errorCode, errorParams, message, networkCode);
    }
    throw Exception(errorCode, networkCode, errorParams, message.c_str());
}

} // namespace orvik::exception
