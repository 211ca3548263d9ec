#include "zelmdedup-agent/backup/stream.h"

#include <json/value.h>

#include <tuple>

#include "orvik/exception/throw.h"
#include "orvik/utility"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Backup {

namespace {

constexpr int WorkerReadyMaxRetries = 3000;
constexpr int WorkerReadyRetryMilliseconds = 400;

} // namespace

void retryDecorator(std::function<bool()> probe, int MaxWait, int WaitInterval)
{
    for (int retries = 0;; ++retries) {
        if (probe()) {
            return;
        }
        if (retries > MaxWait) {
            ORVIK_THROW(orvik::exception::Exception, "exceed max retry: [%d/%d/%d]", retries, MaxWait, WaitInterval);
        }
        orvik::msleep(WaitInterval);
    }
}

Worker::WorkerLock::Info wait_worker_ready(const orvik::Path& rootPath)
{
    Worker::WorkerLock::Info info;
    Json::Value startupError;
    retryDecorator(
        [&] {
            try {
                std::tie(info, startupError) = Worker::WorkerLock::getStatus(rootPath);
                return true;
            } catch (const orvik::exception::FileNotExist&) {
                // Not written yet, or not completely.
                return false;
            }
        },
        WorkerReadyMaxRetries, WorkerReadyRetryMilliseconds);
    if (!startupError.empty()) {
        orvik::exception::DedupEngine::throwDedupFromJson(startupError);
    }
    return info;
}

} // namespace DedupAgent::Backup
