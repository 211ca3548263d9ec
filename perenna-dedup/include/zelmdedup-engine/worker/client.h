// The blocking client of the worker protocol: one per connection to the worker's control socket or
// to one stream session. Responses are read under a time-out budget, stepping over one unasked
// notify. Not safe for concurrent use.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/utility"
#include "zelmdedup-engine/worker/message_wrapper.h"
#include "zelmdedup-engine/worker/peer_wait.h"
#include "zelmdedup-engine/worker/protocol.h"
#include "zelmdedup-engine/worker/records.h"

namespace DedupAgent::Worker {

class Client {
public:
    // The time-out value that waits without limit.
    static constexpr int64_t NoLimit = std::numeric_limits<int64_t>::min();

    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Every wait on the peer from now on, a connect's for room in the listener's queue, a write's for room, one for an
    // answer without limit and one for each byte of an answer included, lasts no longer than `limit` allows (see
    // waitPeerReady).
    void limitWaits(WaitLimit limit);

    // Refuses a listening peer that is not root: requests carry credentials and data keys.
    void connect(const std::string& sockfile, std::optional<uint32_t> minimalSendBufSize = std::nullopt);

    template <class Req, class Resp>
    void send(Command cmd, const Req& request, Resp& response, ResponseCmd::Notify& nerr)
    {
        sendAsync(cmd, request);
        int64_t noLimit = NoLimit;
        recvResponse(cmd, response, nerr, noLimit);
    }

    template <class Req> void sendAsync(Command cmd, const Req& request)
    {
        Header header;
        header.cmd = cmd;
        _mw.serialize(header, request);
    }

    // For a request that carries a key: its text is wiped once sent.
    template <class Req> void sendSecretAsync(Command cmd, const Req& request)
    {
        Header header;
        header.cmd = cmd;
        _mw.serializeSecret(header, request);
    }

    // Waits within `timeoutMilli` for the response to `cmd` and leaves the unspent budget in it.
    template <class Resp>
    void recvResponse(Command cmd, Resp& response, ResponseCmd::Notify& nerr, int64_t& timeoutMilli)
    {
        try {
            orvik::ToolTimer timer;
            timer.start();
            const uint32_t hdrLen = _waitFirstLen(timeoutMilli);
            if (hdrLen == 0) {
                ORVIK_THROW(orvik::exception::Exception,
                            "failed to wait first payload's length: [%d], timeoutMilli: [%ld]",
                            static_cast<int>(hdrLen), static_cast<long>(timeoutMilli));
            }
            _syncReadResponse(cmd, response, nerr, hdrLen);
            const int64_t elapsed = _getElapseTime(timer);
            if (timeoutMilli != NoLimit) {
                timeoutMilli = elapsed > timeoutMilli ? 0 : timeoutMilli - elapsed;
            }
        } catch (const orvik::exception::Timeout&) {
            timeoutMilli = 0;
            throw;
        }
    }

    // The next response without a time-out, within the wait limit; `hdrLen` is the header's length when already read.
    template <class Resp>
    void _syncReadResponse(Command cmd, Resp& response, ResponseCmd::Notify& nerr, uint32_t hdrLen)
    {
        Header header;
        header.cmd = -1;
        _mw.deserialize(header, hdrLen);
        bool metNotify = false;
        if (header.cmd == CMD_NOTIFY) {
            _mw.deserialize(nerr, 0);
            ORVIK_LOG_INFO("[%d] recv notify: err[%s]", header.cmd, nerr.err.c_str());
            metNotify = true;
            _mw.deserialize(header, 0);
        }
        if (header.isReq || header.cmd != cmd) {
            ORVIK_THROW(orvik::exception::Exception, "bad response: [%d], response_cmd: [%d], need cmd: [%u]",
                        static_cast<int>(header.isReq), header.cmd, static_cast<unsigned>(cmd));
        }
        if (!metNotify) {
            nerr.err.clear();
        }
        _mw.deserialize(response, 0);
    }

    uint32_t _waitFirstLen(int64_t timeoutMilli);
    static int64_t _getElapseTime(orvik::ToolTimer& timer);

private:
    struct impl;
    std::unique_ptr<impl> _pImpl;
    MessageWrapper _mw;
    WaitLimit _waitLimit;
};

} // namespace DedupAgent::Worker
