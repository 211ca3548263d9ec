#include "zelmdedup-agent/backup/statistic.h"

#include <pthread.h>
#include <unistd.h>

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/logger.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/client.h"

namespace DedupAgent::Backup {

namespace {

Json::Value parseErr(const std::string& err)
{
    try {
        return orvik::fmt::to_json(err);
    } catch (const orvik::exception::Exception&) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "parse err json faield [%s]", err.c_str());
    }
}

} // namespace

struct Statistic::impl {
    Worker::Client client;
};

Statistic::Statistic(const std::string& sockPath) : _pImpl(std::make_unique<impl>())
{
    _pImpl->client.connect(sockPath);
}

Statistic::~Statistic() = default;

Worker::StageStatisticMap Statistic::get()
{
    try {
        ORVIK_LOG_DEBUG("[CMD] Get Statistic");
        Worker::ResponseCmd::GetDebugStatistic response;
        Worker::ResponseCmd::Notify notify;
        _pImpl->client.send(Worker::CMD_GET_DEBUG_STATISTICS, Worker::RequestCmd::GetDebugStatistic(), response,
                            notify);
        if (!response.err.empty()) {
            const Json::Value record = parseErr(response.err);
            if (!record.empty()) {
                orvik::exception::DedupEngine::throwDedupFromJson(record);
            }
        }
        return response.stages;
    } catch (const orvik::exception::DedupEngine::DedupException& e) {
        logException(e);
        throw;
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("unknown err [%s]", e.what());
        throw;
    } catch (...) {
        ORVIK_LOG_ERROR("unknown err");
        throw;
    }
}

} // namespace DedupAgent::Backup
