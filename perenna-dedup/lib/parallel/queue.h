// The input queue of one stage. Its capacity is advisory: a push is never refused but reports
// full, and the room and arrival notifications wake the producer and the consumer. The capacity is
// counted in whole jobs, each job taking its share of one (Job::queueShare), so that small jobs
// of a scattered file queue about as many bytes as whole ones.
#pragma once

#include <boost/function.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "zelmdedup-engine/module/module.h"

namespace DedupAgent::Parallel {

class Notify;

using FuncUpdatePerfJobCount = boost::function<void(uint64_t)>;

class Queue {
public:
    // `updatePerfJobCount` must not be empty: it receives the waiting jobs after each push and pop.
    Queue(size_t maxLen, FuncUpdatePerfJobCount updatePerfJobCount);
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    Queue(Queue&&) = delete;
    Queue& operator=(Queue&&) = delete;
    ~Queue();

    // The room notification first.
    void init(std::shared_ptr<Notify> popNotify, std::shared_ptr<Notify> pushNotify);
    // Callbacks run under the queue's lock and must not call back into it.
    void push(std::unique_ptr<Job>&& job, bool& isFull, const boost::function<void()>& fullCB);
    // An empty job and 0 when nothing waits.
    std::pair<std::unique_ptr<Job>, int> pop();
    void setModuleMemFull(bool isMemFull);
    // Waiting jobs and the memory-full mark.
    std::pair<size_t, bool> info() const;

private:
    struct impl;
    std::unique_ptr<impl> _impl;
};

} // namespace DedupAgent::Parallel
