#pragma once

// A stream's whole stage list run the way the worker runs it: one pool per stage type with the
// stage list's thread settings, one chain per stream fed with the session's ordered jobs on the
// owner's event loop.

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/engine_state.h"
#include "module/stream_state.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/stage_chain_driver.h"
#include "worker/stage_factory.h"
#include "worker/stage_list.h"
#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/parallel/notify.h"
#include "zelmdedup-engine/parallel/thread_pool.h"

namespace agent_test {

// The worker's stage pools, each made when a stream first needs its stage type.
class StagePools {
public:
    explicit StagePools(boost::asio::io_context& owner)
    {
        _errn->initExcept(&owner, [this](DedupAgent::Parallel::ExceptionPtr eptr) {
            poolErrors.push_back(palisor::testing::messageOf(eptr));
        });
    }
    StagePools(const StagePools&) = delete;
    StagePools& operator=(const StagePools&) = delete;
    ~StagePools()
    {
        for (auto& [type, pool] : _pools) {
            pool->stop();
        }
    }

    std::shared_ptr<DedupAgent::Parallel::ThreadPool> pool(const DedupAgent::Worker::ModuleProperties& properties)
    {
        auto& pool = _pools[properties.type];
        if (!pool) {
            pool = std::make_shared<DedupAgent::Parallel::ThreadPool>(properties.type, properties.threadMode,
                                                                      static_cast<int>(properties.threadNum), _errn,
                                                                      static_cast<int>(properties.maxThreadNum));
        }
        return pool;
    }
    const std::map<DedupAgent::ModuleType, std::shared_ptr<DedupAgent::Parallel::ThreadPool>>& all() const
    {
        return _pools;
    }

    // Failures that belong to no chain, until a stream's run takes them.
    std::vector<std::string> poolErrors;

private:
    std::shared_ptr<DedupAgent::Parallel::Notify> _errn = std::make_shared<DedupAgent::Parallel::Notify>();
    std::map<DedupAgent::ModuleType, std::shared_ptr<DedupAgent::Parallel::ThreadPool>> _pools;
};

// One stream of a run: its state and the jobs the session cuts for it.
struct StreamRun {
    DedupAgent::StreamState& stream;
    uint64_t count;
    palisor::testing::ChainDriver::MakeJob makeJob;
};

// Builds each stream's stage list on the worker's shared pools, feeds every stream's jobs as its
// chain has room for them, flushes and detaches the chains. Returns the errors of the chains and of
// the pools; on the first one the chains stop and the rest of their jobs are dropped.
inline std::vector<std::string> runStreams(boost::asio::io_context& owner, StagePools& pools,
                                           const std::vector<StreamRun>& runs,
                                           std::chrono::seconds limit = std::chrono::minutes(2))
{
    std::vector<std::unique_ptr<palisor::testing::ChainDriver>> drivers;
    for (const StreamRun& run : runs) {
        auto& driver = *drivers.emplace_back(
            std::make_unique<palisor::testing::ChainDriver>(owner, run.stream.getStreamID(), run.count, run.makeJob));
        const auto& es = run.stream.ES();
        for (const auto& properties : DedupAgent::Worker::getModulesProperties(
                 es.getStreamOperationMode(), es.agentRepoInfo(), run.stream.auth().getAuthType())) {
            const bool parallel =
                properties.threadMode == DedupAgent::Parallel::MODE_MULTI_THREAD && properties.threadNum > 1;
            driver.chain->then(DedupAgent::Worker::makeStage(properties.type, run.stream), pools.pool(properties),
                               parallel ? 2 : 1);
        }
    }
    const auto runUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("the stream did not end in time");
            }
            owner.run_one_for(std::chrono::milliseconds(50));
        }
    };
    const auto failed = [&] {
        return !pools.poolErrors.empty() ||
               std::any_of(drivers.begin(), drivers.end(), [](const auto& driver) { return !driver->errors.empty(); });
    };
    for (auto& driver : drivers) {
        driver->start({});
    }
    runUntil([&] {
        return failed() ||
               std::all_of(drivers.begin(), drivers.end(), [](const auto& driver) { return driver->detached; });
    });
    std::vector<std::string> errors = std::move(pools.poolErrors);
    pools.poolErrors.clear();
    for (auto& driver : drivers) {
        for (const auto& eptr : driver->errors) {
            errors.push_back(palisor::testing::messageOf(eptr));
        }
        if (!driver->detached) {
            driver->chain->stopExecute();
            runUntil([&] { return !driver->chain->hasJob(); });
            driver->chain->detach();
            runUntil([&] { return driver->detached; });
        }
        driver->chain->release();
    }
    return errors;
}

inline std::vector<std::string> runStream(boost::asio::io_context& owner, StagePools& pools,
                                          DedupAgent::StreamState& stream, uint64_t count,
                                          const palisor::testing::ChainDriver::MakeJob& makeJob,
                                          std::chrono::seconds limit = std::chrono::minutes(2))
{
    return runStreams(owner, pools, {StreamRun{stream, count, makeJob}}, limit);
}

} // namespace agent_test
