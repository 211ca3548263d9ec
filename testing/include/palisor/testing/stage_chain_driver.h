// Drives job chains the way a stream session does, on one owner event loop: feeds while the
// first queue has room, drains, runs the flush passes and detaches. The test releases the chain
// once it has read what the modules recorded.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "zelmdedup-engine/parallel/job_chain.h"
#include "zelmdedup-engine/parallel/notify.h"
#include "zelmdedup-engine/parallel/thread_pool.h"

namespace palisor::testing {

class ChainDriver {
public:
    using Job = DedupAgent::Job;
    using JobChain = DedupAgent::Parallel::JobChain;
    using ExceptionPtr = DedupAgent::Parallel::ExceptionPtr;
    using PerformanceWriterPtr = DedupAgent::Parallel::PerformanceWriterPtr;
    using MakeJob = std::function<std::unique_ptr<Job>(uint64_t n)>;

    ChainDriver(boost::asio::io_context& owner, uint8_t streamId, uint64_t jobs, MakeJob makeJob,
                PerformanceWriterPtr perfWriter = nullptr)
        : _owner(owner), _jobs(jobs), _makeJob(std::move(makeJob))
    {
        JobChain::Hook hook;
        hook.notifyQueueAvail->init(&owner, [this] { feed(); });
        hook.notifyNoJob->init(&owner, [this] { onNoJob(); });
        hook.notifyDetach->initIntParam(&owner, [this](int) { onDetached(); });
        hook.notifyErr->initExcept(&owner, [this](ExceptionPtr eptr) { errors.push_back(eptr); });
        chain = std::make_shared<JobChain>(streamId, hook, std::move(perfWriter));
    }

    // Starts feeding; `done` runs on the owner loop once every stage is detached.
    void start(std::function<void()> done)
    {
        _done = std::move(done);
        feed();
    }

    std::shared_ptr<JobChain> chain;
    std::vector<std::pair<bool, bool>> flushResults;
    std::vector<ExceptionPtr> errors;
    int noJobCount = 0;
    bool detached = false;

private:
    void feed()
    {
        bool isFull = false;
        while (_fed < _jobs && !isFull) {
            chain->enqueue(_makeJob(_fed++), isFull);
        }
        if (_fed == _jobs && !_feedingDone) {
            _feedingDone = true;
            if (!chain->hasJob()) {
                flushStep();
            }
        }
    }

    void onNoJob()
    {
        ++noJobCount;
        if (_feedingDone && !chain->hasJob()) {
            flushStep();
        }
    }

    void flushStep()
    {
        if (_detaching) {
            return;
        }
        const auto result = chain->flush();
        flushResults.push_back(result);
        if (result.first || result.second) {
            return; // the emitted jobs drain first
        }
        _detaching = true;
        chain->finish();
        chain->detach();
    }

    void onDetached()
    {
        if (++_detached == chain->stageCount()) {
            detached = true;
            if (_done) {
                _done();
            }
        }
    }

    boost::asio::io_context& _owner;
    const uint64_t _jobs;
    MakeJob _makeJob;
    uint64_t _fed = 0;
    bool _feedingDone = false;
    bool _detaching = false;
    size_t _detached = 0;
    std::function<void()> _done;
};

} // namespace palisor::testing
