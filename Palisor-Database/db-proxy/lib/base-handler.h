#pragma once

#include <ipc.pb.h>

#include <map>

namespace dbproxy {

// One handler object per request type, registered by type while static objects are built.
class BaseHandler {
public:
    explicit BaseHandler(ipc::RequestType type);
    virtual ~BaseHandler();
    BaseHandler(const BaseHandler&) = delete;
    BaseHandler& operator=(const BaseHandler&) = delete;

    // Fills the response's message; reports failure by throwing.
    virtual void Handle(const ipc::Request& request, ipc::Response& response) = 0;
    ipc::RequestType GetType() const { return _type; }

    static std::map<ipc::RequestType, BaseHandler*>& GetHandlerMap();
    static void RegisterHandler(BaseHandler* handler);
    static void UnregisterHandler(BaseHandler* handler);
    // Runs the request's handler and turns whatever it throws into a typed error response; never throws itself.
    static void dispatcher(const ipc::Request& request, ipc::Response& response);

private:
    ipc::RequestType _type;
};

} // namespace dbproxy
