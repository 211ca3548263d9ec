// A diagnostic client of a running worker: asks its control socket once for the debug statistics
// of every stream's stage pipeline.
#pragma once

#include <memory>
#include <string>

#include "zelmdedup-engine/worker/records.h"

namespace DedupAgent::Backup {

class Statistic {
public:
    // Connects at once; a failed connection raises the client's error.
    explicit Statistic(const std::string& sockPath);
    ~Statistic();
    Statistic(const Statistic&) = delete;
    Statistic& operator=(const Statistic&) = delete;

    // One exchange; a worker-side error is raised as its own class. Not for concurrent callers.
    Worker::StageStatisticMap get();

private:
    struct impl;
    std::unique_ptr<impl> _pImpl;
};

} // namespace DedupAgent::Backup
