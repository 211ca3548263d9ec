// A stream session of the worker on a socket in a scratch directory, with the engine state of a
// fresh agent repository and a stand-in for the worker's own loop that counts done reports.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_repository.h"
#include "module/engine_state.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-agent/worker/worker_session.h"
#include "zelmdedup-engine/parallel/notify.h"

namespace agent_test {

class WorkerSessionFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        createAgentRepository(_repo.path());
        _es = std::make_shared<DedupAgent::EngineState>(
            orvik::Path(_repo.path()), DedupAgent::StreamOperationMode{true, {}}, orvik::AuthInfo::Krt, [](bool) {});
        _workerLoop = std::thread([this] { _workerIO.run(); });
    }
    void TearDown() override
    {
        _session.reset();
        _guard.reset();
        _workerLoop.join();
        _es->releaseBeforeExit();
    }

    // A file reserved for a socket, as the worker reserves one.
    std::string reserveSocketPath()
    {
        return orvik::ScopedTempFile(orvik::Path(_sockets / "s.sock"), true).preserve().str();
    }

    DedupAgent::Worker::WorkerSession& startSession(const std::string& path)
    {
        _session = std::make_shared<DedupAgent::Worker::WorkerSession>(orvik::Path(path), _es, _pools);
        auto done = std::make_unique<DedupAgent::Parallel::Notify>();
        done->init(&_workerIO, [this] { ++_doneReports; });
        _session->init(std::move(done));
        return *_session;
    }

    palisor::testing::TempDir _repo;
    palisor::testing::TempDir _sockets;
    std::shared_ptr<DedupAgent::EngineState> _es;
    std::vector<std::shared_ptr<DedupAgent::Parallel::ThreadPool>> _pools;
    boost::asio::io_context _workerIO;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _guard =
        std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            _workerIO.get_executor());
    std::thread _workerLoop;
    std::atomic<int> _doneReports{0};
    std::shared_ptr<DedupAgent::Worker::WorkerSession> _session;
};

} // namespace agent_test
