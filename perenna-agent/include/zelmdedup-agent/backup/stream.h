#pragma once

#include <functional>
#include <string>

#include "orvik/path.h"
#include "orvik/process/subprocess.h"
#include "zelmdedup-agent/worker/worker_locker.h"

namespace DedupAgent::Backup {

// Calls `probe` until it answers true, `WaitInterval` ms apart: at most `MaxWait` + 2 calls, then
// "exceed max retry". An empty `probe` throws std::bad_function_call.
void retryDecorator(std::function<bool()> probe, int MaxWait, int WaitInterval);

// Waits until the worker started for `rootPath` has published its status file, about 20 minutes at
// most, and returns the worker it names; a start-up failure recorded there is raised.
Worker::WorkerLock::Info wait_worker_ready(const orvik::Path& rootPath);
// The same, ending at once with an error when `child`, the launched worker, exits before that.
Worker::WorkerLock::Info wait_worker_ready(const orvik::Path& rootPath, orvik::process::SubProcess& child);

// Waits, about 20 minutes at most, until the worker `info` names no longer runs; `reason` names
// what made the client give it up.
void wait_worker_exit(const Worker::WorkerLock::Info& info, const std::string& reason);

// A backup stream; its state lives in `impl`.
class Stream {
public:
    struct impl;
};

} // namespace DedupAgent::Backup
