#include "orvik/fmt/json.h"

#include <json/reader.h>
#include <json/writer.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "orvik/exception/throw.h"
#include "orvik/grpc/log_msg_processor.h"
#include "orvik/os/fs_util.h"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "orvik/util/sprintf.h"

namespace orvik::fmt {

namespace {

using orvik::exception::InvalidArgument;

// Documents often come from servers and may hold secrets: error texts show them masked.
std::string shown(const Json::Value& json)
{
    return orvik::Grpc::LogMsgProcessor::MaskDocument(json);
}

// Library conversion of T; the member lookup throws for a value that is neither null nor an object.
template <typename T, T (Json::Value::*Convert)() const>
T convert(const Json::Value& json, const std::optional<std::string>& key)
{
    const Json::Value& value = key ? json[*key] : json;
    return (value.*Convert)();
}

template <typename T> T safe_json_as_type(const Json::Value& json, const std::optional<std::string>& key)
{
    try {
        return wrap_json_as<T>(json, key);
    } catch (const std::exception& e) {
        ORVIK_THROW(InvalidArgument, "parse json[%s] failed, what [%s]", shown(json).c_str(), e.what());
    } catch (...) {
        ORVIK_THROW(InvalidArgument, "parse json[%s] failed", shown(json).c_str());
    }
}

void check_member(const Json::Value& json, const std::string& key)
{
    if (!is_member(json, key)) {
        ORVIK_THROW(InvalidArgument, "parse json[%s] failed, no member [%s]", shown(json).c_str(), key.c_str());
    }
}

template <typename T> T checked_member(const Json::Value& json, const std::string& key)
{
    check_member(json, key);
    return safe_json_as_type<T>(json, key);
}

template <typename T> std::optional<T> optional_member(const Json::Value& json, const std::string& key)
{
    if (!is_member(json, key)) {
        return std::nullopt;
    }
    return safe_json_as_type<T>(json, key);
}

} // namespace

template <> bool wrap_json_as<bool>(const Json::Value& json, const std::optional<std::string>& key)
{
    return convert<bool, &Json::Value::asBool>(json, key);
}

template <> int wrap_json_as<int>(const Json::Value& json, const std::optional<std::string>& key)
{
    return convert<Json::Int, &Json::Value::asInt>(json, key);
}

template <> unsigned int wrap_json_as<unsigned int>(const Json::Value& json, const std::optional<std::string>& key)
{
    return convert<Json::UInt, &Json::Value::asUInt>(json, key);
}

template <> int64_t wrap_json_as<int64_t>(const Json::Value& json, const std::optional<std::string>& key)
{
    return convert<Json::Int64, &Json::Value::asInt64>(json, key);
}

template <> uint64_t wrap_json_as<uint64_t>(const Json::Value& json, const std::optional<std::string>& key)
{
    return convert<Json::UInt64, &Json::Value::asUInt64>(json, key);
}

template <> float wrap_json_as<float>(const Json::Value& json, const std::optional<std::string>& key)
{
    return convert<float, &Json::Value::asFloat>(json, key);
}

template <> double wrap_json_as<double>(const Json::Value& json, const std::optional<std::string>& key)
{
    return convert<double, &Json::Value::asDouble>(json, key);
}

template <> std::string wrap_json_as<std::string>(const Json::Value& json, const std::optional<std::string>& key)
{
    return convert<Json::String, &Json::Value::asString>(json, key);
}

std::string to_string(const Json::Value& json)
{
    std::string text;
    try {
        Json::StreamWriterBuilder builder;
        builder["commentStyle"] = "None";
        builder["indentation"] = "";
        const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
        std::ostringstream out;
        writer->write(json, &out);
        text = out.str();
    } catch (const std::exception& e) {
        ORVIK_THROW(InvalidArgument, "invalid json setting: %s", e.what());
    } catch (...) {
        ORVIK_THROW(InvalidArgument, "json to string failed");
    }
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

std::string to_weak_type_string(const Json::Value& json)
{
    if (json.isNull()) {
        return {};
    }
    if (json.isString()) {
        return json.asString();
    }
    return to_string(json);
}

Json::Value to_json(const std::string& text)
{
    Json::Value json;
    if (text.empty()) {
        return json;
    }
    std::istringstream in(text);
    try {
        in >> json;
    } catch (const std::exception& e) {
        ORVIK_THROW(InvalidArgument, "invalid json string: %s, %s",
                    orvik::Grpc::LogMsgProcessor::MaskValue(text).c_str(), e.what());
    }
    return json;
}

Json::Value jsonLoad(const orvik::Path& file_path)
{
    errno = 0;
    try {
        std::ifstream in(file_path.c_str(), std::ios::binary);
        Json::Value json;
        in >> json;
        return json;
    } catch (const std::exception& e) {
        // A file that could not be opened or read leaves errno set; a bad text does not.
        const int err = errno;
        if (err != 0) {
            ORVIK_THROW_ERRNO_VALUE(err, "json load failed [%s] err[%s]", file_path.c_str(), e.what());
        }
        ORVIK_THROW(InvalidArgument, "failed to load json[%s][%s]", file_path.c_str(), e.what());
    }
}

void jsonDump(int fd, const Json::Value& json)
{
    if (fd == -1) {
        ORVIK_THROW(InvalidArgument, "fd invalid.");
    }
    const std::string text = to_string(json);
    try {
        orvik::os::writeAdv(fd, text.data(), text.size());
    } catch (const orvik::exception::Exception& e) {
        ORVIK_THROW_ERRNO_VALUE(e.getErrorCode(), "json dump failed [%s]", shown(json).c_str());
    }
}

void jsonDump(const orvik::Path& file_path, const Json::Value& json, mode_t mode)
{
    orvik::ScopedTempFile temp(file_path, false);
    errno = 0;
    jsonDump(temp.getFileDescripter(), json);
    // The temporary file is created private; give the result the mode the caller wants.
    if (::fchmod(temp.getFileDescripter(), mode) != 0) {
        ORVIK_THROW_ERRNO("json dump failed to chmod [%s] to %o", temp.getPath().c_str(), static_cast<unsigned>(mode));
    }
    // Without it a crash after the rename could leave the name on an empty file.
    orvik::os::fsyncAdv(temp.getFileDescripter(), temp.getPath());
    temp.rename(file_path);
    orvik::os::syncDirectoryOf(file_path);
}

bool is_member(const Json::Value& json, const std::string& key)
{
    try {
        return json.isMember(key);
    } catch (const std::exception& e) {
        ORVIK_THROW(InvalidArgument, "parse json[%s] failed, what [%s]", shown(json).c_str(), e.what());
    } catch (...) {
        ORVIK_THROW(InvalidArgument, "parse json[%s] failed", shown(json).c_str());
    }
}

bool as_bool(const Json::Value& json, const std::string& key)
{
    return safe_json_as_type<bool>(json, key);
}

bool as_bool(const Json::Value& json)
{
    return safe_json_as_type<bool>(json, std::nullopt);
}

int as_int(const Json::Value& json, const std::string& key)
{
    return safe_json_as_type<int>(json, key);
}

int as_int(const Json::Value& json)
{
    return safe_json_as_type<int>(json, std::nullopt);
}

unsigned int as_uint(const Json::Value& json, const std::string& key)
{
    return safe_json_as_type<unsigned int>(json, key);
}

unsigned int as_uint(const Json::Value& json)
{
    return safe_json_as_type<unsigned int>(json, std::nullopt);
}

int64_t as_int64(const Json::Value& json, const std::string& key)
{
    return safe_json_as_type<int64_t>(json, key);
}

int64_t as_int64(const Json::Value& json)
{
    return safe_json_as_type<int64_t>(json, std::nullopt);
}

uint64_t as_uint64(const Json::Value& json, const std::string& key)
{
    return safe_json_as_type<uint64_t>(json, key);
}

uint64_t as_uint64(const Json::Value& json)
{
    return safe_json_as_type<uint64_t>(json, std::nullopt);
}

float as_float(const Json::Value& json, const std::string& key)
{
    return safe_json_as_type<float>(json, key);
}

float as_float(const Json::Value& json)
{
    return safe_json_as_type<float>(json, std::nullopt);
}

double as_double(const Json::Value& json, const std::string& key)
{
    return safe_json_as_type<double>(json, key);
}

double as_double(const Json::Value& json)
{
    return safe_json_as_type<double>(json, std::nullopt);
}

std::string as_string(const Json::Value& json, const std::string& key)
{
    return safe_json_as_type<std::string>(json, key);
}

std::string as_string(const Json::Value& json)
{
    return safe_json_as_type<std::string>(json, std::nullopt);
}

bool get_bool_member(const Json::Value& json, const std::string& key)
{
    return checked_member<bool>(json, key);
}

int get_int_member(const Json::Value& json, const std::string& key)
{
    return checked_member<int>(json, key);
}

unsigned int get_uint_member(const Json::Value& json, const std::string& key)
{
    return checked_member<unsigned int>(json, key);
}

int64_t get_int64_member(const Json::Value& json, const std::string& key)
{
    return checked_member<int64_t>(json, key);
}

uint64_t get_uint64_member(const Json::Value& json, const std::string& key)
{
    return checked_member<uint64_t>(json, key);
}

float get_float_member(const Json::Value& json, const std::string& key)
{
    return checked_member<float>(json, key);
}

double get_double_member(const Json::Value& json, const std::string& key)
{
    return checked_member<double>(json, key);
}

std::string get_str_member(const Json::Value& json, const std::string& key)
{
    return checked_member<std::string>(json, key);
}

Json::Value get_obj_member(const Json::Value& json, const std::string& key)
{
    check_member(json, key);
    return json[key];
}

Json::Value get_array_member(const Json::Value& json, const std::string& key)
{
    Json::Value member = get_obj_member(json, key);
    if (!member.isArray()) {
        ORVIK_THROW(InvalidArgument, "parse json[%s] failed, member is not array [%s]", shown(member).c_str(),
                    key.c_str());
    }
    return member;
}

std::optional<bool> tryGetBoolMember(const Json::Value& json, const std::string& key)
{
    return optional_member<bool>(json, key);
}

std::optional<int> tryGetIntMember(const Json::Value& json, const std::string& key)
{
    return optional_member<int>(json, key);
}

std::optional<uint64_t> tryGetUint64Member(const Json::Value& json, const std::string& key)
{
    return optional_member<uint64_t>(json, key);
}

std::optional<float> tryGetFloatMember(const Json::Value& json, const std::string& key)
{
    return optional_member<float>(json, key);
}

std::optional<std::string> tryGetStrMember(const Json::Value& json, const std::string& key)
{
    return optional_member<std::string>(json, key);
}

std::optional<Json::Value> tryGetJsonMember(const Json::Value& json, const std::string& key)
{
    if (!is_member(json, key)) {
        return std::nullopt;
    }
    return json[key];
}

std::optional<Json::Value> tryGetNestedObjMember(const Json::Value& json, const std::vector<std::string>& keys)
{
    const Json::Value* current = &json;
    for (const auto& key : keys) {
        if (!is_member(*current, key)) {
            return std::nullopt;
        }
        current = &(*current)[key];
    }
    return *current;
}

std::optional<std::string> tryGetMemberAsStr(const Json::Value& json, const std::string& key)
{
    if (!is_member(json, key)) {
        return std::nullopt;
    }
    const Json::Value& member = json[key];
    if (member.isString()) {
        return get_str_member(json, key);
    }
    if (member.isArray()) {
        return to_string(get_array_member(json, key));
    }
    if (member.isObject()) {
        return to_string(get_obj_member(json, key));
    }
    if (member.isBool()) {
        return member.asBool() ? "true" : "false";
    }
    if (member.isInt()) {
        return orvik::util::sprintf("%d", member.asInt());
    }
    if (member.isUInt()) {
        return orvik::util::sprintf("%u", member.asUInt());
    }
    if (member.isInt64()) {
        return orvik::util::sprintf("%ld", static_cast<long>(member.asInt64()));
    }
    if (member.isUInt64()) {
        return orvik::util::sprintf("%lu", static_cast<unsigned long>(member.asUInt64()));
    }
    if (member.isDouble()) {
        return orvik::util::sprintf("%f", static_cast<double>(member.asFloat()));
    }
    if (member.isNull()) {
        return std::nullopt;
    }
    ORVIK_THROW(InvalidArgument, "unsupported type for key[%s]", key.c_str());
}

} // namespace orvik::fmt
