// The system logger's stand-in of the shared test utilities, under the name the service's tests use.
#pragma once

#include "palisor/testing/dev_log.h"

namespace service_test {

using palisor::testing::DevLog;

} // namespace service_test
