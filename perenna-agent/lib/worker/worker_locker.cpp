#include "zelmdedup-agent/worker/worker_locker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/utility"

namespace DedupAgent::Worker::WorkerLock {

namespace {

using orvik::exception::FileNotExist;
using orvik::exception::InvalidArgument;

constexpr const char* StatusFileName = "stream_worker.status";
// A status document is a few members and at most one error record; anything larger is not one.
constexpr off_t MaxStatusFileSize = 1 << 20;
constexpr int LoadAttempts = 30;
constexpr int LoadRetryMilliseconds = 500;

orvik::Path get_worker_status_path(const orvik::Path& root)
{
    orvik::Path path(root);
    return path.join(StatusFileName);
}

// A size of 0 means the worker has not written the file yet. Links and oversized files are
// refused before anything is read.
void checkStatusFile(const struct stat& st, const orvik::Path& path)
{
    if (!S_ISREG(st.st_mode)) {
        ORVIK_THROW(InvalidArgument, "status file is not a regular file[%s]", path.c_str());
    }
    if (st.st_size == 0) {
        ORVIK_THROW(FileNotExist, "file is not ready[%s]", path.c_str());
    }
    if (st.st_size > MaxStatusFileSize) {
        ORVIK_THROW(InvalidArgument, "status file too large[%s] size[%jd]", path.c_str(),
                    static_cast<intmax_t>(st.st_size));
    }
}

Json::Value loadStatusDocument(const orvik::Path& path)
{
    const orvik::ScopedFd file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat[%s]", path.c_str());
    }
    // The name may have been replaced since it was first looked at.
    checkStatusFile(st, path);
    std::string text(static_cast<size_t>(st.st_size), '\0');
    text.resize(file.read(text.data(), text.size()));
    if (text.empty()) {
        ORVIK_THROW(FileNotExist, "file is not ready[%s]", path.c_str());
    }
    return orvik::fmt::to_json(text);
}

// A document that does not load is tried again for a while; after the last attempt it counts as
// empty.
Json::Value loadStatusDocumentWithRetry(const orvik::Path& path)
{
    for (int attempt = 1; attempt <= LoadAttempts; ++attempt) {
        try {
            return loadStatusDocument(path);
        } catch (const orvik::exception::Exception&) {
            orvik::msleep(LoadRetryMilliseconds);
        }
    }
    return Json::Value();
}

} // namespace

std::pair<Info, Json::Value> getStatus(const orvik::Path& root)
{
    const orvik::Path path = get_worker_status_path(root);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat[%s]", path.c_str());
    }
    checkStatusFile(st, path);

    const Json::Value document = loadStatusDocumentWithRetry(path);
    if (orvik::fmt::is_member(document, "error")) {
        return {Info{}, document["error"]};
    }
    Info info;
    info.ctrlSocket = orvik::fmt::as_string(document, "ctrl_socket");
    info.cmd = orvik::fmt::as_string(document, "cmd");
    info.pid = orvik::fmt::as_int(document, "pid");
    return {info, Json::Value()};
}

} // namespace DedupAgent::Worker::WorkerLock
