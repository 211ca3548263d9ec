/*
 * Keeps a process-wide table from request type to handler object and routes a request through it.
 * Handlers enter the table in their constructor and leave it in their destructor, so the table
 * holds plain pointers and owns nothing. The dispatcher looks up the type, runs the handler and
 * sets the response type from the outcome: OK, an Oracle error with its ORA number, or a general
 * error. Registration takes no lock, so it belongs in start-up, before requests are served.
 */
#include "base-handler.h"

#include <db-proxy/oracle/oracle-error.h>

#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <exception>

namespace dbproxy {
namespace {

void answer(ipc::Response& response, ipc::ResponseType type, const std::string& text)
{
    response.set_type(type);
    response.set_error_string(text);
}

} // namespace

BaseHandler::BaseHandler(ipc::RequestType type) : _type(type)
{
    // The initializer list has already stored the type, which registration needs because it reads
    // GetType().
    RegisterHandler(this);
}

BaseHandler::~BaseHandler()
{
    UnregisterHandler(this);
}

std::map<ipc::RequestType, BaseHandler*>& BaseHandler::GetHandlerMap()
{
    // Built on first use, so static handlers in other sources can register whatever their
    // initialization order. It is complete before the first handler's constructor ends and is
    // therefore destroyed after the static handlers, whose destructors still erase from it.
    static std::map<ipc::RequestType, BaseHandler*> _handlers;
    return _handlers;
}

void BaseHandler::RegisterHandler(BaseHandler* handler)
{
    // The type alone is the key: a second handler of the same type would replace the first, so
    // give a type to one handler only.
    GetHandlerMap()[handler->GetType()] = handler;
}

void BaseHandler::UnregisterHandler(BaseHandler* handler)
{
    GetHandlerMap().erase(handler->GetType());
}

void BaseHandler::dispatcher(const ipc::Request& request, ipc::Response& response)
{
    const auto& handlers = GetHandlerMap();
    const auto found = handlers.find(request.type());
    const std::string name = ipc::RequestType_Name(request.type());
    if (found == handlers.end()) {
        answer(response, ipc::ERR, "Not found handler, type: " + name);
        return;
    }
    AB_LOG_INFO("default_component", "===== start %s =====", name.c_str());
    try {
        found->second->Handle(request, response);
        // A handler may set ERR without throwing, as the INIT handler does, and that result is
        // kept. Another type set by a handler becomes OK here.
        if (response.type() != ipc::ERR) {
            response.set_type(ipc::OK);
        }
    } catch (const oracleclient::OracleError& error) {
        // OracleError derives from Exception, so this clause has to precede the next one, or ORA
        // errors would be answered as plain ERR. ORA-01034, for example, is answered as ERR_ORACLE
        // with code 1034.
        AB_LOG_ERR("default_component", "[%s] execption, what: [%s], code: [%d]", name.c_str(), error.what(),
                   error.oraNumber());
        answer(response, ipc::ERR_ORACLE, error.what());
        response.set_error_code(error.oraNumber());
    } catch (const agentbackuputils::exception::Exception& error) {
        AB_LOG_ERR("default_component", "[%s] execption, what: [%s], code: [%d]", name.c_str(), error.what(),
                   error.getErrorCode());
        answer(response, ipc::ERR, error.what());
        response.set_error_code(error.getErrorCode());
    } catch (const std::exception& error) {
        AB_LOG_ERR("default_component", "[%s] execption, what: [%s]", name.c_str(), error.what());
        answer(response, ipc::ERR, error.what());
    } catch (...) {
        // A handler must never end the process, whatever it throws.
        AB_LOG_ERR("default_component", "[%s] execption, what: [unknown exception]", name.c_str());
        answer(response, ipc::ERR, "unknown exception");
    }
    AB_LOG_INFO("default_component", "===== end %s =====", name.c_str());
}

} // namespace dbproxy
