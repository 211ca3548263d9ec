// Lines of a backup's repository stream: the main log, component "running_task_backup", with the caller's position
// in front: "[INFO][file.cpp:12](pid,tid){trace} text".
#pragma once

#include <pthread.h>
#include <unistd.h>

#include "orvik/log_trace.h"
#include "orvik/logger.h"

inline constexpr const char* kStreamLogComponent = "running_task_backup";

#define STREAM_LOG_AT(level, word, format, ...)                                                                        \
    do {                                                                                                               \
        if (::Logger::IsNeedToLog((level), kStreamLogComponent, ::Logger::DEFAULT_FLAG)) {                             \
            ::Logger::LogMsg(::Logger::DEFAULT_FLAG, (level), kStreamLogComponent, word "[%s:%d](%u,%lu)%s " format,   \
                             ::orvik::detail::sourceBaseName(__FILE__), __LINE__, static_cast<unsigned>(::getpid()),   \
                             static_cast<unsigned long>(::pthread_self()),                                             \
                             ::orvik::getLogTrace().c_str() __VA_OPT__(, ) __VA_ARGS__);                               \
        }                                                                                                              \
    } while (0)

#define STREAM_LOG_ERROR(format, ...) STREAM_LOG_AT(::Logger::L_ERR, "[ERROR]", format __VA_OPT__(, ) __VA_ARGS__)
#define STREAM_LOG_INFO(format, ...) STREAM_LOG_AT(::Logger::L_INFO, "[INFO]", format __VA_OPT__(, ) __VA_ARGS__)
#define STREAM_LOG_DEBUG(format, ...) STREAM_LOG_AT(::Logger::L_DEBUG, "[DEBUG]", format __VA_OPT__(, ) __VA_ARGS__)
