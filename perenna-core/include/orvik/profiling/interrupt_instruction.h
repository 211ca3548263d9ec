// What a test asks of one interrupt point: on which entries to act, and what to do there.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <typeinfo>

#include "orvik/exception/exception"

namespace orvik::test::Utils::InterruptPoint {
inline constexpr const char* DefaultExpectedExceptionMessage = "unittest fake interrupted";
}

namespace orvik::Util::InterruptPoint {

class ProtocolParam {
public:
    // An error class by its run-time type name (the mangled name), not its readable name.
    struct ExceptionInfo {
        ExceptionInfo(std::string name, std::string message);
        explicit ExceptionInfo(const Json::Value& json);
        Json::Value toJson() const;
        bool operator==(const ExceptionInfo&) const = default;

        std::string exceptionName;
        std::string exceptionMessage;
    };

    struct WaitUntilInfo {
        WaitUntilInfo(std::string path, uint32_t intervalSeconds, uint32_t maxRetries);
        explicit WaitUntilInfo(const Json::Value& json);
        Json::Value toJson() const;
        bool operator==(const WaitUntilInfo&) const = default;

        std::string filePath;
        uint32_t retryIntervalSeconds;
        uint32_t maxRetryCount;
    };

    // Entry numbers count from 1; without either count every entry qualifies.
    class Precondition {
    public:
        static Precondition Create() { return {}; }
        Precondition withEntryCount(uint32_t entryCount);
        Precondition withDoUntilEntryCount(uint32_t entryCount);
        std::optional<uint32_t> getEntryCount() const { return _entryCount; }
        std::optional<uint32_t> getDoUntilEntryCount() const { return _doUntilEntryCount; }

    private:
        std::optional<uint32_t> _entryCount;
        std::optional<uint32_t> _doUntilEntryCount;
    };

    class Action {
    public:
        static Action Create() { return {}; }
        Action withSleep(uint32_t seconds);
        Action withTouchFile(const std::string& filePath);
        Action withWaitUntilFileExist(const WaitUntilInfo& waitUntil);
        template <typename T> Action withThrowException(const std::string& message)
        {
            _exceptionThrown.emplace(typeid(T).name(), message);
            return *this;
        }
        Action withThrowException()
        {
            return withThrowException<exception::Exception>(
                orvik::test::Utils::InterruptPoint::DefaultExpectedExceptionMessage);
        }

        std::optional<ExceptionInfo> getExceptionThrown() const { return _exceptionThrown; }
        std::optional<uint32_t> getSleepSeconds() const { return _sleepSeconds; }
        std::optional<std::string> getTouchingFilePath() const { return _touchingFilePath; }
        std::optional<WaitUntilInfo> getRetryUntilFileExist() const { return _retryUntil; }

    private:
        std::optional<ExceptionInfo> _exceptionThrown;
        std::optional<uint32_t> _sleepSeconds;
        std::optional<std::string> _touchingFilePath;
        std::optional<WaitUntilInfo> _retryUntil;
    };

    ProtocolParam(const Precondition& precondition, const Action& action) : precondition(precondition), action(action)
    {}
    static ProtocolParam CreateWithoutPrecondition(const Action& action)
    {
        return ProtocolParam(Precondition::Create(), action);
    }

    const Precondition precondition;
    const Action action;
};

} // namespace orvik::Util::InterruptPoint
