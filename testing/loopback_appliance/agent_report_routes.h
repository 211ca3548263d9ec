// The management routes a connected agent calls on its own, outside its backup jobs.
#pragma once

#include <cstdint>
#include <optional>

#include "orvik/threads/annotated_mutex.h"
#include "palisor/testing/loopback_management_rest.h"

namespace palisor::testing {

// Answers them as the server does: the server's clock, which the agent's time check reads; the update of the device's
// information; the uploads of its activity logs and of its running-task logs, each accepted (what they carried stays
// in the stand-in's requests); and the update check of an appliance that has no newer agent: the upgrade information
// names the asking agent's own build, and the device's upgrading flag is taken and kept.
class AgentReportRoutes {
public:
    AgentReportRoutes(LoopbackManagementRest& management, uint64_t deviceId);
    AgentReportRoutes(const AgentReportRoutes&) = delete;
    AgentReportRoutes& operator=(const AgentReportRoutes&) = delete;

    // The device's upgrading flag as the agent last set it; none before it set one.
    std::optional<bool> upgrading() const;

private:
    // Taken inside the management service's lock by its answers: never held while calling into it.
    mutable orvik::threads::Mutex _mutex;
    std::optional<bool> _upgrading ORVIK_GUARDED_BY(_mutex);
};

} // namespace palisor::testing
