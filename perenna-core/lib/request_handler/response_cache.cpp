#include "request_handler/response_cache.h"

#include <cstdint>
#include <map>
#include <utility>

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/threads/annotated_mutex.h"

namespace orvik {

namespace {

constexpr const char* KeyTransactionId = "retry_transaction_id";
constexpr const char* KeyRetryCount = "retry_count";

void requireCommand(const std::string& cmd)
{
    if (cmd.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "command should not be empty");
    }
}

} // namespace

struct ResponseCache::Record {
    uint32_t tid = 0;
    uint32_t retryCount = 0; // 0 while running; the attempt that ran once finished
    Json::Value response;
    bool isDone = false;
};

class ResponseCache::impl {
public:
    // (true, response) when the finished transaction answers this retry.
    std::pair<bool, Json::Value> before_exec(const std::string& cmd, uint32_t tid, uint32_t retryCount)
    {
        const threads::MutexLock lock(_lock);
        const auto found = _cache.find(cmd);
        if (found == _cache.end()) {
            _cache[cmd] = Record{tid, 0, Json::Value(), false};
            return {false, Json::Value()};
        }
        Record& record = found->second;
        if (record.tid != tid) {
            if (!record.isDone) {
                ORVIK_THROW(orvik::exception::Exception,
                            "impossible case: command[%s](transaction id: %u) is processing but another transaction "
                            "id[%u] is coming",
                            cmd.c_str(), record.tid, tid);
            }
            record = Record{tid, 0, Json::Value(), false};
            return {false, Json::Value()};
        }
        if (record.retryCount >= retryCount) {
            ORVIK_THROW(orvik::exception::InvalidRequest, "duplicated request: retryCount in cache[%d], retryCount[%d]",
                        static_cast<int>(record.retryCount), static_cast<int>(retryCount));
        }
        if (!record.isDone) {
            ORVIK_THROW(orvik::exception::ResourceBusy,
                        "same request is progressing: retryCount in command[%s], retryCount[%d]", cmd.c_str(),
                        static_cast<int>(retryCount));
        }
        return {true, record.response};
    }

    void success_exec(const std::string& cmd, uint32_t tid, const Json::Value& response, uint32_t retryCount)
    {
        _update_cache(cmd, tid, response, retryCount, true);
    }

    void failed_exec(const std::string& cmd, uint32_t /*tid*/)
    {
        requireCommand(cmd);
        const threads::MutexLock lock(_lock);
        _cache.erase(cmd);
    }

private:
    void _update_cache(const std::string& cmd, uint32_t tid, const Json::Value& response, uint32_t retryCount,
                       bool isDone)
    {
        requireCommand(cmd);
        const threads::MutexLock lock(_lock);
        _cache[cmd] = Record{tid, retryCount, response, isDone};
    }

    // Guards the record of each command.
    threads::Mutex _lock;
    std::map<std::string, Record> _cache ORVIK_GUARDED_BY(_lock);
};

ResponseCache::ResponseCache() : _pImpl(std::make_unique<impl>()) {}

ResponseCache::~ResponseCache() = default;

Json::Value ResponseCache::decorator(const ExecFunc& execFunc, const Json::Value& request, const std::string& command)
{
    if (!request.isObject() || !request.isMember(KeyTransactionId) || !request.isMember(KeyRetryCount)) {
        ORVIK_THROW(orvik::exception::InvalidRequest,
                    "request should contains 'retry_transaction_id', 'retry_count', req[%s]",
                    orvik::fmt::to_string(request).c_str());
    }
    const uint32_t tid = orvik::fmt::get_uint_member(request, KeyTransactionId);
    const uint32_t retryCount = orvik::fmt::get_uint_member(request, KeyRetryCount);
    requireCommand(command);

    auto [cached, response] = _pImpl->before_exec(command, tid, retryCount);
    if (cached) {
        return response;
    }
    try {
        response = execFunc(request);
    } catch (...) {
        _pImpl->failed_exec(command, tid);
        throw;
    }
    _pImpl->success_exec(command, tid, response, retryCount);
    return response;
}

} // namespace orvik
