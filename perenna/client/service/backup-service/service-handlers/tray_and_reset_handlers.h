// The tray menu's billing refresh and the local reset of end-to-end tests; neither reads the request or answers.
#pragma once

#include "perenna-client/base/service_handler.h"

// Queues one unique "billing_user_info" event when the stored billing information is older than twelve hours.
class ServiceUpdateBillingTrayHandler : public ClonableServiceHandler<ServiceUpdateBillingTrayHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};

// Reverts to an empty created device without telling the server; always 0.
class ServiceCleanLocalHandler : public ClonableServiceHandler<ServiceCleanLocalHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};
