// Local command "export_logs": the databases, the status file and the log files packed into one zip for support.
#pragma once

#include <string>

#include "perenna-client/base/service_handler.h"
#include "perenna-client/zipper.h"

class ServiceExportLogsHandler : public ClonableServiceHandler<ServiceExportLogsHandler> {
public:
    int handle(const Json::Value& request, Json::Value& response) override;
};

// Queues every regular file of one directory level; links and subdirectories stay out.
void addDirectoryFiles(Helper::Zipper& zipper, const std::string& directory);
