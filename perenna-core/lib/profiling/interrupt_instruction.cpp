/*
 * Carries the settings of an interrupt point: what to do when it is reached and at which entry
 * counts. ExceptionInfo and WaitUntilInfo convert to and from JSON, with toJson writing the same
 * keys that the JSON constructor reads. The with methods fill in the optional settings of
 * Precondition and Action one at a time.
 */
#include "orvik/profiling/interrupt_instruction.h"

#include <utility>

#include "orvik/fmt/json.h"

namespace orvik::Util::InterruptPoint {
namespace {
// These texts are the stored format: toJson and the JSON constructors have to agree on them, so
// changing one also affects documents already written.
const std::string KeyExceptionName = "exception_name";
const std::string KeyExceptionMessage = "exception_message";
const std::string KeyFilePath = "file_path";
const std::string KeyWaitIntervalSeconds = "retry_interval_seconds";
const std::string KeyMaxRetryCount = "max_retry_count";
} // namespace

ProtocolParam::ExceptionInfo::ExceptionInfo(std::string name, std::string message)
    : exceptionName(std::move(name)), exceptionMessage(std::move(message))
{}

ProtocolParam::ExceptionInfo::ExceptionInfo(const Json::Value& json)
    : exceptionName(fmt::get_str_member(json, KeyExceptionName)),
      exceptionMessage(fmt::get_str_member(json, KeyExceptionMessage))
{}

Json::Value ProtocolParam::ExceptionInfo::toJson() const
{
    Json::Value json(Json::objectValue);
    json[KeyExceptionName] = exceptionName;
    json[KeyExceptionMessage] = exceptionMessage;
    return json;
}

ProtocolParam::WaitUntilInfo::WaitUntilInfo(std::string path, uint32_t intervalSeconds, uint32_t maxRetries)
    : filePath(std::move(path)), retryIntervalSeconds(intervalSeconds), maxRetryCount(maxRetries)
{}

ProtocolParam::WaitUntilInfo::WaitUntilInfo(const Json::Value& json)
    : filePath(fmt::get_str_member(json, KeyFilePath)),
      retryIntervalSeconds(fmt::get_uint_member(json, KeyWaitIntervalSeconds)),
      maxRetryCount(fmt::get_uint_member(json, KeyMaxRetryCount))
{}

Json::Value ProtocolParam::WaitUntilInfo::toJson() const
{
    Json::Value json(Json::objectValue);
    json[KeyFilePath] = filePath;
    json[KeyWaitIntervalSeconds] = Json::UInt(retryIntervalSeconds);
    json[KeyMaxRetryCount] = Json::UInt(maxRetryCount);
    return json;
}

// Changes this object, then returns a copy of it. In a chain the next call works on that copy, so
// the caller has to keep the last result: after withEntryCount(5).withDoUntilEntryCount(2) only
// that one holds both counts.
ProtocolParam::Precondition ProtocolParam::Precondition::withEntryCount(uint32_t entryCount)
{
    _entryCount = entryCount;
    return *this;
}

ProtocolParam::Precondition ProtocolParam::Precondition::withDoUntilEntryCount(uint32_t entryCount)
{
    _doUntilEntryCount = entryCount;
    return *this;
}

// Returns a copy as the Precondition methods do, so chained settings gather in the last result.
ProtocolParam::Action ProtocolParam::Action::withSleep(uint32_t seconds)
{
    _sleepSeconds = seconds;
    return *this;
}

ProtocolParam::Action ProtocolParam::Action::withTouchFile(const std::string& filePath)
{
    _touchingFilePath = filePath;
    return *this;
}

ProtocolParam::Action ProtocolParam::Action::withWaitUntilFileExist(const WaitUntilInfo& waitUntil)
{
    _retryUntil = waitUntil;
    return *this;
}

} // namespace orvik::Util::InterruptPoint
