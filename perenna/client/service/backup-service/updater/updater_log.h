// Lines of the database update at start: the log named "updater", component "updater", with the caller's position
// in front: "[ERROR][file.cpp:12](pid,tid){trace} text".
#pragma once

#include <pthread.h>
#include <unistd.h>

#include "orvik/log_trace.h"
#include "orvik/logger.h"

inline constexpr const char* kUpdaterLog = "updater";

#define UPDATER_LOG_TO(flag, level, word, format, ...)                                                                 \
    do {                                                                                                               \
        if (::Logger::IsNeedToLog((level), kUpdaterLog, (flag))) {                                                     \
            ::Logger::LogMsg((flag), (level), kUpdaterLog, word "[%s:%d](%u,%lu)%s " format,                           \
                             ::orvik::detail::sourceBaseName(__FILE__), __LINE__, static_cast<unsigned>(::getpid()),   \
                             static_cast<unsigned long>(::pthread_self()),                                             \
                             ::orvik::getLogTrace().c_str() __VA_OPT__(, ) __VA_ARGS__);                               \
        }                                                                                                              \
    } while (0)

#define UPDATER_LOG_ERROR(format, ...)                                                                                 \
    UPDATER_LOG_TO(kUpdaterLog, ::Logger::L_ERR, "[ERROR]", format __VA_OPT__(, ) __VA_ARGS__)
#define UPDATER_LOG_WARNING(format, ...)                                                                               \
    UPDATER_LOG_TO(kUpdaterLog, ::Logger::L_WARNING, "[WARNIN]", format __VA_OPT__(, ) __VA_ARGS__)
#define UPDATER_LOG_INFO(format, ...)                                                                                  \
    UPDATER_LOG_TO(kUpdaterLog, ::Logger::L_INFO, "[INFO]", format __VA_OPT__(, ) __VA_ARGS__)
