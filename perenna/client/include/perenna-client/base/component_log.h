// Caller-prefixed log lines of the service and its client under a component of their own, so each component's level
// file can silence them: "[INFO][file.cpp:12](pid,tid){trace} text".
#pragma once

#include <pthread.h>
#include <unistd.h>

#include "orvik/log_trace.h"
#include "orvik/logger.h"

#define PERENNA_LOG(level, word, component, format, ...)                                                               \
    do {                                                                                                               \
        if (::Logger::IsNeedToLog((level), (component), ::Logger::DEFAULT_FLAG)) {                                     \
            ::Logger::LogMsg(::Logger::DEFAULT_FLAG, (level), (component), word "[%s:%d](%u,%lu)%s " format,           \
                             ::orvik::detail::sourceBaseName(__FILE__), __LINE__, static_cast<unsigned>(::getpid()),   \
                             static_cast<unsigned long>(::pthread_self()),                                             \
                             ::orvik::getLogTrace().c_str() __VA_OPT__(, ) __VA_ARGS__);                               \
        }                                                                                                              \
    } while (0)

#define PERENNA_LOG_INFO(component, format, ...)                                                                       \
    PERENNA_LOG(::Logger::L_INFO, "[INFO]", component, format __VA_OPT__(, ) __VA_ARGS__)
#define PERENNA_LOG_DEBUG(component, format, ...)                                                                      \
    PERENNA_LOG(::Logger::L_DEBUG, "[DEBUG]", component, format __VA_OPT__(, ) __VA_ARGS__)
#define PERENNA_LOG_ERROR(component, format, ...)                                                                      \
    PERENNA_LOG(::Logger::L_ERR, "[ERROR]", component, format __VA_OPT__(, ) __VA_ARGS__)
#define PERENNA_LOG_WARNING(component, format, ...)                                                                    \
    PERENNA_LOG(::Logger::L_WARNING, "[WARNIN]", component, format __VA_OPT__(, ) __VA_ARGS__)
