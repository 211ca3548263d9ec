// What a call reads of the management service's 2xx answer. Whatever stands in front of the service (a load
// balancer's fixed answer, a catch-all server) may answer in its place with a JSON document of its own: an answer
// without the member its call reads is not the service's, and the call has failed as after a 502.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "perenna-client/protocol/http_types.h"

namespace Vyre {

struct AnswerMember {
    enum class Type { Object, ObjectOrArray, Array, Integer, UnsignedInteger, PositiveInteger, Text };

    AnswerMember(std::initializer_list<const char*> names, Type type) : path(names.begin(), names.end()), type(type) {}

    std::vector<std::string> path; // member names from the answer down: {"data", "running_tasks"}
    Type type;                     // Text: a string that is not empty
};

// Throws Http::ResponseError with the answer's status as its code unless `answer` holds `member`; the text names the
// route, the member and the type, never the answer.
void requireAnswerMember(const Http::Request& request, int64_t status, const Json::Value& answer,
                         const AnswerMember& member);

// The same failure for any other part of an answer that its call reads and did not find (`missing`: what, e.g.
// "the header \"x-vyre-authorization\"").
[[noreturn]] void throwNotTheServersAnswer(const Http::Request& request, int64_t status, const std::string& missing);

} // namespace Vyre
