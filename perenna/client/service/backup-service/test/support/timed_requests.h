// The requests that the loopback appliance lists with their times, as "request <ms> <method> <path>" lines.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "service_daemon_host.h"

namespace service_test {

struct TimedRequest {
    // After the first one listed.
    int64_t ms = 0;
    // "<method> <path>".
    std::string route;
};

// The requests that the appliance's `command` lists, in the order they came.
inline std::vector<TimedRequest> timedRequests(ApplianceProgram& appliance, const std::string& command)
{
    std::vector<TimedRequest> requests;
    for (const std::string& line : appliance.run(command, "end")) {
        std::istringstream words(line);
        std::string word;
        TimedRequest request;
        std::string method;
        std::string path;
        if (words >> word >> request.ms >> method >> path && word == "request") {
            request.route = method + " " + path;
            requests.push_back(request);
        }
    }
    return requests;
}

// The times of those of `requests` on `route` ("<method> <path>").
inline std::vector<int64_t> timesOf(const std::vector<TimedRequest>& requests, const std::string& route)
{
    std::vector<int64_t> times;
    for (const TimedRequest& request : requests) {
        if (request.route == route) {
            times.push_back(request.ms);
        }
    }
    return times;
}

} // namespace service_test
