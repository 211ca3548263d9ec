// The worker's side of one protocol connection: reads one request at a time (header, record, and
// an announced raw payload), runs the handler that the concrete session registered for the command,
// and reads the next request once the handler has returned, unless it paused receiving.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "zelmdedup-engine/parallel/notify.h"
#include "zelmdedup-engine/worker/error_mapping.h"
#include "zelmdedup-engine/worker/message_wrapper.h"
#include "zelmdedup-engine/worker/protocol.h"

namespace DedupAgent::Worker {

enum HandlerMode { NONE = 0, REQ_RESPONSE = 1, REQ_ONLY = 2 };

using req_ptr = std::shared_ptr<Request>;
using response_ptr = std::shared_ptr<Response>;
using req_only_cb = std::function<void(Request&)>;
using req_resp_cb = std::function<void(Request&, Response&)>;
using async_cb = std::function<void(const boost::system::error_code&)>;

struct RequestHandler {
    req_ptr req;
    response_ptr resp;
    req_only_cb exec;
    req_resp_cb execResp;
    int32_t splitSize = 0;
    HandlerMode mode = NONE;
};

using req_handlers = std::vector<RequestHandler>;

class Session {
public:
    explicit Session(bool isControlSession);
    virtual ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void init(std::shared_ptr<boost::asio::io_context> ioService, std::unique_ptr<ASIO_SOCKET>&& socket,
              std::unique_ptr<Parallel::Notify>&& doneNotifier);
    // Checks the connected peer, then posts the first header read.
    void start();
    bool isControlSession() const;
    ASIO_SOCKET& socket();

protected:
    void stopRecieveCommand();
    void startRecieveCommand();
    void notifyProcessSessionDone();
    bool isSessionDone() const;
    // Outstanding reads complete with operation-aborted; the socket stays open.
    void stopSocket();

    // Writes the response to a request: `err` empty without an error, else the error's JSON record.
    template <class T> void doResponse(Command cmd, std::exception_ptr error, T& resp)
    {
        resp.err = error ? toResponseErr(error) : std::string();
        _outhdr.cmd = cmd;
        _outhdr.isReq = false;
        _mw->serialize(_outhdr, resp);
    }

    std::unique_ptr<MessageWrapper> _mw;
    Header _outhdr;

private:
    virtual void readReq(int cmd, async_cb done, req_handlers& handlers) = 0;
    virtual void registerReq(req_handlers& handlers) = 0;
    // Called after every failure of the receive chain, so more than once per session.
    virtual void endSession() = 0;

    bool peerAllowed();
    void postHeaderRead();
    void readHeaderCB(const boost::system::error_code& error);
    void readBodyCB(int cmd, const boost::system::error_code& error);
    void readRawPayloadCB(const boost::system::error_code& error);
    void execReq(int cmd);
    void execDelayReq();
    void readRequestDone();

    struct impl;
    std::unique_ptr<impl> _pImpl;
};

} // namespace DedupAgent::Worker
