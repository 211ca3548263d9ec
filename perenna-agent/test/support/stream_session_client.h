// A stream session of the worker on real stage pools against the stateful loopback backup server,
// driven as a stream drives it: the protocol client on the session's socket and the mapped write
// buffer.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_destination.h"
#include "agent_repository.h"
#include "module/engine_state.h"
#include "orvik/scoped_resource/scoped_shm.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/temp_dir.h"
#include "worker/stage_list.h"
#include "zelmdedup-agent/copy/copy_repository_locations.h"
#include "zelmdedup-agent/worker/worker_session.h"
#include "zelmdedup-engine/parallel/notify.h"
#include "zelmdedup-engine/worker/client.h"

namespace agent_test {

// 32 bytes; never to be seen in a log.
inline const std::string SessionDataKey = "session-data-key-never-logged-01";

// A test calls startSession first, then openStream, and may use slot() only after that. The test's
// thread drives the client while _workerLoop runs the handlers of _workerIO, so the counters those
// handlers raise are atomic.
class StreamSessionFixture : public ::testing::Test {
protected:
    using Mode = DedupAgent::BackupFileMode;

    void startSession(Mode mode, bool encrypted, bool singleStream = true)
    {
        _encrypted = encrypted;
        _server = std::make_unique<palisor::testing::LoopbackBackupServer>();
        _service = std::make_unique<palisor::testing::StatefulBackupService>(*_server);
        if (mode == Mode::Copy) {
            // A copy stream starts on a repository laid out as the copy service lays one out.
            DedupAgent::Copy::ensureCopyRepository(
                orvik::Path(_repo.path()), DedupEngine::StorageAlgorithm::CreateDefaultWithEncryptFlag(encrypted),
                orvik::AuthInfo::Krt);
        } else {
            createAgentRepository(_repo.path(), encrypted);
        }
        _es = std::make_shared<DedupAgent::EngineState>(orvik::Path(_repo.path()),
                                                        DedupAgent::StreamOperationMode{singleStream, mode},
                                                        orvik::AuthInfo::Krt, [](bool) {});
        // Set up before the pools below, which are all handed this one notifier. A failure is only
        // counted, so a test that cares has to look at _poolFailures.
        _poolErrors->initExcept(&_workerIO, [this](std::exception_ptr) { ++_poolFailures; });
        // One pool per stage, in the order the stage list gives them. The list depends on the
        // engine state's mode and repository, so _es must exist by now.
        for (const auto& properties : DedupAgent::Worker::getModulesProperties(
                 _es->getStreamOperationMode(), _es->agentRepoInfo(), orvik::AuthInfo::Krt)) {
            _pools.push_back(std::make_shared<DedupAgent::Parallel::ThreadPool>(
                properties.type, properties.threadMode, static_cast<int>(properties.threadNum), _poolErrors));
        }
        // The loop has no end of its own: _guard keeps run() from returning while no handler is
        // queued.
        _workerLoop = std::thread([this] { _workerIO.run(); });
        const std::string path = orvik::ScopedTempFile(orvik::Path(_sockets / "s.sock"), true).preserve().str();
        _session = std::make_shared<DedupAgent::Worker::WorkerSession>(orvik::Path(path), _es, _pools);
        // The done report is in place and the session initialised before the client connects to
        // its socket.
        auto done = std::make_unique<DedupAgent::Parallel::Notify>();
        done->init(&_workerIO, [this] { ++_doneReports; });
        _session->init(std::move(done));
        _client.connect(path);
    }
    // A session goes once it reported done, as the worker removes it.
    void TearDown() override
    {
        // The steps down to the end depend on their order: the mapping and the session go first,
        // then the pools stop, then the loop ends, and the engine state is released once no thread
        // started here is left to use it.
        _shm.reset();
        // A session that already reported, for instance after its stream was closed, is not told
        // to end again. Otherwise the wait needs the worker loop still running, since the report
        // is raised there.
        if (_session && _doneReports.load() == 0) {
            _session->notifyToEnd();
            EXPECT_TRUE(palisor::testing::eventually([&] { return _doneReports.load() == 1; }));
        }
        _session.reset();
        for (const auto& pool : _pools) {
            pool->stop();
        }
        // Without the guard run() returns once its work is done. Were it kept, the join below
        // would wait forever.
        _guard.reset();
        // Not joinable when the test never got as far as starting the loop; joining then would
        // throw. The null checks around it serve the same case.
        if (_workerLoop.joinable()) {
            _workerLoop.join();
        }
        if (_es) {
            _es->releaseBeforeExit();
        }
    }

    // Sends one request and waits for its answer. The answer's own error is returned, empty on
    // success, while a notification's error goes to _lastNotify alone, so a test must check both.
    // Each call overwrites the previous notification.
    template <class Req, class Resp>
    std::string call(DedupAgent::Worker::Command cmd, const Req& request, Resp& response)
    {
        DedupAgent::Worker::ResponseCmd::Notify notify;
        _client.send(cmd, request, response, notify);
        _lastNotify = notify.err;
        return response.err;
    }

    // Throws on an error where the other calls return the text, because without the answer there
    // is no buffer to map and nothing further could be written.
    DedupAgent::Worker::ResponseCmd::OpenWorkerStream openStream()
    {
        DedupAgent::Worker::RequestCmd::OpenWorkerStream request;
        request.name = "stream";
        request.rootPath = _repo.path();
        request.authText = krtDestination(_server->port()).serialize();
        request.cryptoKey = _encrypted ? SessionDataKey : "";
        DedupAgent::Worker::ResponseCmd::OpenWorkerStream response;
        const std::string err = call(DedupAgent::Worker::CMD_OPEN_WORKER_STREAM, request, response);
        if (!err.empty()) {
            throw std::runtime_error("open stream failed: " + err);
        }
        // Maps the segment the worker named, with the size it gave. MAP_SHARED is needed for the
        // session to see the bytes put into the slots; a private mapping would keep them in this
        // mapping's own copy.
        _shm = std::make_unique<orvik::ScopedSharedMem>(response.shmName, O_RDWR, 0600, response.shmSize,
                                                        PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        return response;
    }
    std::string openFile(const std::string& path)
    {
        DedupAgent::Worker::RequestCmd::Open request;
        request.file_path = path;
        DedupAgent::Worker::ResponseCmd::Open response;
        return call(DedupAgent::Worker::CMD_OPEN, request, response);
    }
    // `size` is passed on as given; nothing here compares it with what was written.
    std::string closeFile(int64_t size)
    {
        DedupAgent::Worker::RequestCmd::Close request;
        request.fileSize = size;
        DedupAgent::Worker::ResponseCmd::Close response;
        return call(DedupAgent::Worker::CMD_CLOSE, request, response);
    }
    std::string checkpoint()
    {
        DedupAgent::Worker::RequestCmd::CheckPoint request;
        request.rootPath = _repo.path();
        DedupAgent::Worker::ResponseCmd::CheckPoint response;
        return call(DedupAgent::Worker::CMD_CHECKPOINT, request, response);
    }
    std::string closeStream()
    {
        DedupAgent::Worker::ResponseCmd::CloseWorkerStream response;
        return call(DedupAgent::Worker::CMD_CLOSE_WORKER_STREAM, DedupAgent::Worker::RequestCmd::CloseWorkerStream(),
                    response);
    }
    // Slot 1 starts 2097152 bytes in, the same length as ShmStreamWriter::SlotLen, and the two
    // must stay equal. `id` is not checked, and the pointer is valid only until TearDown drops the
    // mapping.
    char* slot(int id) { return static_cast<char*>(_shm->get()) + static_cast<size_t>(id) * 2097152; }

    palisor::testing::TempDir _repo;
    palisor::testing::TempDir _sockets;
    palisor::testing::TempDir _pool;
    bool _encrypted = false;
    std::unique_ptr<palisor::testing::LoopbackBackupServer> _server;
    // Built on *_server and therefore declared after it: members are destroyed in reverse order,
    // so the service goes first.
    std::unique_ptr<palisor::testing::StatefulBackupService> _service;
    std::shared_ptr<DedupAgent::EngineState> _es;
    // Must stay above _guard, whose initialiser already takes this context's executor.
    boost::asio::io_context _workerIO;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _guard =
        std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            _workerIO.get_executor());
    std::shared_ptr<DedupAgent::Parallel::Notify> _poolErrors = std::make_shared<DedupAgent::Parallel::Notify>();
    std::atomic<int> _poolFailures{0};
    std::vector<std::shared_ptr<DedupAgent::Parallel::ThreadPool>> _pools;
    std::thread _workerLoop;
    // Raised on the worker loop. TearDown waits for it to be exactly 1.
    std::atomic<int> _doneReports{0};
    std::shared_ptr<DedupAgent::Worker::WorkerSession> _session;
    DedupAgent::Worker::Client _client;
    std::unique_ptr<orvik::ScopedSharedMem> _shm;
    std::string _lastNotify;
};

} // namespace agent_test
