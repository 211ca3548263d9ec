// The log of the real service that a test runs (data/log/log.txt below its working folder), read as it grows.
#pragma once

#include <algorithm>
#include <string>

#include "palisor/testing/file_io.h"
#include "service_daemon_host.h"
#include "simulated_passes.h"

namespace service_test {

inline std::string serviceLog()
{
    return palisor::testing::readFile(kServiceLog);
}

// What the log gained since it held `before` bytes; what a rotation moved aside is not read.
inline std::string serviceLogSince(size_t before)
{
    const std::string now = serviceLog();
    return now.substr(std::min(before, now.size()));
}

// The lines the log gained since it held `before` bytes; across one rotation too.
inline size_t serviceLogLinesSince(size_t before)
{
    const std::string now = serviceLog();
    if (now.size() >= before) {
        return palisor::testing::countOf(now.substr(before), "\n");
    }
    const std::string rotated = palisor::testing::readFile(std::string(kServiceLog) + "_0");
    return palisor::testing::countOf(rotated.substr(std::min(before, rotated.size())), "\n") +
           palisor::testing::countOf(now, "\n");
}

} // namespace service_test
