// One JSON exchange with a cloud service: the verb under a retry decorator, the answer judged by
// the transfer error rules and parsed.
#pragma once

#include <json/value.h>

#include "orvik/transfer_agent/restclient/connection.h"

namespace orvik::vyre_call {

enum class Verb { Get, Post, Put, Delete };
enum class Retry { Standard, ByErrorParams };

// The parsed answer (null for an empty body; DELETE answers are not read).
Json::Value send(RestClient::Connection& connection, RestClient::Request& request, Verb verb, int retryCount,
                 Retry retry = Retry::Standard);

} // namespace orvik::vyre_call
