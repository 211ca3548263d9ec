#include "orvik/exception/handle_exception.h"

#include <pthread.h>
#include <unistd.h>

#include <exception>

#include "orvik/exception/exception_base.h"
#include "orvik/logger.h"
#include "orvik/util/sprintf.h"

namespace orvik::exception {

namespace {

const char* const UNIT_FILE = orvik::detail::sourceBaseName(__FILE__);

unsigned currentPid()
{
    return static_cast<unsigned>(::getpid());
}

unsigned long currentThreadId()
{
    return static_cast<unsigned long>(::pthread_self());
}

void logByType(HandleType type, const std::string& text, int line)
{
    switch (type) {
    case HandleType::Rethrow:
        Logger::LogMsg(Logger::L_ERR, Logger::DEFAULT_COMPONENT, "[ERROR][%s:%d](%u,%lu)%s %s", UNIT_FILE, line,
                       currentPid(), currentThreadId(), orvik::getLogTrace().c_str(), text.c_str());
        break;
    case HandleType::Ignore:
        Logger::LogMsg(Logger::L_WARNING, Logger::DEFAULT_COMPONENT, "[WARNIN][%s:%d](%u,%lu)%s %s", UNIT_FILE, line,
                       currentPid(), currentThreadId(), orvik::getLogTrace().c_str(), text.c_str());
        break;
    }
}

void logByType(HandleType type, const Exception& e, int line)
{
    int level;
    const char* prefix;
    switch (type) {
    case HandleType::Rethrow:
        level = Logger::L_ERR;
        prefix = "[ERROR]";
        break;
    case HandleType::Ignore:
        level = Logger::L_WARNING;
        prefix = "[WARNING]";
        break;
    default:
        return;
    }
    Logger::LogException(level, Logger::DEFAULT_COMPONENT, prefix, UNIT_FILE, line, currentPid(), currentThreadId(), e,
                         Logger::DEFAULT_FLAG, 0);
}

void handleByType(HandleType type)
{
    if (type == HandleType::Rethrow) {
        throw;
    }
}

} // namespace

void handleException(HandleType type, const std::string& context)
{
    const std::exception_ptr inFlight = std::current_exception();
    if (!inFlight) {
        const Exception noException(context + " - Triggering lippincott without exception");
        logByType(HandleType::Rethrow, noException, __LINE__);
        return;
    }
    try {
        std::rethrow_exception(inFlight);
    } catch (const Exception& e) {
        logByType(type, orvik::util::sprintf("%s - caught orvik::exception", context.c_str()), __LINE__);
        logByType(type, e, __LINE__);
        handleByType(type);
    } catch (const std::exception& e) {
        logByType(type, orvik::util::sprintf("%s - caught std::exception[%s]", context.c_str(), e.what()), __LINE__);
        handleByType(type);
    } catch (...) {
        logByType(type, orvik::util::sprintf("%s - caught unknown exception", context.c_str()), __LINE__);
        handleByType(type);
    }
}

} // namespace orvik::exception
