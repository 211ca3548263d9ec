// Stages of worker pools, each feeding the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <utility>
#include <vector>

#include "orvik/exception/throw.h"
#include "orvik/threads/timeout_manager.h"
#include "orvik/threads/worker_pool.h"

namespace orvik {

// Stages of worker pools, each feeding the next through the next one's bounded queue. A stage body
// gets its job, the callback that hands a job to the following stage, and its worker index. The
// first failing stage stops its queue; the stop travels up to exec, and join rethrows that stage's
// own error.
template <typename JOB> class Pipeline {
public:
    using Enqueue = std::function<void(JOB&&)>;
    using Func = std::function<void(JOB&&, const Enqueue&, int)>;

    struct NodeInfo {
        NodeInfo(uint32_t threadNum, size_t queueSize, Func func, bool blProfiling)
            : NodeInfo(threadNum, queueSize, std::move(func), NoTimeLimit, nullptr, blProfiling)
        {}
        NodeInfo(uint32_t threadNum, size_t queueSize, Func func, int64_t timeout, TimeoutCB timeoutCB,
                 bool blProfiling)
            : threadNum(threadNum), queueSize(queueSize), func(std::move(func)), timeout(timeout),
              timeoutCB(std::move(timeoutCB)), blProfiling(blProfiling)
        {}

        uint32_t threadNum;
        size_t queueSize;
        const Func func;
        // Milliseconds without a job before timeoutCB runs; NoTimeLimit waits for ever.
        const int64_t timeout;
        const TimeoutCB timeoutCB;
        bool blProfiling;
    };

    // Builds the stages last to first, so that a stage is running before anything feeds it.
    explicit Pipeline(const std::list<NodeInfo>& nodes)
    {
        if (nodes.empty()) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "Empty node list");
        }
        for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
            Pool* next = _vNode.empty() ? nullptr : &_vNode.front();
            Enqueue enqueue = next ? Enqueue([next](JOB&& job) { next->exec(std::move(job)); }) : Enqueue([](JOB&&) {
                ORVIK_THROW(orvik::exception::Exception, "Enqueue at the end of pipeline");
            });
            auto body = [func = node->func, enqueue = std::move(enqueue)](JOB&& job, int worker) {
                func(std::move(job), enqueue, worker);
            };
            _vNode.emplace_front(node->threadNum, node->queueSize, std::move(body), node->timeout, node->timeoutCB,
                                 node->blProfiling);
            if (next) {
                next->bindPushTimer(_vNode.front().busyTimer());
            }
        }
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Moves the job into the first stage; waits while its queue is full.
    void exec(JOB& job) { _vNode.front().exec(std::move(job)); }

    // Completes the stages first to last; each stage's busy milliseconds (0 without profiling). A
    // failed stage's error is rethrown after every later stage was cancelled.
    std::vector<uint64_t> join()
    {
        std::vector<uint64_t> busy;
        busy.reserve(_vNode.size());
        for (auto stage = _vNode.begin(); stage != _vNode.end(); ++stage) {
            try {
                busy.push_back(stage->join());
            } catch (...) {
                _cancel(std::next(stage));
                throw;
            }
        }
        return busy;
    }

    // Abandons every queued job and waits for the workers; never throws.
    void cancel() { _cancel(_vNode.begin()); }

private:
    using Pool = WorkerPool<JOB>;

    // Every queue is stopped before any wait: a worker blocked on a later stage's full queue, or a
    // last stage stuck in its body, must not hold up the stages before it. Last to first, so that
    // once a stage refuses jobs, no later stage takes another.
    void _cancel(typename std::list<Pool>::iterator from)
    {
        for (auto stage = _vNode.end(); stage != from;) {
            (--stage)->stop();
        }
        for (auto stage = from; stage != _vNode.end(); ++stage) {
            stage->cancel();
        }
    }

    std::list<Pool> _vNode;
};

} // namespace orvik
