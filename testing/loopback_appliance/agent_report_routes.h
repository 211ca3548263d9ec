// The management routes a connected agent calls on its own, outside its backup jobs.
#pragma once

#include <cstdint>

#include "palisor/testing/loopback_management_rest.h"

namespace palisor::testing {

// Answers them as the server does: the server's clock, which the agent's time check reads; the update of the device's
// information; the uploads of its activity logs and of its running-task logs, each accepted (what they carried stays
// in the stand-in's requests).
void serveAgentReports(LoopbackManagementRest& management, uint64_t deviceId);

} // namespace palisor::testing
