// Local command "get_site_info": the account's site information and this device's policy preview in each cloud
// region, while an agent signs in with a cloud account.
#pragma once

#include <json/value.h>

#include "perenna-client/base/service_handler.h"

class ServiceGetSiteInfoHandler : public ClonableServiceHandler<ServiceGetSiteInfoHandler> {
public:
    // 0 when at least one region is usable; otherwise "error"."code" is set and the sign-in credentials are wiped. A
    // request the service's stop ended fails the command at once, its answer marked so.
    int handle(const Json::Value& request, Json::Value& response) override;

private:
    // The site information of the current zone into the answer; 0, -1, or 7 when the service's stop ended the request.
    static int getSiteInfo(Json::Value& answer);
    // The policy preview of the current zone into the answer; the region's outcome: 0 usable, 1 connection error
    // or timeout, 2 other failure, 3 no project, 4 role invalid, 6 no default policy, 7 the service's stop ended the
    // request.
    static int previewPolicy(Json::Value& answer);
};
