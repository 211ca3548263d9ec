// The files by which at most one worker serves a repository root and stream clients find it: the
// lock file "stream_worker.lock", whose exclusive lock serialises the decision to reuse or start a
// worker, and the status file "stream_worker.status", which names the running worker and its
// control socket, or records why the last one failed.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace DedupAgent::Worker::WorkerLock {

// How long a start waits on another process that holds the root, the lock's holder or a running worker that does not
// answer its start-up: a live one is done within moments, one stopped or stuck in the kernel (a failing disk), which
// no signal ends, is not.
inline constexpr int64_t StuckHolderMilliseconds = 30000;

// The running worker; the empty form (pid -1) stands for no worker.
struct Info {
    pid_t pid = -1;
    std::string cmd;
    orvik::Path ctrlSocket;

    // Whether the recorded process still runs the recorded program: a reused pid is not alive.
    bool isAlive() const;
};

// Waits for the root's exclusive lock, creating the lock file when missing; held until the
// result is destroyed or the process ends.
std::unique_ptr<orvik::ScopedFlock> lock(const orvik::Path& root);

// Holds the root for the rest of this process's life: a lock on the lock file of its own kind (an open file
// description lock), apart from the clients' lock. Null at once when the status names another live worker; a
// holder that the status does not name is waited for up to a minute (it is on its way out), then null.
std::unique_ptr<orvik::ScopedFd> holdRoot(const orvik::Path& root);

// The root's status file, which a worker puts in place by rename.
orvik::Path statusPath(const orvik::Path& root);
void setStatus(const orvik::Path& root, const Info& info);
void clearStatus(const orvik::Path& root);
// Records why the worker failed; the launching client raises it again.
void setStatusError(const orvik::Path& root, std::exception_ptr eptr);

// The worker recorded in the root's status file and the file's "error" record (null when the
// worker stored none; a failed worker gives the empty Info with its record). A document without a
// positive "pid" names no worker. FileNotExist while the file is absent or still empty; other
// failures as they come.
std::pair<Info, Json::Value> getStatus(const orvik::Path& root);
void removeStatus(const orvik::Path& root);

// Takes the lock and returns it with the live worker's Info, or the empty Info, and the recorded
// error value. Another process that holds the lock past StuckHolderMilliseconds fails it with a Timeout that names the
// holder's pid where the kernel's lock table shows it; a holder in this process is waited for on. `betweenLooks` runs
// between two looks at a held lock, and may end the wait by throwing.
std::tuple<std::unique_ptr<orvik::ScopedFlock>, Info, Json::Value>
lockAndGet(const orvik::Path& root, const std::function<void()>& betweenLooks = {});

} // namespace DedupAgent::Worker::WorkerLock
