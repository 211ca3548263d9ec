// The capabilities an agent announces to the backup server, and the checks of them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace orvik {

enum class CapabilityType : int32_t {
    COMPACT = 0,
    SUSPEND_RESUME = 1,
};

// What an agent announces to the backup server when a stream connects.
struct CapabilitiesCheckInfo {
    std::vector<std::string> agentCapabilities;
    std::vector<std::string> requiredServerCapabilities;
};

class CapabilitiesConfig {
public:
    static CapabilitiesCheckInfo GetCapabilitiesCheckInfo();
    static std::vector<std::string> GetDefaultEnabledCapabilities();
    // Test hook: appends to the agent list; not safe while other threads read it.
    static void _TestAddAgentCapability(const std::string& capability);

private:
    static CapabilitiesCheckInfo _CapabilitiesCheckInfo;
};

class CapabilitiesUtil {
public:
    static std::string GetCompactCapabilityString();
    static std::string GetSuspendResumeCapabilityString();
    static bool IsCompactEnabled(const std::set<std::string>& enabledCapabilitiesSet);
    static bool IsSuspendResumeEnabled(const std::set<std::string>& enabledCapabilitiesSet);
};

} // namespace orvik
