#pragma once

#include <functional>

#include "orvik/path.h"
#include "zelmdedup-agent/worker/worker_locker.h"

namespace DedupAgent::Backup {

// Calls `probe` until it answers true, `WaitInterval` ms apart: at most `MaxWait` + 2 calls, then
// "exceed max retry". An empty `probe` throws std::bad_function_call.
void retryDecorator(std::function<bool()> probe, int MaxWait, int WaitInterval);

// Waits until the worker started for `rootPath` has published its status file, about 20 minutes at
// most, and returns the worker it names; a start-up failure recorded there is raised.
Worker::WorkerLock::Info wait_worker_ready(const orvik::Path& rootPath);

} // namespace DedupAgent::Backup
