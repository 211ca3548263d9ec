// Log lines of the repository engine's own steps go to the component "engine_repo", so their
// level can be set apart from the rest of the program.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include "orvik/logger.h"

#define ENGINE_REPO_LOG_DEBUG(format, ...)                                                                             \
    do {                                                                                                               \
        if (::Logger::IsNeedToLog(::Logger::L_DEBUG, "engine_repo", ::Logger::DEFAULT_FLAG)) {                         \
            ::Logger::LogMsg(::Logger::DEFAULT_FLAG, ::Logger::L_DEBUG, "engine_repo",                                 \
                             "[DEBUG][%s:%d](%u,%lu)%s " format, ::orvik::detail::sourceBaseName(__FILE__), __LINE__,  \
                             static_cast<unsigned>(::getpid()), static_cast<unsigned long>(::pthread_self()),          \
                             ::orvik::getLogTrace().c_str() __VA_OPT__(, ) __VA_ARGS__);                               \
        }                                                                                                              \
    } while (0)
