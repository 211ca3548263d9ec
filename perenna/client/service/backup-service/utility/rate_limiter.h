// The upload bandwidth of a backup: the plan's policy and the agent's local setting, each a daily schedule of
// byte rates, merged so that the tighter limit wins at every minute of the day. Not the core's limiter, which
// applies the merged schedule.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "orvik/transfer_agent/rate_limiter.h"

namespace RateLimiter {

// The cached plan's setting; {"bandwidth_type": 0} when there is none or it does not parse.
Json::Value getPolicyBandwidthConfig();
// The "bandwidth" key-value entry, or the built-in default (no limit).
Json::Value getLocalBandwidthConfig();
void setLocalBandwidthConfig(const Json::Value& config);
std::vector<orvik::TimeRate> getTimeRates();

// Minute of the local day of an "HH:MM" text; 0 for another form.
int parseMinuteOfDay(const std::string& text);
std::vector<orvik::TimeRate> configToTimeRates(const Json::Value& config);
std::vector<orvik::TimeRate> mergeTimeRates(const Json::Value& policy, const Json::Value& local);

} // namespace RateLimiter
