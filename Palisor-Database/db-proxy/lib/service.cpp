#include "service.h"

#include "base-handler.h"

#include <kst-utils/platform/linux/signal.h>

#include <agent-backup-utils/utils/log.h>

#include <csignal>

namespace dbproxy {
namespace {

KSTUtils::abort_t abortFlag = 0;

} // namespace

void Service::signal_handler(int)
{
    abortFlag = 1;
}

KSTUtils::abort_t& Service::getAbortFlag()
{
    return abortFlag;
}

void Service::run(const std::string& logDirectory, pid_t starter)
{
    KSTUtils::Signal signals(starter);
    signals.registerHandler(SIGTERM, &Service::signal_handler);
    signals.registerHandler(SIGINT, &Service::signal_handler);

    if (agentbackuputils::Logger::Initialize(agentbackuputils::Logger::FILE_LOGGER, logDirectory + "/db-proxy_log.txt",
                                             logDirectory + "/service.debug", "", 50,
                                             agentbackuputils::Logger::ThreadSafe, "DEFAULT") < 0) {
        AB_LOG_ERR("default_component", "db proxy logger init failed");
        return;
    }
    AB_LOG_INFO("default_component", "proxy start...");
    if (m_ipc.connect(kProxySocketPath, 0) != 0) {
        AB_LOG_ERR("default_component", "connect socket failed");
        return;
    }
    while (abortFlag == 0) {
        std::string payload;
        if (m_ipc.recv(payload, &abortFlag) != 0) {
            AB_LOG_ERR("default_component", "failed to recv socket");
            break;
        }
        ipc::Request request;
        ipc::Response response;
        if (!request.ParseFromString(payload)) {
            // Never run a request made of whatever fields were decoded before the error.
            response.set_type(ipc::ERR);
            response.set_error_string("parse request failed");
        } else {
            BaseHandler::dispatcher(request, response);
        }
        if (m_ipc.send(response.SerializeAsString(), &abortFlag) != 0) {
            AB_LOG_ERR("default_component", "failed to send socket");
            break;
        }
    }
    signals.clean();
    AB_LOG_INFO("default_component", "proxy stop...");
}

} // namespace dbproxy
