// The JSON body of a request the appliance's routes read.
#pragma once

#include <json/value.h>

#include "palisor/testing/loopback_management_rest.h"

namespace palisor::testing {

// Null when the body is no JSON document.
Json::Value bodyOf(const LoopbackManagementRest::Request& request);

} // namespace palisor::testing
