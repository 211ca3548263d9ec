#pragma once

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>

namespace orvik {

// Makes a JSON request function safe against client retries: requests carry
// "retry_transaction_id" and "retry_count"; per command the work runs once per transaction,
// later retries of a finished transaction are answered from memory, a retry while the first
// attempt runs is refused as busy, and an attempt not newer than one already seen as a duplicate.
// Safe to call from several threads; the work itself runs without the lock.
class ResponseCache {
public:
    using ExecFunc = std::function<Json::Value(const Json::Value&)>;

    ResponseCache();
    ~ResponseCache();
    ResponseCache(const ResponseCache&) = delete;
    ResponseCache& operator=(const ResponseCache&) = delete;

    Json::Value decorator(const ExecFunc& execFunc, const Json::Value& request, const std::string& command);

private:
    struct Record;
    class impl;

    std::unique_ptr<impl> _pImpl;
};

} // namespace orvik
