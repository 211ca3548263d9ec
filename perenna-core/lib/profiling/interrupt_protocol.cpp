/*
 * Turns an interrupt point's settings into a JSON document and acts on such a document when the
 * point is reached. Protocol works on _content: one constructor fills it from the settings, the
 * other takes a parsed document, and the getters read the keys back when asked. The caller first
 * adds one to the entry count, then tests the precondition, and runs doAction if it holds.
 * throw_from_exception_name turns a stored type name back into a thrown exception.
 */
#include <typeinfo>
#include <unordered_map>

#include "orvik/encoding.h"
#include "orvik/exception/error_json.h"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/logger.h"
#include "orvik/process/subprocess.h"
#include "orvik/profiling/interrupt_point.h"
#include "orvik/random.h"
#include "orvik/utility"

namespace orvik::Util::InterruptPoint {
namespace {

// Run-time type name to the readable name under which the error records rethrow a class.
const std::unordered_map<std::string, std::string>& readableNames()
{
// The text of type_info::name() depends on the implementation, so the key comes from typeid
// itself. An exception name in a document has to be obtained the same way; the readable name is
// not a key here.
#define ORVIK_LOCAL_ROW(Name, Base) {typeid(exception::Name).name(), exception::Name::_ExceptionName},
#define ORVIK_SERVER_ROW(Name, Base) {typeid(exception::server::Name).name(), exception::server::Name::_ExceptionName},
    static const std::unordered_map<std::string, std::string> table = {
        ORVIK_LOCAL_EXCEPTIONS(ORVIK_LOCAL_ROW) ORVIK_SERVER_STATUS_EXCEPTIONS(ORVIK_SERVER_ROW)
            ORVIK_SERVER_TYPED_EXCEPTIONS(ORVIK_SERVER_ROW){typeid(exception::server::ServerException).name(),
                                                            exception::server::ServerException::_ExceptionName},
        {typeid(exception::Exception).name(), exception::Exception::_ExceptionName},
    };
#undef ORVIK_LOCAL_ROW
#undef ORVIK_SERVER_ROW
    return table;
}

// Keeps an absent key apart from a stored zero: no entry-count key means no condition, while 0 is
// a count to compare with.
std::optional<uint32_t> optionalUint(const Json::Value& content, const std::string& key)
{
    if (!fmt::is_member(content, key)) {
        return std::nullopt;
    }
    return fmt::get_uint_member(content, key);
}

} // namespace

Path getInstructionPath(const std::string& name)
{
    // The hash gives a file name of fixed length without slashes, whatever the point's name holds,
    // and the same name leads writer and reader to the same path.
    return Path("/tmp").join("unittest_interrupt_" + getMD5Hex(name) + ".json");
}

void throw_from_exception_name(const std::string& name, const std::string& message)
{
    const auto& table = readableNames();
    if (const auto found = table.find(name); found != table.end()) {
        Json::Value record(Json::objectValue);
        record["name"] = found->second;
        record["error_msg"] = message;
        exception::throwFromJson(record, 0);
    }
    if (name == typeid(process::TimedOutException).name()) {
        // Built without arguments, so the message is not used for this type.
        throw process::TimedOutException();
    }
    ORVIK_THROW(exception::InvalidArgument, "Interrupt Point: unknown exception name to throw: [%s] (%s)", name.c_str(),
                randomUuid().c_str());
}

// Only settings that were given get a key, because the getters take a missing key as not set. No
// current entry count is written, so it reads as 0 until the first entry.
Protocol::Protocol(const std::string& interruptPoint, const ProtocolParam& param) : _content(Json::objectValue)
{
    _content[KEY_INTERRUPT_POINT] = interruptPoint;
    const auto& precondition = param.precondition;
    if (const auto count = precondition.getEntryCount()) {
        _content[KEY_PRECONDITION_ENTRY_COUNT] = Json::UInt(*count);
    }
    if (const auto count = precondition.getDoUntilEntryCount()) {
        _content[KEY_PRECONDITION_DO_UNTIL_ENTRY_COUNT] = Json::UInt(*count);
    }
    const auto& action = param.action;
    if (const auto seconds = action.getSleepSeconds()) {
        _content[KEY_SLEEP_SECONDS] = Json::UInt(*seconds);
    }
    if (const auto thrown = action.getExceptionThrown()) {
        _content[KEY_THROW_EXCEPTION] = thrown->toJson();
    }
    if (const auto waitUntil = action.getRetryUntilFileExist()) {
        _content[KEY_WAIT_UNTIL_INFO] = waitUntil->toJson();
    }
    if (const auto path = action.getTouchingFilePath()) {
        _content[KEY_TOUCH_FILE_PATH] = *path;
    }
}

Protocol::Protocol(const Json::Value& content) : _content(content)
{
    if (!_content.isMember(KEY_INTERRUPT_POINT)) {
        ORVIK_THROW(exception::Exception, "invalid interrupt point");
    }
}

std::string Protocol::getInterruptPoint() const
{
    return fmt::get_str_member(_content, KEY_INTERRUPT_POINT);
}

bool Protocol::isInterruptPointMatch(const std::string& name) const
{
    return getInterruptPoint() == name;
}

uint32_t Protocol::getCurrentEntryCount() const
{
    return optionalUint(_content, KEY_CURRENT_ENTRY_COUNT).value_or(0);
}

void Protocol::addCurrentEntryCount()
{
    // Changes the document in memory; enterPoint then writes it to the file, so the next entry
    // goes on from there even in another process.
    _content[KEY_CURRENT_ENTRY_COUNT] = Json::UInt(getCurrentEntryCount() + 1);
}

// enterPoint counts the entry before asking, so the first entry is seen as 1. With an entry count
// of 5 and a do-until count of 2 the point fires on entries 1, 2 and 5. With 5 alone it fires on
// entry 5, and the test also holds while nothing has been counted; with 2 alone it fires on
// entries 1 and 2.
bool Protocol::isPreConditionSatisfied() const
{
    const auto entry = _getPreconditionEntryCount();
    const auto doUntil = _getPreconditionDoUntilEntryCount();
    const uint32_t current = getCurrentEntryCount();
    if (entry && doUntil) {
        return current == *entry || current <= *doUntil;
    }
    if (entry) {
        return current == *entry || current == 0;
    }
    if (doUntil) {
        return current <= *doUntil;
    }
    return true;
}

// Touching comes first, so a process waiting for that file can go on while this one sleeps or
// waits. Throwing comes last because it leaves the method and would cut off the other steps.
void Protocol::doAction() const
{
    if (const auto path = _getFilePathToTouch()) {
        ORVIK_LOG_INFO("Interrupt Point: touch [%s]", path->c_str());
        path->touch(true);
    }
    if (const auto seconds = _getSlowDownSeconds()) {
        ORVIK_LOG_INFO("Interrupt Point: sleep [%u]", *seconds);
        // Widened before multiplying: 5 seconds are 5,000,000,000 ns, above the 32-bit limit of
        // 4,294,967,295.
        sleepNanoseconds(uint64_t{*seconds} * 1000000000);
    }
    if (const auto waitUntil = _getWaitUntilFileExist()) {
        ORVIK_LOG_INFO("Interrupt Point: retry until [%s] exists", waitUntil->filePath.c_str());
        const Path awaited(waitUntil->filePath);
        // With 3 retries at 2 seconds, the loop looks up to three times and sleeps after each
        // miss, 6 seconds in all, and the test below looks once more. With 0 retries there is one
        // look and no sleep.
        for (uint32_t attempt = 0; attempt < waitUntil->maxRetryCount && !awaited.exists(); ++attempt) {
            sleepNanoseconds(uint64_t{waitUntil->retryIntervalSeconds} * 1000000000);
        }
        if (!awaited.exists()) {
            ORVIK_THROW(exception::Exception, "file [%s] does not exist after retry", awaited.c_str());
        }
    }
    if (const auto thrown = _getExceptionThrown()) {
        ORVIK_LOG_INFO("Interrupt Point: throw [%s]", thrown->exceptionName.c_str());
        throw_from_exception_name(thrown->exceptionName, thrown->exceptionMessage);
    }
}

std::optional<uint32_t> Protocol::_getPreconditionEntryCount() const
{
    return optionalUint(_content, KEY_PRECONDITION_ENTRY_COUNT);
}

std::optional<uint32_t> Protocol::_getPreconditionDoUntilEntryCount() const
{
    return optionalUint(_content, KEY_PRECONDITION_DO_UNTIL_ENTRY_COUNT);
}

std::optional<uint32_t> Protocol::_getSlowDownSeconds() const
{
    return optionalUint(_content, KEY_SLEEP_SECONDS);
}

std::optional<Path> Protocol::_getFilePathToTouch() const
{
    if (!fmt::is_member(_content, KEY_TOUCH_FILE_PATH)) {
        return std::nullopt;
    }
    return Path(fmt::get_str_member(_content, KEY_TOUCH_FILE_PATH));
}

std::optional<ProtocolParam::ExceptionInfo> Protocol::_getExceptionThrown() const
{
    if (!fmt::is_member(_content, KEY_THROW_EXCEPTION)) {
        return std::nullopt;
    }
    return ProtocolParam::ExceptionInfo(fmt::get_obj_member(_content, KEY_THROW_EXCEPTION));
}

std::optional<ProtocolParam::WaitUntilInfo> Protocol::_getWaitUntilFileExist() const
{
    if (!fmt::is_member(_content, KEY_WAIT_UNTIL_INFO)) {
        return std::nullopt;
    }
    return ProtocolParam::WaitUntilInfo(fmt::get_obj_member(_content, KEY_WAIT_UNTIL_INFO));
}

} // namespace orvik::Util::InterruptPoint
