/*
 * Names the capabilities as strings, lists them for a capabilities check, and tells whether a
 * caller's set of enabled names contains a given one. The checks and the string getters go through
 * one map from type to name, so they agree on the spelling.
 */
#include "orvik/capabilities.h"

#include <map>

namespace orvik {

namespace {

// Has to stay above _CapabilitiesCheckInfo, whose initializer reads it: objects in one source file
// are initialized in the order of their definitions.
const std::map<CapabilityType, std::string> capability_type_to_string_map{
    {CapabilityType::COMPACT, "cap_compact"},
    {CapabilityType::SUSPEND_RESUME, "cap_suspend_resume"},
};

// Suspend/resume is announced but not enabled by default.
const std::vector<std::string> default_enabled_capability_vector{"cap_compact"};

bool is_capability_enabled(const std::set<std::string>& enabledCapabilitiesSet, CapabilityType type)
{
    // at() throws std::out_of_range for a type without a map entry, so a new CapabilityType needs
    // its name added there.
    return enabledCapabilitiesSet.count(capability_type_to_string_map.at(type)) != 0;
}

} // namespace

CapabilitiesCheckInfo CapabilitiesConfig::_CapabilitiesCheckInfo{
    {capability_type_to_string_map.at(CapabilityType::COMPACT),
     capability_type_to_string_map.at(CapabilityType::SUSPEND_RESUME)},
    {},
};

CapabilitiesCheckInfo CapabilitiesConfig::GetCapabilitiesCheckInfo()
{
    // Returned by value, so a copy already handed out does not see capabilities added later.
    return _CapabilitiesCheckInfo;
}

std::vector<std::string> CapabilitiesConfig::GetDefaultEnabledCapabilities()
{
    return default_enabled_capability_vector;
}

void CapabilitiesConfig::_TestAddAgentCapability(const std::string& capability)
{
    // Changes the shared static for the rest of the process; a name added twice is listed twice.
    _CapabilitiesCheckInfo.agentCapabilities.push_back(capability);
}

std::string CapabilitiesUtil::GetCompactCapabilityString()
{
    return capability_type_to_string_map.at(CapabilityType::COMPACT);
}

std::string CapabilitiesUtil::GetSuspendResumeCapabilityString()
{
    return capability_type_to_string_map.at(CapabilityType::SUSPEND_RESUME);
}

bool CapabilitiesUtil::IsCompactEnabled(const std::set<std::string>& enabledCapabilitiesSet)
{
    return is_capability_enabled(enabledCapabilitiesSet, CapabilityType::COMPACT);
}

bool CapabilitiesUtil::IsSuspendResumeEnabled(const std::set<std::string>& enabledCapabilitiesSet)
{
    return is_capability_enabled(enabledCapabilitiesSet, CapabilityType::SUSPEND_RESUME);
}

} // namespace orvik
