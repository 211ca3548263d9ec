// The "ksr_login" command: proves a connect key at the appliance's portal, decodes the agent token, pins the data
// plane's key and finds a data-plane address that answers; shows an untrusted portal certificate instead.
#pragma once

#include <json/value.h>

#include "perenna-client/base/service_handler.h"

class ServiceKsrLoginHandler : public ClonableServiceHandler<ServiceKsrLoginHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};

// The token's timed schedules ("Task"[]."schedule", types 1 and 3) moved from the controller's time zone
// ("ControllerUtcOffset", seconds) to the local one.
void convertPlanSchedules(Json::Value& response);
// A copy of the schedule with its time of day, and a weekly schedule's weekdays, moved by `seconds`.
Json::Value shiftScheduleTime(const Json::Value& schedule, int64_t seconds);
