// Named fault-injection points. Shipped builds keep the hook empty; the test programs link a build
// of it that reads the point's instruction file and performs what it asks.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

#include "orvik/path.h"
#include "orvik/profiling/interrupt_instruction.h"

namespace orvik::Util::InterruptPoint {

// Named fault-injection hook.
void setInterruptPoint(const std::string& name);

// "/tmp/unittest_interrupt_<md5 of name>.json".
Path getInstructionPath(const std::string& name);

// One instruction document with the point's entry count.
class Protocol {
public:
    inline static const std::string KEY_INTERRUPT_POINT = "interrupt_point";
    inline static const std::string KEY_THROW_EXCEPTION = "throw_exception";
    inline static const std::string KEY_SLEEP_SECONDS = "sleep_seconds";
    inline static const std::string KEY_TOUCH_FILE_PATH = "touch_file_path";
    inline static const std::string KEY_WAIT_UNTIL_INFO = "retry_until";
    inline static const std::string KEY_PRECONDITION_ENTRY_COUNT = "precondition_entry_count";
    inline static const std::string KEY_PRECONDITION_DO_UNTIL_ENTRY_COUNT = "precondition_do_until_entry_count";
    inline static const std::string KEY_CURRENT_ENTRY_COUNT = "current_entry_count";

    Protocol(const std::string& interruptPoint, const ProtocolParam& param);
    // Refuses a document without "interrupt_point".
    explicit Protocol(const Json::Value& content);

    Json::Value toJson() const { return _content; }
    std::string getInterruptPoint() const;
    bool isInterruptPointMatch(const std::string& name) const;
    uint32_t getCurrentEntryCount() const;
    void addCurrentEntryCount();
    bool isPreConditionSatisfied() const;
    // Touch, sleep, wait for a file, throw: each step that the document holds, in that order.
    void doAction() const;

private:
    std::optional<uint32_t> _getPreconditionEntryCount() const;
    std::optional<uint32_t> _getPreconditionDoUntilEntryCount() const;
    std::optional<uint32_t> _getSlowDownSeconds() const;
    std::optional<Path> _getFilePathToTouch() const;
    std::optional<ProtocolParam::ExceptionInfo> _getExceptionThrown() const;
    std::optional<ProtocolParam::WaitUntilInfo> _getWaitUntilFileExist() const;

    Json::Value _content;
};

// Throws the error class whose run-time type name is `name`, with `message` as its whole text;
// InvalidArgument for a name that is no error class of the system.
[[noreturn]] void throw_from_exception_name(const std::string& name, const std::string& message);

} // namespace orvik::Util::InterruptPoint
