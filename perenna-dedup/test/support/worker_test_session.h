// A stream-like worker session over the real protocol base, and a server that runs such sessions on
// its own I/O thread on a socket in a scratch directory, for tests of both ends of the protocol.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/records.h"
#include "zelmdedup-engine/worker/session.h"

namespace worker_test {

using namespace DedupAgent::Worker;
namespace Req = DedupAgent::Worker::RequestCmd;
namespace Resp = DedupAgent::Worker::ResponseCmd;

// Commands 1 (accept), 4 (open: fails with an engine error for an empty path), 5 (echoes the
// sequence id), 7 (close: pauses receiving until `answerClose`), 9 (checkpoint: a notify ahead of
// its response) and 10 (answered under the wrong command number).
class TestSession : public Session {
public:
    // The counter is held by reference and raised on the I/O thread, so it must outlive every
    // request the session handles.
    TestSession(std::atomic<int>& handled, std::function<void()> onEnd)
        : Session(false), _handled(handled), _onEnd(std::move(onEnd))
    {}

    // Runs on the I/O thread: answers the parked close and resumes receiving.
    void answerClose()
    {
        // The null error marks success. The answer goes out before receiving resumes, so no later
        // command can be answered ahead of the close.
        Resp::Close close;
        doResponse(CMD_CLOSE, nullptr, close);
        startRecieveCommand();
    }

private:
    // Ties one command to its request and response types: creates both objects, wraps the handler
    // and stores the matching reader. The static casts hold because the objects are made here with
    // the same Rq and Rs.
    template <class Rq, class Rs>
    void serve(req_handlers& handlers, Command cmd, std::function<void(const Rq&, Rs&)> handler)
    {
        RequestHandler& entry = handlers[cmd];
        entry.req = std::make_shared<Rq>();
        entry.resp = std::make_shared<Rs>();
        entry.mode = REQ_RESPONSE;
        entry.execResp = [this, cmd, handler](Request& rq, Response& rs) {
            // Counted before the handler runs, so a request whose handler throws counts too.
            ++_handled;
            std::exception_ptr error;
            try {
                handler(static_cast<const Rq&>(rq), static_cast<Rs&>(rs));
            } catch (...) {
                // An exception doesn't leave the handler; it travels to the client as the error of
                // the response.
                error = std::current_exception();
            }
            // A close stays unanswered here, and answerClose sends its response later.
            if (cmd != CMD_CLOSE) {
                doResponse(cmd, error, static_cast<Rs&>(rs));
            }
        };
        // The reader fills the request object stored in the handler table. It keeps a reference to
        // that table, which must therefore live as long as the readers.
        _readers[cmd] = [this, cmd, &handlers](async_cb done) {
            _mw->asyncDeserialize(static_cast<Rq&>(*handlers[cmd].req), std::move(done));
        };
    }

    void registerReq(req_handlers& handlers) override
    {
        serve<Req::CheckConnectionAccept, Resp::CheckConnectionAccept>(handlers, CMD_CHECK_CONNECTION_ACCEPT,
                                                                       [](const auto&, auto&) {});
        serve<Req::Open, Resp::Open>(handlers, CMD_OPEN, [](const Req::Open& rq, Resp::Open& rs) {
            if (rq.file_path.empty()) {
                ORVIK_THROW(orvik::exception::DedupEngine::InvalidStream, "no file to open");
            }
            // The id is the length of the path, so a test can predict it: "/a/b" gives 4.
            rs.fileId = rq.file_path.size();
        });
        serve<Req::WriteShm, Resp::WriteShm>(handlers, CMD_WRITE_SHM,
                                             [](const Req::WriteShm& rq, Resp::WriteShm& rs) { rs.seqId = rq.seqId; });
        serve<Req::Close, Resp::Close>(handlers, CMD_CLOSE, [this](const auto&, auto&) { stopRecieveCommand(); });
        serve<Req::CheckPoint, Resp::CheckPoint>(handlers, CMD_CHECKPOINT, [this](const auto&, auto&) {
            // Written straight to the stream inside the handler, hence ahead of the response that
            // serve sends once the handler returns.
            Header notifyHeader;
            notifyHeader.cmd = CMD_NOTIFY;
            Resp::Notify notify;
            notify.err = "pipeline failed";
            _mw->serialize(notifyHeader, notify);
        });
        serve<Req::GetStatistic, Resp::GetStatistic>(handlers, CMD_GET_STATISTIC, [this](const auto&, auto&) {
            // The client meets a Read header first where it expects the statistic; the regular
            // response from serve still follows it.
            Header wrong;
            wrong.cmd = CMD_READ;
            _mw->serialize(wrong, Resp::Read());
        });
    }

    void readReq(int cmd, async_cb done, req_handlers& /*handlers*/) override
    {
        // The range test has to come first, since the number indexes a fixed array. An empty slot
        // means that registerReq set up no reader for the command.
        if (cmd < 0 || cmd >= CMD_MAX || !_readers[cmd]) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "[WorkerSession] illegal comand: [%d]", cmd);
        }
        _readers[cmd](std::move(done));
    }

    void endSession() override
    {
        // Makes a repeated call harmless, so that one session raises the server's count of ended
        // sessions once.
        if (isSessionDone()) {
            return;
        }
        if (socket().is_open()) {
            stopSocket();
        }
        notifyProcessSessionDone();
        _onEnd();
    }

    std::atomic<int>& _handled;
    std::function<void()> _onEnd;
    std::array<std::function<void(async_cb)>, CMD_MAX> _readers;
};

// Accepts connections on "<scratch>/worker.sock" and serves each with a TestSession on one I/O thread.
class TestServer {
public:
    TestServer()
        : _io(std::make_shared<boost::asio::io_context>()), _path(_dir / "worker.sock"),
          _acceptor(*_io, boost::asio::local::stream_protocol::endpoint(_path))
    {
        // An accept must be pending before the thread starts, because run returns as soon as the
        // context has no work. The acceptor is already listening by then, so clients can connect
        // once the constructor returns.
        accept();
        _thread = std::thread([this] { _io->run(); });
    }
    ~TestServer()
    {
        // The thread uses the members, so it is stopped and joined before any of them is
        // destroyed. Handlers still queued at that point are not run by it.
        _io->stop();
        _thread.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    const std::string& path() const { return _path; }
    const palisor::testing::TempDir& dir() const { return _dir; }
    // Requests whose handler ran; sessions that ended.
    int handled() const { return _handled; }
    int ended() const { return _ended; }

    // Answers the parked close of the newest session.
    void answerClose()
    {
        // The session list is touched on the I/O thread only, so the call is posted there and
        // returns before the answer is sent. Without a session it does nothing.
        boost::asio::post(*_io, [this] {
            if (!_sessions.empty()) {
                _sessions.back()->answerClose();
            }
        });
    }

private:
    void accept()
    {
        auto socket = std::make_unique<ASIO_SOCKET>(*_io);
        // Taken before the pointer moves into the handler below; the socket itself stays at its
        // place on the heap.
        ASIO_SOCKET& target = *socket;
        _acceptor.async_accept(
            target, [this, socket = std::move(socket)](const boost::system::error_code& error) mutable {
                // Returning without a new accept ends the accepting for good.
                if (error) {
                    return;
                }
                auto session = std::make_unique<TestSession>(_handled, [this] { ++_ended; });
                TestSession* raw = session.get();
                auto done = std::make_unique<DedupAgent::Parallel::Notify>();
                // Drops the session from the list, and with it the owner. The raw pointer serves
                // only for comparison here.
                done->init(_io.get(),
                           [this, raw] { _sessions.remove_if([raw](const auto& s) { return s.get() == raw; }); });
                session->init(_io, std::move(socket), std::move(done));
                // The list owns the session before it starts, so its removal finds it however
                // early the session ends.
                _sessions.push_back(std::move(session));
                raw->start();
                accept();
            });
    }

    // The order of the members matters: the path needs the directory, the acceptor needs context
    // and path, and the sessions are destroyed before the context.
    palisor::testing::TempDir _dir;
    std::shared_ptr<boost::asio::io_context> _io;
    std::string _path;
    boost::asio::local::stream_protocol::acceptor _acceptor;
    std::list<std::unique_ptr<TestSession>> _sessions;
    std::atomic<int> _handled{0};
    std::atomic<int> _ended{0};
    std::thread _thread;
};

} // namespace worker_test
