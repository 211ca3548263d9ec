// An error of the error model written in the logger's exception form (class, message, backtrace)
// at ERROR level, as of the place that calls it.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <source_location>

#include "orvik/exception/exception"
#include "orvik/logger.h"

namespace DedupAgent {

inline void logException(const orvik::exception::Exception& e, const char* sourceName = nullptr,
                         std::source_location where = std::source_location::current())
{
    Logger::LogException(Logger::L_ERR, Logger::DEFAULT_COMPONENT, "[ERROR]",
                         sourceName != nullptr ? sourceName : orvik::detail::sourceBaseName(where.file_name()),
                         static_cast<int>(where.line()), static_cast<uint32_t>(::getpid()),
                         static_cast<uint64_t>(::pthread_self()), e, Logger::DEFAULT_FLAG, 0);
}

} // namespace DedupAgent
