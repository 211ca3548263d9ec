// The status file "stream_worker.status" in a repository root: which process serves the
// repository's streams and where its control socket is, or why the last worker failed.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <string>
#include <utility>

#include "orvik/path.h"

namespace DedupAgent::Worker::WorkerLock {

// The running worker; the empty form (pid -1) stands for no worker.
struct Info {
    pid_t pid = -1;
    std::string cmd;
    orvik::Path ctrlSocket;
};

// The worker recorded in the root's status file and the file's "error" record (null when the
// worker stored none; a failed worker gives the empty Info with its record). FileNotExist while
// the file is absent or still empty; other failures as they come.
std::pair<Info, Json::Value> getStatus(const orvik::Path& root);

} // namespace DedupAgent::Worker::WorkerLock
